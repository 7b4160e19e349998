#include "internal/httpx/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <fmt/format.h>

#include "internal/base/syserr.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/httpx/client.h"
#include "internal/netx/cidr.h"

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
// A reply goes out in pieces of at most this size, each with a fresh write
// deadline, so that the deadline measures time without progress.
constexpr size_t kWritePiece = 64 * 1024;
// Connections refused over a cap are reported at most this often.
constexpr auto kRefusedLogEvery = std::chrono::seconds(30);

// What a body may hold beside its data while the parser waits for the end
// of a piece of framing: a chunk-size line with its extensions, or the last
// chunk's line with the whole trailer. Beast buffers these without a limit
// of its own; legitimate clients send a few bytes.
constexpr size_t kMaxFramingBytes = 8 * 1024;

// Beast's parser may throw (a field too long for its header container);
// a peer's bytes must never turn into an exception.
size_t Put(http::request_parser<http::buffer_body>& parser, std::string_view in,
           boost::system::error_code& ec) {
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

// What Shutdown needs of one connection's running request, reachable from
// the request's Context (EndOnShutdown) for as long as anyone holds it.
struct StreamHook {
  std::mutex mu;
  bool stopping = false;    // Shutdown or Close began
  bool stream = false;      // the running request ends when stopping
  base::CancelFunc cancel;  // the running request's

  void Stop() {
    std::scoped_lock lock(mu);
    stopping = true;
    if (stream && cancel) cancel();
  }
  void MarkStream() {
    std::scoped_lock lock(mu);
    stream = true;
    if (stopping && cancel) cancel();
  }
  void SetRequest(base::CancelFunc c) {
    std::scoped_lock lock(mu);
    stream = false;
    cancel = std::move(c);
  }
  // The peer left: the running request, if any, ends.
  void PeerGone() {
    std::scoped_lock lock(mu);
    if (cancel) cancel();
  }
};

const base::ContextKey<std::shared_ptr<StreamHook>> kStreamHook{"httpx-stream"};

// An idle connection waiting on the server's idle task, with what its next
// task needs.
struct Parked {
  std::unique_ptr<netx::Conn> conn;
  std::unique_ptr<netx::Watch> watch;
  base::Context ctx;
  Clock::time_point idle_by;  // max() for no limit
  int fd = -1;
};

// What one connection is doing, for Shutdown and Close.
struct ConnEntry {
  netx::Conn* conn = nullptr;  // nullptr once hijacked
  // A handler runs and is not waiting for the client's body. Everywhere
  // else (TLS, waiting for or reading a request's header, waiting for body
  // bytes) the connection is only the client's to hold, and Shutdown ends
  // it at once.
  bool running = false;
  std::shared_ptr<StreamHook> hook;
  const void* listener = nullptr;  // whose cap it counts against
  std::string peer;                // its share's key; "" when the peer has no IP address
  // A handler runs and is not waiting for body bytes: the connection is
  // not one a newcomer may take the place of.
  bool handling = false;
  bool served = false;   // a whole request arrived on it
  bool trusted = false;  // never closed for a newcomer
  bool evicted = false;  // closed for a newcomer, its task not yet gone
  Clock::time_point quiet_since{};  // when it last stopped handling
};

}  // namespace

void EndOnShutdown(const base::Context& ctx) {
  if (const auto* hook = ctx.Value(kStreamHook)) (*hook)->MarkStream();
}

struct Server::State {
  Handler handler;
  ServerOptions opts;
  std::shared_ptr<const netx::TLSContext> tls;
  // Tells the running requests that their clients left; declared first so
  // that it goes last, after every connection and its watch.
  netx::PeerWatcher watcher;

