#include "internal/httpx/server.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <fmt/format.h>

#include "internal/base/syserr.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"

namespace luram::httpx {

namespace http = boost::beast::http;
namespace asio = boost::asio;

const base::Error& ErrServerClosed() {
  static const base::Error e = base::Error::New("http: Server closed");
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteBuffer = 8 * 1024;
constexpr size_t kIdleChunk = 2048;
// After a reply that ends the connection, how long unread input is drained
// so that the client reads the reply instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

const base::Error& ErrBadBody() {
  static const base::Error e = base::Error::New("http: malformed request body");
  return e;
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

bool SafeName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (c <= ' ' || c == ':' || c >= 127) return false;
  }
  return true;
}

// What one connection is doing, for Shutdown and Close.
struct ConnEntry {
  netx::Conn* conn = nullptr;
  bool idle = true;
  base::CancelFunc cancel;  // the running request's
};

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions opts;
  std::shared_ptr<const netx::TLSContext> tls;

  std::mutex mu;
  bool closed = false;     // no new connections or listeners
  bool shutting = false;   // replies end their connections
  std::vector<netx::Listener*> listeners;
  std::map<uint64_t, ConnEntry> conns;
  std::map<uint64_t, base::Thread> threads;
  std::vector<uint64_t> finished;
  uint64_t next_id = 1;
  base::Signal changed;

  void Log(std::string_view line) {
    if (opts.log) opts.log(line);
  }

