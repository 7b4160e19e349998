#include "internal/relay/any_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace luram::relay::detail {
namespace {

template <class S>
class StreamImpl final : public AnyStream::Impl {
 public:
  explicit StreamImpl(S&& stream) : stream_(std::move(stream)) {}

  AnyStream::executor_type Executor() override { return stream_.get_executor(); }

  void ReadSome(asio::mutable_buffer buffer, AnyStream::IOHandler handler) override {
    stream_.async_read_some(buffer, Bound(std::move(handler)));
  }

  void WriteSome(std::span<const asio::const_buffer> buffers, AnyStream::IOHandler handler) override {
    stream_.async_write_some(buffers, Bound(std::move(handler)));
  }

  void Teardown(beast::role_type role, AnyStream::TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, Bound(std::move(handler)));
  }

  void ExpiresNever() override { beast::get_lowest_layer(stream_).expires_never(); }

  void Close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

 private:
  // A type-erased handler's own executor cannot be asked for a
  // never-blocking post, which the streams need to complete an operation;
  // the stream's executor (the connection's strand) is where every
  // handler of the connection runs anyway.
  template <class Handler>
  auto Bound(Handler handler) {
    return asio::bind_executor(stream_.get_executor(), std::move(handler));
  }

  S stream_;
};

}  // namespace

AnyStream WrapStream(PlainStream&& stream) {
  return AnyStream(std::make_unique<StreamImpl<PlainStream>>(std::move(stream)));
}

AnyStream WrapStream(TlsStream&& stream) {
  return AnyStream(std::make_unique<StreamImpl<TlsStream>>(std::move(stream)));
}

}  // namespace luram::relay::detail
