// A connection's HTTP requests as a template over the stream type; for the
// relay's own files only (http_session_plain.cpp and http_session_tls.cpp
// compile it once each). An upgrade hands the stream to a WebSocket
// session through the Start functions of core.h.
//
// Thread-safety: runs on the strand of its socket.
#pragma once

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "internal/dvrproto/proto.h"
#include "internal/netx/conn.h"
#include "internal/relay/any_stream.h"
#include "internal/relay/core.h"

namespace luram::relay::detail {

namespace websocket = beast::websocket;

template <class S>
constexpr bool kIsTls = std::is_same_v<S, TlsStream>;

// A request's header fields; the body has its own limit.
inline constexpr uint32_t kHeaderLimit = 8 * 1024;
inline constexpr size_t kLingerBuffer = 4096;

template <class S>
class HttpSession final : public Session {
 public:
  HttpSession(Core& core, S&& stream, std::string peer, std::unique_ptr<ConnSlot> slot)
      : Session(core),
        executor_(stream.get_executor()),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        slot_(std::move(slot)) {}

  void Start() {
    if constexpr (kIsTls<S>) {
      const char* why = "";
      auto handshake = core_.handshakes.Take(peer_, why);
      if (!handshake) return Shutdown();
      beast::get_lowest_layer(stream_).expires_after(core_.limits.request_timeout);
      stream_.async_handshake(
          asio::ssl::stream_base::server,
          [self = Me(), handshake = std::shared_ptr<ConnSlot>(std::move(handshake))](beast::error_code ec) mutable {
            handshake.reset();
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

  // A push being delivered still gets its answer; the connection then
  // closes. Any other request is cut off. The stopping relay calls this
  // from its own thread, perhaps just as an upgrade hands the stream on: the
  // strand is the one kept from the start, never asked of the stream.
  void GoingAway() override {
    asio::post(executor_, [self = Me()] {
      self->stopping_ = true;
      self->keep_alive_ = false;
      if (!self->answering_) self->Shutdown();
    });
  }

 private:
  std::shared_ptr<HttpSession> Me() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(core_.limits.max_request_body);
    beast::get_lowest_layer(stream_).expires_after(core_.limits.request_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = Me()](beast::error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnRequest(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return Finish();
    if (ec == http::error::body_limit) return RefuseUnread(413, "request too large");
    // A request that is no HTTP still hears why (a peer that left in the
    // middle of one does not).
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::partial_message && ec != http::error::short_read) {
      return RefuseUnread(400, "bad request");
    }
    if (ec) return Shutdown();
    req_ = parser_->release();
    parser_.reset();
    keep_alive_ = req_.keep_alive();
    head_ = req_.method() == http::verb::head;
    request_ = MakeRequest();
    writer_ = std::make_unique<BufferedWriter>();
    if (websocket::is_upgrade(req_)) return Guarded(core_, *this, "upgrade", [&] { Upgrade(); });
    LaterPush later;
    bool served = false;
    Guarded(core_, *this, "request", [&] {
      later = core_.endpoints->Serve(*request_, *writer_);
      served = true;
    });
    if (!served) return;
    if (!later) return Reply();
    answering_ = true;
    const bool queued =
        core_.pushes->Offer(later.room, [self = Me(), run = std::move(later.run)](const base::Context& ctx, bool go) {
          // Off the loop: a failure is logged here and the session ends on
          // its own strand.
          bool done = false;
          try {
            if (go) {
              run(ctx);
            } else {
              JSONError(*self->writer_, 503, "relay stopping");
            }
            done = true;
          } catch (const std::exception& e) {
            self->core_.logf(fmt::format("relay/session_failed in=push err={}", base::Quote(e.what())));
          } catch (...) {
            self->core_.logf("relay/session_failed in=push err=unknown");
          }
          asio::post(self->executor_, [self, done] { done ? self->Reply() : self->Shutdown(); });
        });
    if (!queued) {
      JSONError(*writer_, 503, "too many pushes waiting");
      Reply();
    }
  }

  std::unique_ptr<BufferedRequest> MakeRequest() {
    httpx::ServerRequest::Init init;
    init.method = std::string(req_.method_string());
    init.target = std::string(req_.target());
    for (const auto& f : req_) init.headers.Add(std::string(f.name_string()), std::string(f.value()));
    init.content_length = static_cast<int64_t>(req_.body().size());
    // Behind the proxy a signed request counts against the home it came
    // from, not against the proxy every home shares.
    init.remote_addr = netx::Addr{"tcp", core_.ClientIP(peer_, req_), 0};
    init.tls = kIsTls<S>;
    return std::make_unique<BufferedRequest>(std::move(init), std::move(req_.body()));
  }

  void Reply() {
    res_.emplace(static_cast<http::status>(writer_->status()), 11);
    for (const auto& [k, v] : writer_->header().All()) res_->insert(k, v);
    res_->body() = writer_->body();
    if (!writer_->header().Has("Content-Length")) res_->content_length(res_->body().size());
    if (head_) res_->body().clear();
    answering_ = true;
    res_->keep_alive(keep_alive_ && !stopping_);
    writer_.reset();
    request_.reset();
    beast::get_lowest_layer(stream_).expires_after(core_.limits.request_timeout);
    http::async_write(stream_, *res_, [self = Me()](beast::error_code ec, size_t) {
      self->res_.reset();
      self->answering_ = false;
      if (self->stopping_) return self->Shutdown();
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

  // A request refused before it was read whole: an answer, then the
  // close (over TLS, after close_notify).
  void RefuseUnread(int status, std::string_view text) {
    writer_ = std::make_unique<BufferedWriter>();
    head_ = false;
    Refuse(status, text);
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
      return StartControlLink(core_, Handoff(), *room, std::move(req_));
    }
    if (client) {
      // A page of another site must not use a visitor's browser to open
      // streams to a room.
      auto origin = req_.find(http::field::origin);
      if (path == "/v1/client" &&
          !OriginAllowed(origin == req_.end() ? std::string_view() : std::string_view(origin->value()),
                         origin != req_.end(), std::string_view(req_[http::field::host]))) {
        return Refuse(403, "origin not allowed");
      }
      std::string ip = core_.ClientIP(peer_, req_);
      return StartClientEnd(core_, Handoff(), *room, std::move(req_), std::move(ip));
    }
    // The data link: refused until it names a waiting stream of the room
    // and is signed with the key of the link that opened it. Its signature
    // is never logged.
    // The query is read as the protocol writes it (each member once).
    auto q = dvrproto::ParseDataQuery(request_->raw_query());
    if (!q) return Refuse(403, "bad signature");
    const std::string& id = q->id;
    auto pending = id.size() > 64 ? std::nullopt : core_.directory->FindPending(q->room, id);
    if (!pending) return Refuse(404, "unknown stream");
    auto verifier = dvrproto::Verifier::FromCertificate(pending->cert);
    if (!verifier || !verifier->Verify(dvrproto::DataMessage(q->room, id), q->sig)) {
      core_.logf(fmt::format("relay/data_refused room={} error=bad signature", q->room.substr(0, 12)));
      return Refuse(403, "bad signature");
    }
    auto waiter = core_.directory->TakePending(q->room, id);
    if (!waiter) return Refuse(404, "unknown stream");
    StartDataEnd(core_, Handoff(), q->room, std::move(req_), id, std::move(waiter));
  }

  // The stream for the WebSocket session that owns it from now on, with
  // its share of the connection caps.
  AnyStream Handoff() {
    moved_ = true;
    AnyStream s = WrapStream(std::move(stream_));
    s.Hold(std::move(slot_));
    return s;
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

  // The connection's strand, also once stream_ is handed on.
  const typename S::executor_type executor_;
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
  bool answering_ = false;  // an answer is on its way: a stopping relay lets it go out
  bool stopping_ = false;
  std::unique_ptr<char[]> scratch_;
  std::unique_ptr<ConnSlot> slot_;
};

}  // namespace luram::relay::detail
