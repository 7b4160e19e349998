// The relay surface: the listener of relayed TLS streams, and the App
// behind the real luram-relay, reached as the companion app reaches it (TLS
// through a WebSocket on /v1/app).
#include "internal/remoteaccess/relay_surface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/dvrpush/push.h"
#include "internal/netx/websocket.h"
#include "internal/server/app_fixture_test.h"
#include "internal/testutil/command.h"
#include "internal/testutil/relay_process.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/test_ca.h"
#include "internal/webremote/web_remote.h"
#include "internal/webtunnel/srp.h"
#include "internal/webtunnel/tunnel_client_testing.h"

namespace luram::remoteaccess {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(RelayListener, HandsOverOffersAndClosesWhatNobodyTakes) {
  RelayListener ln;
  EXPECT_EQ(ln.LocalAddr().network, "relay");

  // Taken: the very connection comes out of Accept.
  auto [a, b] = netx::Pipe();
  netx::Conn* offered = a.get();
  std::thread pusher([&, a = std::move(a)]() mutable { ln.Push(std::move(a), 5s); });
  auto got = ln.Accept(base::Context());
  pusher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), offered);

  // Not taken within the offer: closed, so its peer reads the end.
  auto [c, d] = netx::Pipe();
  ln.Push(std::move(c), 50ms);
  char byte;
  auto end = d->Read(&byte, 1);
  EXPECT_TRUE(!end || *end == 0);

  // Closing wakes a waiting Accept and refuses later offers.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    ln.Close();
  });
  auto closed = ln.Accept(base::Context());
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), netx::ErrClosed()));
  auto [e, f] = netx::Pipe();
  ln.Push(std::move(e), 5s);
  end = f->Read(&byte, 1);
  EXPECT_TRUE(!end || *end == 0);
  ln.Close();
}

// A loopback TCP port whose every connection is carried to the relay's
// WebSocket of room at path: /v1/app as the companion app carries its TLS,
// /v1/client as the browser page carries its tunnel.
class AppBridge {
 public:
  AppBridge(std::string relay_addr, std::string room, std::string path = "/v1/app")
      : url_("ws://" + relay_addr + path + "?room=" + room), ln_(*netx::ListenTCP("127.0.0.1", 0)) {
    port_ = ln_->LocalAddr().port;
    accepter_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept(base::Context());
        if (!c) return;
        std::shared_ptr<netx::Conn> tcp(std::move(*c));
        auto ws = netx::DialWebSocket(base::Context(), url_, {});
        if (!ws) {
          tcp->Close();
          continue;
        }
        std::shared_ptr<netx::Conn> relayed(netx::WebSocketConn(std::move(*ws)));
        std::scoped_lock lock(mu_);
        ++accepted_;
        conns_.push_back(tcp);
        conns_.push_back(relayed);
        pumps_.emplace_back([tcp, relayed] { Pump(*tcp, *relayed); });
        pumps_.emplace_back([tcp, relayed] { Pump(*relayed, *tcp); });
      }
    });
  }
  ~AppBridge() {
    ln_->Close();
    accepter_.join();
    // The client keeps its connections open for later requests.
    std::scoped_lock lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : pumps_) t.join();
  }
  int port() const { return port_; }
  // The connections carried so far.
  int accepted() {
    std::scoped_lock lock(mu_);
    return accepted_;
  }

 private:
  static void Pump(netx::Conn& from, netx::Conn& to) {
    std::string buf(16 * 1024, '\0');
    for (;;) {
      auto n = from.Read(buf.data(), buf.size());
      if (!n || *n == 0 || to.Write(std::string_view(buf.data(), *n))) break;
    }
    from.Close();
    to.Close();
  }

  std::string url_;
  std::unique_ptr<netx::Listener> ln_;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  int accepted_ = 0;
  std::list<std::thread> pumps_;
  std::vector<std::shared_ptr<netx::Conn>> conns_;
};

