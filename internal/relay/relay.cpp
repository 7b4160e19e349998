#include "internal/relay/relay.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/netx/conn.h"
#include "internal/relay/apns.h"
#include "internal/relay/endpoints.h"
#include "internal/dvrproto/proto.h"
#include "internal/security/tokens.h"

namespace luram::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using OJ = nlohmann::ordered_json;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class S>
constexpr bool kIsTls = std::is_same_v<S, TlsStream>;

// A request's header fields; the body has its own limit.
constexpr uint32_t kHeaderLimit = 8 * 1024;
// Bytes from a server go to its client in pieces of this many: the server
// writes at most 64 KiB per message.
constexpr size_t kServerPiece = 64 * 1024;
// A control link writes only short messages; Beast's buffer for them is
// kept small, since every idle link holds one.
constexpr size_t kControlWriteBuffer = 256;
// Push deliveries block on the push service; they run beside the loops.
constexpr int kPushThreads = 4;
constexpr size_t kLingerBuffer = 4096;
constexpr auto kSweepEvery = std::chrono::minutes(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string MessageText(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

// A text member of a message from outside, "" when absent or not text
// (nlohmann's value() would throw on a member of another type).
std::string TextOf(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string ErrorMessage(std::string_view code, std::string_view message) {
  return MessageText(OJ{{"t", "error"}, {"code", code}, {"message", message}});
}

// A close with one of the relay's own codes (4000 to 4999).
websocket::close_reason OwnClose(int code, std::string_view text) {
  return websocket::close_reason(static_cast<websocket::close_code>(code), text);
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Core;

// Every live connection, so that a stopping relay can close them all.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Core& core);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Ends the connection at once; called with every loop stopped.
  virtual void Shutdown() = 0;

  Session* prev_ = nullptr;
  Session* next_ = nullptr;

 protected:
  Core& core_;
};

// What every connection shares; it outlives them all.
struct Core {
  Options opts;
  Limits limits;
  std::unique_ptr<Directory> directory;
  std::unique_ptr<APNs> apns;
  std::unique_ptr<Endpoints> endpoints;
  std::function<void(const std::string&)> logf;
  std::optional<asio::ssl::context> tls;
  asio::thread_pool pushes{kPushThreads};
  std::atomic<uint64_t> serials{0};

  std::mutex live_mu;
  Session* live = nullptr;

  void Add(Session* s) {
    std::scoped_lock lock(live_mu);
    s->next_ = live;
    if (live) live->prev_ = s;
    live = s;
  }
  void Remove(Session* s) {
    std::scoped_lock lock(live_mu);
    if (s->prev_) s->prev_->next_ = s->next_;
    else live = s->next_;
    if (s->next_) s->next_->prev_ = s->prev_;
  }
  std::vector<std::shared_ptr<Session>> Live() {
    std::vector<std::shared_ptr<Session>> out;
    std::scoped_lock lock(live_mu);
    for (Session* s = live; s; s = s->next_) {
      if (auto p = s->weak_from_this().lock()) out.push_back(std::move(p));
    }
    return out;
  }

  // The client's address: the TCP peer's, or, on a connection from the
  // proxy named at start, the last entry of its header.
  std::string ClientIP(const std::string& peer, const http::request<http::string_body>& req) const {
    if (opts.proxy.empty() || peer != opts.proxy) return peer;
    auto it = req.find(opts.proxy_header);
    if (it == req.end()) return peer;
    std::string_view v(it->value().data(), it->value().size());
    if (auto comma = v.rfind(','); comma != std::string_view::npos) v = v.substr(comma + 1);
    std::string ip = netx::CanonicalIP(base::TrimSpace(v));
    return ip.empty() ? peer : ip;
  }
};

Session::Session(Core& core) : core_(core) { core_.Add(this); }
Session::~Session() { core_.Remove(this); }

// --- WebSocket connections

// What the control link and both ends of a stream share: the socket, a
// timer, and a close that waits for a write in flight (Beast allows one
// write and one close at a time, not both).
template <class S>
class WsSession : public Session {
 public:
  WsSession(Core& core, S&& stream) : Session(core), ws_(std::move(stream)), timer_(ws_.get_executor()) {}

  void Shutdown() override { Kill(); }

 protected:
  // Limits a message read whole to max bytes (0: no limit).
  void Configure(size_t max_message) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(core_.limits.request_timeout);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(max_message);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { Touch(); });
  }

  void Touch() { last_activity_.store(SteadyNanos(), std::memory_order_relaxed); }
  int64_t LastActivity() const { return last_activity_.load(std::memory_order_relaxed); }

  void CloseWith(websocket::close_reason cr) {
    if (closing_ || killed_) return;
    closing_ = true;
    timer_.cancel();
    if (writing_) {
      close_after_write_ = cr;
      return;
    }
    ws_.async_close(cr, [self = Self()](beast::error_code) { self->Ended(); });
  }

  // After every write: a close that waited for it goes out now.
  void WriteDone() {
    writing_ = false;
    if (close_after_write_ && !killed_) {
      websocket::close_reason cr = *close_after_write_;
      close_after_write_.reset();
      ws_.async_close(cr, [self = Self()](beast::error_code) { self->Ended(); });
    }
  }

  // The connection is over: its socket is closed and every operation on it
  // completes.
  void Kill() {
    if (killed_) return;
    killed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Called once the connection cannot be used any more.
  virtual void Ended() = 0;

  std::shared_ptr<WsSession> Self() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

  websocket::stream<S> ws_;
  asio::steady_timer timer_;
  bool writing_ = false;
  bool closing_ = false;
  bool killed_ = false;
  std::optional<websocket::close_reason> close_after_write_;
  std::atomic<int64_t> last_activity_{SteadyNanos()};
};

template <class S>
class ControlLink final : public WsSession<S>, public ControlPeer {
  using Base = WsSession<S>;
  using Base::core_;
  using Base::ws_;
  using Base::timer_;

 public:
  ControlLink(Core& core, S&& stream, std::string room) : Base(core, std::move(stream)), room_(std::move(room)) {}

  void Start(http::request<http::string_body> req) {
    this->Configure(core_.limits.max_control_message);
    ws_.write_buffer_bytes(kControlWriteBuffer);
    ws_.async_accept(req, [self = Me()](beast::error_code ec) {
      if (ec) return self->Ended();
      self->Accepted();
    });
  }

  void SendOpen(std::string id, std::string ip) override {
    asio::post(ws_.get_executor(), [self = Me(), id = std::move(id), ip = std::move(ip)] {
      OJ m{{"t", "open"}, {"id", id}};
      if (!ip.empty()) m["ip"] = ip;
      self->Queue(MessageText(m));
    });
  }

  void Replaced() override {
    asio::post(ws_.get_executor(), [self = Me()] {
      self->core_.logf(fmt::format("relay/replaced room={}", self->room_.substr(0, 12)));
      self->Queue(ErrorMessage("replaced", "a newer link took the room"));
      self->CloseWith(websocket::close_reason(websocket::close_code::normal, "replaced"));
    });
  }

 private:
  std::shared_ptr<ControlLink> Me() { return std::static_pointer_cast<ControlLink>(this->shared_from_this()); }

  void Accepted() {
    nonce_ = base::Hex(security::RandomBytes(16));
    Queue(MessageText(OJ{{"t", "challenge"}, {"nonce", nonce_}}));
    timer_.expires_after(core_.limits.auth_timeout);
    timer_.async_wait([self = Me()](beast::error_code ec) {
      if (!ec && !self->authed_) self->Refuse("auth_timeout", "no auth in time");
    });
    Read();
  }

  void Read() {
    ws_.async_read(buffer_, [self = Me()](beast::error_code ec, size_t) {
      if (ec) return self->Ended();
      self->Touch();
      if (!self->authed_ && !self->closing_) self->Auth();
      // Anything after the auth is ignored, and its buffer let go: an idle
      // link holds none.
      self->buffer_.consume(self->buffer_.size());
      self->buffer_.shrink_to_fit();
      self->Read();
    });
  }

  void Auth() {
    if (!ws_.got_text()) return Refuse("bad_auth", "auth must be a text message");
    auto j = nlohmann::json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
    if (!j.is_object() || TextOf(j, "t") != "auth") return Refuse("bad_auth", "expected auth");
    auto v = j.find("v");
    if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != dvrproto::kProtocolVersion) {
      return Refuse("bad_version", "protocol version 1 only");
    }
    auto cert = dvrproto::DecodeStd(TextOf(j, "cert"));
    if (!cert || dvrproto::Fingerprint(*cert) != room_) {
      return Refuse("bad_cert", "certificate does not match the room");
    }
    auto verifier = dvrproto::Verifier::FromCertificate(*cert);
    auto sig = dvrproto::DecodeStd(TextOf(j, "sig"));
    if (!verifier || !sig || !verifier->Verify(dvrproto::ControlMessage(room_, nonce_), *sig)) {
      return Refuse("bad_signature", "signature does not verify");
    }
    authed_ = true;
    serial_ = ++core_.serials;
    timer_.cancel();
    if (auto old = core_.directory->SetLink(room_, RoomLink{Me(), std::move(*cert), serial_})) old->Replaced();
    const Limits& l = core_.limits;
    Queue(MessageText(OJ{{"t", "ready"},
                  {"limits",
                   {{"maxStreamsPerRoom", l.max_streams_per_room},
                    {"maxFrameBytes", l.max_data_message},
                    {"idleSeconds", std::chrono::duration_cast<std::chrono::seconds>(l.idle).count()}}}}));
    core_.logf(fmt::format("relay/online room={} version={}", room_.substr(0, 12),
                           base::Quote(base::Excerpt(TextOf(j, "version"), 40))));
    ArmIdle();
  }

  void Refuse(std::string_view code, std::string_view message) {
    core_.logf(fmt::format("relay/auth_refused room={} code={}", room_.substr(0, 12), code));
    Queue(ErrorMessage(code, message));
    this->CloseWith(websocket::close_reason(websocket::close_code::policy_error, std::string(code)));
  }

  void ArmIdle() {
    const auto idle = core_.limits.idle;
    const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(this->LastActivity())) +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle);
    timer_.expires_at(due);
    timer_.async_wait([self = Me(), idle](beast::error_code ec) {
      if (ec || self->closing_ || self->killed_) return;
      if (SteadyNanos() - self->LastActivity() >= std::chrono::nanoseconds(idle).count()) {
        self->CloseWith(websocket::close_reason(websocket::close_code::going_away, "idle"));
      } else {
        self->ArmIdle();
      }
    });
  }

  void Queue(std::string msg) {
    if (this->killed_) return;
    queue_.push_back(std::move(msg));
    if (!this->writing_ && !this->closing_) WriteNext();
  }

  void WriteNext() {
    this->writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = Me()](beast::error_code ec, size_t) {
      self->queue_.erase(self->queue_.begin());
      if (ec) {
        self->writing_ = false;
        return self->Ended();
      }
      if (!self->queue_.empty() && !self->killed_) return self->WriteNext();
      self->WriteDone();
    });
  }

  void Ended() override {
    if (ended_) return;
    ended_ = true;
    if (authed_ && core_.directory) {
      for (auto& waiter : core_.directory->DropLink(room_, serial_)) waiter->Abandoned();
      core_.logf(fmt::format("relay/offline room={}", room_.substr(0, 12)));
    }
    queue_.clear();
    this->Kill();
  }

  void Shutdown() override {
    queue_.clear();
    this->Kill();
  }

  const std::string room_;
  std::string nonce_;
  bool authed_ = false;
  bool ended_ = false;
  uint64_t serial_ = 0;
  beast::flat_buffer buffer_;
  // Writes wait here in order; vector, not deque: an empty deque still
  // holds a block, and every idle link has an empty queue.
  std::vector<std::string> queue_;
};

