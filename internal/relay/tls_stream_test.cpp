#include "internal/relay/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/test_ca.h"

namespace luram::relay::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// How the server's end of one connection went.
struct Outcome {
  bool handshake_ok = false;
  bool own_records = false;
  beast::error_code read_end;  // what ended its reading
};

// Echoes every byte it reads over one TlsStream until its reading ends;
// on the peer's close_notify it answers with its own. With close_wait set,
// it shuts down after its first echo, as after a request that said
// "Connection: close", and waits that long for the peer's close_notify.
class Echo : public std::enable_shared_from_this<Echo> {
 public:
  Echo(tcp::socket socket, SSL_CTX* ctx, std::promise<Outcome> done, std::chrono::milliseconds close_wait)
      : s_(std::move(socket), ctx), done_(std::move(done)), close_wait_(close_wait) {}

  void Start() {
    s_.expires_after(std::chrono::seconds(30));
    s_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish(ec);
      self->out_.handshake_ok = true;
      self->out_.own_records = self->s_.OwnRecords();
      self->Read();
    });
  }

 private:
  void Read() {
    s_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec == asio::error::eof) {
        self->out_.read_end = ec;
        return self->s_.async_shutdown([self](beast::error_code) { self->Finish(asio::error::eof); });
      }
      if (ec) return self->Finish(ec);
      asio::async_write(self->s_, asio::buffer(self->buf_.data(), n), [self](beast::error_code ec, size_t) {
        if (ec) return self->Finish(ec);
        if (self->close_wait_.count() != 0) {
          self->s_.expires_after(self->close_wait_);
          return self->s_.async_shutdown([self](beast::error_code ec) { self->Finish(ec); });
        }
        self->Read();
      });
    });
  }

  void Finish(beast::error_code ec) {
    out_.read_end = ec;
    done_.set_value(out_);
  }

  TlsStream s_;
  std::array<char, 5000> buf_;
  std::promise<Outcome> done_;
  const std::chrono::milliseconds close_wait_;
  Outcome out_;
};

