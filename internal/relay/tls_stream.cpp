#include "internal/relay/tls_stream.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>

namespace luram::relay::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

TlsStream::State::~State() { SSL_free(ssl); }

TlsStream::TlsStream(tcp::socket socket, ssl_ctx_st* ctx) : s_(std::make_shared<State>(std::move(socket))) {
  State& s = *s_;
  beast::error_code ignored;
  s.socket.non_blocking(true, ignored);
  SSL* ssl = SSL_new(ctx);
  BIO_METHOD* method = Method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!ssl || !bio) {
    SSL_free(ssl);
    BIO_free(bio);
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, &s);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // Partial writes as Asio's SSL stream allows them (a write_some may write
  // less than offered), and no record buffers while nothing is under way.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  s.ssl = ssl;
}

void TlsStream::expires_after(std::chrono::steady_clock::duration d) {
  State& s = *s_;
  s.expired = false;
  const uint32_t deadline = ++s.deadline;
  s.timer.expires_after(d);
  s.timer.async_wait([w = std::weak_ptr<State>(s_), deadline](beast::error_code ec) {
    auto s = w.lock();
    if (ec || !s || s->deadline != deadline) return;
    s->expired = true;
    beast::error_code ignored;
    s->socket.cancel(ignored);
  });
}

void TlsStream::expires_never() {
  State& s = *s_;
  s.expired = false;
  ++s.deadline;
  s.timer.cancel();
}

TlsStream::Want TlsStream::Step(State& s, Call call, void* data, size_t size, beast::error_code& ec, size_t& n) {
  ec = {};
  n = 0;
  if (!s.ssl) {
    ec = asio::error::no_memory;
    return Want::kNothing;
  }
  if ((call == Call::kRead || call == Call::kWrite) && size == 0) return Want::kNothing;
  // The error queue is the thread's, and loops run several sessions.
  ERR_clear_error();
  s.last_errno = 0;
  int r = 0;
  switch (call) {
    case Call::kHandshake:
      r = SSL_do_handshake(s.ssl);
      break;
    case Call::kRead:
      r = SSL_read_ex(s.ssl, data, size, &n);
      break;
    case Call::kWrite:
      r = SSL_write_ex(s.ssl, data, size, &n);
      break;
    case Call::kShutdown:
      // The first call sends close_notify, the second waits for the peer's.
      r = SSL_shutdown(s.ssl);
      if (r == 0) r = SSL_shutdown(s.ssl);
      break;
  }
  if (r == 1) return Want::kNothing;
  const int err = SSL_get_error(s.ssl, r);
  const unsigned long detail = ERR_peek_error();
  ERR_clear_error();
  n = 0;
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Want::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Want::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (s.last_errno != 0) {
        ec = beast::error_code(s.last_errno, asio::error::get_system_category());
      } else if (detail != 0) {
        ec = beast::error_code(static_cast<int>(detail), asio::error::get_ssl_category());
      } else {
        ec = asio::ssl::error::stream_truncated;
      }
      break;
    case SSL_ERROR_SSL:
      // The socket closed without close_notify reads as with Asio's stream.
      if (ERR_GET_REASON(detail) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::ssl::error::stream_truncated;
      } else if (detail != 0) {
        ec = beast::error_code(static_cast<int>(detail), asio::error::get_ssl_category());
      } else {
        ec = asio::ssl::error::unspecified_system_error;
      }
      break;
    default:
      ec = asio::ssl::error::unspecified_system_error;
      break;
  }
  return Want::kNothing;
}

bool TlsStream::Idle(const State& s, Call call, size_t size) {
  if (!s.ssl || s.eof) return false;
  if (call == Call::kRead) return size != 0 && SSL_has_pending(s.ssl) == 0;
  return call == Call::kHandshake && SSL_in_before(s.ssl) == 1;
}

BIO_METHOD* TlsStream::Method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
    if (!m) return m;
    BIO_meth_set_read(m, &TlsStream::BioRead);
    BIO_meth_set_write(m, &TlsStream::BioWrite);
    BIO_meth_set_ctrl(m, &TlsStream::BioCtrl);
    return m;
  }();
  return method;
}

// The descriptor is asked for at each call, never kept: a closed socket
// reads -1, never another connection's descriptor.
int TlsStream::BioRead(BIO* b, char* out, int len) {
  State& s = *static_cast<State*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t r = ::recv(s.socket.native_handle(), out, static_cast<size_t>(len), 0);
  if (r > 0) return static_cast<int>(r);
  if (r == 0) {
    s.eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
  } else {
    s.last_errno = errno;
  }
  return -1;
}

int TlsStream::BioWrite(BIO* b, const char* in, int len) {
  State& s = *static_cast<State*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t r = ::send(s.socket.native_handle(), in, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (r >= 0) return static_cast<int>(r);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(b);
  } else {
    s.last_errno = errno;
  }
  return -1;
}

long TlsStream::BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // every write went to the socket already
    case BIO_CTRL_EOF:
      return static_cast<State*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace luram::relay::detail