// One end of a stream: the client's socket (/v1/client, /v1/app) or the
// server's data link (/v1/data). Once joined, each end reads a piece from
// its socket, has the other end write it, and reads again only then: a
// slow reader holds back the sender.
template <class S>
class StreamEnd final : public WsSession<S>, public StreamWaiter {
  using Base = WsSession<S>;
  using Base::core_;
  using Base::ws_;
  using Base::timer_;

 public:
  StreamEnd(Core& core, S&& stream, std::string room) : Base(core, std::move(stream)), room_(std::move(room)) {}

  // The client's end: accept, then ask the room's server for a stream.
  void StartClient(http::request<http::string_body> req, std::string ip) {
    client_ = true;
    ip_ = std::move(ip);
    this->Configure(0);
    ws_.async_accept(req, [self = Me()](beast::error_code ec) {
      if (ec) return self->Ended();
      self->Open();
    });
  }

  // The server's end, for the client end waiting as waiter.
  void StartData(http::request<http::string_body> req, std::string id, std::shared_ptr<StreamEnd> client) {
    id_ = std::move(id);
    other_ = std::move(client);
    this->Configure(0);
    ws_.async_accept(req, [self = Me()](beast::error_code ec) {
      if (ec) return self->Ended();
      auto other = self->other_;
      asio::post(other->ws_.get_executor(), [other, self] { other->Joined(self); });
      self->StartPump();
    });
  }