// A server certificate for every connection of a test.
class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testutil::CertAndKey ck = testutil::TestCA().IssueServer();
    ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx_, nullptr);
    BIO* cb = BIO_new_mem_buf(ck.cert_pem.data(), static_cast<int>(ck.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(ck.key_pem.data(), static_cast<int>(ck.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    // As the relay makes its context.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    TlsStream::Configure(ctx_);
  }
  void TearDown() override { SSL_CTX_free(ctx_); }

  SSL_CTX* ctx_ = nullptr;
};

// The server's event loop, on a thread of its own; connections may share it.
class Loop {
 public:
  Loop() : thread_([this] { io_.run(); }) {}
  ~Loop() {
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// One connection: an Echo on a loop (its own unless shared), and a client
// of OpenSSL's own over a blocking socket.
class Rig {
 public:
  explicit Rig(SSL_CTX* server_ctx, Loop* shared = nullptr, std::chrono::milliseconds close_wait = {})
      : own_(shared ? nullptr : std::make_unique<Loop>()),
        acceptor_(std::in_place, (shared ? shared : own_.get())->io()) {
    acceptor_->open(tcp::v4());
    acceptor_->bind({asio::ip::address_v4::loopback(), 0});
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    outcome_ = done_.get_future();
    acceptor_->async_accept([this, server_ctx, close_wait](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);  // as the relay's sockets
      std::make_shared<Echo>(std::move(socket), server_ctx, std::move(done_), close_wait)->Start();
    });
  }

  ~Rig() {
    if (client_) SSL_free(client_);
    if (client_ctx_) SSL_CTX_free(client_ctx_);
    if (fd_ >= 0) ::close(fd_);
    acceptor_.reset();
    own_.reset();
  }

  // suites empty: the defaults; max: the highest version it offers; mfl:
  // the maximum fragment length it asks for (0: none).
  void Connect(const char* suites, int max = TLS1_3_VERSION, uint8_t mfl = 0) {
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(client_ctx_, nullptr);
    SSL_CTX_set_max_proto_version(client_ctx_, max);
    if (*suites) ASSERT_EQ(SSL_CTX_set_ciphersuites(client_ctx_, suites), 1);
    if (mfl) ASSERT_EQ(SSL_CTX_set_tlsext_max_fragment_length(client_ctx_, mfl), 1);
    SSL_CTX_set_keylog_callback(client_ctx_, [](const SSL* ssl, const char* line) {
      static_cast<Rig*>(SSL_get_app_data(ssl))->keylog_.emplace_back(line);
    });
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    // A server that stops answering fails the test, not hangs it.
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    client_ = SSL_new(client_ctx_);
    SSL_set_app_data(client_, this);
    SSL_set_fd(client_, fd_);
    SSL_set_msg_callback_arg(client_, &updates_);
    SSL_set_msg_callback(client_, [](int write, int, int type, const void* buf, size_t len, SSL*, void* arg) {
      if (!write && type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const uint8_t*>(buf)[0] == 24) {
        ++*static_cast<int*>(arg);
      }
    });
    ASSERT_EQ(SSL_connect(client_), 1);
  }

  SSL* client() { return client_; }
  // The KeyUpdate messages the server sent.
  int updates() const { return updates_; }

  // Sends bytes and reads as many back.
  void RoundTrip(const std::string& bytes) {
    size_t sent = 0;
    ASSERT_EQ(SSL_write_ex(client_, bytes.data(), bytes.size(), &sent), 1);
    ASSERT_EQ(sent, bytes.size());
    std::string back(bytes.size(), '\0');
    size_t got = 0;
    while (got < back.size()) {
      size_t n = 0;
      ASSERT_EQ(SSL_read_ex(client_, back.data() + got, back.size() - got, &n), 1)
          << "after " << got << " of " << back.size();
      got += n;
    }
    ASSERT_TRUE(back == bytes) << "the echo of " << bytes.size() << " bytes differs";
  }

  // Bytes onto the socket past the client's TLS, and no more after them.
  void SendRawAndEnd(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd_, SHUT_WR);
  }

  // The client's records as a TlsRecords of its own, for records OpenSSL
  // would not send; from then on every record goes this way. Call before
  // the client's OpenSSL sends or reads any record after the handshake.
  std::unique_ptr<TlsRecords> OwnClientRecords() {
    std::vector<uint8_t> client, server;
    for (const std::string& line : keylog_) {
      const size_t sp = line.rfind(' ');
      std::vector<uint8_t> secret;
      for (size_t i = sp + 1; i + 1 < line.size(); i += 2) {
        secret.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
      }
      if (line.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) client = secret;
      if (line.starts_with("SERVER_TRAFFIC_SECRET_0 ")) server = secret;
    }
    const uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client_));
    return TlsRecords::New(suite, server, client);
  }

  // From another thread: one-byte records of the client's, made in memory
  // and sent in bulk, until stop, the connection fails or cap records went.
  // under_way is set once the first tens of thousands went.
  void Flood(const std::atomic<bool>& stop, int64_t cap, std::promise<void>& under_way) {
    constexpr int kBatch = 8192;
    BIO* mem = BIO_new(BIO_s_mem());
    SSL_set0_wbio(client_, mem);
    bool told = false;
    for (int64_t sent = 0; sent < cap && !stop; sent += kBatch) {
      if (sent >= 8 * kBatch && !told) {
        told = true;
        under_way.set_value();
      }
      for (int k = 0; k < kBatch; ++k) {
        if (SSL_write(client_, "x", 1) != 1) break;
      }
      char* data = nullptr;
      const long size = BIO_get_mem_data(mem, &data);
      if (size <= 0 || ::send(fd_, data, static_cast<size_t>(size), MSG_NOSIGNAL) != size) break;
      (void)BIO_reset(mem);
    }
    if (!told) under_way.set_value();
  }

  void SendRaw(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The server's records opened with rec until the connection ends: the
  // type and content of each. rec's reading keys follow the server's
  // KeyUpdates.
  std::vector<std::pair<TlsRecords::Type, std::string>> ReadAll(TlsRecords& rec) {
    std::vector<std::pair<TlsRecords::Type, std::string>> out;
    std::string in;
    char buf[4096];
    for (ssize_t r; (r = ::recv(fd_, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(r));
    while (in.size() >= TlsRecords::kHeader) {
      uint8_t header[TlsRecords::kHeader];
      std::memcpy(header, in.data(), sizeof header);
      const size_t body = TlsRecords::BodySize(header);
      if (body == 0 || in.size() < TlsRecords::kHeader + body) break;
      TlsRecords::Opened opened;
      int reason = 0;
      auto* data = reinterpret_cast<uint8_t*>(in.data() + TlsRecords::kHeader);
      if (!rec.Open(header, data, body, opened, reason)) break;
      out.emplace_back(opened.type, std::string(reinterpret_cast<char*>(data), opened.size));
      in.erase(0, TlsRecords::kHeader + body);
      const auto& [type, content] = out.back();
      if (type == TlsRecords::Type::kHandshake && content.starts_with('\x18') && !rec.UpdateRead()) break;
    }
    return out;
  }

  Outcome Wait() {
    if (outcome_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the server's end never finished";
      return {};
    }
    return outcome_.get();
  }

 private:
  std::unique_ptr<Loop> own_;
  std::optional<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::promise<Outcome> done_;
  std::future<Outcome> outcome_;
  SSL_CTX* client_ctx_ = nullptr;
  SSL* client_ = nullptr;
  int fd_ = -1;
  int updates_ = 0;
  std::vector<std::string> keylog_;
};

// A record of type with content sealed by rec, as bytes for the socket.
std::vector<uint8_t> Sealed(TlsRecords& rec, TlsRecords::Type type, std::string_view content) {
  std::vector<uint8_t> out(TlsRecords::SealedSize(content.size()));
  EXPECT_TRUE(rec.Seal(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
                       out.data()));
  return out;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
  return s;
}

TEST_F(TlsStreamTest, EverySuiteCarriesBothWaysThroughKeyUpdatesAndEndsWithCloseNotify) {
  struct Case {
    const char* name;
    const char* suites;
    int max;
    bool own;
  };
  const Case cases[] = {
      {"AES-128-GCM", "TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, true},
      {"AES-256-GCM", "TLS_AES_256_GCM_SHA384", TLS1_3_VERSION, true},
      {"ChaCha20-Poly1305", "TLS_CHACHA20_POLY1305_SHA256", TLS1_3_VERSION, true},
      // TLS 1.2 stays with OpenSSL's records.
      {"TLS 1.2", "", TLS1_2_VERSION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(ctx_);
    rig.Connect(c.suites, c.max);
    // Sizes about the record's limit and past several records.
    for (size_t n : {size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{70000}}) {
      rig.RoundTrip(Pattern(n, static_cast<int>(n)));
    }
    if (c.max == TLS1_3_VERSION) {
      // Our keys move on with the client's, and the server's answer comes
      // under the next keys it was asked for.
      for (int update : {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED}) {
        ASSERT_EQ(SSL_key_update(rig.client(), update), 1);
        rig.RoundTrip(Pattern(3000, update));
      }
      EXPECT_EQ(rig.updates(), 2) << "the server must answer each update asked of it with its own";
    }
    ASSERT_EQ(SSL_shutdown(rig.client()), 0);  // close_notify sent
    char one = 0;
    const int r = SSL_read(rig.client(), &one, 1);
    EXPECT_EQ(SSL_get_error(rig.client(), r), SSL_ERROR_ZERO_RETURN) << "the server answered with no close_notify";
    const Outcome out = rig.Wait();
    EXPECT_TRUE(out.handshake_ok);
    EXPECT_EQ(out.own_records, c.own);
    EXPECT_EQ(out.read_end, asio::error::eof) << out.read_end.message();
  }
}

TEST_F(TlsStreamTest, ABrokenRecordEndsTheReadingWithAnErrorAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;  // sent after a record that goes through
    int reason;                // OpenSSL's reason the read ends with; 0: the stream was cut
    int alert;                 // the fatal alert the client hears; 0: none
  };
  const Case cases[] = {
      {"an unprotected handshake record",
       {22, 3, 3, 0, 5, 24, 0, 0, 1, 0},
       SSL_R_BAD_RECORD_TYPE,
       SSL_AD_UNEXPECTED_MESSAGE},
      {"a plain change_cipher_spec", {20, 3, 3, 0, 1, 1}, SSL_R_BAD_RECORD_TYPE, SSL_AD_UNEXPECTED_MESSAGE},
      {"a plain alert", {21, 3, 3, 0, 2, 1, 0}, SSL_R_BAD_RECORD_TYPE, SSL_AD_UNEXPECTED_MESSAGE},
      {"a record longer than TLS allows",
       {23, 3, 3, 0x41, 0x01},
       SSL_R_ENCRYPTED_LENGTH_TOO_LONG,
       SSL_AD_RECORD_OVERFLOW},
      {"a body too short for a tag",
       {23, 3, 3, 0, 15},
       SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC,
       SSL_AD_BAD_RECORD_MAC},
      {"another version", {23, 3, 1, 0, 20}, SSL_R_WRONG_VERSION_NUMBER, SSL_AD_DECODE_ERROR},
      {"random bytes as a record",
       {23, 3, 3, 0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC,
       SSL_AD_BAD_RECORD_MAC},
      {"half a record, then the end", {23, 3, 3, 0, 40, 1, 2, 3}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(ctx_);
    rig.Connect("");
    rig.RoundTrip("hello");
    rig.SendRawAndEnd(c.raw);
    const Outcome out = rig.Wait();
    ASSERT_TRUE(out.own_records);
    if (c.reason == 0) {
      EXPECT_EQ(out.read_end, asio::ssl::error::stream_truncated) << out.read_end.message();
    } else {
      EXPECT_EQ(out.read_end.category(), asio::error::get_ssl_category()) << out.read_end.message();
      EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(out.read_end.value())), c.reason) << out.read_end.message();
    }
    if (c.alert != 0) {
      ERR_clear_error();
      char one = 0;
      EXPECT_EQ(SSL_get_error(rig.client(), SSL_read(rig.client(), &one, 1)), SSL_ERROR_SSL);
      EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_AD_REASON_OFFSET + c.alert)
          << ERR_reason_error_string(ERR_peek_error());
    }
  }
}

TEST_F(TlsStreamTest, HandshakeMessagesAfterTheHandshakeAreKeyUpdatesInWholeOrInPiecesOrEndTheLink) {
  using Type = TlsRecords::Type;
  // One record of the client's: its content, and whether the client's keys
  // move on after it (a KeyUpdate's last piece).
  struct Piece {
    Type type;
    std::string content;
    bool next_keys = false;
    uint8_t outer = 0;  // another outer type for the sealed record
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;  // after a record of data, before close_notify
    std::string echoed;         // the data the server echoes after the first record's
    uint8_t alert;              // its fatal alert; 0: it answers close_notify with its own
  };
  const std::string update("\x18\x00\x00\x01\x00", 5);
  const std::string asking("\x18\x00\x00\x01\x01", 5);
  const Case cases[] = {
      {"a KeyUpdate in two records",
       {{Type::kHandshake, update.substr(0, 3)}, {Type::kHandshake, update.substr(3), true}, {Type::kData, "after"}},
       "after",
       0},
      {"a KeyUpdate asking for ours in five records",
       {{Type::kHandshake, asking.substr(0, 1)},
        {Type::kHandshake, asking.substr(1, 1)},
        {Type::kHandshake, asking.substr(2, 1)},
        {Type::kHandshake, asking.substr(3, 1)},
        {Type::kHandshake, asking.substr(4), true},
        {Type::kData, "after"}},
       "after",
       0},
      {"a KeyUpdate asking for 2",
       {{Type::kHandshake, std::string("\x18\x00\x00\x01\x02", 5)}},
       "",
       SSL_AD_ILLEGAL_PARAMETER},
      {"a KeyUpdate asking for 255",
       {{Type::kHandshake, std::string("\x18\x00\x00\x01\xff", 5)}},
       "",
       SSL_AD_ILLEGAL_PARAMETER},
      {"a KeyUpdate two bytes long",
       {{Type::kHandshake, std::string("\x18\x00\x00\x02\x00\x00", 6)}},
       "",
       SSL_AD_DECODE_ERROR},
      {"a KeyUpdate with no body", {{Type::kHandshake, std::string("\x18\x00\x00\x00", 4)}}, "", SSL_AD_DECODE_ERROR},
      {"a KeyUpdate and more in one record", {{Type::kHandshake, update + update}}, "", SSL_AD_UNEXPECTED_MESSAGE},
      {"data between a KeyUpdate's pieces",
       {{Type::kHandshake, update.substr(0, 2)}, {Type::kData, "x"}},
       "",
       SSL_AD_UNEXPECTED_MESSAGE},
      {"a Finished",
       {{Type::kHandshake, std::string("\x14\x00\x00\x20", 4) + std::string(32, 'f')}},
       "",
       SSL_AD_UNEXPECTED_MESSAGE},
      {"an empty handshake record", {{Type::kHandshake, ""}}, "", SSL_AD_UNEXPECTED_MESSAGE},
      {"a sealed record whose outer type is handshake", {{Type::kData, "x", false, 22}}, "", SSL_AD_UNEXPECTED_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(ctx_);
    rig.Connect("");
    auto rec = rig.OwnClientRecords();
    ASSERT_TRUE(rec);
    std::vector<uint8_t> wire = Sealed(*rec, Type::kData, "hello");
    for (const Piece& p : c.pieces) {
      auto r = Sealed(*rec, p.type, p.content);
      if (p.outer != 0) r[0] = p.outer;
      wire.insert(wire.end(), r.begin(), r.end());
      if (p.next_keys) ASSERT_TRUE(rec->UpdateWrite());
    }
    // close_notify too where the server fails before it: the alert must
    // still reach the client, though the server closes with bytes unread.
    const auto close = Sealed(*rec, Type::kAlert, std::string_view("\x01\x00", 2));
    wire.insert(wire.end(), close.begin(), close.end());
    rig.SendRaw(wire);
    (void)rig.Wait();
    std::string echoed;
    std::optional<std::string> alert;
    for (const auto& [type, content] : rig.ReadAll(*rec)) {
      if (type == Type::kData) echoed += content;
      if (type == Type::kAlert) alert = content;
    }
    EXPECT_EQ(echoed, "hello" + c.echoed);
    const std::string want =
        c.alert == 0 ? std::string("\x01\x00", 2) : std::string{'\x02', static_cast<char>(c.alert)};
    EXPECT_EQ(alert.value_or("none"), want);
  }
}

TEST_F(TlsStreamTest, AFloodDuringTheServersShutdownHoldsUpNoOtherConnectionOfItsLoop) {
  struct Case {
    const char* name;
    int max;
    int reason;  // OpenSSL's reason the server's end fails with; 0: its wait timed out
  };
  // TLS 1.3's records are the stream's own, and a peer may send after our
  // close_notify; OpenSSL ends a TLS 1.2 link at the first record of data.
  const Case cases[] = {{"TLS 1.3", TLS1_3_VERSION, 0},
                        {"TLS 1.2", TLS1_2_VERSION, SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    // The flooded end waits this long for the client's close_notify.
    Rig flooded(ctx_, &loop, std::chrono::milliseconds(1500));
    Rig other(ctx_, &loop);
    flooded.Connect("", c.max);
    other.Connect("", c.max);
    other.RoundTrip("before");
    // The server answers, then shuts down; the client sends a million
    // records more, or as many as go before the server's wait ends.
    flooded.RoundTrip("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::atomic<bool> stop{false};
    std::promise<void> under_way;
    std::future<void> flooding = under_way.get_future();
    std::thread flood([&] { flooded.Flood(stop, 1'000'000, under_way); });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& t;
      ~Join() {
        stop = true;
        t.join();
      }
    } join{stop, flood};
    ASSERT_EQ(flooding.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // Round trips of the other connection while the server reads the
    // flood: each waits for a turn of the flooded connection at most.
    auto worst = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_NO_FATAL_FAILURE(other.RoundTrip(Pattern(100, i)));
      worst = std::max(worst, std::chrono::steady_clock::now() - start);
    }
    const auto worst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
    EXPECT_LT(worst_ms, 500) << "another connection's round trip waited behind the flood";
    RecordProperty(std::string("worst_round_trip_us ") + c.name,
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(worst).count()));
    // The wait for close_notify ends on its deadline, flood or not.
    const Outcome out = flooded.Wait();
    if (c.reason == 0) {
      EXPECT_EQ(out.read_end, beast::error::timeout) << out.read_end.message();
    } else {
      EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(out.read_end.value())), c.reason) << out.read_end.message();
    }
  }
}

TEST_F(TlsStreamTest, ARecordWhoseBytesWereChangedIsRefused) {
  Rig rig(ctx_);
  rig.Connect("");
  rig.RoundTrip("before");
  // The client's next record lands in memory, one byte of it changed.
  BIO* mem = BIO_new(BIO_s_mem());
  SSL_set0_wbio(rig.client(), mem);
  ASSERT_EQ(SSL_write(rig.client(), "changed", 7), 7);
  char* data = nullptr;
  const long size = BIO_get_mem_data(mem, &data);
  ASSERT_GT(size, 10);
  std::vector<uint8_t> record(data, data + size);
  record[8] ^= 0x01;
  rig.SendRawAndEnd(record);
  const Outcome out = rig.Wait();
  ASSERT_TRUE(out.own_records);
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(out.read_end.value())), SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC)
      << out.read_end.message();
  // The client hears why before the end.
  ERR_clear_error();
  char one = 0;
  EXPECT_EQ(SSL_get_error(rig.client(), SSL_read(rig.client(), &one, 1)), SSL_ERROR_SSL);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_AD_REASON_OFFSET + SSL_AD_BAD_RECORD_MAC);
}