  void Reap() {
    std::vector<base::Thread> done;
    {
      std::scoped_lock lock(mu);
      for (uint64_t id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.Join();
  }

  void JoinAll() {
    for (;;) {
      std::map<uint64_t, base::Thread> all;
      {
        std::scoped_lock lock(mu);
        all.swap(threads);
        finished.clear();
      }
      if (all.empty()) return;
      for (auto& [id, t] : all) t.Join();
    }
  }

  base::Error Start(const base::Context& ctx, std::unique_ptr<netx::Conn> conn);
  void ServeConnection(uint64_t id, base::Context ctx, std::unique_ptr<netx::Conn> conn);
};

namespace {

// The HTTP/1.1 exchange on one connection: the buffer of what was read and
// not yet parsed, shared by the header parser and the body reader.
struct Wire {
  netx::Conn* conn;
  std::string in;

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

class WireRequest final : public ServerRequest {
 public:
  WireRequest(Init init, Wire* wire, http::request_parser<http::buffer_body>* parser,
              bool expect_continue)
      : ServerRequest(std::move(init)),
        wire_(wire),
        parser_(parser),
        expect_continue_(expect_continue) {}

  // Set by the writer once the status line went out: a 100 may no longer be
  // sent, and a body the client still holds back will never come.
  void set_committed() { committed_ = true; }
  bool body_failed() const { return failed_; }
  bool has_body() const { return !parser_->is_done(); }

 protected:
  base::Result<size_t> ReadBodyRaw(char* buf, size_t n) override {
    if (parser_->is_done()) return size_t{0};
    if (failed_) return base::Fail(ErrBadBody());
    if (expect_continue_) {
      expect_continue_ = false;
      if (committed_) return size_t{0};
      if (auto err = wire_->conn->Write("HTTP/1.1 100 Continue\r\n\r\n")) {
        failed_ = true;
        return base::Fail(err);
      }
    }
    for (;;) {
      if (!wire_->in.empty()) {
        auto& body = parser_->get().body();
        body.data = buf;
        body.size = n;
        body.more = true;
        boost::system::error_code ec;
        size_t used = parser_->put(asio::buffer(wire_->in.data(), wire_->in.size()), ec);
        wire_->in.erase(0, used);
        size_t got = n - body.size;
        body.data = nullptr;
        if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
          failed_ = true;
          return base::Fail(ErrBadBody());
        }
        if (got > 0) return got;
        if (parser_->is_done()) return size_t{0};
        if (used > 0 && !wire_->in.empty()) continue;
      }
      auto r = wire_->Fill();
      if (!r) {
        failed_ = true;
        return base::Fail(r.error());
      }
      if (*r == 0) {
        failed_ = true;
        return base::Fail(base::Errorf("unexpected EOF"));
      }
    }
  }

 private:
  Wire* wire_;
  http::request_parser<http::buffer_body>* parser_;
  bool expect_continue_;
  bool committed_ = false;
  bool failed_ = false;
};

class WireWriter final : public ResponseWriter {
 public:
  WireWriter(Wire* wire, WireRequest* req, unsigned version, bool head, bool keep_alive,
             std::function<bool()> shutting, std::function<std::unique_ptr<netx::Conn>()> take)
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
  bool BodyAllowed() const {
    return !(status_ < 200 || status_ == 204 || status_ == 304);
  }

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
        size_t n = 0;
        for (auto b : boost::beast::buffers_range_ref(buffers)) {
          out.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
    return out;
  }

  base::Error Send(bool final) {
    if (err_) return err_;
    std::string out;
    if (!committed_) out = Header(final);
    if (chunked_) {
      if (!buf_.empty()) out += fmt::format("{:x}\r\n{}\r\n", buf_.size(), buf_);
      if (final) out += "0\r\n\r\n";
    } else if (!head_ && BodyAllowed()) {
      out += buf_;
    }
    buf_.clear();
    if (out.empty()) return {};
    err_ = wire_->conn->Write(out);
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

void PlainReply(netx::Conn* conn, int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  (void)conn->Write(fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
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

bool IsTemporary(const base::Error& err) {
  return base::IsErrno(err, EMFILE) || base::IsErrno(err, ENFILE) ||
         base::IsErrno(err, ENOBUFS) || base::IsErrno(err, ENOMEM);
}

}  // namespace

base::Error Server::State::Start(const base::Context& ctx, std::unique_ptr<netx::Conn> conn) {
  std::scoped_lock lock(mu);
  if (closed) {
    conn->Close();
    return ErrServerClosed();
  }
  uint64_t id = next_id++;
  conns[id] = ConnEntry{conn.get(), true, {}};
  threads.emplace(id, base::Thread("http-conn", [this, id, ctx, c = conn.release()]() mutable {
                    ServeConnection(id, ctx, std::unique_ptr<netx::Conn>(c));
                  }));
  return {};
}

void Server::State::ServeConnection(uint64_t id, base::Context ctx,
                                    std::unique_ptr<netx::Conn> conn) {
  auto leave = [&] {
    std::scoped_lock lock(mu);
    conns.erase(id);
    finished.push_back(id);
    changed.Notify();
  };
  Clock::time_point header_by = Clock::now() + opts.read_header_timeout;
  conn->SetReadDeadline(header_by);
  bool tls_on = static_cast<bool>(tls);
  if (tls_on) {
    auto t = netx::TLSServer(std::move(conn), tls);
    netx::TLSConn* tc = t.get();
    {
      std::scoped_lock lock(mu);
      conns[id].conn = tc;
      if (closed && !shutting) tc->Close();
    }
    conn = std::move(t);
    if (auto err = tc->Handshake(ctx)) {
      Log(fmt::format("http: TLS handshake error from {}: {}", conn->RemoteAddr().String(),
                      err.Message()));
      leave();
      return;
    }
  }
  Wire wire{conn.get(), {}};
  bool first = true;
  const netx::Marks marks = conn->marks() | opts.marks;
  for (;;) {
    {
      std::scoped_lock lock(mu);
      auto& e = conns[id];
      e.idle = true;
      if (closed) break;
    }
    if (wire.in.empty()) {
      if (!first) conn->SetReadDeadline(Clock::now() + opts.idle_timeout);
      auto r = wire.Fill();
      if (!r || *r == 0) break;
      if (!first) header_by = Clock::now() + opts.read_header_timeout;
    }
    {
      std::scoped_lock lock(mu);
      conns[id].idle = false;
    }
    first = false;
    conn->SetReadDeadline(header_by);

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    parser.body_limit(boost::none);
    int refuse = 0;
    bool gone = false;
    while (!parser.is_header_done()) {
      if (!wire.in.empty()) {
        boost::system::error_code ec;
        size_t used = parser.put(asio::buffer(wire.in.data(), wire.in.size()), ec);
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
      if (wire.in.size() > opts.max_header_bytes + kReadChunk) {
        refuse = 431;
        break;
      }
      auto r = wire.Fill();
      if (!r || *r == 0) {
        gone = true;
        break;
      }
    }
    if (gone) break;
    auto& msg = parser.get();
    std::string target(msg.target());
    if (!refuse && ServerRequest::CheckTarget(target)) refuse = 400;
    if (!refuse && msg.version() >= 11 && msg.find(http::field::host) == msg.end()) refuse = 400;
    if (!refuse && msg.version() != 10 && msg.version() != 11) refuse = 400;
    if (refuse) {
      PlainReply(conn.get(), refuse);
      LingeringClose(conn.get());
      leave();
      return;
    }
    conn->SetReadDeadline(netx::kNoDeadline);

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
    init.remote_addr = conn->RemoteAddr();
    init.local_addr = conn->LocalAddr();
    init.tls = tls_on;
    auto [rctx, cancel] = base::WithCancel(ctx);
    init.context = marks == netx::Marks{} ? rctx : netx::WithMarks(rctx, marks);
    bool expect = msg.version() >= 11 && EqualFold(init.headers.Get("Expect"), "100-continue");
    bool head = init.method == "HEAD";
    bool keep_alive = msg.keep_alive();
    {
      std::scoped_lock lock(mu);
      conns[id].cancel = cancel;
      if (closed && !shutting) cancel();
    }

    WireRequest req(std::move(init), &wire, &parser, expect);
    std::unique_ptr<netx::Watch> watch;
    auto take = [&]() -> std::unique_ptr<netx::Conn> {
      // The handler may drop the connection before it returns.
      watch.reset();
      std::scoped_lock lock(mu);
      conns.erase(id);
      changed.Notify();
      return std::move(conn);
    };
    WireWriter w(&wire, &req, msg.version(), head, keep_alive,
                 [this] {
                   std::scoped_lock lock(mu);
                   return shutting || closed;
                 },
                 take);
    {
      watch = conn->OnPeerGone([cancel] { cancel(); });
      try {
        handler(w, req);
      } catch (const std::exception& e) {
        Log(fmt::format("http: handler of {} {} threw: {}", req.method(), req.path(), e.what()));
        if (!w.committed() && !w.hijacked()) {
          w.header() = Headers();
          PlainError(w, 500, "500 Internal Server Error");
        }
      } catch (...) {
        Log(fmt::format("http: handler of {} {} threw", req.method(), req.path()));
      }
      watch.reset();
    }
    if (w.hijacked()) {
      cancel();
      std::scoped_lock lock(mu);
      finished.push_back(id);
      changed.Notify();
      return;
    }
    bool again = w.Finish();
    cancel();
    {
      std::scoped_lock lock(mu);
      conns[id].cancel = nullptr;
    }
    if (!again) {
      LingeringClose(conn.get());
      break;
    }
  }
  conn->Close();
  leave();
}

Server::Server(std::unique_ptr<State> s) : s_(std::move(s)) {}

Server::~Server() { Close(); }

base::Result<std::unique_ptr<Server>> Server::New(Handler handler, ServerOptions options) {
  auto s = std::make_unique<State>();
  s->handler = std::move(handler);
  if (options.tls) {
    auto tls = netx::NewServerTLS(*options.tls);
    if (!tls) return base::Fail(base::Wrap(tls.error(), "http server"));
    s->tls = *tls;
  }
  s->opts = std::move(options);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

base::Error Server::Serve(const base::Context& ctx, std::unique_ptr<netx::Listener> ln) {
  {
    std::scoped_lock lock(s_->mu);
    if (s_->closed) return ErrServerClosed();
    s_->listeners.push_back(ln.get());
  }
  base::Error result;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    s_->Reap();
    auto c = ln->Accept(ctx);
    if (!c) {
      bool closed;
      {
        std::scoped_lock lock(s_->mu);
        closed = s_->closed;
      }
      if (closed) {
        result = ErrServerClosed();
        break;
      }
      if (ctx.Err()) {
        result = ctx.Err();
        break;
      }
      if (IsTemporary(c.error())) {
        s_->Log(fmt::format("http: accept error: {}; retrying in {}ms", c.error().Message(),
                            backoff.count()));
        base::SleepFor(ctx, backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = c.error();
      break;
    }
    backoff = std::chrono::milliseconds(5);
    if (s_->Start(ctx, std::move(*c))) {
      result = ErrServerClosed();
      break;
    }
  }
  {
    std::scoped_lock lock(s_->mu);
    std::erase(s_->listeners, ln.get());
  }
  return result;
}

base::Error Server::ServeConn(const base::Context& ctx, std::unique_ptr<netx::Conn> conn) {
  s_->Reap();
  return s_->Start(ctx, std::move(conn));
}

base::Error Server::Shutdown(const base::Context& ctx) {
  {
    std::scoped_lock lock(s_->mu);
    s_->closed = true;
    s_->shutting = true;
    for (auto* l : s_->listeners) l->Close();
    for (auto& [id, e] : s_->conns) {
      if (e.idle) e.conn->Close();
    }
  }
  base::Error result;
  for (;;) {
    {
      std::scoped_lock lock(s_->mu);
      if (s_->conns.empty()) break;
    }
    if (base::WaitAny(ctx, base::kForever, {&s_->changed}) == base::kWaitDone) {
      result = ctx.Err();
      Close();
      break;
    }
  }
  s_->JoinAll();
  return result;
}

void Server::Close() {
  {
    std::scoped_lock lock(s_->mu);
    s_->closed = true;
    s_->shutting = false;
    for (auto* l : s_->listeners) l->Close();
    for (auto& [id, e] : s_->conns) {
      e.conn->Close();
      if (e.cancel) e.cancel();
    }
  }
  s_->JoinAll();
}

int Server::OpenConnections() const {
  std::scoped_lock lock(s_->mu);
  return static_cast<int>(s_->conns.size());
}

}  // namespace luram::httpx
