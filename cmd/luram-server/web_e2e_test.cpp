// The page's API of the built program, through the page's WebSocket on the
// HTTPS port: tunnels in local mode and signed in with the access code, the
// setup secret and the page password; scheduling, the recording commands
// and their log lines; the media of a recording while a paced loopback
// stream feeds it and after it stopped; and, from an address outside the
// home network in a namespace of the test's own, the refusal to open
// pairing. Every run switches discovery, the relay, direct access and
// updates off.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/luram-server/program_test.h"
#include "internal/netx/websocket.h"
#include "internal/security/identity.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_gen.h"
#include "internal/webremote/web_api_test.h"
#include "internal/webtunnel/srp.h"

namespace luram {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using webremote::apptest::PageClient;
using webremote::apptest::PageReply;

json ErrorOf(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}};
}

// One page tunnel over the page's WebSocket.
struct PageSocket {
  std::unique_ptr<netx::Conn> conn;
  std::unique_ptr<PageClient> page;
  PageClient* operator->() { return page.get(); }
};

class WebE2E : public ::testing::Test {
 protected:
  std::string Data() const { return dir.Join("data"); }
  std::string Out() const { return dir.Join("out.txt"); }
  std::string Output() const { return testutil::ReadFile(Out()); }

  // The program with a channel that a paced loopback stream feeds and a
  // recording on it that starts at once; listening on host ("" for every
  // address).
  void Serve(const std::string& host = "127.0.0.1") {
    // Two minutes of content at about its own rate: a short clip looped
    // fast is, rightly, a source frozen at the provider once the page's
    // key derivations have made a loaded machine take half a minute.
    cli::LoopingStream(provider, "/live/ch.ts", 120, std::chrono::milliseconds(90));
    live_id = cli::ScheduleInStore(Data(), provider, "/live/ch.ts", "Channel One", "Evening \"Live\"", 0);
    ASSERT_FALSE(live_id.empty());
    port = cli::FreePort();
    server = std::make_unique<cli::Program>(cli::ServeArgs(Data(), dir.Join("rec"), port), Out(),
                                            std::vector<std::string>{"LURAM_LISTEN_HOST=" + host});
    ASSERT_TRUE(cli::WaitFor([&] { return Call("GET", "/v1/info").first == 200; }, 20s)) << Output();
    auto [st, body] = Call("POST", "/v1/pair", R"({"deviceId":"phone","deviceName":"Phone","platform":"ios"})");
    ASSERT_EQ(st, 200) << body;
    bearer = json::parse(body)["deviceToken"];
  }
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return cli::PinnedCall(Data(), port, method, path, body, bearer);
  }
  // A WebSocket to the page route at ip, checked against the certificate's
  // loopback name.
  PageSocket Dial(const std::string& ip = "127.0.0.1") {
    PageSocket s;
    auto pool = security::LoadCertPool(Data());
    EXPECT_TRUE(pool);
    if (!pool) return s;
    netx::WSDialConfig c;
    c.tls.server_name = "127.0.0.1";
    c.tls.ca_pem = pool->pem;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    auto ws = netx::DialWebSocket(ctx, "wss://" + ip + ":" + std::to_string(port) + "/web/ws", c);
    cancel();
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) return s;
    s.conn = netx::WebSocketConn(std::move(*ws));
    s.page = std::make_unique<PageClient>(*s.conn);
    return s;
  }
  PageSocket SignedIn(const std::string& password, const std::string& ip = "127.0.0.1") {
    PageSocket s = Dial(ip);
    if (s.page) {
      EXPECT_EQ(s->client().SignIn(password), "");
    }
    return s;
  }
  // Waits until the server's log holds text.
  bool Logged(const std::string& text) {
    return cli::WaitFor([&] { return Output().find(text) != std::string::npos; }, 5s);
  }
  // A page password record of the next version, as the page makes it.
  static json PasswordBody(const std::string& password, int64_t version) {
    const std::string salt = security::RandomBytes(16);
    return {{"salt", webtunnel::HexBytes(salt)},
            {"verifier", webtunnel::Verifier(password, salt, 100000).Hex()},
            {"iter", 100000},
            {"version", version}};
  }
  // Stores a setup record, chooses the page password through a setup
  // session and returns that session's view of the state.
  json ChoosePassword(const std::string& password, const std::string& ip) {
    const std::string secret = "correct horse battery staple";
    auto [st, body] =
        Call("PUT", "/v1/web-remote", json{{"tag", "abcdefghijklmnop"}, {"setup", secret}, {"version", 1}}.dump());
    EXPECT_EQ(st, 200) << body;
    PageSocket setup = SignedIn(secret, ip);
    if (!setup.page) return nullptr;
    json state = setup->Call("GET", "/api/state").JSON();
    auto head = setup->Call("HEAD", "/api/state");
    EXPECT_EQ(head.status, 403);
    EXPECT_EQ(head.body, "") << "a HEAD reply is its head alone";
    auto chosen = setup->Call("POST", "/api/password", PasswordBody(password, 2).dump());
    EXPECT_EQ(chosen.status, 200) << chosen.body;
    EXPECT_EQ(chosen.JSON()["web"]["kind"], "password");
    return state;
  }

  testutil::TempDir dir;
  testutil::FakeProvider provider;
  std::unique_ptr<cli::Program> server;
  int port = 0;
  std::string bearer, live_id;
};