TEST_F(TlsStreamTest, AClientsMaximumFragmentLengthIsHonoured) {
  Rig rig(ctx_);
  rig.Connect("", TLS1_3_VERSION, TLSEXT_max_fragment_length_512);
  ASSERT_EQ(SSL_SESSION_get_max_fragment_length(SSL_get_session(rig.client())), TLSEXT_max_fragment_length_512);
  // OpenSSL's client takes larger records all the same; others abort on
  // them: the records themselves are looked at.
  auto rec = rig.OwnClientRecords();
  ASSERT_TRUE(rec);
  const std::string sent = Pattern(5000, 1);
  std::vector<uint8_t> wire = Sealed(*rec, TlsRecords::Type::kData, sent);
  const auto close = Sealed(*rec, TlsRecords::Type::kAlert, std::string_view("\x01\x00", 2));
  wire.insert(wire.end(), close.begin(), close.end());
  rig.SendRaw(wire);
  std::string echoed;
  for (const auto& [type, content] : rig.ReadAll(*rec)) {
    EXPECT_LE(content.size(), 512u);
    if (type == TlsRecords::Type::kData) echoed += content;
  }
  EXPECT_TRUE(echoed == sent);
  const Outcome out = rig.Wait();
  EXPECT_TRUE(out.own_records);
}

