#include "internal/relay/tls_stream.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/errc.hpp>
#include <cstring>
#include <string_view>

#include "internal/base/text.h"

namespace luram::relay::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// An error of OpenSSL's kind for what the stream's own records found, so
// that it reads as OpenSSL's would.
beast::error_code RecordError(int reason) {
  return beast::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category());
}

beast::error_code SocketError(int err) { return beast::error_code(err, asio::error::get_system_category()); }

bool Retry(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Hex digits into out; false for anything else or the wrong length.
bool FromHex(std::string_view hex, uint8_t* out, size_t max, uint8_t& size) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > max) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = base::HexDigit(hex[i]), lo = base::HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  size = static_cast<uint8_t>(hex.size() / 2);
  return true;
}

// A KeyUpdate message (RFC 8446 section 4.6.3) with update_not_requested.
constexpr uint8_t kKeyUpdate[] = {24, 0, 0, 1, 0};
constexpr uint8_t kCloseNotify[] = {1, 0};

// A turn of the loop for one connection opens at most this many records,
// whatever they hold (a shutdown drops data records as fast as a peer can
// send them); then the loop's other sockets go first. The socket is still
// readable, so the connection's next turn comes at once after theirs.
constexpr int kRecordsPerTurn = 16;
// A link ends after this many empty records in a row (as OpenSSL's own
// records do), or after more KeyUpdates than this within a second.
constexpr int kMaxEmptyRun = 32;
constexpr int kMaxKeyUpdatesPerSecond = 32;

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TlsStream::State::~State() {
  SSL_free(ssl);
  if (secrets) OPENSSL_cleanse(secrets.get(), sizeof(Secrets));
}

void TlsStream::Configure(SSL_CTX* ctx) {
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_keylog_callback(ctx, &TlsStream::KeyLog);
}

// OpenSSL's key log is its one way to hand out a TLS 1.3 connection's
// traffic secrets. The line is read here and never kept or written.
void TlsStream::KeyLog(const SSL* ssl, const char* line) {
  auto* s = static_cast<State*>(SSL_get_app_data(ssl));
  if (!s || !line) return;
  std::string_view text(line);
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return;
  const std::string_view label = text.substr(0, first);
  const bool client = label == "CLIENT_TRAFFIC_SECRET_0";
  if (!client && label != "SERVER_TRAFFIC_SECRET_0") return;
  if (!s->secrets) s->secrets = std::make_unique<State::Secrets>();
  State::Secrets& sec = *s->secrets;
  const std::string_view hex = text.substr(second + 1);
  if (client) {
    if (!FromHex(hex, sec.client.data(), sec.client.size(), sec.client_size)) sec.client_size = 0;
  } else if (!FromHex(hex, sec.server.data(), sec.server.size(), sec.server_size)) {
    sec.server_size = 0;
  }
}

