// The exchange of HTTP/1.1 requests on one connection: the buffer both
// parsers read from, the request whose body comes off the wire as the
// handler reads it, the writer that frames the reply, and the loop that
// waits for each request, reads and checks its header and runs the handler.
#include <algorithm>
#include <climits>
#include <optional>

#include <fmt/format.h>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include "internal/httpx/client.h"
#include "internal/httpx/server_state.h"

namespace luram::httpx {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteBuffer = 8 * 1024;
constexpr size_t kIdleChunk = 2048;
// After a reply that ends the connection, how long unread input is drained
// so that the client reads the reply instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;
// A reply goes out in pieces of at most this size, each with a fresh write
// deadline, so that the deadline measures time without progress.
constexpr size_t kWritePiece = 64 * 1024;

// What a body may hold beside its data while the parser waits for the end
// of a piece of framing: a chunk-size line with its extensions, or the last
// chunk's line with the whole trailer. Beast buffers these without a limit
// of its own; legitimate clients send a few bytes.
constexpr size_t kMaxFramingBytes = 8 * 1024;

// Beast's parser may throw (a field too long for its header container);
// a peer's bytes must never turn into an exception.
size_t Put(http::request_parser<http::buffer_body>& parser, std::string_view in, boost::system::error_code& ec) {
  try {
    return parser.put(asio::buffer(in.data(), in.size()), ec);
  } catch (const std::exception&) {
    ec = http::error::bad_value;
    return 0;
  }
}

std::string HTTPDate() {
  thread_local int64_t cached_sec = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec != cached_sec) {
    cached_sec = sec;
    cached = FormatHTTPDate(sec);
  }
  return cached;
}

// A header value as it may go on the wire: line breaks would start a field
// of the handler's choosing.
std::string SafeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Appends what a Beast buffer sequence holds (a chunk as Beast frames it).
template <typename Buffers>
void AppendBuffers(std::string& out, const Buffers& buffers) {
  for (auto piece : boost::beast::buffers_range_ref(buffers)) {
    out.append(static_cast<const char*>(piece.data()), piece.size());
  }
}

// A peer's text as a log line holds it: the first 256 bytes and the
// whole length.
std::string Cut(std::string_view text) {
  constexpr size_t kMax = 256;
  if (text.size() <= kMax) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, kMax), text.size());
}

bool SafeName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (c <= ' ' || c == ':' || c >= 127) return false;
  }
  return true;
}

}  // namespace

namespace serving {

// The HTTP/1.1 exchange on one connection: the buffer of what was read and
// not yet parsed, shared by the header parser and the body reader.
struct Wire {
  netx::Conn* conn;
  std::string in;
  base::Duration write_timeout;

  // Writes all of data, failing when a piece makes no progress in time.
  base::Error Write(std::string_view data) {
    while (!data.empty()) {
      std::string_view piece = data.substr(0, kWritePiece);
      conn->SetWriteDeadline(Clock::now() + write_timeout);
      if (auto err = conn->Write(piece)) return err;
      data.remove_prefix(piece.size());
    }
    return {};
  }

  // Appends what the connection has; 0 at its end. A wait with nothing
  // buffered (an idle connection) reads into a small buffer on the stack and
  // holds no heap while it waits, so that a thousand idle connections stay
  // cheap.
  base::Result<size_t> Fill() {
    size_t at = in.size();
    if (at == 0) {
      std::string().swap(in);
      char small[kIdleChunk];
      auto r = conn->Read(small, sizeof small);
      if (r) in.assign(small, *r);
      return r;
    }
    size_t chunk = kReadChunk;
    in.resize(at + chunk);
    auto r = conn->Read(in.data() + at, chunk);
    in.resize(at + (r ? *r : 0));
    return r;
  }
};

}  // namespace serving

namespace {

using serving::Wire;

class WireRequest final : public ServerRequest {
 public:
  // How slow a body may come besides making progress.
  struct Pace {
    base::Duration grace{};
    int64_t min_rate = 0;  // bytes a second after grace, on average
    Clock::time_point request_by = Clock::time_point::max();
  };

  // waiting(true) before each wait for body bytes, false after it; a wait
  // that it refuses fails the body.
  WireRequest(Init init, Wire* wire, http::request_parser<http::buffer_body>* parser, bool expect_continue,
              base::Duration read_timeout, Pace limits, std::function<bool(bool)> waiting)
      : ServerRequest(std::move(init)),
        wire_(wire),
        parser_(parser),
        expect_continue_(expect_continue),
        read_timeout_(read_timeout),
        limits_(limits),
        waiting_(std::move(waiting)) {}

