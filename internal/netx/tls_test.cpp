/*
 * Runs both ends of a TLS connection against each other, over an in-memory pipe or loopback TCP,
 * and against OpenSSL's own client where a test needs a peer that behaves differently. A handshake
 * needs both ends at work at once, so one of them runs on a second thread that writes its results
 * by reference, and the test joins that thread before it reads them. Where a peer may still be
 * waiting, the connection or listener is closed before the join, which could otherwise hang.
 */
#include "internal/netx/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "internal/base/thread.h"
#include "internal/netx/tcp.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/test_ca.h"

namespace luram::netx {
namespace {

using namespace std::chrono_literals;

struct TLSPair {
  std::unique_ptr<TLSConn> server, client;
};

// A handshaken pair over loopback TCP, the client trusting the test CA.
TLSPair Handshaken(const testutil::TestCA& ca, TLSServerConfig scfg, TLSClientConfig ccfg) {
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
  // returns the pair.
  auto sctx = NewServerTLS(scfg);
  EXPECT_TRUE(sctx.has_value()) << sctx.error().Message();
  // Replaces whatever CA the caller put in ccfg, so users of this helper may leave it empty.
  ccfg.ca_pem = ca.cert_pem();
  auto cctx = NewClientTLS(ccfg);
  EXPECT_TRUE(cctx.has_value()) << cctx.error().Message();
  // Port 0 lets the kernel pick a free port, read back from LocalAddr below, so tests can run side
  // by side.
  auto ln = ListenTCP("127.0.0.1", 0);
  TLSPair p;
  base::Error serr;
  // Each handshake waits for bytes from the other end; run one after the other on a single thread,
  // the first would never finish.
  base::Thread t("accept", [&] {
    auto c = (*ln)->Accept(base::Context());
    p.server = TLSServer(std::move(*c), *sctx);
    serr = p.server->Handshake(base::Context());
  });
  // The listener is open before the thread starts, so the dial can connect even if Accept has not
  // been reached yet.
  auto raw = DialTCP(base::Context(), "127.0.0.1", (*ln)->LocalAddr().port);
  p.client = TLSClient(std::move(*raw), *cctx);
  base::Error cerr = p.client->Handshake(base::Context());
  t.Join();
  EXPECT_FALSE(serr) << serr.Message();
  EXPECT_FALSE(cerr) << cerr.Message();
  return p;
}

// min_version and alpn keep their defaults, TLS 1.2 and no ALPN; a test that needs more sets the
// fields on the result.
TLSServerConfig ServerConfig(const std::string& cert, const std::string& key) {
  TLSServerConfig c;
  c.cert_pem = cert;
  c.key_pem = key;
  return c;
}
TLSServerConfig ServerConfig(const testutil::CertAndKey& ck) { return ServerConfig(ck.cert_pem, ck.key_pem); }
TLSClientConfig ClientConfig(const std::string& name, const std::string& ca = "") {
  TLSClientConfig c;
  c.server_name = name;
  c.ca_pem = ca;
  return c;
}

TEST(TLS, OurClientAndServerAgreeOnVersionAndALPN) {
  testutil::TestCA ca;
  auto scfg = ServerConfig(ca.IssueServer());
  // The server would rather speak luram/1, but the client offers http/1.1 alone, so the one shared
  // protocol has to win over the server's order.
  scfg.alpn = {"luram/1", "http/1.1"};
  TLSClientConfig ccfg = ClientConfig("127.0.0.1");
  ccfg.alpn = {"http/1.1"};
  auto p = Handshaken(ca, scfg, ccfg);
  ASSERT_TRUE(p.client && p.server);
  // Both sides set just a lowest version, 1.2, and no highest, so they meet at 1.3.
  EXPECT_EQ(p.client->Version(), "TLSv1.3");
  EXPECT_EQ(p.server->NegotiatedProtocol(), "http/1.1");
  EXPECT_FALSE(p.client->PeerCertificateDER().empty());
  ASSERT_FALSE(p.client->Write("ping"));
  char buf[8];
  auto r = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, *r), "ping");
  // close_notify then the end of the stream.
  ASSERT_FALSE(p.client->CloseWrite());
  r = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  // An end announced by close_notify is a successful read of 0 bytes, not an error.
  EXPECT_EQ(*r, 0u);
}