  void Abandoned() override {
    asio::post(ws_.get_executor(), [self = Me()] {
      if (!self->joined_) self->CloseWith(OwnClose(kCloseNoServer, "server left"));
    });
  }

 private:
  std::shared_ptr<StreamEnd> Me() { return std::static_pointer_cast<StreamEnd>(this->shared_from_this()); }

  void Open() {
    auto opened = core_.directory->OpenStream(room_, Me());
    if (!opened) {
      const bool none = base::Is(opened.error(), ErrNoServer());
      this->CloseWith(none ? OwnClose(kCloseNoServer, "no server in this room")
                           : OwnClose(kCloseTooManyStreams, "too many streams"));
      return;
    }
    id_ = std::move(opened->id);
    counted_ = true;
    opened->peer->SendOpen(id_, ip_);
    timer_.expires_after(core_.limits.join_timeout);
    timer_.async_wait([self = Me()](beast::error_code ec) {
      if (ec || self->joined_ || self->closing_) return;
      // Taking the stream first settles a race with its data link: either
      // that link took it and the join is on its way, or it never will.
      if (self->core_.directory->TakePending(self->room_, self->id_)) {
        self->CloseWith(OwnClose(kCloseJoinTimeout, "server did not open the stream"));
      }
    });
  }

  // On the client's strand: the data link is there.
  void Joined(std::shared_ptr<StreamEnd> data) {
    if (this->closing_ || this->killed_) {
      asio::post(data->ws_.get_executor(), [data] { data->PeerEnded(websocket::close_code::going_away); });
      return;
    }
    joined_ = true;
    other_ = std::move(data);
    timer_.cancel();
    this->Touch();
    StartPump();
    ArmIdle();
  }