  // Set by the writer once the status line went out: a 100 may no longer be
  // sent, and a body the client still holds back will never come.
  void set_committed() { committed_ = true; }
  bool body_failed() const { return static_cast<bool>(failed_); }
  bool has_body() const { return !parser_->is_done(); }

 protected:
  base::Result<size_t> ReadBodyRaw(char* buf, size_t n) override {
    if (parser_->is_done()) return size_t{0};
    // A body that failed fails again the same way: a later read must not
    // make a cut body look like a broken one.
    if (failed_) return base::Fail(failed_);
    if (expect_continue_) {
      expect_continue_ = false;
      if (committed_) return size_t{0};
      if (auto err = wire_->Write("HTTP/1.1 100 Continue\r\n\r\n")) return Failed(Cut(err));
    }
    for (;;) {
      if (!wire_->in.empty()) {
        auto& body = parser_->get().body();
        body.data = buf;
        body.size = n;
        body.more = true;
        boost::system::error_code ec;
        size_t used = Put(*parser_, wire_->in, ec);
        wire_->in.erase(0, used);
        received_ += used;
        size_t got = n - body.size;
        body.data = nullptr;
        if (ec && ec != http::error::need_buffer && ec != http::error::need_more) return Failed(ErrMalformedBody());
        if (got > 0) return got;
        if (parser_->is_done()) return size_t{0};
        if (used > 0 && !wire_->in.empty()) continue;
        // What is left is framing the parser cannot finish yet.
        if (wire_->in.size() > kMaxFramingBytes) return Failed(ErrMalformedBody());
      }
      // A client that stops sending part-way holds its task only so long,
      // and one that trickles only as long as its rate and the request's
      // total allow.
      auto now = Clock::now();
      if (body_start_ == Clock::time_point{}) body_start_ = now;
      Clock::time_point by = now + read_timeout_;
      Clock::time_point floor = Clock::time_point::max();
      if (limits_.min_rate > 0 && limits_.grace > base::Duration::zero()) {
        floor = body_start_ + limits_.grace +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(received_) / static_cast<double>(limits_.min_rate)));
      }
      floor = std::min(floor, limits_.request_by);
      if (floor <= now) return Failed(ErrBodyTooSlow());
      wire_->conn->SetReadDeadline(std::min(by, floor));
      if (!waiting_(true)) return Failed(ErrServerClosed());
      auto r = wire_->Fill();
      (void)waiting_(false);
      // Whichever rule ended it, the body was cut, not wrong.
      if (!r) return Failed(base::Is(r.error(), netx::ErrTimeout()) ? ErrBodyTooSlow() : Cut(r.error()));
      if (*r == 0) return Failed(ErrBodyCut());
    }
  }

 private:
  base::Result<size_t> Failed(base::Error err) {
    failed_ = std::move(err);
    return base::Fail(failed_);
  }
  // A broken connection's error as a body cut short, its cause kept.
  static base::Error Cut(const base::Error& cause) {
    return base::WrapMsg(ErrBodyCut(), fmt::format("{}: {}", ErrBodyCut().Message(), cause.Message()));
  }

  Wire* wire_;
  http::request_parser<http::buffer_body>* parser_;
  bool expect_continue_;
  base::Duration read_timeout_;
  Pace limits_;
  std::function<bool(bool)> waiting_;
  Clock::time_point body_start_{};
  uint64_t received_ = 0;  // wire bytes of the body, framing included
  bool committed_ = false;
  base::Error failed_;  // what ended the body, once it failed
};

class WireWriter final : public ResponseWriter {
 public:
  WireWriter(Wire* wire, WireRequest* req, unsigned version, bool head, bool keep_alive, std::function<bool()> shutting,
             std::function<std::unique_ptr<netx::Conn>()> take)
      : wire_(wire),
        req_(req),
        version_(version),
        head_(head),
        keep_alive_(keep_alive),
        shutting_(std::move(shutting)),
        take_(std::move(take)) {}

  Headers& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  base::Error Write(std::string_view data) override {
    if (hijacked_) return base::Errorf("http: response on a hijacked connection");
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed()) {
      return base::Errorf("http: request method or response status code does not allow body");
    }
    if (err_) return err_;
    if (declared_ < 0 && !committed_) ReadDeclared();
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return base::Errorf("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) return {};
    buf_.append(data);
    if (buf_.size() >= kWriteBuffer) return Send(false);
    return {};
  }

  base::Error Flush() override {
    if (hijacked_) return base::Errorf("http: response on a hijacked connection");
    if (status_ == 0) WriteHeader(200);
    return Send(false);
  }

