// A byte stream of the relay, plain TCP or TLS, behind one type: the
// relay's WebSocket sessions run over it, so that Beast's WebSocket
// machinery is compiled once instead of once per stream type (over TLS it
// cost more than twice as much again). For the relay's own files only.
//
// Each read or write costs one virtual call and one small allocation for
// its type-erased handler, nothing next to the bytes it moves.
//
// Thread-safety: like the stream it wraps: one read and one write at a
// time, from the stream's strand.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "internal/relay/core.h"

namespace luram::relay::detail {

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using IOHandler = asio::any_completion_handler<void(beast::error_code, size_t)>;
  using TeardownHandler = asio::any_completion_handler<void(beast::error_code)>;
  // A write takes this many buffers of a sequence at most; writing fewer
  // bytes than offered is what a write_some may do.
  static constexpr size_t kMaxWriteBuffers = 8;

  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type Executor() = 0;
    virtual void ReadSome(asio::mutable_buffer buffer, IOHandler handler) = 0;
    virtual void WriteSome(std::span<const asio::const_buffer> buffers, IOHandler handler) = 0;
    virtual void Teardown(beast::role_type role, TeardownHandler handler) = 0;
    // No timeout on the socket any more: the WebSocket keeps its own.
    virtual void ExpiresNever() = 0;
    // Closes the socket: every operation on it completes.
    virtual void Close() = 0;

    // The buffers of the write in flight; they live as long as the stream.
    std::array<asio::const_buffer, kMaxWriteBuffers> write_buffers;
  };

  explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  AnyStream(AnyStream&&) = default;
  AnyStream& operator=(AnyStream&&) = default;

  // The connection's share of the caps, held as long as the stream.
  void Hold(std::unique_ptr<ConnSlot> slot) { slot_ = std::move(slot); }

  executor_type get_executor() { return impl_->Executor(); }
  void ExpiresNever() { impl_->ExpiresNever(); }
  void Close() { impl_->Close(); }

  // Reads into the first buffer of the sequence that is not empty.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [](auto handler, Impl* impl, asio::mutable_buffer first) {
          impl->ReadSome(first, IOHandler(std::move(handler)));
        },
        token, impl_.get(), First(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (n == kMaxWriteBuffers) break;
      impl_->write_buffers[n++] = b;
    }
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [](auto handler, Impl* impl, size_t count) {
          impl->WriteSome(std::span<const asio::const_buffer>(impl->write_buffers.data(), count),
                          IOHandler(std::move(handler)));
        },
        token, impl_.get(), n);
  }

  // The WebSocket's closing handshake ends with this (found by its
  // argument type).
  template <class Handler>
  friend void async_teardown(beast::role_type role, AnyStream& stream, Handler&& handler) {
    stream.impl_->Teardown(role, TeardownHandler(std::forward<Handler>(handler)));
  }

  // Beast closes the socket this way after a failed operation.
  friend void beast_close_socket(AnyStream& stream) { stream.Close(); }

 private:
  template <class MutableBufferSequence>
  static asio::mutable_buffer First(const MutableBufferSequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<ConnSlot> slot_;
};

// The streams a connection starts on, for its WebSocket session.
AnyStream WrapStream(PlainStream&& stream);
AnyStream WrapStream(TlsStream&& stream);

}  // namespace luram::relay::detail