  void StartPump() {
    joined_ = true;
    piece_ = client_ ? core_.limits.max_data_message : kServerPiece;
    buf_ = std::make_unique_for_overwrite<char[]>(piece_);
    ReadSome();
  }

  void ReadSome() {
    if (this->closing_ || this->killed_) return;
    ws_.async_read_some(asio::buffer(buf_.get(), piece_), [self = Me()](beast::error_code ec, size_t n) {
      if (ec) return self->ReadFailed(ec);
      self->Touch();
      if (n == 0) return self->ReadSome();
      auto other = self->other_;
      if (!other) return self->Ended();
      asio::post(other->ws_.get_executor(), [other, self, n] { other->Forward(self, n); });
    });
  }

  // On this end's strand: write n bytes of from's piece, then let from read
  // on.
  void Forward(std::shared_ptr<StreamEnd> from, size_t n) {
    if (this->closing_ || this->killed_) {
      asio::post(from->ws_.get_executor(), [from] { from->Ended(); });
      return;
    }
    this->writing_ = true;
    ws_.binary(true);
    ws_.async_write(asio::buffer(from->buf_.get(), n), [self = Me(), from](beast::error_code ec, size_t) {
      self->WriteDone();
      if (ec) {
        self->Ended();
        asio::post(from->ws_.get_executor(), [from] { from->Ended(); });
        return;
      }
      self->Touch();
      asio::post(from->ws_.get_executor(), [from] { from->ReadSome(); });
    });
  }

  void ReadFailed(beast::error_code ec) {
    // A close from this end's peer has been answered by Beast already; the
    // other end is closed the same way, a lost peer as "going away".
    const auto code = ec == websocket::error::closed ? websocket::close_code::normal
                                                     : websocket::close_code::going_away;
    if (auto other = std::exchange(other_, nullptr)) {
      asio::post(other->ws_.get_executor(), [other, code] { other->PeerEnded(code); });
    }
    Ended();
  }

  // On this end's strand: the other end is gone.
  void PeerEnded(websocket::close_code code) {
    other_.reset();
    this->CloseWith(websocket::close_reason(code));
  }

