// A server's control link (/v1/server) as a template over the stream type
// (AnyStream in the relay); for the relay's own files only, compiled in
// control_link.cpp.
//
// Thread-safety: runs on the strand of its socket; SendOpen and Replaced
// may be called from any thread and post to it.
#pragma once

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/dvrproto/proto.h"
#include "internal/relay/ws_session.h"
#include "internal/security/tokens.h"

namespace luram::relay::detail {

using OJ = nlohmann::ordered_json;

// A control link writes only short messages; Beast's buffer for them is
// kept small, since every idle link holds one.
inline constexpr size_t kControlWriteBuffer = 256;

inline std::string MessageText(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

// A text member of a message from outside, "" when absent or not text
// (nlohmann's value() would throw on a member of another type).
inline std::string TextOf(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

inline std::string ErrorMessage(std::string_view code, std::string_view message) {
  return MessageText(OJ{{"t", "error"}, {"code", code}, {"message", message}});
}

template <class S>
class ControlLink final : public WsSession<S>, public ControlPeer {
  using Base = WsSession<S>;
  using Base::core_;
  using Base::timer_;
  using Base::ws_;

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
      if (!self->authed_ && !self->closing_) Guarded(self->core_, *self, "auth", [&] { self->Auth(); });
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
        self->Queue(ErrorMessage("idle", "nothing received for too long"));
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
      self->queue_.erase(self->queue_.begin());  // the message just written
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
    DropQueued();
    this->Kill();
  }

  void Shutdown() override {
    DropQueued();
    this->Kill();
  }

  void Farewell() override {
    Queue(ErrorMessage("shutdown", "the relay is stopping"));
    this->CloseWith(websocket::close_reason(websocket::close_code::going_away, "shutdown"), kFarewell);
  }

  // Lets the waiting messages go. The one being written stays: Beast reads
  // it until the write completes, and the completion erases it.
  void DropQueued() {
    const auto keep = this->writing_ && !queue_.empty() ? 1 : 0;
    queue_.erase(queue_.begin() + keep, queue_.end());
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

template <class S>
void StartControlLinkOf(Core& core, S&& stream, std::string room, Request req) {
  std::make_shared<ControlLink<S>>(core, std::move(stream), std::move(room))->Start(std::move(req));
}

}  // namespace luram::relay::detail