TEST(TLS, ClientRefusesAnUntrustedOrMisnamedServer) {
  testutil::TestCA ca;
  struct Case {
    testutil::CertAndKey ck;
    std::string name;
  };
  // The first case fails on trust, as its certificate does not come from ca. The second fails on
  // the name alone: the issuer is trusted, but the client asked for example.org.
  Case cases[] = {{testutil::SelfSignedServer(), "127.0.0.1"}, {ca.IssueServer(), "example.org"}};
  for (auto& c : cases) {
    auto sctx = NewServerTLS(ServerConfig(c.ck));
    auto cctx = NewClientTLS(ClientConfig(c.name, ca.cert_pem()));
    ASSERT_TRUE(sctx && cctx);
    auto [a, b] = Pipe();
    auto server = TLSServer(std::move(a), *sctx);
    auto client = TLSClient(std::move(b), *cctx);
    // The server's own result does not matter here; the client is the one that has to refuse.
    base::Thread t("server", [&] { (void)server->Handshake(base::Context()); });
    base::Error err = client->Handshake(base::Context());
    // Closing the pipe ends a server handshake that still waits for the client, so that Join
    // returns.
    client->Close();
    t.Join();
    EXPECT_TRUE(err) << c.name;
  }
}

TEST(TLS, BadIdentityIsRefusedAtConfiguration) {
  testutil::TestCA ca;
  auto one = ca.IssueServer();
  auto other = ca.IssueServer();
  // The first two calls spoil one half and keep the other valid. In the third both halves parse,
  // so the check that they belong together is what must fail.
  EXPECT_FALSE(NewServerTLS(ServerConfig("junk", one.key_pem)).has_value());
  EXPECT_FALSE(NewServerTLS(ServerConfig(one.cert_pem, "junk")).has_value());
  auto mismatch = NewServerTLS(ServerConfig(one.cert_pem, other.key_pem));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().Message().find("tls"), std::string::npos);
}

TEST(TLS, ReadDeadlineDoesNotBreakTheSession) {
  testutil::TestCA ca;
  auto p = Handshaken(ca, ServerConfig(ca.IssueServer()), ClientConfig("127.0.0.1"));
  char buf[8];
  p.server->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  EXPECT_TRUE(base::Is(p.server->Read(buf, sizeof buf).error(), ErrTimeout()));
  // Without this the old deadline, already past, would fail the next read at once.
  p.server->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(p.client->Write("after"));
  auto r = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, *r), "after");
}

// A server waits for an idle connection on its socket only while nothing is
// buffered above it: a record read in part, or a whole record still in the
// BIO behind the one just read, would never wake the socket again.
TEST(TLS, IdleSocketOnlyWhileNothingIsBuffered) {
  testutil::TestCA ca;
  auto sctx = NewServerTLS(ServerConfig(ca.IssueServer()));
  ASSERT_TRUE(sctx.has_value());
  auto [a, b] = Pipe();
  // The temporary connection lives to the end of the statement, which is long enough to ask it for
  // its descriptor.
  EXPECT_EQ(TLSServer(std::move(a), *sctx)->IdleFD(), -1) << "no socket beneath";

  auto p = Handshaken(ca, ServerConfig(ca.IssueServer()), ClientConfig("127.0.0.1"));
  ASSERT_TRUE(p.client && p.server);
  EXPECT_GE(p.server->IdleFD(), 0);
  // Two writes make two records, which the steps below take apart one at a time.
  ASSERT_FALSE(p.client->Write("first"));
  ASSERT_FALSE(p.client->Write("second"));
  // Both records are on the socket before the server reads: one fill takes
  // them both.
  std::this_thread::sleep_for(50ms);
  char buf[16];
  // Takes 3 of the record's 5 bytes, so "st" stays behind, already decrypted. The next read
  // returns just those two although buf has room for 16: a read does not run on into the following
  // record.
  auto r = p.server->Read(buf, 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, *r), "fir");
  EXPECT_EQ(p.server->IdleFD(), -1) << "rest of the record pending";
  r = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, *r), "st");
  EXPECT_EQ(p.server->IdleFD(), -1) << "the second record waits in the BIO";
  r = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, *r), "second");
  EXPECT_GE(p.server->IdleFD(), 0);
  p.server->Close();
  EXPECT_EQ(p.server->IdleFD(), -1);
}

