// The server's relay link against the relay service itself: luram-relay
// started as a program on loopback, over ws and over wss with a test CA.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/dvrlink/link.h"
#include "internal/netx/websocket.h"
#include "internal/security/identity.h"
#include "internal/testutil/relay_process.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/test_ca.h"

namespace luram {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// luram-relay with these flags.
class RelayProcess : public testutil::RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> flags) : testutil::RelayProcess(LURAM_RELAY_BIN, std::move(flags)) {}
};

// A server identity and its relay link, run on a task of its own; the
// streams it accepts wait in a queue.
class Server {
 public:
  Server(std::string url, std::string ca_pem) {
    testutil::CertAndKey ck = testutil::TestCA().IssueServer();
    auto id = security::Identity::FromPEM(ck.cert_pem, ck.key_pem, "");
    EXPECT_TRUE(id.has_value());
    id_.emplace(std::move(*id));
    dvrlink::Config cfg;
    cfg.url = std::move(url);
    cfg.chain_der = id_->ChainDER();
    cfg.key = id_->PrivateKey();
    cfg.version = "e2e";
    cfg.enabled = true;
    cfg.dial.ca_pem = std::move(ca_pem);
    cfg.timing.min_backoff = milliseconds(100);
    cfg.timing.max_backoff = milliseconds(200);
    cfg.accept = [this](std::unique_ptr<netx::Conn> c, std::string) { (void)streams_.Push(ctx_, std::move(c)); };
    auto link = dvrlink::Link::New(std::move(cfg));
    EXPECT_TRUE(link.has_value());
    link_ = std::move(*link);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    runner_ = std::thread([this] { link_->Run(ctx_); });
  }

  ~Server() {
    cancel_();
    runner_.join();
    streams_.Close();
  }

  // Whether the link reports "online" within timeout.
  bool OnlineWithin(base::Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (link_->Status().state == "online") return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<netx::Conn> NextStream() {
    auto c = streams_.Pop(ctx_, seconds(10));
    return c ? std::move(*c) : nullptr;
  }

  const std::string& room() const { return id_->Fingerprint(); }
  dvrlink::Status Status() const { return link_->Status(); }

 private:
  std::optional<security::Identity> id_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Queue<std::unique_ptr<netx::Conn>> streams_{8};
  std::unique_ptr<dvrlink::Link> link_;
  std::thread runner_;
};

std::string ReadExactly(netx::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(out.data() + got, n - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// Online within 2 s, then one stream from a client through the relay to
// the server's Accept, with bytes both ways.
void OnlineAndBothWays(const std::string& base, const std::string& ca_pem) {
  Server server(base, ca_pem);
  ASSERT_TRUE(server.OnlineWithin(seconds(2))) << server.Status().last_error;
  netx::WSDialConfig dial;
  dial.tls.ca_pem = ca_pem;
  auto client = netx::DialWebSocket(base::Context::Background(), base + "/v1/client?room=" + server.room(), dial);
  ASSERT_TRUE(client) << client.error().Message();
  auto conn = server.NextStream();
  ASSERT_TRUE(conn);
  std::string up(300 * 1024, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7);
  ASSERT_FALSE((*client)->WriteMessage(netx::WSType::kBinary, up));
  EXPECT_EQ(ReadExactly(*conn, up.size()), up);
  const std::string down = "the server's answer";
  ASSERT_FALSE(conn->Write(down));
  auto msg = (*client)->ReadMessage();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->data, down);
  conn->Close();
  EXPECT_EQ(server.Status().streams_total, 1);
}

TEST(RelayEndToEndTest, LinkGoesOnlineAndBytesPassOverWS) {
  RelayProcess relay({});
  OnlineAndBothWays("ws://" + relay.addr(), "");
}

TEST(RelayEndToEndTest, LinkGoesOnlineOverWSSWithTheRelaysCertificateOnly) {
  testutil::TempDir dir;
  testutil::TestCA ca;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.Join(name)) << text;
    return dir.Join(name);
  };
  testutil::CertAndKey good = ca.IssueServer();
  RelayProcess relay({"--tls-cert", write("cert.pem", good.cert_pem), "--tls-key", write("key.pem", good.key_pem)});
  OnlineAndBothWays("wss://" + relay.addr(), ca.cert_pem());

  // The same CA, a certificate for another host: the link never goes
  // online and says why.
  testutil::CertAndKey other = ca.IssueServer({"relay.example"});
  RelayProcess wrong(
      {"--tls-cert", write("other.pem", other.cert_pem), "--tls-key", write("other.key", other.key_pem)});
  Server server("wss://" + wrong.addr(), ca.cert_pem());
  EXPECT_FALSE(server.OnlineWithin(milliseconds(1500)));
  EXPECT_NE(server.Status().state, "online");
  EXPECT_FALSE(server.Status().last_error.empty());
}

}  // namespace
}  // namespace luram