  bool CanFlush() const override { return true; }

  base::Result<std::unique_ptr<netx::Conn>> Hijack() override {
    if (hijacked_) return base::Fail(base::Errorf("http: connection already hijacked"));
    if (committed_) return base::Fail(base::Errorf("http: hijack after the reply began"));
    hijacked_ = true;
    auto conn = take_();
    conn->SetDeadline(netx::kNoDeadline);
    return netx::WithPrefix(std::move(conn), std::move(wire_->in));
  }

  // Ends the reply after the handler returned; false when the connection
  // cannot carry another request.
  bool Finish() {
    if (hijacked_) return false;
    if (status_ == 0) WriteHeader(200);
    (void)Send(true);
    if (declared_ >= 0 && written_ < declared_ && !head_) close_ = true;
    return !close_ && !err_;
  }

  bool hijacked() const { return hijacked_; }
  bool committed() const { return committed_; }
  int status() const { return status_; }

 private:
  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  void ReadDeclared() {
    std::string cl = header_.Get("Content-Length");
    if (cl.empty()) return;
    int64_t v = 0;
    for (char c : cl) {
      if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return;
      v = v * 10 + (c - '0');
    }
    declared_ = v;
  }

  std::string Header(bool final) {
    req_->set_committed();
    committed_ = true;
    if (declared_ < 0) ReadDeclared();
    bool body_ok = BodyAllowed();
    if (!body_ok || header_.Has("Content-Length")) {
      if (!body_ok) header_.Remove("Content-Length");
    } else if (final && (written_ > 0 || !head_)) {
      header_.Set("Content-Length", std::to_string(written_));
      declared_ = written_;
    } else if (final) {
      // HEAD of a handler that wrote nothing: the length is not known.
    } else if (version_ >= 11) {
      header_.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      close_ = true;
    }
    header_.Remove(chunked_ ? "Content-Length" : "Transfer-Encoding");
    if (!chunked_ && header_.Has("Transfer-Encoding")) header_.Remove("Transfer-Encoding");
    // A body the client still holds (or sent in part) ends the connection.
    if (req_->has_body() || req_->body_too_large() || req_->body_failed()) close_ = true;
    if (!keep_alive_ || shutting_()) close_ = true;
    if (close_) {
      header_.Set("Connection", "close");
    } else if (version_ < 11) {
      header_.Set("Connection", "keep-alive");
    }
    if (!header_.Has("Date")) header_.Set("Date", HTTPDate());

    http::response<http::empty_body> res;
    res.version(version_ >= 11 ? 11 : 10);
    res.result(static_cast<unsigned>(status_));
    std::string_view reason = StatusText(status_);
    res.reason(reason.empty() ? "status code " + std::to_string(status_) : std::string(reason));
    for (const auto& [k, v] : header_.All()) {
      if (SafeName(k)) res.insert(k, SafeValue(v));
    }
    std::string out;
    http::serializer<false, http::empty_body> sr(res);
    sr.split(true);
    boost::system::error_code ec;
    while (!sr.is_header_done() && !ec) {
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        AppendBuffers(out, buffers);
        sr.consume(boost::beast::buffer_bytes(buffers));
      });
    }
    return out;
  }

  base::Error Send(bool final) {
    if (err_) return err_;
    std::string out;
    if (!committed_) out = Header(final);
    if (chunked_) {
      if (!buf_.empty()) AppendBuffers(out, http::make_chunk(asio::buffer(buf_)));
      if (final) AppendBuffers(out, http::make_chunk_last());
    } else if (!head_ && BodyAllowed()) {
      out += buf_;
    }
    buf_.clear();
    if (out.empty()) return {};
    err_ = wire_->Write(out);
    if (err_) close_ = true;
    return err_;
  }

  Wire* wire_;
  WireRequest* req_;
  unsigned version_;
  bool head_;
  bool keep_alive_;
  std::function<bool()> shutting_;
  std::function<std::unique_ptr<netx::Conn>()> take_;
  Headers header_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  base::Error err_;
};

void PlainReply(Wire& wire, int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  (void)wire.Write(
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                  "Content-Length: {}\r\n\r\n{}",
                  text, text.size(), text));
}

// Ends the sending side, then reads what the client still sends for a
// moment, so that the reply is not lost to a reset.
void LingeringClose(netx::Conn* conn) {
  if (!conn->CloseWrite()) {
    conn->SetReadDeadline(Clock::now() + kLinger);
    char buf[4096];
    size_t total = 0;
    while (total < kLingerBytes) {
      auto r = conn->Read(buf, sizeof buf);
      if (!r || *r == 0) break;
      total += *r;
    }
  }
  conn->Close();
}