void TlsStream::TakeRecords(State& s) {
  std::unique_ptr<State::Secrets> sec = std::move(s.secrets);
  if (!sec || SSL_version(s.ssl) != TLS1_3_VERSION || SSL_has_pending(s.ssl) != 0) {
    if (sec) OPENSSL_cleanse(sec.get(), sizeof(State::Secrets));
    return;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(s.ssl);
  const uint16_t suite = cipher ? SSL_CIPHER_get_protocol_id(cipher) : 0;
  // The server reads with the client's secret and writes with its own.
  s.rec = TlsRecords::New(suite, std::span<const uint8_t>(sec->client.data(), sec->client_size),
                          std::span<const uint8_t>(sec->server.data(), sec->server_size));
  OPENSSL_cleanse(sec.get(), sizeof(State::Secrets));
  if (!s.rec) return;
  // 1 to 4 stand for 2^9 to 2^12 bytes; 0 for none negotiated.
  if (const SSL_SESSION* session = SSL_get_session(s.ssl)) {
    const uint8_t mfl = SSL_SESSION_get_max_fragment_length(session);
    if (mfl >= 1 && mfl <= 4) s.max_plain = size_t{1} << (8 + mfl);
  }
  SSL_free(s.ssl);
  s.ssl = nullptr;
}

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
  SSL_set_app_data(ssl, &s);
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

TlsStream::Want TlsStream::Step(State& s, Call call, void* data, size_t size, bool fresh, beast::error_code& ec,
                                size_t& n) {
  ec = {};
  n = 0;
  s.turn_records = 0;
  if (s.rec) return StepRecords(s, call, data, size, fresh, ec, n);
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
  if (r == 1) {
    if (call == Call::kHandshake) TakeRecords(s);
    return Want::kNothing;
  }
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

TlsStream::Want TlsStream::StepRecords(State& s, Call call, void* data, size_t size, bool fresh, beast::error_code& ec,
                                       size_t& n) {
  switch (call) {
    case Call::kHandshake:
      return Want::kNothing;  // over already
    case Call::kRead:
      if (size == 0) return Want::kNothing;
      return ReadRecords(s, data, size, ec, n);
    case Call::kWrite: {
      if (size == 0) return Want::kNothing;
      if (s.write_error) {
        ec = s.write_error;
        return Want::kNothing;
      }
      if (s.close_sent) {
        // Nothing may follow our close_notify.
        ec = asio::error::shut_down;
        return Want::kNothing;
      }
      if (s.out && fresh) {
        // An earlier write ended (its deadline) inside a record: the peer
        // can read no record after it.
        ec = s.write_error = asio::error::broken_pipe;
        return Want::kNothing;
      }
      if (!s.out) {
        const size_t chunk = std::min(size, s.max_plain);
        const size_t update = s.key_update_owed ? TlsRecords::SealedSize(sizeof kKeyUpdate) : 0;
        s.out_size = update + TlsRecords::SealedSize(chunk);
        s.out = std::make_unique_for_overwrite<uint8_t[]>(s.out_size);
        s.out_sent = 0;
        s.out_plain = chunk;
        bool ok = true;
        if (update != 0) {
          // The peer asked for our next keys: the update goes under the
          // old ones, what follows under the new.
          ok = s.rec->Seal(TlsRecords::Type::kHandshake, kKeyUpdate, s.out.get()) && s.rec->UpdateWrite();
          s.key_update_owed = false;
        }
        ok =
            ok && s.rec->Seal(TlsRecords::Type::kData,
                              std::span<const uint8_t>(static_cast<const uint8_t*>(data), chunk), s.out.get() + update);
        if (!ok) {
          s.out.reset();
          ec = s.write_error = RecordError(SSL_R_BAD_KEY_UPDATE);
          return Want::kNothing;
        }
      }
      const Want want = SendOut(s, ec);
      if (want == Want::kNothing && !ec) n = s.out_plain;
      return want;
    }
    case Call::kShutdown: {
      if (!s.close_sent) {
        if (s.write_error) {
          ec = s.write_error;
          return Want::kNothing;
        }
        if (!s.out) {
          s.out_size = TlsRecords::SealedSize(sizeof kCloseNotify);
          s.out = std::make_unique_for_overwrite<uint8_t[]>(s.out_size);
          s.out_sent = 0;
          s.out_plain = 0;
          if (!s.rec->Seal(TlsRecords::Type::kAlert, kCloseNotify, s.out.get())) {
            s.out.reset();
            ec = s.write_error = RecordError(SSL_R_BAD_RECORD_TYPE);
            return Want::kNothing;
          }
        }
        const bool closing = s.out_plain == 0;
        const Want want = SendOut(s, ec);
        if (want != Want::kNothing || ec) return want;
        // A record of an earlier write that was under way went first.
        if (!closing) return StepRecords(s, call, data, size, false, ec, n);
        s.close_sent = true;
      }
      // Then the peer's close_notify, whatever comes before it unread.
      if (s.plain_end > s.plain_at) {
        s.plain_at = s.plain_end;
        s.body.reset();
      }
      size_t dropped = 0;
      const Want want = ReadRecords(s, nullptr, 0, ec, dropped);
      if (want == Want::kNothing && ec == asio::error::eof) ec = {};
      return want;
    }
  }
  return Want::kNothing;
}

TlsStream::Want TlsStream::SendOut(State& s, beast::error_code& ec) {
  while (s.out_sent < s.out_size) {
    const ssize_t r = ::send(s.socket.native_handle(), s.out.get() + s.out_sent, s.out_size - s.out_sent, MSG_NOSIGNAL);
    if (r >= 0) {
      s.out_sent += static_cast<size_t>(r);
      continue;
    }
    if (Retry(errno)) return Want::kWrite;
    ec = s.write_error = SocketError(errno);
    s.out.reset();
    return Want::kNothing;
  }
  s.out.reset();
  return Want::kNothing;
}

beast::error_code TlsStream::Fatal(State& s, int reason, uint8_t description) {
  s.read_error = RecordError(reason);
  if (!s.out && !s.close_sent && !s.write_error) {
    // One try, without waiting: the link ends whether or not it went.
    const uint8_t alert[] = {2, description};
    uint8_t record[TlsRecords::SealedSize(sizeof alert)];
    if (s.rec->Seal(TlsRecords::Type::kAlert, alert, record)) {
      (void)::send(s.socket.native_handle(), record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    s.close_sent = true;
    s.write_error = asio::error::shut_down;
  }
  return s.read_error;
}

TlsStream::Want TlsStream::ReadRecords(State& s, void* data, size_t size, beast::error_code& ec, size_t& n) {
  const int fd = s.socket.native_handle();
  for (;;) {
    if (s.plain_end > s.plain_at) {
      n = std::min(size, s.plain_end - s.plain_at);
      std::memcpy(data, s.body.get() + s.plain_at, n);
      s.plain_at += n;
      if (s.plain_at == s.plain_end) s.body.reset();
      return Want::kNothing;
    }
    if (s.peer_closed) {
      ec = asio::error::eof;
      return Want::kNothing;
    }
    if (s.read_error) {
      ec = s.read_error;
      return Want::kNothing;
    }
    if (s.turn_records >= kRecordsPerTurn) return Want::kRead;
    // The header, then a body of the size it announces, at most
    // TlsRecords::kMaxBody: nothing is allocated before a header that
    // reads as a protected record's.
    uint8_t* to = nullptr;
    size_t want = 0;
    if (s.header_size < TlsRecords::kHeader) {
      to = s.header + s.header_size;
      want = TlsRecords::kHeader - s.header_size;
    } else {
      to = s.body.get() + s.body_got;
      want = s.body_size - s.body_got;
    }
    if (want > 0) {
      const ssize_t r = ::recv(fd, to, want, 0);
      if (r == 0) {
        // Closed without close_notify, as OpenSSL's stream reports it.
        s.eof = true;
        ec = s.read_error = asio::ssl::error::stream_truncated;
        return Want::kNothing;
      }
      if (r < 0) {
        if (Retry(errno)) return Want::kRead;
        ec = s.read_error = SocketError(errno);
        return Want::kNothing;
      }
      if (s.header_size < TlsRecords::kHeader) {
        s.header_size += static_cast<size_t>(r);
        if (s.header_size < TlsRecords::kHeader) continue;
        const TlsRecords::Header h = TlsRecords::ReadHeader(s.header);
        if (h.alert != 0) {
          ec = Fatal(s, h.reason, h.alert);
          return Want::kNothing;
        }
        s.body_size = h.body;
        s.body = std::make_unique_for_overwrite<uint8_t[]>(s.body_size);
        s.body_got = 0;
        continue;
      }
      s.body_got += static_cast<size_t>(r);
      if (s.body_got < s.body_size) continue;
    }
    TlsRecords::Opened opened;
    int reason = 0;
    s.header_size = 0;
    ++s.turn_records;
    if (!s.rec->Open(s.header, s.body.get(), s.body_size, opened, reason)) {
      s.body.reset();
      ec = Fatal(s, reason,
                 reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC ? SSL_AD_BAD_RECORD_MAC
                 : reason == SSL_R_UNEXPECTED_RECORD                 ? SSL_AD_UNEXPECTED_MESSAGE
                                                                     : SSL_AD_RECORD_OVERFLOW);
      return Want::kNothing;
    }
    const uint8_t* content = s.body.get();
    if (opened.type != TlsRecords::Type::kHandshake && s.handshake_size != 0) {
      // A handshake message split over records has nothing between its
      // pieces.
      s.body.reset();
      ec = Fatal(s, SSL_R_UNEXPECTED_RECORD, SSL_AD_UNEXPECTED_MESSAGE);
      return Want::kNothing;
    }
    switch (opened.type) {
      case TlsRecords::Type::kData:
        if (opened.size != 0) {
          s.empty_run = 0;
          if (data == nullptr) {
            s.body.reset();  // the shutdown's: nobody reads it any more
            continue;
          }
          s.plain_at = 0;
          s.plain_end = opened.size;
          continue;
        }
        s.body.reset();
        if (++s.empty_run > kMaxEmptyRun) {
          ec = Fatal(s, SSL_R_RECORD_TOO_SMALL, SSL_AD_UNEXPECTED_MESSAGE);
          return Want::kNothing;
        }
        continue;
      case TlsRecords::Type::kAlert:
        if (opened.size == 2 && content[1] == 0) {
          s.peer_closed = true;
          s.body.reset();
          continue;
        }
        if (opened.size != 2) {
          s.body.reset();
          ec = Fatal(s, SSL_R_BAD_RECORD_TYPE, SSL_AD_DECODE_ERROR);
          return Want::kNothing;
        }
        // The peer's own fatal alert: nothing is owed to it.
        ec = s.read_error = RecordError(SSL_AD_REASON_OFFSET + content[1]);
        s.body.reset();
        return Want::kNothing;
      case TlsRecords::Type::kHandshake: {
        const bool ok = HandshakeContent(s, content, opened.size, ec);
        s.body.reset();
        if (!ok) return Want::kNothing;
        continue;
      }
    }
  }
}

bool TlsStream::HandshakeContent(State& s, const uint8_t* content, size_t size, beast::error_code& ec) {
  // Handshake records are never empty, even with padding.
  if (size == 0) {
    ec = Fatal(s, SSL_R_BAD_LENGTH, SSL_AD_UNEXPECTED_MESSAGE);
    return false;
  }
  for (size_t i = 0; i < size; ++i) {
    s.handshake[s.handshake_size++] = content[i];
    if (s.handshake_size == 1 && s.handshake[0] != kKeyUpdate[0]) {
      // After the handshake a client may send only KeyUpdate: the stream
      // asks for no certificate and sends no tickets.
      ec = Fatal(s, SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE);
      return false;
    }
    if (s.handshake_size == 4 && (s.handshake[1] != 0 || s.handshake[2] != 0 || s.handshake[3] != 1)) {
      ec = Fatal(s, SSL_R_BAD_LENGTH, SSL_AD_DECODE_ERROR);
      return false;
    }
    if (s.handshake_size < sizeof kKeyUpdate) continue;
    s.handshake_size = 0;
    const uint8_t request = s.handshake[4];
    if (request > 1) {
      ec = Fatal(s, SSL_R_BAD_KEY_UPDATE, SSL_AD_ILLEGAL_PARAMETER);
      return false;
    }
    // The keys change after this message: it must end its record.
    if (i + 1 != size) {
      ec = Fatal(s, SSL_R_NOT_ON_RECORD_BOUNDARY, SSL_AD_UNEXPECTED_MESSAGE);
      return false;
    }
    const int64_t now = SteadyNow();
    if (now - s.key_update_window >= 1'000'000'000) {
      s.key_update_window = now;
      s.key_updates = 0;
    }
    if (++s.key_updates > kMaxKeyUpdatesPerSecond) {
      ec = Fatal(s, SSL_R_TOO_MANY_KEY_UPDATES, SSL_AD_UNEXPECTED_MESSAGE);
      return false;
    }
    if (!s.rec->UpdateRead()) {
      ec = Fatal(s, SSL_R_BAD_KEY_UPDATE, SSL_AD_INTERNAL_ERROR);
      return false;
    }
    if (request == 1) s.key_update_owed = true;
  }
  return true;
}

bool TlsStream::Idle(const State& s, Call call, size_t size) {
  if (s.rec) {
    return call == Call::kRead && size != 0 && s.plain_end == s.plain_at && s.header_size == 0 && !s.peer_closed &&
           !s.read_error && !s.eof;
  }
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