  void ArmIdle() {
    const auto idle = core_.limits.idle;
    int64_t last = this->LastActivity();
    if (other_) last = std::max(last, other_->LastActivity());
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last)) +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle));
    timer_.async_wait([self = Me(), idle](beast::error_code ec) {
      if (ec || self->closing_ || self->killed_) return;
      int64_t last = self->LastActivity();
      if (self->other_) last = std::max(last, self->other_->LastActivity());
      if (SteadyNanos() - last < std::chrono::nanoseconds(idle).count()) return self->ArmIdle();
      if (auto other = std::exchange(self->other_, nullptr)) {
        asio::post(other->ws_.get_executor(), [other] { other->PeerEnded(static_cast<websocket::close_code>(kCloseIdle)); });
      }
      self->CloseWith(OwnClose(kCloseIdle, "idle"));
    });
  }

  void Ended() override {
    if (ended_) return;
    ended_ = true;
    if (auto other = std::exchange(other_, nullptr)) {
      asio::post(other->ws_.get_executor(), [other] { other->PeerEnded(websocket::close_code::going_away); });
    }
    if (counted_ && core_.directory) core_.directory->EndStream(room_, id_);
    this->Kill();
  }

  void Shutdown() override {
    other_.reset();
    this->Kill();
  }

  const std::string room_;
  std::string id_;
  std::string ip_;
  bool client_ = false;
  bool counted_ = false;
  bool joined_ = false;
  bool ended_ = false;
  std::shared_ptr<StreamEnd> other_;
  std::unique_ptr<char[]> buf_;
  size_t piece_ = 0;
};

// --- HTTP

template <class S>
class HttpSession final : public Session {
 public:
  HttpSession(Core& core, S&& stream, std::string peer)
      : Session(core), stream_(std::move(stream)), peer_(std::move(peer)) {}