class AppRelayTest : public server::AppTest {
 protected:
  void StartWithRelay(std::string url, const std::function<void(server::Options&)>& adjust = {}) {
    env["LURAM_DVR_URL"] = std::move(url);
    server::Options o = BaseOptions();
    o.remote.relay_config = [](dvrlink::Config& c) {
      c.timing.min_backoff = 50ms;
      c.timing.max_backoff = 100ms;
    };
    o.remote.relay.first_byte = 500ms;
    if (adjust) adjust(o);
    app::Config c = BaseConfig();
    c.relay_url.clear();  // the serve command's: the environment decides
    Build(std::move(c), std::move(o));
    Start();
  }
  // The link's state once it settles on want, or its last state after 5 s.
  std::string WaitState(const std::string& want) {
    std::string state;
    for (int i = 0; i < 500; ++i) {
      auto s = app->RemoteAccess().RelayStatus();
      state = s ? s->state : "(none)";
      if (state == want) break;
      std::this_thread::sleep_for(10ms);
    }
    return state;
  }
  // The lines of the App's log and of the relay's that hold any of the
  // secrets.
  std::vector<std::string> LinesHolding(const std::vector<std::string>& secrets, testutil::LineProcess& relay) {
    std::vector<std::string> lines = relay.Log();
    for (const auto& e : log.Of("log")) lines.push_back(e.text);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      for (const auto& secret : secrets) {
        if (!secret.empty() && l.find(secret) != std::string::npos) out.push_back(l);
      }
    }
    return out;
  }
  Reply Relayed(AppBridge& bridge, const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return server::apptest::CallAPI(Client(), bridge.port(), method, path, body, headers);
  }
};

TEST_F(AppRelayTest, TheAppsTLSReachesTheAPIThroughTheRelayBehindTheRemoteFilter) {
  testutil::RelayProcess relay(LURAM_RELAY_BIN, {});
  // Surrounding white space is not part of the URL.
  StartWithRelay(" ws://" + relay.addr() + " ");
  ASSERT_EQ(WaitState("online"), "online");
  EXPECT_EQ(app->RemoteAccess().RelayStatus()->url, "ws://" + relay.addr());
  AppBridge bridge(relay.addr(), app->Identity().Fingerprint());
  const auto auth = std::pair<std::string, std::string>{"Authorization", "Bearer " + Token()};
  const auto admin = std::pair<std::string, std::string>{"X-Luram-Admin", app->AdminKey()};

  EXPECT_EQ(Relayed(bridge, "GET", "/v1/info").status, 200);
  EXPECT_EQ(Relayed(bridge, "GET", "/v1/pair/challenge").status, 200);
  auto inherit =
      Relayed(bridge, "POST", "/v1/pair/inherit", R"({"nonce":"00ff","deviceId":"dev9","proof":"bm9wZQ=="})");
  EXPECT_EQ(inherit.status, 401) << inherit.body;
  EXPECT_EQ(inherit.JSON()["code"], "invalid_proof") << inherit.body;
  EXPECT_EQ(Relayed(bridge, "GET", "/v1/recordings", "", {auth}).status, 200);
  json remote = Relayed(bridge, "GET", "/v1/remote/status", "", {auth}).JSON();
  EXPECT_EQ(remote["via"], "relay");
  EXPECT_EQ(remote["hub"]["state"], "online");
  EXPECT_GE(remote["hub"]["streamsTotal"].get<int>(), 1);

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/admin/status"}, {"GET", "/web/"}, {"POST", "/v1/pair"}, {"POST", "/v1/pairing-window"}}) {
    auto r = Relayed(bridge, method, path, "", {auth, admin});
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(r.JSON()["code"], "forbidden_remote") << path;
  }
  for (const std::string path : {"/v1//admin/status", "/v1/%61dmin/status", "/v1/pair/../pairing-window"}) {
    EXPECT_NE(Relayed(bridge, "GET", path, "", {auth, admin}).status, 200) << path;
    EXPECT_NE(Relayed(bridge, "POST", path, "", {auth, admin}).status, 200) << path;
  }

  // Streams at once, each its own TLS connection through the relay.
  std::atomic<int> served{0};
  std::vector<std::thread> apps;
  for (int i = 0; i < 8; ++i) {
    apps.emplace_back([&] {
      httpx::ClientOptions o;
      o.ca_pem = app->Identity().CertPEM();
      auto own = httpx::Client::New(o);
      for (int j = 0; j < 3; ++j)
        served += server::apptest::CallAPI(*own, bridge.port(), "GET", "/v1/info").status == 200;
    });
  }
  for (auto& t : apps) t.join();
  EXPECT_EQ(served.load(), 24);

  // The snapshot carries the running link's status.
  auto snap = app->State().SnapshotJSON();
  ASSERT_TRUE(snap);
  EXPECT_EQ(json::parse(*snap)["hub"]["state"], "online");
}

