// One end of a stream (a client's socket or the server's data link) as a
// template over the stream type (AnyStream in the relay); for the relay's
// own files only, compiled in stream_end.cpp.
//
// Thread-safety: each end runs on the strand of its socket and reaches the
// other end only by posting to that one's strand.
#pragma once

#include <boost/asio/post.hpp>
#include <string>

#include "internal/relay/relay.h"
#include "internal/relay/ws_session.h"

namespace luram::relay::detail {

// What one end of a stream holds of its source's bytes until the other end
// has written them: the end stops reading while it holds a piece. Message
// boundaries mean nothing on a stream, so a server's 64 KiB message (or a
// client's larger one) simply passes in several pieces.
inline constexpr size_t kStreamWindow = 32 * 1024;

// One end of a stream: the client's socket (/v1/client, /v1/app) or the
// server's data link (/v1/data). Once joined, each end reads a piece (at
// most kStreamWindow) from its socket, has the other end write it, and
// reads again only then: a slow reader holds back the sender, and a stream
// holds two pieces at most, however slow its ends. The client's end reads
// from its open on; a piece read before the join is held for it.
template <class S>
class StreamEnd final : public WsSession<S>, public StreamWaiter {
  using Base = WsSession<S>;
  using Base::core_;
  using Base::timer_;
  using Base::ws_;

 public:
  StreamEnd(Core& core, S&& stream, std::string room) : Base(core, std::move(stream)), room_(std::move(room)) {
    // A close does not wait behind the piece being written: the stream's
    // bytes end there anyway.
    this->close_between_frames_ = true;
  }

  // The client's end: accept, then ask the room's server for a stream.
  void StartClient(http::request<http::string_body> req, std::string ip) {
    client_ = true;
    ip_ = std::move(ip);
    turn_ip_ = ip_;
    Accept(std::move(req));
  }

  // The server's end, for the client end waiting as waiter.
  void StartData(http::request<http::string_body> req, std::string id, std::shared_ptr<StreamEnd> client) {
    id_ = std::move(id);
    // Both ends of a stream take the turn of its client's address: the
    // server's bytes towards it are that client's load as much.
    turn_ip_ = client->ip_;
    other_ = std::move(client);
    Accept(std::move(req));
  }

  void Abandoned() override {
    asio::post(ws_.get_executor(), [self = Me()] {
      if (!self->joined_) self->CloseWith(OwnClose(kCloseNoServer, "server left"));
    });
  }

 private:
  std::shared_ptr<StreamEnd> Me() { return std::static_pointer_cast<StreamEnd>(this->shared_from_this()); }

  // Both ends accept alike, so that Beast's accept is compiled once.
  void Accept(http::request<http::string_body> req) {
    this->Configure(0);
    ws_.async_accept(req, [self = Me()](beast::error_code ec) {
      if (ec) return self->Ended();
      if (self->client_) return self->Open();
      auto other = self->other_;
      asio::post(other->ws_.get_executor(), [other, self] { other->Joined(self); });
      self->joined_ = true;
      self->StartPump();
    });
  }