  void Start() {
    if constexpr (kIsTls<S>) {
      beast::get_lowest_layer(stream_).expires_after(core_.limits.request_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = Me()](beast::error_code ec) {
        if (ec) return self->Shutdown();
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  void Shutdown() override {
    if (moved_) return;  // the WebSocket session owns the socket now
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

 private:
  std::shared_ptr<HttpSession> Me() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(core_.limits.max_request_body);
    beast::get_lowest_layer(stream_).expires_after(core_.limits.request_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = Me()](beast::error_code ec, size_t) {
      self->OnRequest(ec);
    });
  }

  void OnRequest(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return Finish();
    if (ec == http::error::body_limit) {
      writer_ = std::make_unique<BufferedWriter>();
      JSONError(*writer_, 413, "request too large");
      keep_alive_ = false;
      head_ = false;
      return Reply();
    }
    if (ec) return Shutdown();
    req_ = parser_->release();
    parser_.reset();
    keep_alive_ = req_.keep_alive();
    head_ = req_.method() == http::verb::head;
    request_ = MakeRequest();
    writer_ = std::make_unique<BufferedWriter>();
    if (websocket::is_upgrade(req_)) return Upgrade();
    auto later = core_.endpoints->Serve(*request_, *writer_);
    if (!later) return Reply();
    asio::post(core_.pushes, [self = Me(), later = std::move(later)] {
      later();
      asio::post(self->stream_.get_executor(), [self] { self->Reply(); });
    });
  }

  std::unique_ptr<BufferedRequest> MakeRequest() {
    httpx::ServerRequest::Init init;
    init.method = std::string(req_.method_string());
    init.target = std::string(req_.target());
    for (const auto& f : req_) init.headers.Add(std::string(f.name_string()), std::string(f.value()));
    init.content_length = static_cast<int64_t>(req_.body().size());
    init.remote_addr = netx::Addr{"tcp", peer_, 0};
    init.tls = kIsTls<S>;
    return std::make_unique<BufferedRequest>(std::move(init), std::move(req_.body()));
  }

  void Reply() {
    res_.emplace(static_cast<http::status>(writer_->status()), 11);
    for (const auto& [k, v] : writer_->header().All()) res_->insert(k, v);
    res_->body() = writer_->body();
    if (!writer_->header().Has("Content-Length")) res_->content_length(res_->body().size());
    if (head_) res_->body().clear();
    res_->keep_alive(keep_alive_);
    writer_.reset();
    request_.reset();
    beast::get_lowest_layer(stream_).expires_after(core_.limits.request_timeout);
    http::async_write(stream_, *res_, [self = Me()](beast::error_code ec, size_t) {
      self->res_.reset();
      if (ec) return self->Shutdown();
      if (!self->keep_alive_) return self->Finish();
      self->ReadRequest();
    });
  }

  // A refused upgrade: an answer, then the connection closes.
  void Refuse(int status, std::string_view text) {
    JSONError(*writer_, status, text);
    keep_alive_ = false;
    Reply();
  }

  void Upgrade() {
    const std::string& path = request_->path();
    const bool control = path == "/v1/server";
    const bool client = path == "/v1/client" || path == "/v1/app";
    const bool data = path == "/v1/data";
    if (!control && !client && !data) return Refuse(404, "not found");
    auto room = dvrproto::NormalizeRoom(request_->Query("room"));
    if (!room) return Refuse(400, "bad room");
    if (control) {
      moved_ = true;
      auto link = std::make_shared<ControlLink<S>>(core_, std::move(stream_), *room);
      return link->Start(std::move(req_));
    }
    if (client) {
      std::string ip = core_.ClientIP(peer_, req_);
      moved_ = true;
      auto end = std::make_shared<StreamEnd<S>>(core_, std::move(stream_), *room);
      return end->StartClient(std::move(req_), std::move(ip));
    }
    // The data link: refused until it names a waiting stream of the room
    // and is signed with the key of the link that opened it. Its signature
    // is never logged.
    const std::string id = request_->Query("id");
    auto sig = dvrproto::DecodeDataSig(request_->Query("sig"));
    auto pending = id.empty() || id.size() > 64 ? std::nullopt : core_.directory->FindPending(*room, id);
    if (!pending) return Refuse(404, "unknown stream");
    auto verifier = dvrproto::Verifier::FromCertificate(pending->cert);
    if (!sig || !verifier || !verifier->Verify(dvrproto::DataMessage(*room, id), *sig)) {
      core_.logf(fmt::format("relay/data_refused room={} error=bad signature", room->substr(0, 12)));
      return Refuse(403, "bad signature");
    }
    auto waiter = core_.directory->TakePending(*room, id);
    if (!waiter) return Refuse(404, "unknown stream");
    moved_ = true;
    auto end = std::make_shared<StreamEnd<S>>(core_, std::move(stream_), *room);
    end->StartData(std::move(req_), id, std::static_pointer_cast<StreamEnd<S>>(waiter));
  }

  void Finish() {
    if constexpr (kIsTls<S>) {
      beast::get_lowest_layer(stream_).expires_after(core_.limits.request_timeout);
      stream_.async_shutdown([self = Me()](beast::error_code) { self->Shutdown(); });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Read what the client still sends (the rest of a refused body)
      // until it closes: closing with unread bytes would reset the
      // connection and lose the answer on its way.
      scratch_ = std::make_unique<char[]>(kLingerBuffer);
      stream_.expires_after(core_.limits.request_timeout);
      Linger();
    }
  }

  void Linger() {
    stream_.async_read_some(asio::buffer(scratch_.get(), kLingerBuffer), [self = Me()](beast::error_code ec, size_t) {
      if (ec) return self->Shutdown();
      self->Linger();
    });
  }

  S stream_;
  const std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  std::unique_ptr<BufferedRequest> request_;
  std::unique_ptr<BufferedWriter> writer_;
  std::optional<http::response<http::string_body>> res_;
  bool keep_alive_ = false;
  bool head_ = false;
  bool moved_ = false;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace

// --- The relay

struct Relay::Impl {
  Core core;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> sweep;
  std::unique_ptr<asio::steady_timer> retry;
  size_t next_loop = 0;
  std::string address;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  void Accept() {
    asio::io_context& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor->async_accept(asio::make_strand(loop), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, most likely: try again shortly instead of
        // spinning on the same failure.
        core.logf(fmt::format("relay/accept_failed err={}", ec.message()));
        retry->expires_after(kAcceptRetry);
        retry->async_wait([this](beast::error_code e) {
          if (!e) Accept();
        });
        return;
      }
      beast::error_code pe;
      auto peer = socket.remote_endpoint(pe);
      std::string ip = pe ? "" : netx::CanonicalIP(peer.address().to_string());
      socket.set_option(tcp::no_delay(true), pe);
      if (core.tls) {
        auto s = std::make_shared<HttpSession<TlsStream>>(core, TlsStream(std::move(socket), *core.tls), ip);
        s->Start();
      } else {
        auto s = std::make_shared<HttpSession<PlainStream>>(core, PlainStream(std::move(socket)), ip);
        s->Start();
      }
      Accept();
    });
  }

  void Sweep() {
    sweep->expires_after(kSweepEvery);
    sweep->async_wait([this](beast::error_code ec) {
      if (ec) return;
      core.directory->Sweep(core.opts.clock->Now());
      Sweep();
    });
  }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Relay>> Relay::New(Options options, std::unique_ptr<Directory> directory) {
  auto impl = std::make_unique<Impl>();
  Core& c = impl->core;
  c.opts = std::move(options);
  c.limits = c.opts.limits;
  c.logf = c.opts.logf ? c.opts.logf : [](const std::string&) {};
  c.directory = directory ? std::move(directory)
                          : NewMemoryDirectory(DirectoryLimits{.max_streams_per_room = c.limits.max_streams_per_room});
  if (c.opts.apns) {
    auto apns = APNs::New(*c.opts.apns, *c.opts.clock);
    if (!apns) return base::Fail(apns.error());
    c.apns = std::move(*apns);
  }
  c.endpoints = std::make_unique<Endpoints>(EndpointDeps{c.directory.get(), c.apns.get(), c.opts.clock, c.limits, c.logf});

  if (!c.opts.tls_cert_file.empty()) {
    c.tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    c.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(c.tls->native_handle(), TLS1_2_VERSION);
    // An idle link keeps no TLS record buffers.
    SSL_CTX_set_mode(c.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    c.tls->use_certificate_chain_file(c.opts.tls_cert_file, ec);
    if (ec) return base::Fail(base::Errorf("tls certificate {}: {}", c.opts.tls_cert_file, ec.message()));
    c.tls->use_private_key_file(c.opts.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) return base::Fail(base::Errorf("tls key {}: {}", c.opts.tls_key_file, ec.message()));
  }

  int threads = c.opts.threads > 0 ? c.opts.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;
  for (int i = 0; i < threads; ++i) impl->loops.push_back(std::make_unique<asio::io_context>(1));

  const std::string& listen = c.opts.listen;
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("listen address {}: want host:port", listen));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::Fail(base::Errorf("listen address {}: {}", listen, ec.message()));
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) return base::Fail(base::Errorf("listen address {}: bad port", listen));
  tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->loops[0]);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen {}: {}", listen, ec.message()));
  auto local = impl->acceptor->local_endpoint(ec);
  impl->address = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                           : fmt::format("{}:{}", local.address().to_string(), local.port());
  impl->sweep = std::make_unique<asio::steady_timer>(*impl->loops[0]);
  impl->retry = std::make_unique<asio::steady_timer>(*impl->loops[0]);
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::~Relay() = default;

std::string Relay::Address() const { return impl_->address; }

void Relay::Stop() {
  std::scoped_lock lock(impl_->mu);
  impl_->stop = true;
  impl_->cv.notify_all();
}

void Relay::Run() {
  Impl& m = *impl_;
  m.core.logf(fmt::format("relay/listening addr={} tls={} threads={}", m.address, m.core.tls.has_value(),
                          m.loops.size()));
  m.Accept();
  m.Sweep();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& loop : m.loops) {
    guards.push_back(asio::make_work_guard(*loop));
    threads.emplace_back([&loop] { loop->run(); });
  }
  {
    std::unique_lock lock(m.mu);
    m.cv.wait(lock, [&] { return m.stop; });
  }
  // Stop every loop, end every connection, and let the handlers left in
  // the loops run to their end, so that no connection outlives its loop.
  for (auto& loop : m.loops) loop->stop();
  for (auto& t : threads) t.join();
  guards.clear();
  m.core.pushes.stop();
  m.core.pushes.join();
  beast::error_code ignored;
  m.acceptor->close(ignored);
  m.sweep->cancel();
  m.retry->cancel();
  for (auto& s : m.core.Live()) s->Shutdown();
  for (auto& loop : m.loops) loop->restart();
  auto drain = [&] {
    for (size_t ran = 1; ran > 0;) {
      ran = 0;
      for (auto& loop : m.loops) ran += loop->poll();
    }
  };
  drain();
  // What is left is held by the directory alone (clients waiting for a
  // data link); letting it go ends them.
  m.core.directory.reset();
  drain();
  m.core.logf("relay/stopped");
}

}  // namespace luram::relay