TEST_F(TlsStreamTest, RunsOfEmptyRecordsAndFloodsOfKeyUpdatesEndTheLinkWithAnAlert) {
  using Type = TlsRecords::Type;
  const std::string key_update("\x18\x00\x00\x01\x00", 5);
  struct Case {
    const char* name;
    int runs;  // empty records, then one byte of data, this many times...
    int run;
    int last;     // ...then this many records without data
    bool update;  // KeyUpdates instead of empty records
    int reason;
  };
  const Case cases[] = {
      {"empty records in runs that data breaks, then one too many", 4, 32, 33, false, SSL_R_RECORD_TOO_SMALL},
      {"KeyUpdates past a second's share", 1, 32, 1, true, SSL_R_TOO_MANY_KEY_UPDATES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(ctx_);
    rig.Connect("");
    auto rec = rig.OwnClientRecords();
    ASSERT_TRUE(rec);
    std::vector<uint8_t> wire;
    auto put = [&](Type type, std::string_view content) {
      auto r = Sealed(*rec, type, content);
      wire.insert(wire.end(), r.begin(), r.end());
      if (type == Type::kHandshake) ASSERT_TRUE(rec->UpdateWrite());
    };
    for (int i = 0; i < c.runs; ++i) {
      for (int k = 0; k < c.run; ++k) c.update ? put(Type::kHandshake, key_update) : put(Type::kData, "");
      put(Type::kData, "x");
    }
    for (int k = 0; k < c.last; ++k) c.update ? put(Type::kHandshake, key_update) : put(Type::kData, "");
    rig.SendRaw(wire);
    const Outcome out = rig.Wait();
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(out.read_end.value())), c.reason) << out.read_end.message();
    // The echoes of the data, then unexpected_message as a fatal alert.
    auto got = rig.ReadAll(*rec);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.runs + 1));
    for (int i = 0; i < c.runs; ++i) EXPECT_EQ(got[i], std::make_pair(Type::kData, std::string("x")));
    EXPECT_EQ(got.back(), std::make_pair(Type::kAlert, std::string("\x02\x0a", 2)));
  }
}

}  // namespace
}  // namespace luram::relay::detail