// Full duplex: both ends read and write large streams on separate tasks at
// once; every byte arrives in order. Run under ThreadSanitizer.
TEST(TLS, ConcurrentReadAndWriteOnOneConnection) {
  testutil::TestCA ca;
  auto p = Handshaken(ca, ServerConfig(ca.IssueServer()), ClientConfig("127.0.0.1"));
  constexpr size_t kTotal = 4 << 20;
  // The byte at stream offset k is k * seed modulo 256. At offset 100 seed 3 gives 44 and seed 7
  // gives 188, so bytes from the wrong direction show up. The pattern repeats after 256 bytes, so
  // a loss of exactly that many is caught by the totals instead.
  auto pump = [](TLSConn* c, uint8_t seed, base::Error* err) {
    std::string block(64 * 1024, 0);
    for (size_t sent = 0; sent < kTotal && !*err; sent += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((sent + i) * seed);
      *err = c->Write(block);
    }
  };
  auto drain = [](TLSConn* c, uint8_t seed, size_t* got, bool* ok) {
    // 50000 does not divide the writer's 64 KiB blocks, so reads and writes do not line up.
    std::string buf(50000, 0);
    *ok = true;
    while (*got < kTotal) {
      auto r = c->Read(buf.data(), buf.size());
      // An error or an early end leaves *got short of kTotal, which the checks after the group
      // report.
      if (!r || *r == 0) break;
      for (size_t i = 0; i < *r; ++i) {
        if (buf[i] != static_cast<char>((*got + i) * seed)) *ok = false;
      }
      *got += *r;
    }
  };
  base::Error e1, e2;
  size_t g1 = 0, g2 = 0;
  bool ok1 = false, ok2 = false;
  {
    // The inner block ends the group before the results are read, as the tasks write them by
    // reference. Both directions have a reader from the start; two writers alone could fill the
    // buffers and wait for each other.
    base::TaskGroup g;
    g.Go("cw", [&] { pump(p.client.get(), 3, &e1); });
    g.Go("sw", [&] { pump(p.server.get(), 7, &e2); });
    g.Go("sr", [&] { drain(p.server.get(), 3, &g1, &ok1); });
    g.Go("cr", [&] { drain(p.client.get(), 7, &g2, &ok2); });
  }
  EXPECT_FALSE(e1) << e1.Message();
  EXPECT_FALSE(e2) << e2.Message();
  EXPECT_EQ(g1, kTotal);
  EXPECT_EQ(g2, kTotal);
  EXPECT_TRUE(ok1 && ok2);
}

TEST(TLS, CloseWakesAReaderBlockedInTheHandshake) {
  testutil::TestCA ca;
  auto sctx = NewServerTLS(ServerConfig(ca.IssueServer()));
  // b stays in scope and silent, so neither data nor an end of stream can wake the server; Close
  // has to.
  auto [a, b] = Pipe();
  auto server = TLSServer(std::move(a), *sctx);
  base::Error err;
  base::Thread t("server", [&] {
    char buf[4];
    auto r = server->Read(buf, sizeof buf);
    // A read that succeeds is turned into an error of another kind, so the ErrClosed check below
    // fails for it too.
    err = r ? base::Errorf("read") : r.error();
  });
  // Gives the first Read time to start the handshake and block in it.
  std::this_thread::sleep_for(30ms);
  server->Close();
  t.Join();
  EXPECT_TRUE(base::Is(err, ErrClosed())) << err.Message();
}