TEST_F(WebE2E, PageSessionsScheduleAndMedia) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  auto local = Dial();
  ASSERT_TRUE(local.page);
  ASSERT_EQ(local->client().OpenLocal(), "");
  EXPECT_EQ(local->Call("GET", "/api/state").JSON()["session"], (json{{"kind", "trusted"}, {"trust", "trusted"}}));

  // The access code opens a tunnel while no record is set.
  auto [st, access] = Call("GET", "/v1/web-access");
  ASSERT_EQ(st, 200) << access;
  {
    auto coded = SignedIn(json::parse(access)["code"]);
    ASSERT_TRUE(coded.page);
    EXPECT_EQ(coded->Call("GET", "/api/state").JSON()["session"]["kind"], "code");
  }

  // A setup session sees the bare state and chooses the password.
  json setup_state = ChoosePassword("a page password", "127.0.0.1");
  EXPECT_EQ(setup_state["session"], (json{{"kind", "setup"}, {"trust", "trusted"}}));
  EXPECT_EQ(setup_state["recordings"], json::array());
  EXPECT_EQ(setup_state["devices"], json::array());
  EXPECT_FALSE(setup_state.contains("pairing"));
  EXPECT_FALSE(setup_state.contains("autostart"));
  EXPECT_TRUE(Logged("[server] web: page password chosen (v2, setup/trusted)")) << Output();
  auto [rec_st, rec_body] = Call("GET", "/v1/web-remote");
  EXPECT_EQ(json::parse(rec_body)["kind"], "password");
  auto page = SignedIn("a page password");
  ASSERT_TRUE(page.page);
  EXPECT_EQ(page->Call("GET", "/api/state").JSON()["session"]["kind"], "password");

  // Scheduling: manual, then the same guide programme twice.
  const int64_t now = base::UnixSeconds(base::SystemClock().Now());
  auto manual = page->Call(
      "POST", "/api/recordings",
      json{{"channelKey", "ch"}, {"startAt", now + 3600}, {"endAt", now + 5400}, {"title", "Late Film"}}.dump());
  ASSERT_EQ(manual.status, 201) << manual.body;
  EXPECT_TRUE(Logged("[server] web: \"Late Film\" scheduled from the page (password/trusted)")) << Output();
  json guide = {{"channelKey", "ch"},
                {"epgId", "ch.guide"},
                {"progStart", now + 7200},
                {"progStop", now + 9000},
                {"title", "Quiz"}};
  auto first = page->Call("POST", "/api/recordings", guide.dump());
  auto again = page->Call("POST", "/api/recordings", guide.dump());
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string quiz = first.JSON()["id"], film = manual.JSON()["id"];
  EXPECT_EQ(again.JSON()["id"], quiz);
  auto extended = page->Call("POST", "/api/recordings/" + quiz + "/extend", R"({"seconds":600})");
  ASSERT_EQ(extended.status, 200) << extended.body;
  EXPECT_EQ(extended.JSON()["endAt"], first.JSON()["endAt"].get<int64_t>() + 600);
  EXPECT_TRUE(Logged("[server] web: " + quiz + " extended by 600 s from the page")) << Output();
  auto cancelled = page->Call("POST", "/api/recordings/" + quiz + "/stop");
  EXPECT_EQ(cancelled.JSON()["result"], "cancelled") << cancelled.body;
  EXPECT_TRUE(Logged("[server] web: cancelled " + quiz + " from the page (password/trusted)")) << Output();
  auto deleted = page->Call("DELETE", "/api/recordings/" + film);
  EXPECT_EQ(deleted.Ordered().dump(), R"({"id":")" + film + R"(","result":"cancelled"})");
  EXPECT_TRUE(Logged("[server] web: cancelled " + film + " from the page")) << Output();

  // The recording that runs: its media follows it.
  ASSERT_TRUE(cli::WaitFor(
      [&] {
        const json state = local->Call("GET", "/api/state").JSON();
        for (const auto& r : state["recordings"]) {
          if (r["id"] == live_id && r["state"] == "recording" && r["live"]["bytes"].get<int64_t>() >= 20 * 188) {
            return true;
          }
        }
        return false;
      },
      20s))
      << Output();
  const std::string media = "/api/recordings/" + live_id + "/media";
  {
    const uint32_t mid = local->NextID();
    ASSERT_FALSE(local->client().Request(mid, "GET", media));
    for (bool data = false; !data;) {
      auto m = local->client().Next();
      ASSERT_TRUE(m);
      data = m->type == 0x02 && m->id == mid;
    }
    auto left = local->CancelAndReuse(mid);
    ASSERT_TRUE(left) << "the cancelled stream stayed in the tunnel";
    EXPECT_LT(*left, 1s);
  }
  uint32_t stop_id = 0;
  PageReply grown = local->Follow(media, [&] {
    stop_id = local->NextID();
    EXPECT_FALSE(local->client().Request(stop_id, "POST", "/api/recordings/" + live_id + "/stop"));
  });
  EXPECT_TRUE(grown.ended);
  EXPECT_EQ(grown.status, 200);
  EXPECT_EQ(grown.Header("x-luram-growing"), "1");
  EXPECT_EQ(grown.Header("content-length"), "");
  EXPECT_TRUE(grown.Header("content-range").starts_with("bytes 0-")) << grown.Header("content-range");
  EXPECT_TRUE(grown.Header("content-range").ends_with("/*")) << grown.Header("content-range");
  EXPECT_EQ(local->Head(stop_id).value("st", 0), 200);
  EXPECT_TRUE(Logged("[server] web: stopped " + live_id + " from the page (trusted/trusted)")) << Output();

  // Finished: a byte range of what the part files hold.
  std::string parts;
  for (const auto& [path, size] : cli::PartFiles(dir.Join("rec"))) parts += testutil::ReadFile(path);
  ASSERT_GE(parts.size(), 188u);
  EXPECT_EQ(grown.body, parts) << "the followed bytes are the part files";
  auto head = page->Call("GET", media, "", json{{"Range", "bytes=0-187"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("content-range"), "bytes 0-187/" + std::to_string(parts.size()));
  EXPECT_EQ(head.Header("content-disposition"), R"(inline; filename="Evening Live.ts")");
  EXPECT_TRUE(head.body == parts.substr(0, 188));
}

// A page from outside the home network never opens pairing, even while the
// window is open.
TEST_F(WebE2E, RemotePageCannotOpenPairing) {
  LURAM_IN_NET_NAMESPACE();
  ASSERT_EQ(std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                        "ip addr add 203.0.113.7/24 dev v0 && ip addr add 203.0.113.8/24 dev v1 && "
                        "ip link set v0 up && ip link set v1 up"),
            0);
  ASSERT_NO_FATAL_FAILURE(Serve(""));
  ASSERT_EQ(Call("POST", "/v1/pairing-window", "{}").first, 200);
  ASSERT_EQ(json::parse(Call("GET", "/v1/info").second)["pairingOpen"], true);
  json setup_state = ChoosePassword("a page password", "203.0.113.7");
  EXPECT_EQ(setup_state["session"], (json{{"kind", "setup"}, {"trust", "remote"}}));
  auto page = SignedIn("a page password", "203.0.113.7");
  ASSERT_TRUE(page.page);
  auto refused = page->Call("POST", "/api/pairing");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.JSON(), ErrorOf("forbidden_remote", "pairing opens only from the home network"));
  EXPECT_EQ(page->Call("GET", "/api/state").JSON()["pairing"]["canPair"], false);
  EXPECT_EQ(Output().find("pairing window opened from the page"), std::string::npos);
}

}  // namespace
}  // namespace luram