TEST_F(AppRelayTest, ASilentStreamIsClosedAndATunnelIsToldItHasNoPassword) {
  testutil::RelayProcess relay(LURAM_RELAY_BIN, {});
  StartWithRelay("ws://" + relay.addr());
  ASSERT_EQ(WaitState("online"), "online");
  const std::string url = "ws://" + relay.addr() + "/v1/client?room=" + app->Identity().Fingerprint();

  auto silent = netx::DialWebSocket(base::Context(), url, {});
  ASSERT_TRUE(silent) << silent.error().Message();
  const auto began = std::chrono::steady_clock::now();
  auto closed = (*silent)->ReadMessage();
  EXPECT_FALSE(closed) << "nothing is ever answered to a stream that sends nothing";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);

  // The tunnel's magic goes to the web tunnel, which without a password
  // record refuses a sign-in in its own words.
  auto ws = netx::DialWebSocket(base::Context(), url, {});
  ASSERT_TRUE(ws) << ws.error().Message();
  std::unique_ptr<netx::Conn> tunnel = netx::WebSocketConn(std::move(*ws));
  webtunnel::testing::TunnelClient page(*tunnel);
  EXPECT_EQ(page.SignIn("any password"), "no_password");
}

TEST_F(AppRelayTest, SwitchedOffAtStartTheLinkWaitsAndTheSettingConnectsIt) {
  testutil::RelayProcess relay(LURAM_RELAY_BIN, {});
  {
    // The setting as a previous run stored it.
    auto st = store::Store::Open(dir.Join("data"));
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->SetSetting(base::Context(), "remote_hub", "0"));
    (void)(*st)->Close();
  }
  StartWithRelay("ws://" + relay.addr());
  EXPECT_EQ(WaitState("disabled"), "disabled");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app->RemoteAccess().RelayStatus()->state, "disabled");
  const auto auth = std::pair<std::string, std::string>{"Authorization", "Bearer " + Token()};
  auto put = Do("PUT", "/v1/settings", R"({"setRemoteHub":true})", {auth});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(WaitState("online"), "online");
}

