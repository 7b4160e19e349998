// The API frame over real HTTPS on loopback: pairing, device tokens,
// idempotent commands, bodies, the admin check, the request log.
#include "internal/api/pairing_routes.h"
#include "internal/app/api.h"

#include <atomic>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/api_json.h"
#include "internal/base/thread.h"
#include "internal/epg/guide_fixtures.h"
#include "internal/help/help.h"
#include "internal/httpx/client.h"
#include "internal/httpx/server.h"
#include "internal/i18n/i18n.h"
#include "internal/logx/logx.h"
#include "internal/netx/tcp.h"
#include "internal/platform/platform.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"
#include "internal/server/app_testing.h"
#include "internal/testutil/command.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/tempdir.h"

namespace luram::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Backs the routes with a real store and pairing manager in the directory it is given, so requests
// in these tests reach actual persistence. The members are public because tests open the pairing
// window, read the pairing secret and count changes directly on them.
class TestHost final : public app::APIHost {
 public:
  explicit TestHost(const std::string& dir) {
    // gtest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so failures here are recorded with EXPECT.
    auto s = store::Store::Open(dir);
    EXPECT_TRUE(s) << s.error().Message();
    st = std::move(*s);
    EXPECT_TRUE(st->Identity(base::Context(), "home"));
    auto m = pairing::Manager::New(base::Context(), st.get(), st->sealer());
    EXPECT_TRUE(m) << m.error().Message();
    pair = std::move(*m);
    seen = std::make_unique<app::LastSeen>(st.get());
  }
  // The LastSeen and the pairing manager were built on a raw pointer to the store. Both are
  // destroyed by hand because Close runs in this body, before member destructors would get to
  // them.
  ~TestHost() override {
    seen.reset();
    pair.reset();
    st->Close();
  }
  store::DeviceStore& Devices() override { return *st; }
  pairing::Manager& Pairing() override { return *pair; }
  app::LastSeen& Seen() override { return *seen; }
  std::string AdminKey() const override { return admin_key; }
  // Loopback is on the list, so the ingress test's own client counts as an allowed peer while its
  // home network peer does not.
  std::vector<std::string> IngressAllow() const override { return {"172.30.32.2/32", "127.0.0.1/32", "::1/128"}; }
  // Counts the notifications from the routes. The counter is atomic because served requests may
  // raise it off the test's thread.
  void Changed() override { ++changes; }

  std::unique_ptr<store::Store> st;
  std::unique_ptr<pairing::Manager> pair;
  std::unique_ptr<app::LastSeen> seen;
  // The admin test cuts this key to 42 characters to make a near miss, so it relies on the token
  // being longer than that.
  std::string admin_key = security::NewToken();
  std::atomic<int> changes{0};
};

using testutil::ServingHTTP;

using Reply = apptest::APIReply;

using epg::fixtures::Gzip;

