// What the control link and both ends of a stream share, as a template
// over the stream type (AnyStream in the relay); for the relay's own files
// only.
//
// Thread-safety: a WsSession runs on the strand of its socket; every call
// but the constructor is made there.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/relay/any_stream.h"
#include "internal/relay/core.h"

namespace luram::relay::detail {

namespace websocket = beast::websocket;

// A closing handshake the relay starts waits this long for the peer.
inline constexpr auto kCloseGrace = std::chrono::seconds(2);

// A close with one of the relay's own codes (4000 to 4999).
inline websocket::close_reason OwnClose(int code, std::string_view text) {
  return websocket::close_reason(static_cast<websocket::close_code>(code), text);
}

// What the control link and both ends of a stream share: the socket, a
// timer, and a close that waits for a write in flight or, where the
// session allows, goes out between two frames of it (Beast takes one write
// and one close at a time, and sends a close between a message's frames).
template <class S>
class WsSession : public Session {
 public:
  WsSession(Core& core, S&& stream) : Session(core), ws_(std::move(stream)), timer_(ws_.get_executor()) {}

  void Shutdown() override { Kill(); }

  void GoingAway() override {
    asio::post(ws_.get_executor(), [self = Self()] {
      if (!self->killed_ && !self->closing_) self->Farewell();
    });
  }

 protected:
  // Limits a message read whole to max bytes (0: no limit).
  void Configure(size_t max_message) {
    ws_.next_layer().ExpiresNever();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(core_.limits.request_timeout);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(max_message);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      Touch();
      if (kind == websocket::frame_type::close) PeerClosing();
    });
  }

  // The peer's close frame came in, while a read still runs: Beast answers
  // it and waits for the peer's end of the connection before the read
  // ends, which the peer may put off.
  virtual void PeerClosing() {}

  void Touch() { last_activity_.store(SteadyNanos(), std::memory_order_relaxed); }
  int64_t LastActivity() const { return last_activity_.load(std::memory_order_relaxed); }

  void CloseWith(websocket::close_reason cr, base::Duration grace = kCloseGrace) {
    if (closing_ || killed_) return;
    closing_ = true;
    // A peer that does not answer the close (or stops reading) is not
    // waited for longer than this, nor longer than Beast's own bound, the
    // request timeout.
    timer_.expires_after(grace);
    timer_.async_wait([self = Self()](beast::error_code ec) {
      if (!ec) self->Kill();
    });
    if (writing_ && !close_between_frames_) {
      close_after_write_ = cr;
      return;
    }
    SendClose(cr);
  }

  // After every write: a close that waited for it goes out now.
  void WriteDone() {
    writing_ = false;
    if (close_after_write_ && !killed_) {
      websocket::close_reason cr = *close_after_write_;
      close_after_write_.reset();
      SendClose(cr);
    }
  }

  // One call site for Beast's close, so that it is compiled once.
  void SendClose(websocket::close_reason cr) {
    ws_.async_close(cr, [self = Self()](beast::error_code) { self->Ended(); });
  }

  // The connection is over: its socket is closed and every operation on it
  // completes.
  void Kill() {
    if (killed_) return;
    killed_ = true;
    timer_.cancel();
    ws_.next_layer().Close();
  }

  // Called once the connection cannot be used any more.
  virtual void Ended() = 0;

  // The relay is stopping: tell the peer and close (on the strand).
  virtual void Farewell() { CloseWith(websocket::close_reason(websocket::close_code::going_away), kFarewell); }

  std::shared_ptr<WsSession> Self() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

  websocket::stream<S> ws_;
  asio::steady_timer timer_;
  bool writing_ = false;
  // A close may go out while a write runs, between its frames: its
  // message then ends unfinished, which only a stream's bytes may.
  bool close_between_frames_ = false;
  bool closing_ = false;
  bool killed_ = false;
  std::optional<websocket::close_reason> close_after_write_;
  std::atomic<int64_t> last_activity_{SteadyNanos()};
};

}  // namespace luram::relay::detail
