// The built server's direct access driven end to end by the independent
// QUIC peer: offer over HTTPS, probes, QUIC, the API behind the remote
// filter, the settings switch and shutdown.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/p2p/quicpeer_testing.h"
#include "internal/security/tokens.h"
#include "internal/server/app_fixture_test.h"

namespace luram::remoteaccess {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using p2p::testing::PeerRun;

class DirectAccessTest : public server::AppTest {
 protected:
  void SetUp() override {
    server::AppTest::SetUp();
    if (!p2p::testing::HaveQuicPeer(LURAM_QUICPEER)) GTEST_SKIP() << "no Go QUIC peer built";
    env.erase("LURAM_P2P_DISABLE");
    env["LURAM_P2P_STUN"] = "off";
    server::Options o = BaseOptions();
    // The real endpoint, on a free loopback port; the answer's candidates
    // are never dialled, the peer connects to loopback whatever they say.
    o.remote.p2p_config = [](p2p::Config& c) {
      c.port = -1;
      c.bind_host = "127.0.0.1";
      c.host_candidates = [](int port) { return std::vector<p2p::Candidate>{{"192.0.2.10", port, "host"}}; };
    };
    app::Config c = BaseConfig();
    c.p2p_port = 0;
    Build(std::move(c), std::move(o));
    Start();
    ASSERT_NE(app->RemoteAccess().P2P(), nullptr);
    auto paired = app->Pairing().Pair(base::Context(), "dev1", "phone", "ios", "", "");
    ASSERT_TRUE(paired) << paired.error().Message();
    token = paired->device_token;
    secret = paired->pairing_secret;
    ASSERT_FALSE(secret.empty());
  }