  void Open() {
    auto opened = core_.directory->OpenStream(room_, ip_, Me());
    if (!opened) {
      if (base::Is(opened.error(), ErrNoServer())) {
        this->CloseWith(OwnClose(kCloseNoServer, "no server in this room"));
      } else if (base::Is(opened.error(), ErrTooManyClientStreams())) {
        this->CloseWith(OwnClose(kCloseTooManyStreams, "too many streams from this address"));
      } else {
        this->CloseWith(OwnClose(kCloseTooManyStreams, "too many streams"));
      }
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
    // Read while the server dials: a client that leaves meanwhile ends its
    // stream at once, giving back its share of the room's streams.
    StartPump();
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
    ArmIdle();
    if (const size_t n = std::exchange(held_, 0)) Pass(n);
  }

  void StartPump() {
    piece_ = client_ ? std::min(kStreamWindow, core_.limits.max_data_message) : kStreamWindow;
    buf_ = std::make_unique_for_overwrite<char[]>(piece_);
    ReadSome();
  }

  // The next piece is read at this stream's client address's turn on this
  // end's loop.
  void ReadSome() {
    if (this->closing_ || this->killed_) return;
    if (!turn_) turn_ = core_.TurnOf(ws_.get_executor());
    if (!turn_) return ReadNow();
    // The turn runs on this end's loop, whose one thread runs its strand:
    // no other handler of this end runs meanwhile.
    turn_->Wait(turn_ip_, [self = Me()] { self->ReadNow(); });
  }

  void ReadNow() {
    if (this->closing_ || this->killed_) return;
    ws_.async_read_some(asio::buffer(buf_.get(), piece_), [self = Me()](beast::error_code ec, size_t n) {
      // Once this end sent its close, Beast's close reads and drops what
      // still arrives until the peer's close reply, and ends the end then
      // (or the close's grace does): ending it here would reset a peer
      // still sending, which would never hear the close.
      if (self->closing_) return;
      if (ec) return self->ReadFailed(ec);
      self->Touch();
      if (n == 0) return self->ReadSome();
      if (self->other_) return self->Pass(n);
      if (self->joined_) return self->Ended();
      // A client's piece read before the join waits for the data link; the
      // client is not read further until then.
      self->held_ = n;
    });
  }

  // Has the other end write n bytes of this end's piece.
  void Pass(size_t n) {
    auto other = other_;
    asio::post(other->ws_.get_executor(), [other, self = Me(), n] { other->Forward(self, n); });
  }

  // On this end's strand: write n bytes of from's piece, then let from read
  // on.
  void Forward(std::shared_ptr<StreamEnd> from, size_t n) {
    // from's own peer hears a close, not a reset, whatever ended this end.
    if (this->killed_) {
      asio::post(from->ws_.get_executor(), [from] { from->PeerEnded(websocket::close_code::going_away); });
      return;
    }
    if (this->closing_) {
      // The piece is dropped; from hears of this end's end once its close
      // is through, and reads on meanwhile (or its own close does).
      asio::post(from->ws_.get_executor(), [from] { from->ReadSome(); });
      return;
    }
    this->writing_ = true;
    ws_.binary(true);
    ws_.async_write(asio::buffer(from->buf_.get(), n), [self = Me(), from](beast::error_code ec, size_t) {
      self->WriteDone();
      if (ec) {
        // A close of this end that went out between the piece's frames
        // ends it once its handshake is through.
        if (!self->closing_) self->Ended();
        asio::post(from->ws_.get_executor(), [from] { from->PeerEnded(websocket::close_code::going_away); });
        return;
      }
      self->Touch();
      asio::post(from->ws_.get_executor(), [from] { from->ReadSome(); });
    });
  }

  void ReadFailed(beast::error_code ec) {
    // A close from this end's peer has been answered by Beast already; the
    // other end is closed the same way, a lost peer as "going away".
    const auto code =
        ec == websocket::error::closed ? websocket::close_code::normal : websocket::close_code::going_away;
    if (auto other = std::exchange(other_, nullptr)) {
      asio::post(other->ws_.get_executor(), [other, code] { other->PeerEnded(code); });
    }
    Ended();
  }

  // The peer closed: the other end hears so now, not once Beast has seen
  // the peer's connection end, which a stranger may hold open.
  void PeerClosing() override {
    if (auto other = std::exchange(other_, nullptr)) {
      asio::post(other->ws_.get_executor(), [other] { other->PeerEnded(websocket::close_code::normal); });
    }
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
        asio::post(other->ws_.get_executor(),
                   [other] { other->PeerEnded(static_cast<websocket::close_code>(kCloseIdle)); });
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
  std::string turn_ip_;
  FairTurn* turn_ = nullptr;  // this end's loop's
  bool client_ = false;
  bool counted_ = false;
  bool joined_ = false;
  bool ended_ = false;
  std::shared_ptr<StreamEnd> other_;
  std::unique_ptr<char[]> buf_;
  size_t piece_ = 0;
  size_t held_ = 0;  // bytes of buf_ read before the join
};

template <class S>
void StartClientEndOf(Core& core, S&& stream, std::string room, Request req, std::string ip) {
  std::make_shared<StreamEnd<S>>(core, std::move(stream), std::move(room))->StartClient(std::move(req), std::move(ip));
}

// The waiter is a client end: the directory hands out no other.
template <class S>
void StartDataEndOf(Core& core, S&& stream, std::string room, Request req, std::string id,
                    std::shared_ptr<StreamWaiter> waiter) {
  std::make_shared<StreamEnd<S>>(core, std::move(stream), std::move(room))
      ->StartData(std::move(req), std::move(id), std::static_pointer_cast<StreamEnd<S>>(std::move(waiter)));
}

}  // namespace luram::relay::detail