TEST_F(AppRelayTest, RelayURLsThatStartNothing) {
  {
    StartWithRelay("OFF");
    EXPECT_FALSE(app->RemoteAccess().RelayStatus());
    const auto auth = std::pair<std::string, std::string>{"Authorization", "Bearer " + Token()};
    EXPECT_EQ(Do("GET", "/v1/remote/status", "", {auth}).JSON()["hub"],
              json({{"enabled", false}, {"state", "disabled"}, {"url", "OFF"}}));
    Stop();
  }
  app.reset();
  StartWithRelay("https://x");
  EXPECT_FALSE(app->RemoteAccess().RelayStatus());
  EXPECT_TRUE(log.WaitFor("log", R"(relay unavailable: relay URL must be ws(s)://host: "https://x")", 5s))
      << log.Dump();
}

TEST_F(AppRelayTest, TheRoomIsListedWhileThePageIsOnAgainAfterARelayRestartAndWithdrawnOnce) {
  auto relay = std::make_unique<testutil::RelayProcess>(LURAM_RELAY_BIN, std::vector<std::string>{});
  const std::string addr = relay->addr();
  // The relay checks the time of a signed request against its own.
  clock.Set(base::SystemClock().Now());
  StartWithRelay("ws://" + addr, [](server::Options& o) {
    o.remote.relay.announce_log_again = 30s;
    o.remote.relay.announce_log_most = 60s;
  });
  ASSERT_EQ(WaitState("online"), "online");
  const std::string room = app->Identity().Fingerprint();
  const std::string tag = "abcdefghijk23457";
  auto listing_error = [&] { return app->RemoteAccess().RelayStatus().value_or(app::RelayLinkStatus{}).listing_error; };
  auto plain = httpx::Client::New();
  auto rooms = [&] {
    return server::apptest::CallURL(*plain, "GET", "http://" + addr + "/v1/web/rooms?tag=" + tag).JSON()["rooms"];
  };
  auto listed_within = [&](const json& want) {
    for (int i = 0; i < 200; ++i) {
      if (rooms() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  auto announces = [&](std::string_view what) {
    int n = 0;
    for (const auto& l : relay->Log()) {
      n += l.find("relay/announce room=") != std::string::npos && l.find(what) != std::string::npos;
    }
    return n;
  };
  auto lines = [&](std::string_view part) {
    int n = 0;
    for (const auto& e : log.Of("log")) n += e.text.find(part) != std::string::npos;
    return n;
  };
  // A failure said for the first time, and said again.
  auto again = [&](std::string_view failure) {
    int n = 0;
    for (const auto& e : log.Of("log")) {
      n += e.text.find(failure) != std::string::npos && e.text.find("(again, ") != std::string::npos;
    }
    return n;
  };
  auto said = [&] { return lines("web: announce failed") - again("web: announce failed"); };
  auto pass = [&] {
    clock.Advance(10s);
    std::this_thread::sleep_for(300ms);
  };

  pass();
  EXPECT_EQ(announces(""), 0) << "a page off from the start sends nothing";
  webremote::WebRemote rec;
  rec.tag = tag;
  rec.kind = "password";
  rec.enabled = true;
  ASSERT_FALSE(app->WebRuntime().Save(base::Context(), rec));
  ASSERT_TRUE(listed_within(json::array({room}))) << "listed after one wake-up: " << rooms() << log.Dump();
  EXPECT_TRUE(log.WaitFor("log", "web: page reachable at https://" + addr + "/" + tag, 5s));
  EXPECT_EQ(listing_error(), "");
  pass();
  EXPECT_EQ(announces("listed=true"), 1) << "within its 300 s a listing is not sent again";

  // The relay forgets every room when it restarts; the listing comes back
  // at the first pass that finds the link online again.
  relay.reset();
  relay = std::make_unique<testutil::RelayProcess>(LURAM_RELAY_BIN, std::vector<std::string>{"--listen", addr});
  ASSERT_EQ(relay->addr(), addr);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(WaitState("online"), "online");
  pass();
  EXPECT_TRUE(listed_within(json::array({room})));

  rec.enabled = false;
  ASSERT_FALSE(app->WebRuntime().Save(base::Context(), rec));
  EXPECT_TRUE(listed_within(json::array()));
  pass();
  pass();
  EXPECT_EQ(announces("listed=false"), 1) << "one withdrawal";

  // A failure said once while it repeats at every pass.
  rec.enabled = true;
  rec.tag = "bad";
  ASSERT_FALSE(app->WebRuntime().Save(base::Context(), rec));
  EXPECT_TRUE(log.WaitFor("log", "web: announce failed: bad tag", 5s));
  pass();
  pass();
  EXPECT_EQ(said(), 1);
  EXPECT_EQ(again("bad tag"), 0);
  EXPECT_EQ(listing_error(), "bad tag") << "the status says why the page is not listed";

  // Another failure is said again: the relay refuses a request stamped ten
  // minutes ahead of its own time.
  clock.Advance(10min);
  rec.tag = tag;
  ASSERT_FALSE(app->WebRuntime().Save(base::Context(), rec));
  EXPECT_TRUE(log.WaitFor("log", "web: announce failed: web announce: ", 5s)) << log.Dump();
  pass();
  EXPECT_EQ(said(), 2);
  EXPECT_TRUE(listing_error().starts_with("web announce: ")) << listing_error();

  // The same failure, repeated at every pass, is said again later and
  // later: after 30 s, then 60 s, the most.
  const std::string refused = "web: announce failed: web announce: ";
  pass();
  EXPECT_EQ(again(refused), 0);
  pass();
  EXPECT_EQ(again(refused), 1) << log.Dump();
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(again(refused), 1);
  pass();
  EXPECT_EQ(again(refused), 2) << log.Dump();
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(again(refused), 2);
  pass();
  EXPECT_EQ(again(refused), 3) << log.Dump();
  EXPECT_EQ(said(), 2);

  // Switched off, the page wants no listing: the status no longer names
  // a failure.
  rec.enabled = false;
  ASSERT_FALSE(app->WebRuntime().Save(base::Context(), rec));
  pass();
  EXPECT_EQ(listing_error(), "");
}

TEST_F(AppRelayTest, ARelayedLoopbackRequestIsNoLocalAdministrator) {
  StartWithRelay("off");
  auto api = app->Handler();
  ASSERT_TRUE(api);
  // Past the remote filter, as a route that it lets through would be: the
  // relay's 127.0.0.1 is a client outside the home.
  httpx::ServerOptions o;
  o.tls = app->Identity().TLSConfig();
  o.marks = netx::Marks{.relayed = true};
  testutil::ServingHTTP unfiltered(*api, std::move(o));
  auto admin = server::apptest::CallAPI(Client(), unfiltered.port(), "GET", "/v1/admin/status", "",
                                        {{"X-Luram-Admin", app->AdminKey()}});
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(admin.JSON()["code"], "forbidden");
}

// luram-relay with a push service to deliver to: the fake one on Node's
// http2, behind a certificate of a test CA that the relay trusts, checking
// each provider token against the team key that the relay signs with.
class PushingRelay {
 public:
  explicit PushingRelay(const testutil::TempDir& dir) {
    testutil::TestCA ca;
    const testutil::CertAndKey tls = ca.IssueServer();
    auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream(dir.Join(name)) << text;
      return dir.Join(name);
    };
    // Any P-256 key serves as the team's; the push service takes its public
    // half from the same file. The relay refuses a key others may read.
    const std::string team = write("team.p8", ca.IssueServer().key_pem);
    std::filesystem::permissions(team, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    apns_ = std::make_unique<testutil::LineProcess>(
        std::vector<std::string>{"node", "tests/fake_apns.mjs", write("apns.pem", tls.cert_pem),
                                 write("apns.key", tls.key_pem), team},
        1, "listening ");
    const std::string url = "https://127.0.0.1:" + apns_->ready();
    relay_ = std::make_unique<testutil::RelayProcess>(
        LURAM_RELAY_BIN,
        std::vector<std::string>{"--apns-key", team, "--apns-key-id", "KEY1", "--apns-team-id", "TEAM1", "--apns-topic",
                                 "app.luram.test", "--apns-production-url", url, "--apns-sandbox-url", url, "--apns-ca",
                                 write("apns-ca.pem", ca.cert_pem())});
  }
  const std::string& addr() const { return relay_->addr(); }
  testutil::RelayProcess& relay() { return *relay_; }
  // What the push service was asked, one object a request, once anything
  // came (or after 10 s).
  std::vector<json> Delivered() {
    std::vector<json> out;
    for (int i = 0; i < 500 && out.empty(); ++i) {
      for (const auto& l : apns_->Log()) {
        json j = json::parse(l, nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
      }
      if (out.empty()) std::this_thread::sleep_for(20ms);
    }
    return out;
  }

 private:
  std::unique_ptr<testutil::LineProcess> apns_;
  std::unique_ptr<testutil::RelayProcess> relay_;
};

TEST_F(AppRelayTest, AFailedRecordingsAlertReachesThePushServiceSignedAndVerified) {
  PushingRelay service(dir);
  // The relay checks the time of a signed request against its own.
  clock.Set(base::SystemClock().Now());
  std::mutex mu;
  std::vector<std::string> sigs;
  StartWithRelay("ws://" + service.addr(), [&](server::Options& o) {
    // The real request and sending; each signature kept to look for it in
    // the logs.
    o.alerts.push_send = [&](const base::Context& ctx, httpx::Client& c, const std::string& url,
                             const dvrpush::Request& req) {
      {
        std::scoped_lock lock(mu);
        sigs.push_back(req.sig);
      }
      return dvrpush::Send(ctx, c, url, req);
    };
  });
  const std::string token = std::string(32, 'A') + std::string(32, '7');
  auto reg = Do("PUT", "/v1/devices/me/push", json{{"token", token}}.dump(), {{"Authorization", "Bearer " + Token()}});
  ASSERT_EQ(reg.status, 200) << reg.body;

  // A recording that never started: the provider refused its stream.
  const int64_t now = base::UnixSeconds(clock.Now());
  store::Channel ch;
  ch.stable_key = "k1";
  ch.account_id = "acc";
  ch.name = "One";
  ASSERT_FALSE(app->Store().UpsertChannel(base::Context(), ch));
  store::Recording rec;
  rec.profile_id = "default";
  rec.channel_key = "k1";
  rec.account_id = "acc";
  rec.title = "Late Film";
  rec.start_at = now - 600;
  rec.end_at = now;
  rec.state = "failed";
  rec.incidents = {{now - 60, "refused", 0, "HTTP 404 Not Found"}};
  ASSERT_FALSE(app->Store().InsertRecording(base::Context(), rec));
  app->Alerts().CheckAlerts(base::Context());
  EXPECT_TRUE(log.Has("log", "[server] alert not_started " + rec.id + " sent to 1 device(s)")) << log.Dump();

  auto delivered = service.Delivered();
  ASSERT_EQ(delivered.size(), 1u);
  const json& d = delivered[0];
  EXPECT_EQ(d["token"], base::Lower(token));
  EXPECT_EQ(d["jwtOk"], true) << "the relay's provider token";
  EXPECT_EQ(d["collapseId"], "not_started-" + rec.id);
  json payload = json::parse(d["payload"].get<std::string>(), nullptr, false);
  EXPECT_EQ(payload["aps"]["alert"]["title-loc-key"], "recording.push.title_not_started") << payload;
  EXPECT_EQ(payload["data"], (json{{"alert", "not_started"}, {"recordingId", rec.id}}));
  // The relay delivers only a request that the room's key signed.
  int verified = 0, refused = 0;
  for (const auto& l : service.relay().Log()) {
    verified += l.find("relay/push room=") != std::string::npos && l.find(" sent=1 ") != std::string::npos;
    refused += l.find("relay/push_refused") != std::string::npos;
  }
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(refused, 0);

  // No push token, signature or access code in a line of either log.
  std::vector<std::string> secrets = {token, base::Lower(token), app->WebAccess().WebCode(base::Context()).first};
  {
    std::scoped_lock lock(mu);
    ASSERT_EQ(sigs.size(), 1u);
    secrets.insert(secrets.end(), sigs.begin(), sigs.end());
  }
  EXPECT_EQ(LinesHolding(secrets, service.relay()), std::vector<std::string>{});
}

TEST_F(AppRelayTest, ABrowserSignsInThroughTheRelayWithThePasswordRecordAndReachesThePage) {
  testutil::RelayProcess relay(LURAM_RELAY_BIN, {});
  StartWithRelay("ws://" + relay.addr());
  ASSERT_EQ(WaitState("online"), "online");
  // The record as the companion app sends it: the verifier of a password
  // that the server never sees.
  const std::string password = "a walk in the park";
  const std::string salt = "sixteen saltbyte";
  constexpr int kIter = 100000;
  const std::string verifier = webtunnel::Verifier(password, salt, kIter).Hex();
  const json record = {{"kind", "password"},
                       {"salt", webtunnel::HexBytes(salt)},
                       {"verifier", verifier},
                       {"iter", kIter},
                       {"version", 1}};
  auto put = Do("PUT", "/v1/web-remote", json{{"tag", "abcdefghijklmnop"}, {"version", 1}, {"record", record}}.dump(),
                {{"Authorization", "Bearer " + Token()}});
  ASSERT_EQ(put.status, 200) << put.body;

  AppBridge browser(relay.addr(), app->Identity().Fingerprint(), "/v1/client");
  auto page = [&](const std::string& scenario, const std::string& args) {
    auto r = testutil::RunCommand(
        fmt::format("/usr/bin/python3 internal/webtunnel/testdata/tunnel_client.py 127.0.0.1 {0} {0} {1} {2} 2>&1",
                    browser.port(), scenario, args));
    std::string last = r.output.substr(0, r.output.find_last_not_of('\n') + 1);
    last = last.substr(last.find_last_of('\n') + 1);
    EXPECT_EQ(r.status, 0) << r.output;
    return json::parse(last, nullptr, false);
  };
  json got = page("fetch", "'" + password + "' /api/state");
  EXPECT_EQ(got["code"], "") << got;
  EXPECT_EQ(got["kind"], "password");
  ASSERT_EQ(got["answers"].size(), 1u) << got;
  EXPECT_EQ(got["answers"][0]["head"]["st"], 200) << got;
  json state = json::parse(got["answers"][0]["body"].get<std::string>(), nullptr, false);
  EXPECT_EQ(state["session"], (json{{"kind", "password"}, {"trust", "remote"}})) << state;
  EXPECT_EQ(state["server"]["name"], "Den");
  EXPECT_EQ(state["relay"]["state"], "online");

  // A wrong password is refused, and the log names the relayed peer.
  EXPECT_EQ(page("wrong", "1")["codes"], json::array({"bad_password"}));
  EXPECT_TRUE(log.WaitFor("log", "from relay:127.0.0.1", 5s)) << log.Dump();
  EXPECT_EQ(LinesHolding({password, verifier, app->WebAccess().WebCode(base::Context()).first}, relay),
            std::vector<std::string>{});
}

TEST_F(AppRelayTest, AStreamThatStopsAfterItsFirstByteIsClosedAtTheTLSServersDeadline) {
  testutil::RelayProcess relay(LURAM_RELAY_BIN, {});
  StartWithRelay("ws://" + relay.addr(), [](server::Options& o) {
    o.remote.relay.first_byte = 10s;
    o.remote.relay.read_header = 300ms;
  });
  ASSERT_EQ(WaitState("online"), "online");
  auto ws = netx::DialWebSocket(base::Context(),
                                "ws://" + relay.addr() + "/v1/app?room=" + app->Identity().Fingerprint(), {});
  ASSERT_TRUE(ws) << ws.error().Message();
  std::unique_ptr<netx::Conn> stream = netx::WebSocketConn(std::move(*ws));
  // The first byte of a TLS record, then nothing.
  ASSERT_FALSE(stream->Write(std::string(1, '\x16')));
  const auto began = std::chrono::steady_clock::now();
  stream->SetReadDeadline(began + 10s);
  char byte;
  auto end = stream->Read(&byte, 1);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(!end || *end == 0);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s) << "closed by the handshake's deadline, not by the test's";
}

TEST_F(AppRelayTest, AHundredStreamsAtOnceAreAllServedWithinTheDataLinkLimit) {
  // Every app here dials from one address, which the relay holds to a
  // share of a room far below a hundred streams.
  testutil::RelayProcess relay(LURAM_RELAY_BIN,
                               {"--max-client-streams-per-room", "128", "--max-client-streams", "128"});
  // A hundred handshakes at once on a loaded machine: a first byte may take
  // longer than the other tests' short wait.
  StartWithRelay("ws://" + relay.addr(),
                 [](server::Options& o) { o.remote.relay.first_byte = RelayTimings{}.first_byte; });
  ASSERT_EQ(WaitState("online"), "online");
  AppBridge bridge(relay.addr(), app->Identity().Fingerprint());
  constexpr int kStreams = 100;
  std::atomic<int> served{0};
  std::latch answered(kStreams);
  std::latch again(1);
  std::vector<std::thread> apps;
  for (int i = 0; i < kStreams; ++i) {
    apps.emplace_back([&] {
      httpx::ClientOptions o;
      o.ca_pem = app->Identity().CertPEM();
      auto own = httpx::Client::New(o);
      served += server::apptest::CallAPI(*own, bridge.port(), "GET", "/v1/info").status == 200;
      // Every connection stays open until all have had their answer.
      answered.count_down();
      again.wait();
      served += server::apptest::CallAPI(*own, bridge.port(), "GET", "/v1/info").status == 200;
    });
  }
  answered.wait();
  auto at_once = app->RemoteAccess().RelayStatus();
  again.count_down();
  for (auto& t : apps) t.join();
  EXPECT_EQ(served.load(), 2 * kStreams);
  ASSERT_TRUE(at_once);
  EXPECT_GE(at_once->streams, kStreams);
  EXPECT_LE(at_once->streams, dvrlink::Timing{}.max_data_links);
  EXPECT_EQ(bridge.accepted(), kStreams) << "each app kept its one stream";
}

}  // namespace
}  // namespace luram::remoteaccess