  std::mutex mu;
  bool closed = false;     // no new connections or listeners
  bool shutting = false;   // replies end their connections
  std::vector<netx::Listener*> listeners;
  std::map<uint64_t, ConnEntry> conns;
  // Tasks by their own number: a connection that parks and wakes again has
  // had several.
  std::map<uint64_t, base::Thread> threads;
  std::vector<uint64_t> finished;
  uint64_t next_id = 1;  // connections; 0 is the idle task's wake-up
  uint64_t next_task = 1;
  // Idle connections without a task, by connection id, and their idle
  // deadlines in order; the idle task waits on them in one epoll set.
  std::map<uint64_t, std::shared_ptr<Parked>> parked;
  std::set<std::pair<Clock::time_point, uint64_t>> parked_by;
  int epoll_fd = -1;
  int wake_fd = -1;
  bool idle_stop = false;
  base::Thread idle_task;
  base::Signal changed;
  std::map<const void*, int> per_listener;
  std::map<const void*, int> evicted_of;  // of per_listener, those closing for a newcomer
  std::map<std::string, int> per_peer;
  int refused = 0;  // since the last report
  Clock::time_point refused_reported{};
  int unserved = 0;  // connections no task could be started for, since the last report
  Clock::time_point unserved_reported{};

  ~State() {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void Log(std::string_view line) {
    if (opts.log) opts.log(line);
  }

  // The line for a connection that got no task, or "" while the last one
  // is recent: a flood that exhausts threads must not flood the log too.
  // Under mu.
  std::string UnservedLocked(const netx::Conn& conn, const base::Error& err) {
    ++unserved;
    auto now = Clock::now();
    if (unserved_reported != Clock::time_point{} && now - unserved_reported < kRefusedLogEvery) {
      return "";
    }
    std::string line = fmt::format("http: cannot serve {}: {}", conn.RemoteAddr().String(), err.Message());
    if (unserved > 1) line += fmt::format(" ({} connection(s) in all since the last report)", unserved);
    unserved = 0;
    unserved_reported = now;
    return line;
  }

  // Starts fn on a connection task of its own; under mu.
  base::Error StartTaskLocked(std::function<void()> fn) {
    uint64_t task = next_task++;
    auto t = base::Thread::Start("http-conn", [this, task, fn = std::move(fn)] {
      fn();
      std::scoped_lock lock(mu);
      finished.push_back(task);
    });
    if (!t) return t.error();
    threads.emplace(task, std::move(*t));
    return {};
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
    // The idle task first: once it has stopped, no task starts behind us.
    base::Thread idle;
    {
      std::scoped_lock lock(mu);
      idle_stop = true;
      idle = std::move(idle_task);
    }
    WakeIdleTask();
    idle.Join();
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

  base::Error Start(const base::Context& ctx, std::unique_ptr<netx::Conn> conn,
                    const void* listener);
  // Closes the listener's connection that a newcomer may take the place
  // of, the parked one for the caller to close outside mu; false when there
  // is none. Under mu.
  bool EvictLocked(const void* listener, std::shared_ptr<Parked>* parked_out);
  // Notes whether the connection's handler runs; under mu.
  void SetHandlingLocked(uint64_t id, bool on) {
    auto& e = conns[id];
    if (e.handling && !on) e.quiet_since = Clock::now();
    e.handling = on;
  }
  // Forgets a connection; under mu.
  void RemoveLocked(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.evicted && --evicted_of[it->second.listener] == 0) {
      evicted_of.erase(it->second.listener);
    }
    if (--per_listener[it->second.listener] == 0) per_listener.erase(it->second.listener);
    if (!it->second.peer.empty() && --per_peer[it->second.peer] == 0) {
      per_peer.erase(it->second.peer);
    }
    conns.erase(it);
  }
  void ServeConnection(uint64_t id, base::Context ctx, std::unique_ptr<netx::Conn> conn);
  // Requests on conn until it ends or parks. Before the first request
  // header_by bounds the wait; after it idle_by does (resumed: the idle task
  // saw the client send). The caller keeps both: its watch, declared after
  // the connection, leaves the peer-gone watcher before the socket closes,
  // since the watcher knows the socket by its number, which a new socket may
  // take at once.
  void Exchange(uint64_t id, const base::Context& ctx, std::unique_ptr<netx::Conn>& conn,
                std::unique_ptr<netx::Watch>& watch, bool first, Clock::time_point header_by,
                Clock::time_point idle_by, bool resumed);

  // Hands an idle connection to the idle task; false, with nothing moved,
  // when it cannot take it (no socket, bytes buffered, closing).
  bool Park(uint64_t id, const base::Context& ctx, std::unique_ptr<netx::Conn>& conn,
            std::unique_ptr<netx::Watch>& watch, Clock::time_point idle_by);
  bool StartIdleTaskLocked();
  void WakeIdleTask() {
    if (wake_fd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto r = write(wake_fd, &one, sizeof one);
  }
  void IdleLoop();
  // Takes a parked connection out of the idle set; under mu.
  std::shared_ptr<Parked> UnparkLocked(uint64_t id) {
    auto it = parked.find(id);
    if (it == parked.end()) return nullptr;
    std::shared_ptr<Parked> p = std::move(it->second);
    parked.erase(it);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, p->fd, nullptr);
    parked_by.erase({p->idle_by, id});
    return p;
  }
  // Forgets every parked connection, for the caller to close outside mu.
  std::vector<std::shared_ptr<Parked>> DropParkedLocked() {
    std::vector<std::shared_ptr<Parked>> out;
    while (!parked.empty()) {
      uint64_t id = parked.begin()->first;
      out.push_back(UnparkLocked(id));
      RemoveLocked(id);
    }
    return out;
  }
};

namespace {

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
  WireRequest(Init init, Wire* wire, http::request_parser<http::buffer_body>* parser,
              bool expect_continue, base::Duration read_timeout, Pace limits,
              std::function<bool(bool)> waiting)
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
  bool body_failed() const { return failed_; }
  bool has_body() const { return !parser_->is_done(); }