  // A peer that posts its own offer, punches and runs steps over QUIC.
  PeerRun Peer(std::vector<std::string> steps) {
    std::vector<std::string> a = {"-api",        fmt::format("https://127.0.0.1:{}", app->APIAddr().port),
                                  "-token",      token,
                                  "-device",     "dev1",
                                  "-pin",        app->Identity().Fingerprint(),
                                  "-secret",     secret,
                                  "-created-at", std::to_string(base::UnixSeconds(clock.Now())),
                                  "-probe"};
    a.insert(a.end(), steps.begin(), steps.end());
    return p2p::testing::RunQuicPeer(LURAM_QUICPEER, a);
  }
  bool Sessions(int n) {
    for (int i = 0; i < 300; ++i) {
      if (app->RemoteAccess().P2P()->GetStatus().sessions == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string token, secret;
};

TEST_F(DirectAccessTest, OfferProbesAndTheAPIBehindTheRemoteFilter) {
  const std::string admin = "X-Luram-Admin=" + app->AdminKey();
  const std::vector<std::string> bypasses = {"/v1//pair", "/v1/%70air", "/v1/./admin/status",
                                             "/v1/pair/../admin/status"};
  std::vector<std::string> steps = {"req,GET,/v1/recordings",      "req,GET,/v1/admin/status," + admin,
                                    "req,POST,/v1/pair",           "req,GET,/v1/pair/challenge",
                                    "req,POST,/v1/pairing-window", "req,GET,/",
                                    "seq,/v1/recordings,100",      "par,/v1/recordings,64"};
  for (const auto& p : bypasses) steps.push_back("req,GET," + p + "," + admin);
  PeerRun run = Peer(steps);
  ASSERT_EQ(run.status, 0) << run.output;

  json offer = run.Step("offer");
  EXPECT_EQ(offer["contentType"], "application/json");
  EXPECT_EQ(offer["nonceEcho"], true);
  EXPECT_EQ(offer["certPinned"], true);
  EXPECT_EQ(offer["quicPort"], app->RemoteAccess().P2P()->port());
  // The server answered our opening probe with one of its reply role,
  // keyed with the raw secret whose base64 the pairing gave.
  EXPECT_EQ(run.Step("probe")["role"], "ans");
  EXPECT_TRUE(log.Has("log", "p2p/punch_ok device=dev1"));
  EXPECT_EQ(run.Step("connect")["alpn"], "luram-p2p/1");

  EXPECT_EQ(run.Request("GET", "/v1/recordings")["status"], 200) << run.output;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/admin/status"},
                                                                                     {"POST", "/v1/pair"},
                                                                                     {"GET", "/v1/pair/challenge"},
                                                                                     {"POST", "/v1/pairing-window"},
                                                                                     {"GET", "/"}}) {
    json r = run.Request(method, path);
    EXPECT_EQ(r["status"], 403) << path;
    EXPECT_EQ(r["code"], "forbidden_remote") << path;
  }
  for (const auto& path : bypasses) {
    json r = run.Request("GET", path);
    ASSERT_FALSE(r.is_null()) << path;
    EXPECT_EQ(r["status"], 403) << path << ": " << r.dump();
    EXPECT_EQ(r["code"], "forbidden_remote") << path << ": " << r.dump();
  }
  EXPECT_EQ(run.Step("seq")["statuses"], json({{"200", 100}})) << run.output;
  EXPECT_EQ(run.Step("par")["statuses"], json({{"200", 64}})) << run.output;

  ASSERT_TRUE(Sessions(0));
  json status = Do("GET", "/v1/remote/status", "", {{"Authorization", "Bearer " + token}}).JSON()["p2p"];
  EXPECT_TRUE(status.contains("lastSuccessAt")) << status.dump();
  EXPECT_FALSE(status.contains("lastError")) << status.dump();
}

TEST_F(DirectAccessTest, SwitchingOffThenShuttingDownCloseTheSessionWithTheirReasons) {
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  auto first = std::async(std::launch::async, [&] { return Peer({"hold"}); });
  ASSERT_TRUE(Sessions(1));
  ASSERT_EQ(Do("PUT", "/v1/settings", R"({"setP2PEnabled":false})", auth).status, 200);
  PeerRun off = first.get();
  EXPECT_EQ(off.Step("hold")["closeReason"], "disabled") << off.output;
  EXPECT_EQ(Do("POST", "/v1/p2p/offer", "{}", auth).JSON()["code"], "p2p_disabled");

  ASSERT_EQ(Do("PUT", "/v1/settings", R"({"setP2PEnabled":true})", auth).status, 200);
  auto second = std::async(std::launch::async, [&] { return Peer({"hold"}); });
  ASSERT_TRUE(Sessions(1));
  Stop();
  PeerRun down = second.get();
  EXPECT_EQ(down.Step("hold")["closeReason"], "shutdown") << down.output;
}

TEST_F(DirectAccessTest, APhoneThatChangedNetworkIsServedAgainAtOnce) {
  // Its four sessions end without a close, as when it leaves the Wi-Fi:
  // the server holds them until their idle time-out.
  for (int i = 0; i < 4; ++i) {
    PeerRun gone = Peer({"req,GET,/v1/recordings", "vanish"});
    ASSERT_EQ(gone.Request("GET", "/v1/recordings")["status"], 200) << gone.output;
  }
  ASSERT_TRUE(Sessions(4));
  // Each new network: a new offer and a dial from a new address, twice.
  for (int move = 0; move < 2; ++move) {
    PeerRun back = Peer({"req,GET,/v1/recordings", "vanish"});
    EXPECT_EQ(back.Step("connect")["ok"], true) << back.output;
    EXPECT_EQ(back.Request("GET", "/v1/recordings")["status"], 200) << back.output;
    EXPECT_TRUE(Sessions(4)) << app->RemoteAccess().P2P()->GetStatus().sessions;
  }
}

TEST_F(DirectAccessTest, OffersPostedInALoopStallNoSession) {
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  auto session = std::async(std::launch::async, [&] { return Peer({"seq,/v1/recordings,60"}); });
  // The loop's offers announce other addresses of the device: one posted
  // before the peer connects would refuse it as an address not announced.
  ASSERT_TRUE(Sessions(1));
  int answered = 0;
  for (int i = 0; i < 100; ++i) {
    json offer = {{"v", 1},
                  {"deviceId", "dev1"},
                  {"nonce", security::Base64Std(fmt::format("loop-nonce-{:05d}", i))},
                  {"createdAt", base::UnixSeconds(clock.Now())},
                  {"candidates", {{{"addr", "127.0.0.1"}, {"port", 9}, {"kind", "host"}}}}};
    if (Do("POST", "/v1/p2p/offer", offer.dump(), auth).status == 200) ++answered;
  }
  EXPECT_EQ(answered, 100);
  PeerRun run = session.get();
  EXPECT_EQ(run.Step("seq")["statuses"], json({{"200", 60}})) << run.output;
}

}  // namespace
}  // namespace luram::remoteaccess