// True when the request's framing is one this server reads: no
// Transfer-Encoding, or "chunked" alone. Any other coding would leave the
// body to be read as the next request.
bool PlainFraming(const http::request_parser<http::buffer_body>::value_type& msg) {
  int codings = 0;
  bool chunked = false;
  auto [from, to] = msg.equal_range(http::field::transfer_encoding);
  for (auto f = from; f != to; ++f) {
    std::string_view v = f->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      ++codings;
      chunked = EqualFold(item, "chunked");
    }
  }
  return codings == 0 || (codings == 1 && chunked);
}

// Reads the request's header into parser: the status it is refused with
// (0: it parsed), or nullopt when the peer left before it ended.
std::optional<int> ReadHeader(serving::Wire& wire, http::request_parser<http::buffer_body>& parser,
                              size_t max_header_bytes) {
  int refuse = 0;
  while (!parser.is_header_done()) {
    if (!wire.in.empty()) {
      boost::system::error_code ec;
      size_t used = Put(parser, wire.in, ec);
      wire.in.erase(0, used);
      if (!ec) continue;
      if (ec == http::error::header_limit) {
        refuse = 431;
        break;
      }
      if (ec != http::error::need_more) {
        refuse = 400;
        break;
      }
    }
    if (wire.in.size() > max_header_bytes + kReadChunk) {
      refuse = 431;
      break;
    }
    auto r = wire.Fill();
    if (!r || *r == 0) return std::nullopt;
  }
  return refuse;
}

// The status a parsed header is refused with; 0 when it is served.
int Refusal(const http::request_parser<http::buffer_body>::value_type& msg, const std::string& target) {
  if (ServerRequest::CheckTarget(target)) return 400;
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) return 400;
  // Two Host fields name two sites: which one the request is for would
  // depend on who reads it.
  if (msg.count(http::field::host) > 1) return 400;
  if (msg.version() != 10 && msg.version() != 11) return 400;
  if (!PlainFraming(msg)) return 400;
  return 0;
}

// The request as its handler sees it, but for its Context.
ServerRequest::Init RequestInit(const http::request_parser<http::buffer_body>& parser, std::string target,
                                const netx::Conn& conn, bool tls_on) {
  const auto& msg = parser.get();
  ServerRequest::Init init;
  init.method = std::string(msg.method_string());
  init.target = std::move(target);
  init.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) init.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (parser.chunked()) {
    init.content_length = -1;
  } else if (auto cl = parser.content_length()) {
    init.content_length = static_cast<int64_t>(*cl);
  } else {
    init.content_length = 0;
  }
  init.remote_addr = conn.RemoteAddr();
  init.local_addr = conn.LocalAddr();
  init.tls = tls_on;
  return init;
}

}  // namespace

void Server::State::Exchange(uint64_t id, const base::Context& ctx, std::unique_ptr<netx::Conn>& conn,
                             std::unique_ptr<netx::Watch>& watch, bool first, Clock::time_point header_by,
                             Clock::time_point idle_by, bool resumed) {
  auto leave = [&] {
    std::scoped_lock lock(mu);
    RemoveLocked(id);
    changed.Notify();
  };
  const bool tls_on = static_cast<bool>(tls);
  Wire wire{conn.get(), {}, opts.write_timeout};
  const netx::Marks marks = conn->marks() | opts.marks;
  for (;;) {
    {
      std::scoped_lock lock(mu);
      auto& e = conns[id];
      e.running = false;
      SetHandlingLocked(id, false);
      if (closed) break;
    }
    const Await next = AwaitRequest(id, ctx, conn, watch, wire, first, resumed, idle_by);
    if (next == Await::kParked) return;
    if (next == Await::kEnd) break;
    resumed = false;
    if (!first) header_by = Clock::now() + opts.read_header_timeout;
    const Clock::time_point request_start = first ? header_by - opts.read_header_timeout : Clock::now();
    first = false;
    conn->SetReadDeadline(header_by);

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    parser.body_limit(boost::none);
    const std::optional<int> read = ReadHeader(wire, parser, opts.max_header_bytes);
    if (!read) break;
    std::string target(parser.get().target());
    const int refuse = *read ? *read : Refusal(parser.get(), target);
    if (refuse) {
      PlainReply(wire, refuse);
      LingeringClose(conn.get());
      leave();
      return;
    }
    conn->SetReadDeadline(netx::kNoDeadline);

    const Served served = ServeRequest(id, ctx, marks, conn, watch, wire, parser,
                                       RequestInit(parser, std::move(target), *conn, tls_on), request_start);
    if (served == Served::kHijacked) {
      leave();
      return;
    }
    if (served == Served::kClose) {
      LingeringClose(conn.get());
      break;
    }
    idle_by = opts.idle_timeout > base::Duration::zero() ? Clock::now() + opts.idle_timeout : Clock::time_point::max();
  }
  conn->Close();
  leave();
}