// The server end with Debian's own client: what the companion app and curl
// meet on the wire.
class TLSVersions : public testing::Test {
 protected:
  // Starts a server that takes one connection at a time, greets it and waits for it to end. The CA
  // goes to a file because s_client loads it by path.
  void SetUp() override {
    auto ck = ca_.IssueServer();
    auto sctx = NewServerTLS(ServerConfig(ck));
    ASSERT_TRUE(sctx.has_value());
    sctx_ = *sctx;
    auto ln = ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(ln.has_value());
    ln_ = std::move(*ln);
    testutil::WriteFile(dir_.Join("ca.pem"), ca_.cert_pem());
    acceptor_ = base::Thread("accept", [this] {
      for (;;) {
        auto c = ln_->Accept(base::Context());
        // The way out of the loop: TearDown closes the listener and Accept fails.
        if (!c) return;
        auto tls = TLSServer(std::move(*c), sctx_);
        // Bounds the whole exchange, so a client that hangs cannot keep TearDown waiting in Join.
        tls->SetDeadline(std::chrono::steady_clock::now() + 5s);
        // A true result is an error. A refused client, such as the TLS 1.1 one, ends here and the
        // next is accepted.
        if (tls->Handshake(base::Context())) continue;
        (void)tls->Write("hello from the server\n");
        (void)tls->CloseWrite();
        char buf[64];
        while (true) {
          // Reads until the client is done; closing with its bytes unread could reset the
          // connection and lose the greeting.
          auto r = tls->Read(buf, sizeof buf);
          if (!r || *r == 0) break;
        }
      }
    });
  }
  void TearDown() override {
    // Must come before Join, which would otherwise wait on a thread blocked in Accept. ln_ is null
    // when SetUp stopped at a failed ASSERT.
    if (ln_) ln_->Close();
    acceptor_.Join();
  }

  // Runs s_client with extra flags; its whole output.
  std::string SClient(const std::string& flags) {
    // echo gives s_client a line and then an end of input, which -ign_eof makes it ignore so that
    // it stays for the server's text. The redirect brings its error output, where alerts are
    // printed, into the result.
    std::string cmd = "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(ln_->LocalAddr().port) +
                      " -CAfile " + dir_.Join("ca.pem") + " -verify_return_error -ign_eof " + flags + " 2>&1";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    return out;
  }

  testutil::TestCA ca_;
  testutil::TempDir dir_;
  std::shared_ptr<const TLSContext> sctx_;
  std::unique_ptr<Listener> ln_;
  base::Thread acceptor_;
};

TEST_F(TLSVersions, OneTwoAndOneThreeSucceedOneOneIsRefused) {
  std::string v12 = SClient("-tls1_2");
  EXPECT_NE(v12.find("Protocol  : TLSv1.2"), std::string::npos) << v12;
  EXPECT_NE(v12.find("hello from the server"), std::string::npos) << v12;
  std::string v13 = SClient("-tls1_3");
  EXPECT_NE(v13.find("TLSv1.3"), std::string::npos) << v13;
  EXPECT_NE(v13.find("hello from the server"), std::string::npos) << v13;
  // At OpenSSL's default security level the client may refuse TLS 1.1 itself. Level 0 lets it send
  // the offer, and the alert then shows that the server turned it down.
  std::string v11 = SClient("-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'");
  EXPECT_EQ(v11.find("hello from the server"), std::string::npos) << v11;
  EXPECT_NE(v11.find("alert protocol version"), std::string::npos) << v11;
}