// Gives each test its own directory, identity, host and HTTPS server. A request goes from Do
// through the client to the logging wrapper, then the router, then a handler that works on the
// host; tests check both the reply and what the host, the store or the log holds afterwards.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captured lines go to the event log under the name "log". The sink captures this, so it has
    // to be removed before the fixture is gone.
    logx::SetOutput([this](std::string_view line) { log.Add("log", std::string(line)); });
    auto id = security::LoadOrCreateIdentity(dir.Path(), "home");
    ASSERT_TRUE(id) << id.error().Message();
    identity = std::make_unique<security::Identity>(*id);
    host = std::make_unique<TestHost>(dir.Path());

    // The API's routes and a few of this test's own, the way later route
    // groups join the router.
    router = std::make_unique<httpx::Router>();
    api::MountPairingRoutes(*router, *host);
    // Handle returns an error that is false on success, so ASSERT_FALSE here means the route was
    // registered.
    ASSERT_FALSE(router->Handle("POST /v1/test/command", app::Auth(*host, 65536, [this](auto& w, auto& r) {
                                  Idempotent(*host, w, r, "schedule", [this] {
                                    // The run number becomes part of the answer. A replay
                                    // therefore carries the old number, while a second execution
                                    // would show a new one.
                                    int n = ++runs;
                                    // A test picks the outcome through next_status: 400 and above
                                    // gives an API error with that status, 0 gives a plain error
                                    // that is no API error, and anything else is returned as a
                                    // success.
                                    if (next_status >= 400)
                                      return app::ErrBody(
                                          app::APIErr(next_status, "unknown_channel", "no such channel"));
                                    if (next_status == 0) return app::ErrBody(base::Errorf("disk on fire"));
                                    return app::Answer{next_status, app::OJ{{"run", n}}};
                                  });
                                })));
    // Echoes the id of the device the token resolved to, so a test can tell that the right device
    // was recognised and not merely that some token passed.
    ASSERT_FALSE(router->Handle("GET /v1/test/device", app::Auth(*host, 0, [](auto& w, auto& r) {
                                  app::WriteJSON(w, 200, app::OJ{{"device", app::DeviceOf(r)->id}});
                                })));
    // This route and the stream route below have the path shapes on which a token in the query is
    // accepted; the plain device route above is the counterexample.
    ASSERT_FALSE(router->Handle("GET /v1/test/{id}/media", app::Auth(*host, 0, [](auto& w, auto& r) {
                                  app::WriteJSON(w, 200, app::OJ{{"device", app::DeviceOf(r)->id}});
                                })));
    ASSERT_FALSE(router->Handle("GET /v1/test/{id}/stream", app::Auth(*host, 0, [](auto& w, auto& r) {
                                  app::WriteJSON(w, 200, app::OJ{{"device", app::DeviceOf(r)->id}});
                                })));
    // Registered without app::Auth, so CheckAdmin alone decides and no device token is involved.
    ASSERT_FALSE(router->Handle("GET /v1/test/admin", [this](auto& w, auto& r) {
      if (!app::CheckAdmin(*host, r))
        return app::WriteJSON(w, 403, app::ErrorJSON({403, "forbidden", "local administrators only"}));
      app::WriteJSON(w, 200, app::OJ{{"admin", true}});
    }));
    // The API error is wrapped on purpose: WriteErr has to find it inside the wrapper and answer
    // with its status, code and message, without the "schedule" prefix.
    ASSERT_FALSE(router->Handle("GET /v1/test/error", [](auto& w, auto&) {
      app::WriteErr(w, base::Wrap(app::APIErr(409, "busy", "try later"), "schedule"));
    }));
    // The log wraps the router as a whole, so requests that match no route are logged too. The
    // handler is kept as a member because the admin test also serves it to a peer that is not
    // loopback.
    handler = app::LogRequests(router->AsHandler());
    httpx::ServerOptions opts;
    opts.tls = identity->TLSConfig();
    https = std::make_unique<ServingHTTP>(handler, std::move(opts));
    httpx::ClientOptions copts;
    // The client trusts the certificate of this run's identity, so requests pass real certificate
    // verification instead of switching it off.
    copts.ca_pem = identity->CertPEM();
    client = httpx::Client::New(copts);
  }
  // The server goes first because its handlers hold references to the host. The log sink is
  // removed last, so lines written during shutdown still have somewhere to go.
  void TearDown() override {
    https.reset();
    host.reset();
    logx::SetOutput(nullptr);
  }

  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(https->port()) + std::string(path);
  }
  // Sends one request and reads the whole reply. An HTTP error status is an ordinary reply here; a
  // transport failure is recorded as a test failure and yields a default Reply, so the calling
  // test carries on.
  Reply Do(std::string method, std::string_view path, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpx::Request req;
    req.method = std::move(method);
    req.url = URL(path);
    req.body = std::move(body);
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    auto resp = client->Do(base::Context(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    Reply out{.status = (*resp)->status(), .body = "", .headers = (*resp)->headers()};
    // A body that cannot be read leaves the reply's body empty without recording a failure, so
    // callers notice it through their own checks on the body.
    auto b = (*resp)->ReadAll(1 << 20);
    if (b) out.body = *b;
    return out;
  }
  // Pairs a device and returns its token. The pairing window must be open and have room for the
  // device; otherwise the status check fails and the token may come back empty.
  std::string PairToken(const std::string& id, const std::string& platform = "android") {
    auto r = Do("POST", "/v1/pair", json{{"deviceId", id}, {"deviceName", "n"}, {"platform", platform}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("deviceToken", "");
  }
  static std::pair<std::string, std::string> Bearer(const std::string& token) {
    return {"Authorization", "Bearer " + token};
  }
  // Counts in the store instead of asking the API, so it works with no paired device and shows
  // what was really saved.
  size_t DeviceCount() { return host->st->Devices(base::Context(), true)->size(); }

  testutil::TempDir dir;
  testutil::EventLog log;
  std::unique_ptr<security::Identity> identity;
  std::unique_ptr<TestHost> host;
  std::unique_ptr<httpx::Router> router;
  httpx::Handler handler;
  std::unique_ptr<ServingHTTP> https;
  std::shared_ptr<httpx::Client> client;
  std::atomic<int> runs{0};
  // Tests change this between calls to Do, which waits for the reply, so no command is running
  // while it is written.
  int next_status = 201;
};

// Follows devices through their whole life: refused while the window is closed, paired, listing
// devices, reopening the window, and finally one revoked by the other.
TEST_F(APITest, ADevicePairsInsideTheWindowAndItsTokenOpensDeviceRoutes) {
  // Closed window: the pairing instructions in the caller's language.
  auto closed = Do("POST", "/v1/pair", R"({"deviceId":"phone"})", {{"Accept-Language", "de-CH,de;q=0.9"}});
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.JSON()["code"], "pairing_closed");
  // The header asks for de-CH first, which has to resolve to the "de" text. The expected message
  // comes from the same help function, so rewording the help does not break the test.
  EXPECT_EQ(closed.JSON()["message"], help::HowToPair("de", platform::PlatformName()));
  // An id of blanks counts as missing. The window is still closed at this point, so the 400 also
  // shows that the fields are checked before the window is.
  auto blank = Do("POST", "/v1/pair", R"({"deviceId":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.JSON()["message"], "deviceId is required");

  ASSERT_TRUE(host->pair->Open(base::Context(), false));
  auto paired =
      Do("POST", "/v1/pair", R"({"deviceId":"phone","deviceName":"Phone","platform":"ios","icloudUserHash":"h"})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  json pj = paired.JSON();
  // 43 characters is what 32 bytes take in base64 without padding, and 44 is what they take with
  // it.
  EXPECT_EQ(pj["deviceToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(pj["pairingSecret"].get<std::string>().size(), 44u);
  EXPECT_EQ(pj["serverId"], pj["stationId"]);
  // The reply carries the token and the pairing secret, so no cache may keep it. The command
  // replies in a later test carry no such header.
  EXPECT_EQ(paired.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(paired.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The two refused attempts above must not have notified the host; the one successful pairing
  // must have, exactly once.
  EXPECT_EQ(host->changes.load(), 1);
  std::string token = pj["deviceToken"];

  auto devices = Do("GET", "/v1/devices", "", {Bearer(token)});
  ASSERT_EQ(devices.status, 200) << devices.body;
  ASSERT_EQ(devices.JSON().size(), 1u);
  EXPECT_EQ(devices.JSON()[0]["id"], "phone");
  // The hash sent at pairing must not come back in the device list. The search covers the raw
  // body, so it would be found under any field name containing "icloud".
  EXPECT_EQ(devices.body.find("icloud"), std::string::npos);

  // No header, an unknown token, an empty token and the right token under the wrong scheme all get
  // the same answer, so the reply does not tell a caller which part was wrong.
  for (const auto& bad : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {Bearer("wrong")}, {Bearer("")}, {{"Authorization", "Basic " + token}}}) {
    auto refused = Do("GET", "/v1/devices", "", bad);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.headers.Get("WWW-Authenticate"), "Bearer realm=\"luram-server\"");
    EXPECT_EQ(refused.JSON()["code"], "unauthorized");
    EXPECT_EQ(refused.JSON()["message"], "device token missing or revoked");
  }

  // The window reopened by the device; a second device pairs and revokes
  // the first, whose token then stops working.
  auto window = Do("POST", "/v1/pairing-window", "", {Bearer(token)});
  ASSERT_EQ(window.status, 200);
  // The reply gives the end of the window in Unix seconds, which must agree with what the manager
  // itself holds.
  EXPECT_EQ(window.JSON()["until"], base::UnixSeconds(host->pair->Until()));
  std::string second = PairToken("tablet");
  auto revoked = Do("DELETE", "/v1/devices/phone", "", {Bearer(second)});
  EXPECT_EQ(revoked.status, 204);
  EXPECT_TRUE(revoked.body.empty());
  // The same token listed devices earlier in this test, so the 401 comes from the revocation and
  // takes effect on the next request.
  EXPECT_EQ(Do("GET", "/v1/devices", "", {Bearer(token)}).status, 401);
  // Revoking is not silently repeatable: a device that is already revoked is reported as not
  // found.
  auto again = Do("DELETE", "/v1/devices/phone", "", {Bearer(second)});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.JSON()["message"], "device not found");
}

// The window is never opened here. A caller who already knows the pairing secret proves it by
// signing a nonce from the server, and that replaces the open window.
TEST_F(APITest, InheritedPairingOverHTTPS) {
  auto ch = Do("GET", "/v1/pair/challenge");
  ASSERT_EQ(ch.status, 200);
  std::string nonce = ch.JSON()["nonce"];
  std::string secret = *host->st->PairingSecret(base::Context());
  // The signed text is the nonce followed directly by the device id, with no separator, and the
  // pairing secret is the key. "mac" must equal the deviceId in the body, which ties the proof to
  // that device.
  std::string proof = security::Base64URL(security::HmacSHA256(secret, nonce + "mac"));
  auto ok =
      Do("POST", "/v1/pair/inherit",
         json{{"nonce", nonce}, {"deviceId", "mac"}, {"deviceName", "Mac"}, {"platform", "macos"}, {"proof", proof}}
             .dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Unlike ordinary pairing, the reply leaves the secret out, since a valid proof shows that the
  // caller has it.
  EXPECT_FALSE(ok.JSON().contains("pairingSecret"));
  // The proof is still correct for this nonce and device, so the refusal shows that a nonce works
  // once.
  auto reused = Do("POST", "/v1/pair/inherit", json{{"nonce", nonce}, {"deviceId", "mac"}, {"proof", proof}}.dump());
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.JSON()["code"], "invalid_proof");
  EXPECT_EQ(reused.JSON()["message"], "invalid or expired proof");
  auto missing = Do("POST", "/v1/pair/inherit", R"({"nonce":"x"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.JSON()["message"], "nonce, deviceId and proof are required");
  // The accepted request, the reused proof, the incomplete body and these 18 make 21 posts before
  // the one that must get 429. The loop does not check its own replies, so the exact request at
  // which the limit starts is not pinned down.
  for (int i = 0; i < 18; ++i) Do("POST", "/v1/pair/inherit", R"({"nonce":"x","deviceId":"d","proof":"p"})");
  auto limited = Do("POST", "/v1/pair/inherit", R"({"nonce":"x","deviceId":"d","proof":"p"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.JSON()["message"], "too many attempts");
}

TEST_F(APITest, ARepeatedCommandIsAnsweredFromTheLog) {
  ASSERT_TRUE(host->pair->Open(base::Context(), false));
  // The colon in the id matters further down: joined with a plain colon, device "a:b" with key "c"
  // and device "a" with key "b:c" would both give "a:b:c".
  std::string token = PairToken("a:b");

  // The empty string stands for sending no header at all, while the blanks are sent as a header
  // value. Both must be refused before the command runs.
  for (const char* key : {"", "   "}) {
    std::vector<std::pair<std::string, std::string>> h = {Bearer(token)};
    if (*key) h.push_back({"Idempotency-Key", key});
    auto r = Do("POST", "/v1/test/command", "{}", h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.JSON()["message"], "Idempotency-Key header is required");
  }
  EXPECT_EQ(runs.load(), 0);
  // A key past any client's use is refused before the log is touched; one
  // at the limit runs.
  auto long_key = Do("POST", "/v1/test/command", "{}", {Bearer(token), {"Idempotency-Key", std::string(129, 'k')}});
  EXPECT_EQ(long_key.status, 400);
  EXPECT_EQ(long_key.JSON()["message"], "Idempotency-Key is longer than 128 bytes");
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(Do("POST", "/v1/test/command", "{}", {Bearer(token), {"Idempotency-Key", std::string(128, 'k')}}).status,
            201);
  // The command with the 128 byte key did run, so the counter is set back to let the run numbers
  // below start at 1.
  runs = 0;

  // The blanks around the key are not part of it: the next request sends "c" and must find this
  // answer.
  auto first = Do("POST", "/v1/test/command", "{}", {Bearer(token), {"Idempotency-Key", " c "}});
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "{\"run\":1}\n");
  EXPECT_FALSE(first.headers.Has("Cache-Control"));
  EXPECT_FALSE(first.headers.Has("Idempotent-Replay"));
  // The body differs from the first request but the stored answer still comes back, so the device
  // and the key identify a command and its body does not.
  auto replay = Do("POST", "/v1/test/command", R"({"other":"body"})", {Bearer(token), {"Idempotency-Key", "c"}});
  EXPECT_EQ(replay.status, 201);
  // The replay lacks the line break that ends a fresh answer, so the two bodies are compared as
  // separate exact strings.
  EXPECT_EQ(replay.body, "{\"run\":1}");
  EXPECT_EQ(replay.headers.Get("Idempotent-Replay"), "true");
  EXPECT_EQ(replay.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(replay.headers.Has("Cache-Control"));
  EXPECT_EQ(runs.load(), 1);

  // Device "a" with key "b:c" against device "a:b" with key "c": two
  // commands, each answered from the log on its retry.
  std::string other = PairToken("a");
  auto theirs = Do("POST", "/v1/test/command", "{}", {Bearer(other), {"Idempotency-Key", "b:c"}});
  EXPECT_EQ(theirs.body, "{\"run\":2}\n");
  auto their_retry = Do("POST", "/v1/test/command", "{}", {Bearer(other), {"Idempotency-Key", "b:c"}});
  EXPECT_EQ(their_retry.body, "{\"run\":2}");
  EXPECT_EQ(their_retry.headers.Get("Idempotent-Replay"), "true");
  // The other device's command has run in between, and the first device's stored answer must be
  // untouched by it.
  EXPECT_EQ(Do("POST", "/v1/test/command", "{}", {Bearer(token), {"Idempotency-Key", "c"}}).body, "{\"run\":1}");
  EXPECT_EQ(runs.load(), 2);

  // A 4xx answer is stored and replayed; a 500 is not.
  next_status = 422;
  EXPECT_EQ(Do("POST", "/v1/test/command", "{}", {Bearer(token), {"Idempotency-Key", "k422"}}).status, 422);
  next_status = 201;
  // The command would now succeed with 201, so getting 422 again shows that the stored answer was
  // used and the command did not run.
  auto r422 = Do("POST", "/v1/test/command", "{}", {Bearer(token), {"Idempotency-Key", "k422"}});
  EXPECT_EQ(r422.status, 422);
  EXPECT_EQ(r422.JSON()["code"], "unknown_channel");
  next_status = 0;
  auto failed = Do("POST", "/v1/test/command", "{}", {Bearer(token), {"Idempotency-Key", "k500"}});
  EXPECT_EQ(failed.status, 500);
  // The plain error's text, "disk on fire", stays on the server; the client sees a fixed message.
  EXPECT_EQ(failed.body, "{\"code\":\"internal\",\"message\":\"internal error\"}\n");
  next_status = 201;
  EXPECT_EQ(Do("POST", "/v1/test/command", "{}", {Bearer(token), {"Idempotency-Key", "k500"}}).status, 201);
  // Two runs from before, one for k422 whose retry was replayed, and two for k500, which failed
  // once and then ran again: 2 + 1 + 2 = 5.
  EXPECT_EQ(runs.load(), 5);
}

TEST_F(APITest, PairingFieldsAndTheDevicesOfAWindowAreBounded) {
  ASSERT_TRUE(host->pair->Open(base::Context(), false));
  // Each failing row has a single field one byte over its limit, so the message must name that
  // field. The last row puts three fields exactly at their limits and must be accepted, which
  // makes it the one device stored by this table.
  const struct {
    const char* path;
    json body;
    const char* message;  // "" for a field at its bound
  } cases[] = {
      {"/v1/pair", {{"deviceId", std::string(129, 'i')}}, "deviceId is longer than 128 bytes"},
      {"/v1/pair", {{"deviceId", "d"}, {"deviceName", std::string(129, 'n')}}, "deviceName is longer than 128 bytes"},
      {"/v1/pair", {{"deviceId", "d"}, {"platform", std::string(33, 'p')}}, "platform is longer than 32 bytes"},
      {"/v1/pair",
       {{"deviceId", "d"}, {"icloudUserHash", std::string(129, 'h')}},
       "icloudUserHash is longer than 128 bytes"},
      {"/v1/pair/inherit",
       {{"nonce", "n"}, {"deviceId", "d"}, {"proof", std::string(129, 'p')}},
       "proof is longer than 128 bytes"},
      {"/v1/pair",
       {{"deviceId", std::string(128, 'i')}, {"deviceName", std::string(128, 'n')}, {"platform", std::string(32, 'p')}},
       ""},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", c.path, c.body.dump());
    if (*c.message) {
      EXPECT_EQ(r.status, 400) << c.message;
      EXPECT_EQ(r.JSON()["message"], c.message);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  EXPECT_EQ(DeviceCount(), 1u) << "nothing past a bound was stored";

  // One opening admits sixteen devices; the same ones may pair again, and
  // a new opening admits more.
  for (int i = 1; i < 16; ++i) PairToken("dev-" + std::to_string(i));
  // The device from the table was the first of this opening and dev-1 to dev-15 are the next
  // fifteen, so this one would be the seventeenth.
  auto over = Do("POST", "/v1/pair", json{{"deviceId", "one-too-many"}}.dump());
  EXPECT_EQ(over.status, 403);
  // The window is still open, so the code differs from the "pairing_closed" a client gets when it
  // is not.
  EXPECT_EQ(over.JSON()["code"], "too_many_devices");
  EXPECT_EQ(DeviceCount(), 16u);
  // dev-3 already belongs to this opening, so it is let in although the opening is full, and it
  // replaces its entry instead of adding one.
  PairToken("dev-3");
  ASSERT_TRUE(host->pair->Open(base::Context(), false));
  PairToken("one-too-many");
  // Sixteen from the first opening plus the one that was refused before. Pairing dev-3 again added
  // nothing.
  EXPECT_EQ(DeviceCount(), 17u);
}

TEST_F(APITest, BadBodiesGetTheirErrorAndStoreNothing) {
  ASSERT_TRUE(host->pair->Open(base::Context(), false));
  // A run of 1,048,576 equal letters packs down to less than 65536 bytes, as the assertion below
  // confirms, so the size after unpacking is what has to get this body refused.
  std::string big_id(1 << 20, 'a');
  std::string bomb = Gzip(R"({"deviceId":")" + big_id + "\"}");
  ASSERT_LT(bomb.size(), 65536u) << "small on the wire";
  // A gzip header takes at least 10 bytes. Cutting at 5 leaves a broken header, reported as bad
  // gzip; cutting at 12 leaves a whole header with almost no data, so the failure shows up later
  // as bad JSON.
  const std::string zipped = Gzip(R"({"deviceId":"x"})");
  const struct {
    const char* what;
    std::string body;
    bool gzip;
    const char* message;
  } cases[] = {
      {"not JSON", "{\"deviceId\":", false, "invalid JSON body"},
      {"wrong type", R"({"deviceId":5})", false, "invalid JSON body"},
      {"over the limit", R"({"deviceId":")" + std::string(70000, 'x') + "\"}", false, "invalid JSON body"},
      {"gzip bomb past 8 x the limit", bomb, true, "invalid JSON body"},
      {"not gzip", "{\"deviceId\":\"x\"}", true, "invalid gzip body"},
      {"empty gzip", "", true, "invalid gzip body"},
      {"gzip cut inside its header", zipped.substr(0, 5), true, "invalid gzip body"},
      {"gzip cut before its value", zipped.substr(0, 12), true, "invalid JSON body"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // The odd spelling is deliberate: the encoding name must be recognised whatever its case.
    if (c.gzip) h.push_back({"Content-Encoding", "GZip"});
    auto r = Do("POST", "/v1/pair", c.body, h);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.JSON()["code"], "bad_request") << c.what;
    EXPECT_EQ(r.JSON()["message"], c.message) << c.what;
  }
  // The window is open throughout, so a body that slipped past the checks would have stored a
  // device.
  EXPECT_EQ(DeviceCount(), 0u);
  // The server keeps serving, and a gzip body within its limits pairs.
  auto ok = Do("POST", "/v1/pair", Gzip(R"({"deviceId":"zipped"} trailing)"), {{"Content-Encoding", "gzip"}});
  // The unpacked text goes on with more characters after the object, so this also shows that
  // reading ends with the first complete value.
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(DeviceCount(), 1u);
  // Damage after the value (here a missing trailer) only ends the output,
  // and a body of several gzip members is read whole.
  std::string cut = Gzip(R"({"deviceId":"cut"})");
  // The last 8 bytes of a gzip member are its checksum and length, so the packed value itself is
  // still complete.
  cut.resize(cut.size() - 8);
  ok = Do("POST", "/v1/pair", cut, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Neither half is valid JSON by itself; the id can be read only if the second member is unpacked
  // and joined to the first.
  ok = Do("POST", "/v1/pair", Gzip(R"({"deviceId":)") + Gzip(R"("members"})"), {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The devices "zipped", "cut" and "members"; none of the refused bodies added one.
  EXPECT_EQ(DeviceCount(), 3u);
}

// Each request field type against the values a client may send: what a
// typed decoder takes is read, anything else refuses the whole body, and
// absent or null leaves the field as it was ("kept").
TEST(FieldReaderTest, ReadsWhatATypedDecoderTakesAndRefusesTheRest) {
  // Selects which FieldReader method a row is run through.
  enum Kind { kText, kInt, kBool, kTexts, kRequiredArray };
  const json kept = "kept";
  // An untouched target gives "kept" both for a refused value and for an absent one, so ok is what
  // tells the two apart. Among the numbers, 9223372036854775808 is one above INT64_MAX but fits
  // the parser's unsigned type, and 18446744073709551616 fits no integer type and is parsed as
  // floating point; both must be refused and not wrapped or rounded.
  const struct {
    const char* body;
    Kind kind;
    bool ok;
    json want;
  } cases[] = {
      {R"({"v":"x"})", kText, true, "x"},
      {R"({"v":""})", kText, true, ""},
      {R"({"v":5})", kText, false, kept},
      {R"({"v":false})", kText, false, kept},
      {R"({"v":["x"]})", kText, false, kept},
      {R"({"v":null})", kText, true, kept},
      {R"({})", kText, true, kept},
      {R"({"v":42})", kInt, true, 42},
      {R"({"v":-42})", kInt, true, -42},
      {R"({"v":9223372036854775807})", kInt, true, INT64_MAX},
      {R"({"v":-9223372036854775808})", kInt, true, INT64_MIN},
      {R"({"v":9223372036854775808})", kInt, false, kept},
      {R"({"v":18446744073709551616})", kInt, false, kept},
      {R"({"v":-9223372036854775809})", kInt, false, kept},
      {R"({"v":1.5})", kInt, false, kept},
      {R"({"v":2.0})", kInt, false, kept},
      {R"({"v":1e3})", kInt, false, kept},
      {R"({"v":"5"})", kInt, false, kept},
      {R"({"v":true})", kInt, false, kept},
      {R"({"v":null})", kInt, true, kept},
      {R"({})", kInt, true, kept},
      {R"({"v":true})", kBool, true, true},
      {R"({"v":false})", kBool, true, false},
      {R"({"v":1})", kBool, false, kept},
      {R"({"v":"true"})", kBool, false, kept},
      {R"({"v":null})", kBool, true, kept},
      {R"({"v":["a","b"]})", kTexts, true, json::array({"a", "b"})},
      {R"({"v":[]})", kTexts, true, json::array()},
      {R"({"v":"a"})", kTexts, false, kept},
      {R"({"v":["a",1]})", kTexts, false, kept},
      {R"({"v":["a",null]})", kTexts, false, kept},
      {R"({"v":{"a":"b"}})", kTexts, false, kept},
      {R"({"v":null})", kTexts, true, kept},
      {R"({"v":[1]})", kRequiredArray, true, json::array({1})},
      {R"({"v":null})", kRequiredArray, false, kept},
      {R"({})", kRequiredArray, false, kept},
      {R"({"v":{}})", kRequiredArray, false, kept},
      // Over anything but an object, even an absent member is refused.
      {R"(null)", kText, false, kept},
      {R"([{"v":"x"}])", kText, false, kept},
      {R"("v")", kInt, false, kept},
  };
  for (const auto& c : cases) {
    const json j = json::parse(c.body);
    // Every row gets a fresh reader, because a refusal stays with a reader for the rest of its
    // life.
    app::FieldReader f(j);
    json got = kept;
    switch (c.kind) {
      case kText: {
        std::string v = "kept";
        f.Text("v", v);
        got = v;
        break;
      }
      case kInt: {
        // An empty optional shows that the reader did not write; a plain integer would need some
        // starting value that no row uses.
        std::optional<int64_t> v;
        f.Int("v", v);
        if (v) got = *v;
        break;
      }
      case kBool: {
        std::optional<bool> v;
        f.Bool("v", v);
        if (v) got = *v;
        break;
      }
      case kTexts: {
        // Starting with an element makes an empty array visible as a real change. It also catches
        // a partial read: after ["a",1] the target must not hold just "a".
        std::vector<std::string> v = {"kept"};
        f.Texts("v", v);
        if (v != std::vector<std::string>{"kept"}) got = v;
        break;
      }
      case kRequiredArray:
        // With kRequired, absent and null are refusals, unlike in the other rows, where they leave
        // the field alone. The result is a pointer that is null when nothing could be taken.
        if (const json* v = f.Array("v", app::FieldReader::Need::kRequired)) got = *v;
        break;
    }
    EXPECT_EQ(f.ok(), c.ok) << c.body;
    EXPECT_EQ(got, c.want) << c.body;
    // The error is held in a named variable because the pointer below refers to what is inside it.
    base::Error err = f.Err();
    const app::APIError* e = base::As<app::APIError>(err);
    if (c.ok) {
      EXPECT_FALSE(err) << c.body;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.body;
    EXPECT_EQ(e->status, 400) << c.body;
    EXPECT_EQ(e->code, "bad_request") << c.body;
    EXPECT_EQ(e->message, "invalid JSON body") << c.body;
  }
}

// A handler can chain its reads and check once at the end, since the first bad field stops all
// later ones.
TEST(FieldReaderTest, TheFirstRefusalStandsAndTheReadsAfterItTakeNothing) {
  const json j = json::parse(R"({"a":"five","b":5,"c":true,"d":{"e":1}})");
  int64_t a = -1, b = -1;
  bool c = false;
  app::FieldReader f(j);
  // b is read before the trouble starts and keeps its 5. a holds text where a number is wanted and
  // is refused, so c stays false although its value true would be valid.
  f.Int("b", b).Int("a", a).Bool("c", c);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(a, -1);
  EXPECT_FALSE(c);
  // d is a proper object, and the second reader below does get it; null here comes from the
  // earlier refusal.
  EXPECT_EQ(f.Object("d"), nullptr);
  EXPECT_FALSE(f.ok());

  // The refusal belongs to the reader and not to the JSON, so a new reader over the same value
  // starts clean.
  app::FieldReader g(j);
  const json* d = g.Object("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ((*d)["e"], 1);
  EXPECT_EQ(g.Object("c"), nullptr);
  EXPECT_FALSE(g.ok());
}

TEST_F(APITest, BearerTokenForms) {
  ASSERT_TRUE(host->pair->Open(base::Context(), false));
  std::string token = PairToken("d1");
  // The rows fix the order in which a token is looked for: a non-empty value after Bearer comes
  // first, then the query on media and stream paths, then a bare header value. That is why a stale
  // token after Bearer gives 401 although the query holds a good one, while an empty Bearer falls
  // through to the query.
  const struct {
    std::string path;
    std::string header;  // "" = none
    int status;
  } cases[] = {
      {"/v1/test/device", "Bearer  " + token + " ", 200},
      {"/v1/test/device", token, 200},
      {"/v1/test/device?token=" + token, "", 401},  // a query token only on media and streams
      {"/v1/test/r1/stream?token=" + token, "Bearer ", 200},
      {"/v1/test/r1/media?token=" + token, "stale-token", 200},  // the query wins over a bare value
      {"/v1/test/r1/media?token=" + token, "Bearer stale-token", 401},
      {"/v1/test/r1/media?token=", "", 401},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.header.empty()) h.push_back({"Authorization", c.header});
    auto r = Do("GET", c.path, "", h);
    EXPECT_EQ(r.status, c.status) << c.path << " / " << c.header;
    if (r.status == 200) {
      // A 200 must also name the right device, so a route that let the request through without
      // resolving its token would still fail.
      EXPECT_EQ(r.JSON()["device"], "d1");
    }
  }
}

TEST_F(APITest, AdminRoutesWantTheKeyOnALocalSurface) {
  EXPECT_EQ(Do("GET", "/v1/test/admin", "", {{"X-Luram-Admin", host->admin_key}}).status, 200);
  // An empty key, a wrong one, the real key with one character added and the real key cut short: a
  // comparison by prefix in either direction would let one of the last two through.
  for (const std::string& key :
       {std::string(), std::string("wrong"), host->admin_key + "x", host->admin_key.substr(0, 42)}) {
    auto r = Do("GET", "/v1/test/admin", "", {{"X-Luram-Admin", key}});
    EXPECT_EQ(r.status, 403) << key;
    EXPECT_EQ(r.JSON()["code"], "forbidden");
    EXPECT_EQ(r.JSON()["message"], "local administrators only");
  }

  // The right key from a peer that is not loopback.
  std::string got = apptest::FromHomeNetwork(handler,
                                             "GET /v1/test/admin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                             "X-Luram-Admin: " +
                                                 host->admin_key + "\r\n\r\n");
  // The reply is raw HTTP text, and rfind with position 0 asks whether it starts with this status
  // line.
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
  EXPECT_NE(got.find("local administrators only"), std::string::npos);
}

TEST_F(APITest, ErrorsAndTheRequestLog) {
  auto wrapped = Do("GET", "/v1/test/error");
  EXPECT_EQ(wrapped.status, 409);
  // The whole body is compared, so the wrapper's text "schedule" would show up if it leaked to the
  // client.
  EXPECT_EQ(wrapped.body, "{\"code\":\"busy\",\"message\":\"try later\"}\n");
  EXPECT_TRUE(log.Has("log", "[http] GET /v1/test/error → 409 (")) << log.Dump();

  EXPECT_EQ(Do("GET", "/v1/nothing/here?q=1").status, 404);
  // The arrow follows the path directly, so the query string must be missing from the line.
  // Queries can carry device tokens on media and stream paths.
  EXPECT_TRUE(log.Has("log", "[http] GET /v1/nothing/here → 404 (")) << log.Dump();
  // The path exists for POST, so a wrong method must be told apart from an unknown path.
  EXPECT_EQ(Do("GET", "/v1/pair").status, 405);

  Do("GET", "/v1/pair/challenge");
  // A successful challenge request leaves no line by default, whereas the failures above were
  // logged without any setting.
  EXPECT_FALSE(log.Has("log", "/v1/pair/challenge"));
  {
    // The value "true" does not switch the full log on. The inner block restores the variable
    // before the next value is tried.
    testutil::ScopedEnv env("LURAM_DEBUG_HTTP", "true");
    Do("GET", "/v1/pair/challenge");
    EXPECT_FALSE(log.Has("log", "/v1/pair/challenge"));
  }
  // The server has been running all along, so the variable must be looked up after startup for
  // this change to take effect.
  testutil::ScopedEnv env("LURAM_DEBUG_HTTP", "1");
  Do("GET", "/v1/pair/challenge");
  EXPECT_TRUE(log.Has("log", "[http] GET /v1/pair/challenge → 200 ("));
}

TEST_F(APITest, TheRequestLogCutsLongPathsAndPacesRefusals) {
  // The four characters of "/v1/" and 60000 letters make the 60004 bytes that the shortened line
  // has to report.
  const std::string path = "/v1/" + std::string(60000, 'a');
  EXPECT_EQ(Do("GET", path).status, 404);
  auto lines = log.Of("log");
  ASSERT_FALSE(lines.empty());
  // A reference into the copied list, so that list has to stay alive while the line is checked.
  const std::string& line = lines.back().text;
  EXPECT_NE(line.find("GET /v1/"), std::string::npos) << line.substr(0, 300);
  EXPECT_NE(line.find("… (60004 bytes) → 404"), std::string::npos) << line.substr(0, 400);
  EXPECT_LT(line.size(), 400u);
  // One address's refusals: ten lines a minute, the rest counted.
  for (int i = 0; i < 30; ++i) Do("GET", "/v1/nothing");
  // The long path above was also a 404 from this address. 31 refusals have been made in all, and
  // its line uses up one of the places.
  int logged = 0;
  for (const auto& e : log.Of("log")) logged += e.text.find("→ 404") != std::string::npos;
  EXPECT_EQ(logged, app::RequestLogBudget::kPerPeer);
}

// Times are passed in, so a whole window can go by without waiting. Admit returns -1 when the line
// is to be left out, and otherwise how many lines were left out since the last one admitted.
TEST(RequestLogBudgetTest, PerAddressAndInAll) {
  app::RequestLogBudget b;
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < app::RequestLogBudget::kPerPeer; ++i) ASSERT_EQ(b.Admit("192.0.2.1", t), 0) << i;
  // These two suppressed lines are the 2 that the address must report once the window has passed.
  EXPECT_EQ(b.Admit("192.0.2.1", t), -1);
  EXPECT_EQ(b.Admit("192.0.2.1", t), -1);
  // One /64 is one address.
  for (int i = 0; i < app::RequestLogBudget::kPerPeer; ++i)
    ASSERT_EQ(b.Admit(fmt::format("2001:db8::{}", i + 1), t), 0);
  // This address has not been seen before, but it shares its first 64 bits with the ten above, so
  // their lines count against it.
  EXPECT_EQ(b.Admit("2001:db8::ff", t), -1);
  // Many addresses together keep to the total.
  int admitted = 2 * app::RequestLogBudget::kPerPeer;
  // These are 200 different addresses with one line each, so no address reaches its own limit and
  // the shared total is what stops them. The count starts from the lines already admitted for the
  // first two addresses.
  for (int i = 0; i < 200; ++i) admitted += b.Admit(fmt::format("10.0.{}.{}", i / 100, i % 100), t) == 0;
  EXPECT_EQ(admitted, app::RequestLogBudget::kTotal);
  // A minute later the first address's line tells what was left out.
  EXPECT_EQ(b.Admit("192.0.2.1", t + app::RequestLogBudget::kWindow), 2);
  // The number left out is told once; the next admitted line starts again from zero.
  EXPECT_EQ(b.Admit("192.0.2.1", t + app::RequestLogBudget::kWindow), 0);
}

// Uses curl and openssl as clients, so the result does not depend on the project's own HTTP client
// agreeing with its own server.
TEST_F(APITest, TLSVersionsAndTheCertificateSeenByClients) {
  std::string port = std::to_string(https->port());
  // The first option sets the lowest version and the second the highest, which leaves exactly TLS
  // 1.2.
  auto ok12 = testutil::RunCommand("curl -sS --max-time 10 --tlsv1.2 --tls-max 1.2 --cacert " + identity->CertPath() +
                                   " https://127.0.0.1:" + port + "/v1/pair/challenge");
  EXPECT_NE(ok12.output.find("\"nonce\""), std::string::npos) << ok12.output;
  // Connects by name where the call above used the address, so the certificate has to be valid for
  // both.
  auto ok13 = testutil::RunCommand("curl -sS --max-time 10 --tlsv1.3 --cacert " + identity->CertPath() +
                                   " https://localhost:" + port + "/v1/pair/challenge");
  EXPECT_NE(ok13.output.find("\"nonce\""), std::string::npos) << ok13.output;
  // Security level 0 lowers openssl's own demands, so that the client is willing to offer TLS 1.1
  // and the failure comes from the server.
  auto old =
      testutil::RunCommand("openssl s_client -connect 127.0.0.1:" + port + " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'");
  EXPECT_NE(old.status, 0) << old.output;
  // Takes the fingerprint from the certificate sent over the connection and not from the file on
  // disk.
  auto seen = testutil::RunCommand("openssl s_client -connect 127.0.0.1:" + port +
                                   " -tls1_2 | openssl x509 -noout -fingerprint -sha256");
  std::string fp = identity->Fingerprint();
  std::string colons;
  // openssl prints upper case pairs joined by colons, so plain hex has to be brought into that
  // form first: "ab12" becomes "AB:12".
  for (size_t i = 0; i < fp.size(); i += 2) colons += (i ? ":" : "") + fp.substr(i, 2);
  for (char& c : colons) c = static_cast<char>(toupper(c));
  EXPECT_NE(seen.output.find(colons), std::string::npos) << seen.output;
}

TEST_F(APITest, TheIngressPortAnswersOnlyPeersInsideTheAllowList) {
  auto ingress = *app::IngressFrame(*host);
  std::string got = apptest::FromHomeNetwork(ingress, "GET /v1/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
  // The text stands directly after the blank line that ends the headers, so the body is plain text
  // here and not the JSON error the API sends.
  EXPECT_NE(got.find("\r\n\r\nforbidden\n"), std::string::npos) << got;
  // No device or admin route is served there, even to an allowed peer.
  ServingHTTP plain(ingress);
  auto c = httpx::Client::New();
  auto r = c->Do(base::Context(), {"GET", "http://127.0.0.1:" + std::to_string(plain.port()) + "/v1/devices", {}, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status(), 404);
}

TEST(IngressTest, OnlyPeersInsideTheAllowList) {
  const std::vector<std::string> allow = {"172.30.32.2/32", "127.0.0.1/32",  "::1/128", "10.0.0.0/8", "bad",
                                          "fd00::/8",       "192.168.1.7/16"};
  // A peer may come with or without a port, and IPv6 in brackets. An IPv4 address mapped into IPv6
  // must match the IPv4 entry, and a text that is no address is refused instead of causing an
  // error.
  const struct {
    const char* remote;
    bool allowed;
  } cases[] = {
      {"172.30.32.2", true},      {"172.30.32.3", false},
      {"127.0.0.1:5555", true},   {"[::1]:80", true},
      {"::ffff:127.0.0.1", true}, {"10.200.1.1", true},
      {"11.0.0.1", false},        {"127.0.0.2", false},
      {"not an ip", false},       {"", false},
      {"[fd12::1]:80", true},     {"fe80::1%eth0", false},
      {"192.168.200.9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(app::IngressAllowed(allow, c.remote), c.allowed) << c.remote;
}

TEST(LastSeenTest, OneWriteAMinutePerDevice) {
  testutil::TempDir dir;
  auto st = store::Store::Open(dir.Path());
  ASSERT_TRUE(st);
  base::Context ctx;
  store::Device d;
  d.id = "dev";
  ASSERT_FALSE((*st)->UpsertDevice(ctx, d, security::HashToken("t")));
  // A clock moved by hand makes the 59 and 60 second cases exact and spares the test the waiting.
  base::ManualClock clock(base::FromUnix(1'700'000'000));
  // Reads the value back from the store each time, so it shows what was written and not what
  // LastSeen remembers.
  auto last_seen = [&] { return (*st)->Devices(ctx, true)->front().last_seen; };
  {
    // The block ends this object's life before the store it points to is closed.
    app::LastSeen seen(st->get(), &clock);
    seen.Touch(d);
    // The write may happen after Touch has returned, so the test waits for it before reading the
    // store.
    seen.WaitIdle();
    EXPECT_EQ(last_seen(), 1'700'000'000);
    clock.Advance(59s);
    seen.Touch(d);
    seen.WaitIdle();
    EXPECT_EQ(last_seen(), 1'700'000'000) << "59 s after: no write";
    clock.Advance(1s);
    // The minute counts from the last write. The touch at 59 seconds wrote nothing and did not
    // restart it, so this one at 60 seconds is stored as 1,700,000,000 + 60.
    seen.Touch(d);
    seen.WaitIdle();
    EXPECT_EQ(last_seen(), 1'700'000'060) << "60 s after the first: a second write";
  }
  (*st)->Close();
}

// A request from ip that came over the surface of marks.
class PeerRequest final : public httpx::ServerRequest {
 public:
  PeerRequest(const std::string& ip, netx::Marks marks) : ServerRequest(MakeInit(ip, marks)) {}

 private:
  // Static because it builds the argument for the base class, which is constructed before this
  // object exists.
  static Init MakeInit(const std::string& ip, netx::Marks marks) {
    Init init;
    init.method = "GET";
    init.target = "/v1/devices";
    init.remote_addr = netx::Addr{"tcp", ip, 50000};
    // The marks travel in the request's context, which is where NotePeer can learn how the
    // connection came in.
    init.context = netx::WithMarks(base::Context(), marks);
    return init;
  }
  // Zero bytes means the end of the body, so the request has none.
  base::Result<size_t> ReadBodyRaw(char*, size_t) override { return size_t{0}; }
};

TEST(LastSeenTest, TheAddressesPairedDevicesUsedAreTrustedForADay) {
  testutil::TempDir dir;
  auto st = store::Store::Open(dir.Path());
  ASSERT_TRUE(st);
  base::ManualClock clock(base::FromUnix(1'700'000'000));
  {
    app::LastSeen seen(st->get(), &clock);
    // No marks means an ordinary connection, and its address is remembered. The next two carry a
    // mark each and must leave no trace.
    seen.NotePeer(PeerRequest("192.168.1.20", {}));
    seen.NotePeer(PeerRequest("203.0.113.9", {.direct = true}));
    seen.NotePeer(PeerRequest("198.51.100.4", {.relayed = true}));
    EXPECT_TRUE(seen.TrustedPeer("192.168.1.20"));
    EXPECT_FALSE(seen.TrustedPeer("203.0.113.9")) << "an address seen over direct access";
    EXPECT_FALSE(seen.TrustedPeer("198.51.100.4")) << "an address seen through the relay";
    EXPECT_FALSE(seen.TrustedPeer("192.168.1.21"));
    for (int i = 1; i <= 64; ++i) {
      clock.Advance(1s);
      seen.NotePeer(PeerRequest("10.0.0." + std::to_string(i), {}));
    }
    EXPECT_FALSE(seen.TrustedPeer("192.168.1.20")) << "the oldest of 65 goes";
    // The second oldest stays, so exactly one address was dropped to make room.
    EXPECT_TRUE(seen.TrustedPeer("10.0.0.1"));
    clock.Advance(24h);
    EXPECT_FALSE(seen.TrustedPeer("10.0.0.64")) << "a day later";
  }
  (*st)->Close();
}

}  // namespace
}  // namespace luram::server