Server::State::Await Server::State::AwaitRequest(uint64_t id, const base::Context& ctx,
                                                 std::unique_ptr<netx::Conn>& conn, std::unique_ptr<netx::Watch>& watch,
                                                 Wire& wire, bool first, bool resumed, Clock::time_point idle_by) {
  if (wire.in.empty() && !first && !resumed && conn->IdleFD() >= 0) {
    // A client that sends its next request soon keeps this task; one that
    // pauses longer waits without a task of its own.
    conn->SetReadDeadline(std::min(idle_by, Clock::now() + opts.park_after));
    auto r = wire.Fill();
    if (!r) {
      if (!base::Is(r.error(), netx::ErrTimeout()) || Clock::now() >= idle_by) return Await::kEnd;
      if (Park(id, ctx, conn, watch, idle_by)) return Await::kParked;
    } else if (*r == 0) {
      return Await::kEnd;
    }
  }
  if (wire.in.empty()) {
    if (!first) conn->SetReadDeadline(idle_by);
    auto r = wire.Fill();
    if (!r || *r == 0) return Await::kEnd;
  }
  return Await::kRequest;
}

Server::State::Served Server::State::ServeRequest(uint64_t id, const base::Context& ctx, netx::Marks marks,
                                                  std::unique_ptr<netx::Conn>& conn,
                                                  std::unique_ptr<netx::Watch>& watch, Wire& wire,
                                                  RequestParser& parser, ServerRequest::Init init,
                                                  Clock::time_point request_start) {
  auto& msg = parser.get();
  std::shared_ptr<StreamHook> hook = *ctx.Value(serving::kStreamHook);
  auto [rctx, cancel] = base::WithCancel(ctx);
  init.context = marks == netx::Marks{} ? rctx : netx::WithMarks(rctx, marks);
  bool expect = msg.version() >= 11 && EqualFold(init.headers.Get("Expect"), "100-continue");
  bool head = init.method == "HEAD";
  bool keep_alive = msg.keep_alive();
  hook->SetRequest(cancel);
  {
    std::scoped_lock lock(mu);
    if (closed && !shutting) cancel();
    conns[id].running = true;
    conns[id].served = true;
    SetHandlingLocked(id, true);
  }

  // While the handler waits for body bytes the connection is the client's
  // to hold: Shutdown may end it then, and a wait that would begin after
  // Shutdown fails at once.
  auto body_wait = [this, id](bool waiting) {
    std::scoped_lock lock(mu);
    conns[id].running = !waiting;
    SetHandlingLocked(id, !waiting);
    return !(waiting && closed);
  };
  WireRequest::Pace pace{opts.body_grace, opts.min_body_rate, Clock::time_point::max()};
  if (opts.max_request_time > base::Duration::zero()) {
    pace.request_by = request_start + opts.max_request_time;
  }
  WireRequest req(std::move(init), &wire, &parser, expect, opts.body_read_timeout, pace, body_wait);
  auto take = [&]() -> std::unique_ptr<netx::Conn> {
    // The handler may drop the connection before it returns.
    watch.reset();
    // Still tracked until the handler returns, so that Shutdown and Close
    // can end it through its Context.
    {
      std::scoped_lock lock(mu);
      conns[id].conn = nullptr;
    }
    hook->MarkStream();
    return std::move(conn);
  };
  WireWriter w(
      &wire, &req, msg.version(), head, keep_alive,
      [this] {
        std::scoped_lock lock(mu);
        return shutting || closed;
      },
      take);
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    Log(fmt::format("http: handler of {} {} threw: {}", Cut(req.method()), Cut(req.path()), Cut(e.what())));
    if (!w.committed() && !w.hijacked()) {
      w.header() = Headers();
      PlainError(w, 500, "500 Internal Server Error");
    }
  } catch (...) {
    Log(fmt::format("http: handler of {} {} threw", Cut(req.method()), Cut(req.path())));
  }
  if (w.hijacked()) {
    cancel();
    hook->SetRequest(nullptr);
    return Served::kHijacked;
  }
  bool again = w.Finish();
  cancel();
  hook->SetRequest(nullptr);
  return again ? Served::kAgain : Served::kClose;
}

}  // namespace luram::httpx