// A plain OpenSSL client on a blocking socket, for what our own client
// does not do: offer chosen suites, ask for a key update.
struct RawClient {
  // A client context checks no certificate unless told to, so the outcome hangs on version and
  // suites alone. The cipher list governs TLS 1.2 and below; a null one keeps the defaults.
  RawClient(int port, int max_version, const char* ciphers) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, max_version);
    if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing ssl does not close it.
  ~RawClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
  int fd;
  SSL_CTX* ctx;
  SSL* ssl;
};

TEST(TLS, TLS12OffersOnlyForwardSecretAEADSuites) {
  testutil::TestCA ca;
  auto sctx = NewServerTLS(ServerConfig(ca.IssueServer()));
  ASSERT_TRUE(sctx);
  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  // Lists name ECDSA and RSA forms where both exist, so the kind of key matters less. The third
  // has forward secrecy but CBC instead of AEAD; the fourth has AEAD but a static RSA key
  // exchange.
  struct Case {
    const char* ciphers;
    bool ok;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384", false},
      {"AES128-GCM-SHA256:AES256-GCM-SHA384", false},
  };
  for (const auto& c : cases) {
    base::Thread t("accept", [&] {
      auto conn = (*ln)->Accept(base::Context());
      if (!conn) return;
      (void)TLSServer(std::move(*conn), *sctx)->Handshake(base::Context());
    });
    // Capped at 1.2, or the two would agree on 1.3, where the cipher list has no say.
    RawClient client((*ln)->LocalAddr().port, TLS1_2_VERSION, c.ciphers);
    EXPECT_EQ(SSL_connect(client.ssl) == 1, c.ok) << c.ciphers;
    ::shutdown(client.fd, SHUT_RDWR);
    t.Join();
  }
}

// A record the reader must answer (here with an alert, for a record that
// does not decrypt) while a writer is stuck on a peer that reads nothing:
// the answer queues behind the writer's bytes instead of holding the
// reader until the writer gives up.
TEST(TLS, AReaderDoesNotWaitBehindAStuckWriter) {
  testutil::TestCA ca;
  auto sctx = NewServerTLS(ServerConfig(ca.IssueServer()));
  ASSERT_TRUE(sctx);
  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::unique_ptr<TLSConn> server;
  base::Thread accept("accept", [&] {
    auto conn = (*ln)->Accept(base::Context());
    // Inside a lambda ASSERT leaves just the lambda, so the test checks server again after the
    // join.
    ASSERT_TRUE(conn);
    server = TLSServer(std::move(*conn), *sctx);
    EXPECT_FALSE(server->Handshake(base::Context()));
  });
  RawClient client((*ln)->LocalAddr().port, TLS1_3_VERSION, nullptr);
  ASSERT_EQ(SSL_connect(client.ssl), 1);
  accept.Join();
  ASSERT_TRUE(server);

  // Far beyond the 2 seconds allowed to the reader below, so a reader that waited for the writer
  // would fail the test.
  server->SetWriteDeadline(std::chrono::steady_clock::now() + 20s);
  base::Thread writer("writer", [&] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) {
      if (server->Write(chunk)) return;
    }
  });
  std::this_thread::sleep_for(200ms);  // the socket buffers fill; the writer blocks
  // An application data record header announcing 0x0020 = 32 bytes, then 32 bytes that are no
  // valid ciphertext. The explicit length 5 is needed because the header contains a zero byte,
  // which would end a plain C string.
  const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
  // Goes straight to the socket, past the client's SSL object, which would have encrypted it.
  ASSERT_EQ(::send(client.fd, forged.data(), forged.size(), 0), static_cast<ssize_t>(forged.size()));

  server->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto start = std::chrono::steady_clock::now();
  char buf[16];
  auto n = server->Read(buf, sizeof buf);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(n) << "a forged record is an error";
  // Frees the writer now; otherwise Join would wait for its 20 second deadline.
  server->Close();
  writer.Join();
}

}  // namespace
}  // namespace luram::netx