 protected:
  base::Result<size_t> ReadBodyRaw(char* buf, size_t n) override {
    if (parser_->is_done()) return size_t{0};
    if (failed_) return base::Fail(ErrMalformedBody());
    if (expect_continue_) {
      expect_continue_ = false;
      if (committed_) return size_t{0};
      if (auto err = wire_->Write("HTTP/1.1 100 Continue\r\n\r\n")) {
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
        size_t used = Put(*parser_, wire_->in, ec);
        wire_->in.erase(0, used);
        received_ += used;
        size_t got = n - body.size;
        body.data = nullptr;
        if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
          failed_ = true;
          return base::Fail(ErrMalformedBody());
        }
        if (got > 0) return got;
        if (parser_->is_done()) return size_t{0};
        if (used > 0 && !wire_->in.empty()) continue;
        // What is left is framing the parser cannot finish yet.
        if (wire_->in.size() > kMaxFramingBytes) {
          failed_ = true;
          return base::Fail(ErrMalformedBody());
        }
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
      if (floor <= now) {
        failed_ = true;
        return base::Fail(ErrBodyTooSlow());
      }
      wire_->conn->SetReadDeadline(std::min(by, floor));
      if (!waiting_(true)) {
        failed_ = true;
        return base::Fail(ErrServerClosed());
      }
      auto r = wire_->Fill();
      (void)waiting_(false);
      if (!r) {
        failed_ = true;
        if (base::Is(r.error(), netx::ErrTimeout()) && Clock::now() >= floor) {
          return base::Fail(ErrBodyTooSlow());
        }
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
  base::Duration read_timeout_;
  Pace limits_;
  std::function<bool(bool)> waiting_;
  Clock::time_point body_start_{};
  uint64_t received_ = 0;  // wire bytes of the body, framing included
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
  (void)wire.Write(fmt::format(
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

bool IsTemporary(const base::Error& err) {
  return base::IsErrno(err, EMFILE) || base::IsErrno(err, ENFILE) ||
         base::IsErrno(err, ENOBUFS) || base::IsErrno(err, ENOMEM);
}

}  // namespace

base::Error Server::State::Start(const base::Context& ctx, std::unique_ptr<netx::Conn> conn,
                                 const void* listener) {
  std::string report;
  std::shared_ptr<Parked> evicted;  // closed outside the lock, like every parked connection
  {
    std::scoped_lock lock(mu);
    if (closed) {
      conn->Close();
      return ErrServerClosed();
    }
    const std::string& ip = conn->RemoteAddr().ip;
    const netx::Marks cm = conn->marks() | opts.marks;
    const bool trusted = !ip.empty() && ((!cm.direct && !cm.relayed && netx::IsLoopbackIP(ip)) ||
                                         (opts.trusted_peer && opts.trusted_peer(ip)));
    std::string peer = trusted ? ip : netx::ShareKey(ip);
    bool over = !peer.empty() && per_peer[peer] >= opts.max_connections_per_peer;
    if (!over && per_listener[listener] - evicted_of[listener] >= opts.max_connections) {
      over = !EvictLocked(listener, &evicted);
    }
    if (evicted_of[listener] == 0) evicted_of.erase(listener);
    if (over) {
      if (per_listener[listener] == 0) per_listener.erase(listener);
      conn->Close();
      ++refused;
      auto now = Clock::now();
      if (now - refused_reported >= kRefusedLogEvery) {
        report = fmt::format("http: refused {} connection(s) over the limits of {} per listener "
                             "and {} per peer; the last from {}",
                             refused, opts.max_connections, opts.max_connections_per_peer,
                             conn->RemoteAddr().String());
        refused = 0;
        refused_reported = now;
      }
    } else {
      uint64_t id = next_id++;
      ++per_listener[listener];
      if (!peer.empty()) ++per_peer[peer];
      auto hook = std::make_shared<StreamHook>();
      ConnEntry& e = conns[id];
      e = ConnEntry{conn.get(), true, hook, listener, peer};
      e.trusted = trusted;
      e.quiet_since = Clock::now();
      base::Context cctx = base::WithValue(ctx, kStreamHook, hook);
      // The task owns the connection once it runs; until it started, this
      // call still does.
      netx::Conn* raw = conn.get();
      base::Error err = StartTaskLocked([this, id, cctx, raw]() mutable {
        ServeConnection(id, cctx, std::unique_ptr<netx::Conn>(raw));
      });
      if (!err) {
        (void)conn.release();
      } else {
        RemoveLocked(id);
        report = UnservedLocked(*conn, err);
        conn->Close();
      }
    }
  }
  if (evicted) evicted->conn->Close();
  evicted.reset();
  if (!report.empty()) Log(report);
  return {};
}

bool Server::State::EvictLocked(const void* listener, std::shared_ptr<Parked>* parked_out) {
  // The oldest connection that never brought a whole request, else the one
  // idle the longest; ids grow with arrival.
  uint64_t victim = 0;
  Clock::time_point victim_quiet = Clock::time_point::max();
  for (auto& [id, e] : conns) {
    if (e.listener != listener || e.handling || e.trusted || e.evicted || !e.conn) continue;
    if (!e.served) {
      victim = id;
      break;
    }
    if (e.quiet_since < victim_quiet) {
      victim = id;
      victim_quiet = e.quiet_since;
    }
  }
  if (victim == 0) return false;
  if (auto p = UnparkLocked(victim)) {
    RemoveLocked(victim);
    changed.Notify();
    *parked_out = std::move(p);
    return true;
  }
  ConnEntry& e = conns[victim];
  e.evicted = true;
  ++evicted_of[listener];
  e.conn->Close();
  return true;
}

void Server::State::ServeConnection(uint64_t id, base::Context ctx,
                                    std::unique_ptr<netx::Conn> conn) {
  auto leave = [&] {
    std::scoped_lock lock(mu);
    RemoveLocked(id);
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
      if (closed) tc->Close();
    }
    conn = std::move(t);
    if (auto err = tc->Handshake(ctx)) {
      Log(fmt::format("http: TLS handshake error from {}: {}", conn->RemoteAddr().String(),
                      err.Message()));
      leave();
      return;
    }
  }
  std::shared_ptr<StreamHook> hook = *ctx.Value(kStreamHook);
  // One watch for the connection's life, not one per request: a request
  // running when the peer leaves ends at once; the watch fires only once,
  // and a peer that has gone sends no further request anyway.
  std::unique_ptr<netx::Watch> watch = conn->OnPeerGone(watcher, [hook] { hook->PeerGone(); });
  Exchange(id, ctx, conn, watch, true, header_by, {}, false);
}

void Server::State::Exchange(uint64_t id, const base::Context& ctx,
                             std::unique_ptr<netx::Conn>& conn, std::unique_ptr<netx::Watch>& watch,
                             bool first, Clock::time_point header_by, Clock::time_point idle_by,
                             bool resumed) {
  auto leave = [&] {
    std::scoped_lock lock(mu);
    RemoveLocked(id);
    changed.Notify();
  };
  const bool tls_on = static_cast<bool>(tls);
  Wire wire{conn.get(), {}, opts.write_timeout};
  std::shared_ptr<StreamHook> hook = *ctx.Value(kStreamHook);
  const netx::Marks marks = conn->marks() | opts.marks;
  for (;;) {
    {
      std::scoped_lock lock(mu);
      auto& e = conns[id];
      e.running = false;
      SetHandlingLocked(id, false);
      if (closed) break;
    }
    if (wire.in.empty() && !first && !resumed && conn->IdleFD() >= 0) {
      // A client that sends its next request soon keeps this task; one that
      // pauses longer waits without a task of its own.
      conn->SetReadDeadline(std::min(idle_by, Clock::now() + opts.park_after));
      auto r = wire.Fill();
      if (!r) {
        if (!base::Is(r.error(), netx::ErrTimeout()) || Clock::now() >= idle_by) break;
        if (Park(id, ctx, conn, watch, idle_by)) return;
      } else if (*r == 0) {
        break;
      }
    }
    resumed = false;
    if (wire.in.empty()) {
      if (!first) conn->SetReadDeadline(idle_by);
      auto r = wire.Fill();
      if (!r || *r == 0) break;
    }
    if (!first) header_by = Clock::now() + opts.read_header_timeout;
    const Clock::time_point request_start = first ? header_by - opts.read_header_timeout : Clock::now();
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
    // Two Host fields name two sites: which one the request is for would
    // depend on who reads it.
    if (!refuse && msg.count(http::field::host) > 1) refuse = 400;
    if (!refuse && msg.version() != 10 && msg.version() != 11) refuse = 400;
    if (!refuse && !PlainFraming(msg)) refuse = 400;
    if (refuse) {
      PlainReply(wire, refuse);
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
    WireWriter w(&wire, &req, msg.version(), head, keep_alive,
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
      leave();
      return;
    }
    bool again = w.Finish();
    cancel();
    hook->SetRequest(nullptr);
    if (!again) {
      LingeringClose(conn.get());
      break;
    }
    idle_by = opts.idle_timeout > base::Duration::zero() ? Clock::now() + opts.idle_timeout
                                                         : Clock::time_point::max();
  }
  conn->Close();
  leave();
}

bool Server::State::Park(uint64_t id, const base::Context& ctx, std::unique_ptr<netx::Conn>& conn,
                         std::unique_ptr<netx::Watch>& watch, Clock::time_point idle_by) {
  int fd = conn->IdleFD();
  if (fd < 0) return false;
  std::scoped_lock lock(mu);
  if (closed || !StartIdleTaskLocked()) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  auto p = std::make_shared<Parked>();
  p->conn = std::move(conn);
  p->watch = std::move(watch);
  p->ctx = ctx;
  p->idle_by = idle_by;
  p->fd = fd;
  parked.emplace(id, std::move(p));
  parked_by.emplace(idle_by, id);
  // The idle task's wait may end later than this deadline.
  WakeIdleTask();
  return true;
}

bool Server::State::StartIdleTaskLocked() {
  if (idle_task.Joinable()) return true;
  if (idle_stop) return false;
  if (epoll_fd < 0) epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (wake_fd < 0) {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
      close(wake_fd);
      wake_fd = -1;
      return false;
    }
  }
  // Without it every connection keeps its own task while idle.
  auto t = base::Thread::Start("http-idle", [this] { IdleLoop(); });
  if (!t) return false;
  idle_task = std::move(*t);
  return true;
}

void Server::State::IdleLoop() {
  epoll_event evs[64];
  for (;;) {
    // The tasks that parked their connections have ended: join them.
    Reap();
    int timeout = -1;
    {
      std::scoped_lock lock(mu);
      if (idle_stop) return;
      for (const auto& [by, id] : parked_by) {
        if (by == Clock::time_point::max()) break;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
        break;
      }
    }
    int n = epoll_wait(epoll_fd, evs, 64, timeout);
    std::vector<std::shared_ptr<Parked>> gone;
    std::vector<std::string> reports;
    {
      std::scoped_lock lock(mu);
      if (idle_stop) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) {
          uint64_t v;
          [[maybe_unused]] auto r = read(wake_fd, &v, sizeof v);
          continue;
        }
        std::shared_ptr<Parked> p = UnparkLocked(id);
        if (!p) continue;
        // The client sent (or left): its connection gets a task again.
        base::Error err = StartTaskLocked([this, id, p]() mutable {
          auto conn = std::move(p->conn);
          auto watch = std::move(p->watch);
          Exchange(id, p->ctx, conn, watch, false, {}, p->idle_by, true);
        });
        if (err) {
          if (auto line = UnservedLocked(*p->conn, err); !line.empty()) reports.push_back(line);
          RemoveLocked(id);
          changed.Notify();
          gone.push_back(std::move(p));
        }
      }
      auto now = Clock::now();
      while (!parked_by.empty() && parked_by.begin()->first <= now) {
        uint64_t id = parked_by.begin()->second;
        gone.push_back(UnparkLocked(id));
        RemoveLocked(id);
        changed.Notify();
      }
    }
    for (auto& p : gone) p->conn->Close();
    gone.clear();
    for (const auto& line : reports) Log(line);
  }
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
    // Started with the first listener, so that the server's tasks are the
    // same whether or not a connection has paused yet; when it cannot start
    // now, the first connection that pauses tries again.
    (void)s_->StartIdleTaskLocked();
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
    if (s_->Start(ctx, std::move(*c), ln.get())) {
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
  return s_->Start(ctx, std::move(conn), nullptr);
}

base::Error Server::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<Parked>> parked;
  {
    std::scoped_lock lock(s_->mu);
    s_->closed = true;
    s_->shutting = true;
    parked = s_->DropParkedLocked();
    for (auto* l : s_->listeners) l->Close();
    for (auto& [id, e] : s_->conns) {
      if (!e.running && e.conn) e.conn->Close();
      e.hook->Stop();
    }
  }
  for (auto& p : parked) p->conn->Close();
  parked.clear();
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
  std::vector<std::shared_ptr<Parked>> parked;
  {
    std::scoped_lock lock(s_->mu);
    s_->closed = true;
    s_->shutting = false;
    parked = s_->DropParkedLocked();
    for (auto* l : s_->listeners) l->Close();
    for (auto& [id, e] : s_->conns) {
      if (e.conn) e.conn->Close();
      e.hook->Stop();
      std::scoped_lock hook_lock(e.hook->mu);
      if (e.hook->cancel) e.hook->cancel();
    }
  }
  for (auto& p : parked) p->conn->Close();
  parked.clear();
  s_->JoinAll();
}

int Server::OpenConnections() const {
  std::scoped_lock lock(s_->mu);
  return static_cast<int>(s_->conns.size());
}

int Server::ParkedConnections() const {
  std::scoped_lock lock(s_->mu);
  return static_cast<int>(s_->parked.size());
}

}  // namespace luram::httpx
