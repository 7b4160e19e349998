// The page's API through the App's own tunnel server: the gate and the
// router, the state object with every kind of session, the bodies and their
// refusals, scheduling and the recording commands with their log lines, the
// page password, pairing, devices, automatic start, leaving, updates, and
// the media of finished and growing recordings.
#include "internal/webremote/web_api.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/raw_call_test.h"
#include "internal/app/scheduling.h"
#include "internal/app/settings_service.h"
#include "internal/app/state_view.h"
#include "internal/base/text.h"
#include "internal/pairing/manager.h"
#include "internal/platform/platform.h"
#include "internal/sched/sched.h"
#include "internal/server/app_fixture_test.h"
#include "internal/store/conns.h"
#include "internal/store/sqlite.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/ts_gen.h"
#include "internal/update/updater.h"
#include "internal/webremote/web_api_test.h"
#include "internal/webremote/web_remote.h"

namespace luram::webremote {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using apptest::PageReply;
using apptest::PageTunnel;
using webtunnel::Trust;

// An updater whose answers the test sets.
class PageUpdates final : public app::UpdateControl {
 public:
  // The language is echoed in the how text, so a test can tell from the reply which language the
  // handler picked out of Accept-Language. The state depends on applied, which makes an accepted
  // Apply visible in the status that the same request sends back.
  update::Status Status(std::string_view lang) override {
    update::Status s{"1.2.0", "1.3.0", 1'700'000'000, "idle", true, "how:" + std::string(lang), true, ""};
    if (applied) s.state = "downloading";
    return s;
  }
  void Check(const base::Context&) override {}
  // A set refuse is returned before applied is touched, so a refused update leaves the status at
  // idle.
  base::Error Apply(const base::Context&) override {
    if (refuse) return refuse;
    applied = true;
    return {};
  }
  // An empty error lets Apply through; a test assigns {} to take a refusal back.
  base::Error refuse;
  // Atomic because the handler may serve requests at once, so Status and Apply can meet on
  // different threads.
  std::atomic<bool> applied{false};
};

// The tests compare this whole object for equality, so a reply with a further member beside code
// and message, such as the current version that bad_version carries, does not match it.
json ErrorBody(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}};
}

// The fixture builds a whole App and reaches the page's API through tunnels to its web runtime.
// BuildWith comes first in each test, since the other helpers work on the app it makes. Rows are
// put straight into the store where a test needs a state that scheduling would not give it at
// once, such as a finished or a running recording.
class WebAPITest : public server::AppTest {
 protected:
  void BuildWith(const std::function<void(server::Options&)>& adjust = {}) {
    server::Options o = BaseOptions();
    o.update.control = updates;
    // Runs after the fixture's own settings, so a test can replace any of them, as the growing
    // recording does with the clock.
    if (adjust) adjust(o);
    Build(BaseConfig(), std::move(o));
  }
  WebRuntime& Web() { return app->WebRuntime(); }
  std::unique_ptr<PageTunnel> Local() {
    auto t = std::make_unique<PageTunnel>(Web(), Trust::kTrusted);
    // A failed opening is reported but the tunnel is still returned, so the test goes on to its
    // first call.
    EXPECT_EQ(t->client().OpenLocal(), "");
    return t;
  }
  // A tunnel signed in with a stored page password.
  std::unique_ptr<PageTunnel> Signed(Trust trust) {
    // The password is stored once and kept, so several signed tunnels of one test share it and the
    // record stays at the version of that one store. A test that expects no record must look at
    // the state before it calls this.
    if (password.empty()) password = apptest::StorePagePassword(Web());
    auto t = std::make_unique<PageTunnel>(Web(), trust);
    EXPECT_EQ(t->client().SignIn(password), "");
    return t;
  }
  // Read from the test's clock, which stands still until a test advances it. Two calls give the
  // same second, so expected times can be compared for equality.
  int64_t Now() const { return base::UnixSeconds(clock.Now()); }

  void Channel(const std::string& key, const std::string& name, const std::string& url = "http://127.0.0.1:9/x.ts") {
    // All channels and rows here belong to the account "acc", so it is seeded ahead of the first
    // channel and not again for later ones.
    if (!seeded) {
      Seed({server::Acct("acc", "m3u", 2, 0, 0)});
      seeded = true;
    }
    store::Channel ch;
    ch.stable_key = key;
    ch.account_id = "acc";
    ch.name = name;
    ch.stream_ref = url;
    // An assertion in a helper ends the helper and not the test: the failure is recorded and the
    // caller carries on.
    ASSERT_FALSE(app->Store().UpsertChannel(base::Context(), ch));
  }
  // Takes the row by value, because Row sets no id: the id handed back is the one that
  // InsertRecording leaves in this copy.
  std::string Insert(store::Recording r) {
    EXPECT_FALSE(app->Store().InsertRecording(base::Context(), r));
    return r.id;
  }
  // The state is whatever the test says, with no recorder job behind it. A "recording" row made
  // here counts as running for the API although nothing is being written.
  store::Recording Row(const std::string& channel, const std::string& title, const std::string& state, int64_t start,
                       int64_t end) {
    store::Recording r;
    r.profile_id = "default";
    r.channel_key = channel;
    r.account_id = "acc";
    r.title = title;
    r.state = state;
    r.start_at = start;
    r.end_at = end;
    return r;
  }
  // Calls the local API with a bearer token, not the tunnel. The token is fetched at the first
  // call and used again for the later ones.
  Reply As(const std::string& method, const std::string& path, const std::string& body = "") {
    if (token.empty()) token = Token();
    return Do(method, path, body, {{"Authorization", "Bearer " + token}});
  }
  // Runs SQL past the store's own methods, so that a test can break the schema under a live
  // server: rename a table away, or add a trigger that refuses a write.
  void Raw(const std::string& sql) {
    auto c = store::detail::Conns::W(app->Store(), base::Context());
    ASSERT_TRUE(c) << c.error().Message();
    auto r = (*c)->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // What the App gives the page's API, for a handler the test serves itself.
  WebAPIDeps Deps() {
    // The updater, the relay status, the fingerprint and the change signal are left at their
    // defaults. A handler made from this therefore behaves as on a server that has no updater and
    // no relay link, which OnlyThroughATunnel relies on.
    WebAPIDeps d;
    d.store = &app->Store();
    d.rec = &app->Recorder();
    d.sched = &app->Scheduling();
    d.state = &app->State();
    d.pairing = &app->Pairing();
    d.web = &Web();
    d.settings = &app->Settings();
    d.clock = &clock;
    return d;
  }
  int RecordingCount() {
    auto rows = app->Store().ListRecordings(base::Context(), {});
    // A list that cannot be read gives -1, which equals no expected count, so a store failure
    // cannot pass as "no recordings".
    return rows ? static_cast<int>(rows->size()) : -1;
  }

  // Shared with the App through the options, so a test can still set refuse after the server is
  // built.
  std::shared_ptr<PageUpdates> updates = std::make_shared<PageUpdates>();
  std::string password, token;
  bool seeded = false;
};

// ---- The gate and the router

TEST_F(WebAPITest, GateAndRouter) {
  BuildWith();
  Start();
  // Stores a setup record through the local API. Its setup text is the one-time secret that the
  // remote tunnel signs in with a few lines on.
  ASSERT_EQ(As("PUT", "/v1/web-remote",
               json{{"tag", "abcdefghijklmnop"}, {"setup", "correct horse battery"}, {"version", 4}}.dump())
                .status,
            200);
  PageTunnel setup(Web(), Trust::kRemote);
  ASSERT_EQ(setup.client().SignIn("correct horse battery"), "");
  auto local = Local();

  const json setup_only = ErrorBody("setup_only", "choose your password first");
  const json no_route = ErrorBody("not_found", "no such route");
  struct Case {
    PageTunnel* t;
    std::string method, path;
    int status;
    json body;  // null: not compared
  };
  // The pairs show that the gate decides before the router: /api/state/ is 403 for the setup
  // session but 404 for the trusted one. HEAD is not covered by the setup session's right to GET
  // the state. POST /api/password passes the gate and fails on its empty body with 400. An escaped
  // slash in an id matches no route, while a blank, broken or very long id does reach its route
  // and is simply not found there.
  const std::vector<Case> cases = {
      {&setup, "GET", "/api/state", 200, nullptr},
      {&setup, "HEAD", "/api/state", 403, nullptr},  // the head alone
      {&setup, "GET", "/api/state/", 403, setup_only},
      {&setup, "GET", "/api/channels?q=a", 403, setup_only},
      {&setup, "POST", "/api/pairing", 403, setup_only},
      {&setup, "POST", "/api/web/leave", 403, setup_only},
      {&setup, "DELETE", "/api/devices/dev1", 403, setup_only},
      {&setup, "POST", "/api/password", 400, ErrorBody("bad_request", "invalid JSON body")},
      {local.get(), "HEAD", "/api/state", 200, nullptr},
      {local.get(), "PUT", "/api/state", 404, no_route},
      {local.get(), "GET", "/api/state/", 404, no_route},
      {local.get(), "GET", "/api", 404, no_route},
      {local.get(), "POST", "/v1/pair", 404, no_route},
      {local.get(), "GET", "/api/recordings/a%2Fb/media", 404, no_route},
      {local.get(), "POST", "/api/recordings/a%2F..%2F..%2Fstate/stop", 404, no_route},
      {local.get(), "GET", "/api/recordings/%20/media", 404, ErrorBody("not_found", "not found")},
      {local.get(), "GET", "/api/recordings/%C3%A9%FF/media", 404, ErrorBody("not_found", "not found")},
      {local.get(), "GET", "/api/recordings/" + std::string(4096, 'x') + "/media", 404,
       ErrorBody("not_found", "not found")},
      {local.get(), "DELETE", "/api/recordings/%20%09", 404, ErrorBody("not_found", "recording not found")},
      {local.get(), "POST", "/api/recordings/%FF%FE/extend", 404, ErrorBody("not_found", "recording not found")},
      {local.get(), "DELETE", "/api/devices/" + std::string(4096, 'd'), 404,
       ErrorBody("not_found", "device not found")},
  };
  for (const auto& c : cases) {
    PageReply got = c.t->Call(c.method, c.path);
    // The path is cut to 60 characters in the messages because two of the cases carry ids of 4096.
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path.substr(0, 60) << ": " << got.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(got.JSON(), c.body) << c.method << " " << c.path.substr(0, 60);
    }
    // Holds for the refused HEAD as well: the 403 keeps its headers and drops the JSON text.
    if (c.method == "HEAD") {
      EXPECT_EQ(got.body, "") << "HEAD " << c.path;
    }
    // Refusals of the gate, the router and the routes must look alike to the page: JSON, and not
    // to be cached.
    if (c.status != 200) {
      EXPECT_EQ(got.Header("content-type"), "application/json; charset=utf-8") << c.path.substr(0, 60);
      EXPECT_EQ(got.Header("cache-control"), "no-store");
    }
  }
  // Stop differs from extend and delete: an id that names nothing gets a result and not a 404,
  // because there was nothing left to stop.
  EXPECT_EQ(local->Call("POST", "/api/recordings/%20/stop").JSON()["result"], "nothing_to_cancel");
}

// The handler itself refuses a request that no tunnel carried.
TEST_F(WebAPITest, OnlyThroughATunnel) {
  BuildWith();
  WebAPIDeps d = Deps();
  // A route that cannot be registered fails the handler, pattern named.
  auto broken = WebAPIHandler(d, [](httpx::Router& r) { (void)r.Handle("GET /api/state", nullptr); });
  // The extra route repeats a pattern that the page already has, and the result of its Handle call
  // is thrown away. The handler still fails, so the router has to remember a failed registration
  // by itself.
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("web api routes"), std::string::npos) << broken.error().Message();
  EXPECT_NE(broken.error().Message().find("GET /api/state"), std::string::npos) << broken.error().Message();
  auto built = WebAPIHandler(d);
  ASSERT_TRUE(built) << built.error().Message();
  httpx::Handler h = *built;
  // One path the page reads, one whose route takes another method, and one that does not exist.
  // All three get the same 403, so a request without a session learns nothing about the routes.
  for (const char* path : {"/api/state", "/api/password", "/nowhere"}) {
    std::string got = server::apptest::FromHomeNetwork(
        h, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << got;
    EXPECT_NE(got.find(R"({"error":{"code":"forbidden","message":"tunnel only"}})"), std::string::npos) << got;
  }

  // A server without an updater and without a relay link.
  webtunnel::Config tc;
  // A tunnel server of the test's own around this handler, because the App's server would bring
  // the updater and relay status that must be absent here. No credential is stored, so the client
  // opens as a local one.
  tc.handler = h;
  tc.credential = [](Trust) { return std::pair<std::optional<webtunnel::Credential>, std::string>{}; };
  auto server = webtunnel::NewServer(tc);
  auto [ours, theirs] = netx::Pipe();
  // Serve blocks for as long as the connection lives, hence its own thread. The thread borrows the
  // raw pointer, and theirs stays in scope until the join.
  std::thread serve([&, conn = theirs.get()] { (void)server->Serve(base::Context(), *conn, Trust::kTrusted, "p"); });
  webtunnel::testing::TunnelClient client(*ours);
  ASSERT_EQ(client.OpenLocal(), "");
  ASSERT_FALSE(client.Request(1, "GET", "/api/state"));
  auto state = client.ReadResponse(1);
  ASSERT_TRUE(state);
  json j = json::parse(state->body);
  // The two gaps look different on the wire: update is left out of the server object, while relay
  // is present and null.
  EXPECT_FALSE(j["server"].contains("update"));
  EXPECT_TRUE(j["relay"].is_null());
  ASSERT_FALSE(client.Request(2, "POST", "/api/update"));
  auto update = client.ReadResponse(2);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->head["st"], 409);
  EXPECT_EQ(json::parse(update->body), ErrorBody("update_unsupported", "updates are not available on this server"));
  // Closing our end is what makes Serve return, so it has to come before the join.
  ours->Close();
  serve.join();
}

// ---- The state

TEST_F(WebAPITest, StateOfEverySession) {
  BuildWith([](server::Options& o) {
    o.remote.relay_status = [] {
      app::RelayLinkStatus s;
      s.enabled = true;
      s.state = "connected";
      // The address is set to show that it stays behind: the relay object expected below has
      // enabled and state and nothing else.
      s.url = "wss://relay.example";
      return std::optional<app::RelayLinkStatus>(s);
    };
  });
  // Replaces the platform's query, so the result does not depend on the machine that runs the
  // test. The fourth value is a text key; the state must turn it into some text for the page.
  platform::Autostart = [] { return platform::AutostartState{true, true, "boot", "autostart.how.windows", ""}; };
  const int64_t now = Now();
  Channel("one", "One TV");
  Channel("two", "");
  // Thirty days: 30 × 86400 s. Finished recordings are listed until their end is further back than
  // this.
  const int64_t month = 2592000;
  // Listed: by start, active ones before finished ones of the same start.
  const std::string old_done = Insert(Row("one", "Edge", "done", now - month - 7200, now - month));
  // Three months old and still listed, since the age limit does not touch a recording that has yet
  // to run.
  const std::string old_sched = Insert(Row("two", "Old plan", "scheduled", now - 3 * month, now - 3 * month + 60));
  // Inserted ahead of the conflict with the same start although it is expected after it, so the
  // order of insertion cannot produce the right list by chance.
  const std::string same_done = Insert(Row("one", "Same start done", "partial", now - 600, now - 300));
  const std::string same_conflict = Insert(Row("missing", "Same start conflict", "conflict", now - 600, now + 600));
  store::Recording running = Row("one", "Running", "recording", now - 100, now + 3000);
  running.started_at = now - 100;
  // The odd byte makes the rate uneven: 8000008 bits over 100 s is 80000.08 bit/s, and the reply
  // must still carry a whole number of kbit/s.
  running.bytes = 1'000'001;
  running.incidents = {{now - 50, "stall", 3, "no data"}};
  const std::string run_id = Insert(running);
  for (int seq = 1; seq <= 2; ++seq) {
    // The count of segments comes from the rows alone: no file is written for either of them, and
    // both have a size of 0.
    store::Segment seg{run_id, seq, dir.Join("rec/p" + std::to_string(seq)), 0, now, 0, seq == 1};
    ASSERT_FALSE(app->Store().InsertSegment(base::Context(), seg));
  }
  // Not listed: a second too old.
  Insert(Row("one", "Too old", "failed", now - month - 7200, now - month - 1));
  ASSERT_TRUE(app->Pairing().Open(base::Context(), false));
  ASSERT_TRUE(app->Pairing().Pair(base::Context(), "dev1", "Phone", "ios", "", ""));
  ASSERT_TRUE(app->Pairing().Open(base::Context(), false));
  ASSERT_TRUE(app->Pairing().Pair(base::Context(), "dev2", "Pad", "ipados", "", ""));
  // dev2 is paired and then revoked, so the device list must come out with dev1 alone.
  ASSERT_TRUE(app->Store().RevokeDevice(base::Context(), "dev2"));
  // Opens the window once more after the pairings; the time it returns is the one the state has to
  // show as until.
  auto p1 = app->Pairing().Open(base::Context(), false);
  ASSERT_TRUE(p1);

  auto local = Local();
  PageReply got = local->Call("GET", "/api/state", "", json{{"Accept-Language", "de-DE,de;q=0.9"}});
  ASSERT_EQ(got.status, 200) << got.body;
  // Ordered keeps the members as they were sent. A plain nlohmann::json sorts them by name, which
  // would hide a change of their order.
  auto j = got.Ordered();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "now", "session", "web", "relay", "recordings", "devices",
                                            "pairing", "autostart"}));
  keys.clear();
  for (const auto& [k, v] : j["server"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sid", "name", "version", "platform", "diskFree", "diskTotal", "update"}));
  EXPECT_EQ(j["server"]["name"], "Den");
  // The disk figures are those of the machine running the test, so only their bounds can be
  // checked.
  EXPECT_GT(j["server"]["diskTotal"].get<uint64_t>(), 0u);
  EXPECT_LE(j["server"]["diskFree"].get<uint64_t>(), j["server"]["diskTotal"].get<uint64_t>());
  EXPECT_EQ(j["server"]["update"].dump(),
            R"({"current":"1.2.0","available":"1.3.0","canApply":true,"state":"idle","how":"how:de","error":""})");
  EXPECT_EQ(j["now"], now);
  EXPECT_EQ(j["session"].dump(), R"({"kind":"trusted","trust":"trusted"})");
  // These are the defaults of a server without a web record. The check must come before Signed
  // below, which stores a password.
  EXPECT_EQ(j["web"].dump(), R"({"kind":"code","changedAt":0,"version":0,"enabled":false,"tag":"","left":false})");
  EXPECT_EQ(j["relay"].dump(), R"({"enabled":true,"state":"connected"})");
  // The lastSeen value is copied from the reply itself. The line therefore proves the set and
  // order of the members, not that time.
  EXPECT_EQ(j["devices"].dump(), R"([{"id":"dev1","name":"Phone","platform":"ios","lastSeen":)" +
                                     std::to_string(j["devices"][0]["lastSeen"].get<int64_t>()) + "}]");
  EXPECT_EQ(j["pairing"]["open"], true);
  EXPECT_EQ(j["pairing"]["until"], base::UnixSeconds(*p1));
  EXPECT_EQ(j["pairing"]["canPair"], true);
  EXPECT_FALSE(j["pairing"]["howTo"].get<std::string>().empty());
  EXPECT_EQ(j["pairing"]["fingerprint"], app->Identity().Fingerprint());
  EXPECT_EQ(j["autostart"]["known"], true);
  EXPECT_EQ(j["autostart"]["on"], true);
  EXPECT_EQ(j["autostart"]["supported"], true);
  EXPECT_FALSE(j["autostart"]["how"].get<std::string>().empty());

  std::vector<std::string> ids;
  for (const auto& r : j["recordings"]) ids.push_back(r["id"]);
  // By start: the plan of three months ago, then the recording that ended exactly a month ago, the
  // two that share a start, and the running one. The "Too old" row, which ended one second earlier
  // than the limit, is missing.
  EXPECT_EQ(ids, (std::vector<std::string>{old_sched, old_done, same_conflict, same_done, run_id}));
  for (const auto& r : j["recordings"]) {
    if (r["id"] == run_id) {
      EXPECT_EQ(r["channelName"], "One TV");
      EXPECT_EQ(r["segments"], 2);
      // 1000001 bytes in 100 s: 80000 bit/s, 80 kbit/s.
      EXPECT_EQ(r["live"].dump(),
                R"({"bytes":1000001,"durationS":100,"kbps":80,"ingestState":"","reconnects":0,"incidents":1})");
    } else {
      EXPECT_FALSE(r.contains("live")) << r.dump();
    }
    if (r["id"] == same_conflict) {
      EXPECT_FALSE(r.contains("channelName")) << "a key without a channel has no name";
    }
  }

  // The folder cannot be measured: the info figure stays, the total is 0.
  std::filesystem::remove_all(dir.Join("rec"));
  auto bare = local->Call("GET", "/api/state").JSON();
  EXPECT_EQ(bare["server"]["diskTotal"], 0);
  EXPECT_EQ(bare["server"]["diskFree"], 0);

  // From outside the home: no pairing from here.
  auto remote = Signed(Trust::kRemote);
  // The same state seen through a password session from outside. The web part now shows the record
  // that Signed has just stored, at its first version.
  auto r = remote->Call("GET", "/api/state").JSON();
  EXPECT_EQ(r["session"].dump(), R"({"kind":"password","trust":"remote"})");
  EXPECT_EQ(r["pairing"]["canPair"], false);
  EXPECT_EQ(r["web"]["kind"], "password");
  EXPECT_EQ(r["web"]["version"], 1);
}

// Lists that cannot be read stay empty; record writes that fail change
// nothing.
TEST_F(WebAPITest, StoreFailures) {
  BuildWith();
  // The tunnel is opened and the password stored while the database is still whole; only what
  // follows meets the broken tables.
  auto t = Local();
  const std::string password = apptest::StorePagePassword(Web());
  const std::string stored = app->Store().Setting(base::Context(), "web_remote");
  // With the table renamed, each query on it fails, while the settings stay readable. That is why
  // the reply is still 200 with the right web part and only the two lists are empty.
  Raw("ALTER TABLE recording RENAME TO recording_gone");
  Raw("ALTER TABLE device RENAME TO device_gone");
  auto state = t->Call("GET", "/api/state");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.JSON()["recordings"], json::array());
  EXPECT_EQ(state.JSON()["devices"], json::array());
  EXPECT_EQ(state.JSON()["web"]["kind"], "password");

  // Both kinds of write are refused, since the store may insert the key or update it. The WHEN
  // clause limits the refusal to the web record, and ABORT leaves the row as it was.
  for (const char* op : {"INSERT", "UPDATE"}) {
    Raw(std::string("CREATE TRIGGER refuse_") + op + " BEFORE " + op +
        " ON settings WHEN NEW.key = 'web_remote' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  // The database's own message, "disk full", must not reach the page; it gets this general text.
  const json internal = ErrorBody("internal", "internal error");
  EXPECT_EQ(t->Call("POST", "/api/web/leave").JSON(), internal);
  // The salt has 32 hex digits and version 2 follows the stored 1, so the body passes its checks
  // and the 500 can only come from the write.
  auto changed =
      t->Call("POST", "/api/password", json{{"salt", std::string(32, 'a')}, {"verifier", "5"}, {"version", 2}}.dump());
  EXPECT_EQ(changed.status, 500);
  EXPECT_EQ(changed.JSON(), internal);
  EXPECT_EQ(app->Store().Setting(base::Context(), "web_remote"), stored);
  // The log lines belong to changes that were stored, so neither may appear after a failed write.
  EXPECT_FALSE(log.Has("log", "web: page password"));
  EXPECT_FALSE(log.Has("log", "web: server removed"));
}

// Follows a setup session from the one-time secret to the chosen password: what it may see, which
// bodies are refused, what is stored, and what the session is allowed afterwards.
TEST_F(WebAPITest, SetupSessionSeesOnlyTheBareStateAndChoosesThePassword) {
  BuildWith();
  Start();
  Channel("one", "One TV");
  Insert(Row("one", "Planned", "scheduled", Now() + 60, Now() + 600));
  const std::string secret = "correct horse battery";
  ASSERT_EQ(
      As("PUT", "/v1/web-remote", json{{"tag", "abcdefghijklmnop"}, {"setup", secret}, {"version", 4}}.dump()).status,
      200);
  PageTunnel setup(Web(), Trust::kRemote);
  ASSERT_EQ(setup.client().SignIn(secret), "");
  auto state = setup.Call("GET", "/api/state").JSON();
  EXPECT_EQ(state["session"], (json{{"kind", "setup"}, {"trust", "remote"}}));
  // A recording was planned above, so the empty list means that it is held back from this session,
  // not that there is none.
  EXPECT_EQ(state["recordings"], json::array());
  EXPECT_EQ(state["devices"], json::array());
  EXPECT_FALSE(state.contains("pairing"));
  EXPECT_FALSE(state.contains("autostart"));
  EXPECT_EQ(state["web"]["kind"], "setup");
  EXPECT_EQ(state["web"]["version"], 4);

  const std::string salt = std::string(32, 'A');
  // Starts from an acceptable body and lays the test's changes over it. The body also claims a
  // kind, an iteration count and a change time; the reply and the stored record further down show
  // that the server sets these three itself.
  auto choose = [&](json extra) {
    json body = {{"kind", "setup"}, {"salt", salt}, {"verifier", "ABC"}, {"iter", 0}, {"version", 5}, {"changedAt", 7}};
    body.update(extra);
    return setup.Call("POST", "/api/password", body.dump());
  };
  const std::string before = app->Store().Setting(base::Context(), "web_remote");
  // The stored version is 4, so only 5 is taken: 4 repeats it and 6 skips one. The reply carries
  // the current version, from which the page can work out the right one.
  for (int64_t v : {4, 6}) {
    auto bad = choose({{"version", v}});
    EXPECT_EQ(bad.status, 409);
    EXPECT_EQ(bad.JSON(),
              (json{{"error",
                     {{"code", "bad_version"}, {"message", "version must be the current one + 1"}, {"current", 4}}}}));
  }
  // The version is right here, so the 400 is due to the salt alone.
  auto invalid = choose({{"salt", "zz"}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.JSON(), ErrorBody("bad_request", "salt must be hex (16 bytes)"));
  EXPECT_EQ(app->Store().Setting(base::Context(), "web_remote"), before);

  // Moves the clock away from the time of the setup record, so that a changedAt equal to Now()
  // must have been taken at this request.
  clock.Advance(90s);
  auto chosen = choose(json::object());
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.Ordered().dump(), R"({"web":{"kind":"password","changedAt":)" + std::to_string(Now()) +
                                         R"(,"version":5,"enabled":true,"tag":"abcdefghijklmnop","left":false}})");
  WebRemote rec = Web().Load(base::Context());
  EXPECT_EQ(rec.kind, "password");
  // The salt and the verifier were sent in capitals and are stored in lower case.
  EXPECT_EQ(rec.salt, std::string(32, 'a'));
  EXPECT_EQ(rec.verifier, "abc");
  EXPECT_EQ(rec.iter, 210000);
  EXPECT_TRUE(log.Has("log", "[server] web: page password chosen (v5, setup/remote)"));
  // The tunnel keeps its setup session until it closes.
  EXPECT_EQ(setup.Call("GET", "/api/channels").status, 403);
  EXPECT_EQ(setup.Call("GET", "/api/state").JSON()["web"]["kind"], "password");

  auto local = Local();
  // Without kind or iter the body is still complete. A password exists by now, so the log line
  // says "changed" where the setup session's said "chosen".
  ASSERT_EQ(
      local->Call("POST", "/api/password", json{{"salt", salt}, {"verifier", "abd"}, {"version", 6}}.dump()).status,
      200);
  EXPECT_TRUE(log.Has("log", "[server] web: page password changed (v6, trusted/trusted)"));
}

// ---- Bodies

TEST_F(WebAPITest, BadBodiesChangeNothing) {
  BuildWith();
  Channel("one", "One TV");
  int autostart_calls = 0;
  // Counts the calls instead of touching the system. A refused body must leave the count at 0,
  // which shows that the body is checked before the platform is asked.
  platform::SetAutostart = [&](bool) {
    ++autostart_calls;
    return base::Error();
  };
  auto local = Local();
  const json invalid = ErrorBody("bad_request", "invalid JSON body");
  const json schedule_400 = ErrorBody("bad_request", "channelKey, startAt < endAt (24 h at most) are required");
  const json on_400 = ErrorBody("bad_request", "on is required");
  const std::string good_manual = json{{"channelKey", "one"}, {"startAt", Now() + 60}, {"endAt", Now() + 120}}.dump();
  // A value that ends exactly at the limit, and one a byte past it.
  auto padded = [](size_t total) {
    std::string head = R"({"pad":")";
    // The head is 8 bytes and the tail 2, so a total of 65536 takes 65526 letters x and the
    // closing brace is the last byte that fits the limit.
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::string what, path, body;
    json reply;
  };
  // Two refusals are told apart. A body that is no JSON object, or has a member of the wrong type,
  // is "invalid JSON body"; a readable one that lacks what the route needs gets the route's own
  // text, and null counts as an empty object. 86401 s is one second over a day. In the last case a
  // progStart of 0 counts as no guide entry, so the body is judged as a manual one, without
  // startAt and endAt.
  const std::vector<Case> cases = {
      {"empty", "/api/recordings", "", invalid},
      {"not JSON", "/api/recordings", "{\"channelKey\":", invalid},
      {"garbage", "/api/autostart", "yes please", invalid},
      {"null", "/api/recordings", "null", schedule_400},
      {"empty object", "/api/recordings", "{}", schedule_400},
      {"null autostart", "/api/autostart", "null", on_400},
      {"no on", "/api/autostart", "{}", on_400},
      {"array", "/api/recordings", "[1]", invalid},
      {"number", "/api/autostart", "5", invalid},
      {"text on", "/api/autostart", R"({"on":"yes"})", invalid},
      {"text seconds", "/api/recordings/x/extend", R"({"seconds":"x"})", invalid},
      {"fraction", "/api/password", R"({"version":1.5})", invalid},
      {"fraction start", "/api/recordings", R"({"channelKey":"one","startAt":1.5,"endAt":2})", invalid},
      {"key as number", "/api/recordings", R"({"channelKey":5})", invalid},
      {"lone surrogate", "/api/recordings", R"({"channelKey":"\ud800"})", invalid},
      {"past the limit", "/api/recordings", padded(65537), invalid},
      {"no channel", "/api/recordings", json{{"startAt", Now() + 60}, {"endAt", Now() + 120}}.dump(), schedule_400},
      {"a second too long", "/api/recordings",
       json{{"channelKey", "one"}, {"startAt", Now() + 60}, {"endAt", Now() + 60 + 86401}}.dump(), schedule_400},
      {"reversed", "/api/recordings", json{{"channelKey", "one"}, {"startAt", Now() + 60}, {"endAt", Now()}}.dump(),
       schedule_400},
      {"guide id without start", "/api/recordings",
       json{{"channelKey", "one"}, {"epgId", "g1"}, {"progStart", 0}, {"progStop", Now() + 600}}.dump(), schedule_400},
  };
  const std::string record = app->Store().Setting(base::Context(), "web_remote");
  for (const auto& c : cases) {
    auto got = local->Call("POST", c.path, c.body);
    EXPECT_EQ(got.JSON(), c.reply) << c.what << ": " << got.body;
    EXPECT_EQ(got.status, 400) << c.what;
  }
  EXPECT_EQ(RecordingCount(), 0);
  EXPECT_EQ(autostart_calls, 0);
  EXPECT_EQ(app->Store().Setting(base::Context(), "web_remote"), record);

  // At the limit the value counts; what follows a good value is never
  // looked at.
  EXPECT_EQ(local->Call("POST", "/api/autostart", padded(65536)).JSON(), on_400);
  // The body is longer than the limit as a whole, but its first value ends far inside it, so the
  // recording is made.
  EXPECT_EQ(local->Call("POST", "/api/recordings", good_manual + "}{ not json" + std::string(70000, ' ')).status, 201);
  // The first of the two values counts, and the single call below shows that the second had no
  // effect.
  EXPECT_EQ(local->Call("POST", "/api/autostart", R"({"on":false} {"on":true})").status, 200);
  EXPECT_EQ(autostart_calls, 1);
  EXPECT_EQ(RecordingCount(), 1);
}

// A body the client holds back or cuts says nothing of its data: it is
// answered as cut, even when a whole value came before the cut, and
// changes nothing. The tunnel hands the page whole bodies, so the page's
// handler is served here on a socket, behind the session the tunnel gives.
TEST_F(WebAPITest, ABodyCutByItsPaceOrItsConnectionIsAnsweredAsCut) {
  BuildWith();
  Channel("one", "One TV");
  const std::string planned = Insert(Row("one", "Planned", "scheduled", Now() + 60, Now() + 600));
  int autostart_calls = 0;
  platform::SetAutostart = [&](bool) {
    ++autostart_calls;
    return base::Error();
  };
  auto built = WebAPIHandler(Deps());
  ASSERT_TRUE(built) << built.error().Message();
  // Stands in for the tunnel: it puts a trusted session into the request's context before the
  // page's handler sees it. Without it the gate would answer each request with 403 and no body
  // would be read.
  httpx::Handler page = [h = *built](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    r.set_context(webtunnel::WithSession(r.context(), {.kind = "trusted", .trust = Trust::kTrusted, .peer = "p"}));
    h(w, r);
  };
  // The stall becomes the server's body read timeout; close_write has the client end its sending
  // side after the request.
  struct Rule {
    const char* name;
    base::Duration stall;
    bool close_write;
    int status;
    json reply;
  };
  // The short timeout keeps the first case quick. The second gets 10 s, so that the ended
  // connection is noticed long before the timeout could answer in its place.
  const Rule rules[] = {
      {"no byte for the read timeout", 300ms, false, 408, ErrorBody("request_timeout", "request body too slow")},
      {"the connection ended", 10s, true, 400, ErrorBody("bad_request", "request body cut short")},
  };
  struct Route {
    std::string path, body;  // body: a whole value, declared longer than it is
  };
  // Each body is a whole JSON value that its route can read. A route that acted as soon as the
  // value was complete would show up in the checks after the loop.
  const Route routes[] = {
      {"/api/recordings", json{{"channelKey", "one"}, {"startAt", Now() + 60}, {"endAt", Now() + 120}}.dump()},
      {"/api/recordings/" + planned + "/extend", R"({"seconds":600})"},
      {"/api/password", json{{"salt", std::string(32, 'A')}, {"verifier", "abd"}, {"version", 1}}.dump()},
      {"/api/autostart", R"({"on":true})"},
  };
  const std::string record = app->Store().Setting(base::Context(), "web_remote");
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    httpx::ServerOptions o;
    o.body_read_timeout = rule.stall;
    // The timeout is an option of the server, so each rule gets a server of its own and runs all
    // four routes against it.
    testutil::ServingHTTP s(page, o);
    for (const Route& route : routes) {
      SCOPED_TRACE(route.path);
      // Declares 100 bytes more than it sends: {"on":true} is 11 bytes and is announced as 111.
      // The server is left waiting for the rest after a complete value has arrived.
      const std::string request = "POST " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                  std::to_string(route.body.size() + 100) + "\r\n\r\n" + route.body;
      auto [status, reply] = api::apptest::RawCall(s.port(), request, rule.close_write);
      EXPECT_EQ(status, rule.status) << reply.dump();
      EXPECT_EQ(reply, rule.reply);
    }
  }
  // The one recording is the row inserted at the start, and its end has not moved.
  EXPECT_EQ(RecordingCount(), 1);
  EXPECT_EQ(app->Store().Recording(base::Context(), planned)->end_at, Now() + 600);
  EXPECT_EQ(app->Store().Setting(base::Context(), "web_remote"), record);
  EXPECT_EQ(autostart_calls, 0);
}

// ---- Scheduling and the recording commands

TEST_F(WebAPITest, ScheduleStopExtendDelete) {
  BuildWith();
  Channel("one", "One TV");
  auto t = Local();
  const int64_t now = Now();
  auto post = [&](const json& body) { return t->Call("POST", "/api/recordings", body.dump()); };

  // The guide path: twice the same programme is one recording.
  json guide = {{"channelKey", "one"},
                {"epgId", "g1"},
                {"progStart", now + 3600},
                {"progStop", now + 7200},
                {"title", "  News at Ten  "},
                {"startAt", 5},
                {"endAt", 1}};
  // The body's startAt and endAt are reversed and would be refused on the manual path. They do no
  // harm here, as the guide entry's own times are used once epgId and progStart are set. The
  // status tells a new recording, 201, from one that was already planned, 200.
  auto first = post(guide);
  ASSERT_EQ(first.status, 201) << first.body;
  auto again = post(guide);
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string news = first.JSON()["id"];
  EXPECT_EQ(again.JSON()["id"], news);
  EXPECT_EQ(first.JSON()["title"], "News at Ten");
  EXPECT_EQ(first.JSON()["epgId"], "g1");
  EXPECT_EQ(first.JSON()["followEPG"], true) << first.body;
  EXPECT_EQ(first.JSON()["createdBy"], "web");
  EXPECT_TRUE(log.Has("log", "[server] web: \"News at Ten\" scheduled from the page (trusted/trusted)"));

  // The manual path: a day at most, no pads, titles cut to 200 bytes.
  struct Case {
    std::string title, stored;
    int64_t length;
  };
  // The cut comes before the trim: three spaces and 247 letters become three spaces and 197
  // letters, and then 197 letters. In the last title the cut at byte 200 splits the two bytes of
  // an é, and the half left over is replaced by U+FFFD, which makes 202 bytes. A length of 86400 s
  // is the full day still allowed.
  const std::vector<Case> cases = {
      {std::string(250, 'b'), std::string(200, 'b'), 86400},
      {"   " + std::string(247, 'c'), std::string(197, 'c'), 60},
      {std::string(199, 'd') + "\xc3\xa9" + "tail", std::string(199, 'd') + "\xef\xbf\xbd", 60},
  };
  int64_t start = now;
  for (const auto& c : cases) {
    // Each recording starts a minute after the one before, so none of them repeats another's
    // start.
    start += 60;
    // A guide id with a progStart of 0 takes the manual path, and the checks below show that the
    // id is dropped and the recording does not follow the guide.
    auto made = post({{"channelKey", "one"},
                      {"startAt", start},
                      {"endAt", start + c.length},
                      {"title", c.title},
                      {"epgId", "g2"},
                      {"progStart", 0}});
    ASSERT_EQ(made.status, 201) << made.body;
    json j = made.JSON();
    EXPECT_EQ(j["title"], c.stored);
    EXPECT_EQ(j["padBeforeS"], 0);
    EXPECT_EQ(j["padAfterS"], 0);
    EXPECT_EQ(j["followEPG"], false);
    EXPECT_FALSE(j.contains("epgId"));
    // With both pads at 0 the stored times are exactly as far apart as the ones sent.
    EXPECT_EQ(j["endAt"].get<int64_t>() - j["startAt"].get<int64_t>(), c.length);
    EXPECT_EQ(app->Store().Recording(base::Context(), j["id"].get<std::string>())->title, c.stored);
  }
  auto unknown = post({{"channelKey", "nope"}, {"startAt", now + 60}, {"endAt", now + 120}});
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.JSON()["error"]["code"], "unknown_channel");

  // A title that quotes, breaks lines and escapes is logged as one line.
  auto odd = post({{"channelKey", "one"}, {"startAt", now + 5000}, {"endAt", now + 5060}, {"title", "A \"q\"\r\nB\\"}});
  ASSERT_EQ(odd.status, 201);
  EXPECT_TRUE(log.Has("log", R"([server] web: "A \"q\"\r\nB\\" scheduled from the page (trusted/trusted))"));

  // Extend: 1800 s without a body, ±6 h at most, never 0.
  const int64_t end = first.JSON()["endAt"], pad = first.JSON()["padAfterS"];
  // This route accepts a request with no body at all, where the schedule and autostart routes
  // answer an empty one with 400.
  auto extended = t->Call("POST", "/api/recordings/" + news + "/extend");
  ASSERT_EQ(extended.status, 200) << extended.body;
  EXPECT_EQ(extended.JSON()["endAt"], end + 1800);
  // The added time is kept as padding after the programme, so padAfterS grows by the same 1800 s
  // as the end.
  EXPECT_EQ(extended.JSON()["padAfterS"], pad + 1800);
  EXPECT_TRUE(log.Has("log", "[server] web: " + news + " extended by 1800 s from the page"));
  // Six hours are 21600 s, so 21601 is the first value refused on either side. INT64_MIN has no
  // positive counterpart in 64 bits, so it would overflow in a range check that negates the
  // number.
  for (int64_t s : {int64_t{0}, int64_t{21601}, int64_t{-21601}, INT64_MIN, INT64_MAX}) {
    auto bad = t->Call("POST", "/api/recordings/" + news + "/extend", json{{"seconds", s}}.dump());
    EXPECT_EQ(bad.JSON(), ErrorBody("bad_request", "seconds must be within ±6 h")) << s;
  }
  // Both limits are themselves allowed. The forward step goes first, so that there are six hours
  // to take back.
  for (int64_t s : {int64_t{21600}, int64_t{-21600}}) {
    EXPECT_EQ(t->Call("POST", "/api/recordings/" + news + "/extend", json{{"seconds", s}}.dump()).status, 200) << s;
  }
  EXPECT_EQ(t->Call("POST", "/api/recordings/nope/extend", "{}").JSON(), ErrorBody("not_found", "recording not found"));

  // Stop and delete.
  auto nothing = t->Call("POST", "/api/recordings/nope/stop", "ignored body");
  // The text sent with the stop is not JSON, and the 200 shows that this route does not parse a
  // body.
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.JSON()["result"], "nothing_to_cancel");
  EXPECT_TRUE(log.Has("log", "[server] web: nothing_to_cancel nope from the page (trusted/trusted)"));
  auto stopped = t->Call("POST", "/api/recordings/" + news + "/stop");
  EXPECT_EQ(stopped.Ordered().dump(),
            R"({"id":")" + news + R"(","title":"News at Ten","state":"cancelled","result":"cancelled"})");
  EXPECT_TRUE(log.Has("log", "[server] web: cancelled " + news + " from the page (trusted/trusted)"));

  store::Recording running = Row("one", "Live", "recording", now - 60, now + 600);
  running.started_at = now - 60;
  const std::string live = Insert(running);
  const std::string planned = Insert(Row("one", "Later", "scheduled", now + 900, now + 1800));
  const std::string finished = Insert(Row("one", "Over", "done", now - 900, now - 300));
  // A running recording is refused, so the page has to stop it first and delete it afterwards.
  EXPECT_EQ(t->Call("DELETE", "/api/recordings/" + live).JSON(),
            ErrorBody("recording_in_progress", "stop the recording first"));
  // Deleting a recording that has not started cancels it, and the result says which of the two
  // happened. The log uses the same word.
  EXPECT_EQ(t->Call("DELETE", "/api/recordings/" + planned).Ordered().dump(),
            R"({"id":")" + planned + R"(","result":"cancelled"})");
  EXPECT_TRUE(log.Has("log", "[server] web: cancelled " + planned + " from the page"));
  EXPECT_EQ(t->Call("DELETE", "/api/recordings/" + finished).JSON()["result"], "deleted");
  EXPECT_TRUE(log.Has("log", "[server] web: deleted " + finished + " from the page"));
  // The first delete removed the row, so the second finds nothing.
  EXPECT_EQ(t->Call("DELETE", "/api/recordings/" + finished).JSON(), ErrorBody("not_found", "recording not found"));
}

// The page's delete of a finished recording whose files are on the
// recordings disk, away: refused with the disk's state and nothing lost;
// with the disk back, deleted with its files.
TEST_F(WebAPITest, ADeleteWhileTheRecordingsDiskIsAwayWaitsForTheDisk) {
  namespace fs = std::filesystem;
  const std::string rec = dir.Join("rec");
  fs::create_directories(dir.Join("data"));
  // Names the recordings folder in the data folder before the server is built. As long as the
  // folder lacks the marker file and the part written further down, the server takes the disk for
  // missing.
  std::ofstream(dir.Join("data/recordings-folder")) << rec;
  BuildWith();
  Channel("one", "One TV");
  auto t = Local();
  const int64_t now = Now();
  const std::string id = Insert(Row("one", "Over", "done", now - 900, now - 300));
  const std::string part = rec + "/Over/part-0001.ts";
  // The row names a part that is not on disk yet, which is how a recording looks while its disk is
  // away.
  ASSERT_FALSE(app->Store().InsertSegment(base::Context(), {id, 1, part, 188, now - 900, now - 300, true}));

  auto refused = t->Call("DELETE", "/api/recordings/" + id);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.JSON(), ErrorBody("disk_missing", "the recordings disk is not mounted")) << refused.body;
  // The row must outlive the refusal: with it gone, nothing would lead to the files once the disk
  // returns.
  EXPECT_TRUE(app->Store().Recording(base::Context(), id));
  EXPECT_FALSE(log.Has("log", "web: deleted " + id));

  // Brings the disk back: the part at the path and size that its row gives, and the marker file at
  // the top of the folder. The same request now succeeds and takes both the row and the file.
  fs::create_directories(rec + "/Over");
  std::ofstream(rec + "/.luram-recordings") << "";
  std::ofstream(part) << std::string(188, 'G');
  EXPECT_EQ(t->Call("DELETE", "/api/recordings/" + id).JSON()["result"], "deleted");
  EXPECT_FALSE(app->Store().Recording(base::Context(), id));
  EXPECT_FALSE(fs::exists(part));
}

// Both searches with and without a query, the shape of their results, and the span of time that
// the guide search covers.
TEST_F(WebAPITest, Searches) {
  BuildWith();
  Channel("one", "Sport One");
  ASSERT_FALSE(app->Store().UpsertChannel(
      base::Context(),
      store::Channel{
          "two", "acc", "http://127.0.0.1:9/2", "Sport Two", "http://logo/2", "Sports", "de", "", false, {}}));
  auto t = Local();
  // Of two q values the first is used, and the match ignores case: "sport" finds "Sport One".
  auto got = t->Call("GET", "/api/channels?q=sport&q=nothing");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Ordered().dump(), R"({"channels":[{"key":"one","name":"Sport One","logo":"","group":""},)"
                                  R"({"key":"two","name":"Sport Two","logo":"http://logo/2","group":"Sports"}]})");
  // A missing or empty query gives an empty list and not the whole line-up.
  EXPECT_EQ(t->Call("GET", "/api/channels").Ordered().dump(), R"({"channels":[]})");
  EXPECT_EQ(t->Call("GET", "/api/programmes?q=").Ordered().dump(), R"({"programmes":[]})");

  // The guide from now for eight days.
  const int64_t now = Now();
  auto w = app->Store().BeginProgrammes(base::Context(), "src", {});
  // One programme that ended an hour and a half ago, one that starts in an hour, and one a minute
  // past the eight days (8 × 86400 = 691200 s). Only the second may be found.
  for (int64_t start : {now - 7200, now + 3600, now + 691200 + 60}) {
    store::Programme p;
    p.epg_id = "two.epg";
    p.start = start;
    p.stop = start + 1800;
    p.title = "Match of the Day";
    // The programmes go straight into the store, so the test works out the series key for them.
    p.series_key = sched::SeriesKey(p.title);
    ASSERT_FALSE(w.Add(p));
  }
  ASSERT_TRUE(w.Finish({}));
  // Writes channel "two" again, now with the guide id of the programmes. This is what ties the
  // entry found below to a channel.
  ASSERT_FALSE(app->Store().UpsertChannel(
      base::Context(),
      store::Channel{
          "two", "acc", "http://127.0.0.1:9/2", "Sport Two", "http://logo/2", "Sports", "de", "two.epg", false, {}}));
  auto found = t->Call("GET", "/api/programmes?q=match");
  ASSERT_EQ(found.status, 200) << found.body;
  // The programme lasts 1800 s, so it stops at now + 3600 + 1800 = now + 5400.
  EXPECT_EQ(found.Ordered().dump(),
            R"({"programmes":[{"epgId":"two.epg","start":)" + std::to_string(now + 3600) + R"(,"stop":)" +
                std::to_string(now + 5400) +
                R"(,"title":"Match of the Day","subTitle":"","episodeNum":"","category":"","icon":"",)"
                R"("channel":{"key":"two","name":"Sport Two","logo":"http://logo/2","group":"Sports"}}]})");
}

// ---- Devices, pairing, automatic start, leaving, updates

TEST_F(WebAPITest, PairingDevicesAutostartLeaveUpdate) {
  BuildWith();
  auto local = Local();
  // The remote and the LAN tunnel sign in with the same password, so what differs in the replies
  // below comes from where they connect, not from how they signed in.
  auto remote = Signed(Trust::kRemote);
  auto lan = Signed(Trust::kLan);

  // Pairing opens from the home network only, even while open.
  const json far = ErrorBody("forbidden_remote", "pairing opens only from the home network");
  EXPECT_EQ(remote->Call("POST", "/api/pairing").JSON(), far);
  // The refusal must leave the window shut; a 403 sent after opening it would fail here.
  EXPECT_FALSE(app->Pairing().IsOpen());
  auto opened = lan->Call("POST", "/api/pairing", "ignored");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.JSON()["pairing"]["open"], true);
  // The window stays open for half an hour, 1800 s from the request.
  EXPECT_EQ(opened.JSON()["pairing"]["until"], Now() + 1800);
  EXPECT_EQ(opened.JSON()["pairing"]["canPair"], true);
  EXPECT_TRUE(log.Has("log", "[server] web: pairing window opened from the page (password/lan)"));
  auto refused = remote->Call("POST", "/api/pairing");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.JSON(), far);

  // Revoking twice.
  ASSERT_TRUE(app->Pairing().Pair(base::Context(), "dev1", "Phone", "ios", "", ""));
  // Revoking is allowed from outside the home although pairing is not.
  EXPECT_EQ(remote->Call("DELETE", "/api/devices/dev1").status, 204);
  EXPECT_TRUE(log.Has("log", "[server] web: device dev1 revoked from the page (password/remote)"));
  EXPECT_EQ(remote->Call("DELETE", "/api/devices/dev1").JSON(), ErrorBody("not_found", "device not found"));

  // Automatic start: managed elsewhere, refused by the system, switched.
  platform::UsePortableDefaults();
  // The portable defaults report that start-up is managed elsewhere. The route answers this error
  // with a code of its own; any other error from the platform becomes autostart_denied and carries
  // the system's text, as the next call shows.
  auto managed = local->Call("POST", "/api/autostart", R"({"on":true})");
  EXPECT_EQ(managed.status, 409);
  EXPECT_EQ(managed.JSON(), ErrorBody("autostart_unsupported", platform::ErrStartupManaged().Message()));
  bool on = false;
  // Fails for switching on and succeeds for switching off, so one stub serves both calls.
  platform::SetAutostart = [&](bool v) { return v ? base::Errorf("access denied") : base::Error(); };
  platform::Autostart = [&] { return platform::AutostartState{true, on, "boot", "", ""}; };
  EXPECT_EQ(local->Call("POST", "/api/autostart", R"({"on":true})").JSON(),
            ErrorBody("autostart_denied", "access denied"));
  auto off = local->Call("POST", "/api/autostart", R"({"on":false})");
  // The reply is the state that the platform reports after the switch, in the same form as in the
  // state object.
  EXPECT_EQ(off.Ordered().dump(), R"({"autostart":{"known":true,"on":false,"supported":true,"how":""}})");
  EXPECT_FALSE(log.Has("log", "autostart"));

  // Updates.
  updates->refuse = update::ErrBusyRecording();
  // The refused update keeps the updater's own code, so the page can tell a running recording from
  // other reasons.
  auto busy = local->Call("POST", "/api/update");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.JSON()["error"]["code"], "update_busy_recording");
  updates->refuse = {};
  // A header that names no usable language falls back to English instead of failing the request.
  auto started = local->Call("POST", "/api/update", "", json{{"Accept-Language", "xx, ;;;q=bad"}});
  // 202 and not 200, because the update has only begun; the state in the reply already shows it
  // downloading.
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.JSON()["update"]["state"], "downloading");
  EXPECT_EQ(started.JSON()["update"]["how"], "how:en");
  EXPECT_TRUE(log.Has("log", "[server] web: update started from the page (trusted/trusted)"));

  // Leaving: the record is off, and the next state says so.
  auto left = remote->Call("POST", "/api/web/leave");
  ASSERT_EQ(left.status, 200);
  // The kind falls back to "code" although the verifier is still stored, as the check at the end
  // shows. It follows from the record being switched off, not from the password being gone.
  EXPECT_EQ(left.JSON()["web"]["kind"], "code");
  EXPECT_EQ(left.JSON()["web"]["enabled"], false);
  EXPECT_EQ(left.JSON()["web"]["left"], true);
  EXPECT_EQ(left.JSON()["web"]["tag"], "abcdefghijklmnop");
  EXPECT_TRUE(log.Has("log", "[server] web: server removed from the web page (password/remote)"));
  EXPECT_TRUE(Web().kick().TryTake());
  WebRemote rec = Web().Load(base::Context());
  EXPECT_FALSE(rec.enabled);
  EXPECT_TRUE(rec.left);
  EXPECT_FALSE(rec.verifier.empty()) << "the password stays for the companion app to switch on again";
}

// Leaving must work where remote access was not set up at all: the left flag is stored, and the
// other members keep their defaults.
TEST_F(WebAPITest, LeaveWithoutAnyRecordStoresTheFlags) {
  BuildWith();
  auto t = Local();
  auto left = t->Call("POST", "/api/web/leave");
  ASSERT_EQ(left.status, 200);
  EXPECT_EQ(left.Ordered().dump(),
            R"({"web":{"kind":"code","changedAt":0,"version":0,"enabled":false,"tag":"","left":true}})");
  // The salt is valid and version 1 follows 0, so the refusal is about the missing remote access
  // and not about the body.
  EXPECT_EQ(
      t->Call("POST", "/api/password", json{{"salt", std::string(32, 'a')}, {"verifier", "5"}, {"version", 1}}.dump())
          .JSON(),
      ErrorBody("no_remote", "turn on remote access in Luram Connect first"));
}

// ---- Media

class WebMediaTest : public WebAPITest {
 protected:
  // A finished recording of two part files; its bytes.
  std::string Finished(const std::string& title, std::string* id) {
    testutil::TSGen gen;
    std::string all;
    store::Recording r = Row("one", title, "done", Now() - 900, Now() - 300);
    *id = Insert(r);
    // Two files, so that the route has to join them: the returned text is their bytes in order of
    // seq, which is what a full read must deliver.
    for (int seq = 1; seq <= 2; ++seq) {
      auto packets = gen.Frames(10);
      std::string bytes(packets.begin(), packets.end());
      const std::string path = dir.Join("rec/part-" + std::to_string(seq) + ".ts");
      std::ofstream(path, std::ios::binary) << bytes;
      // The size in the row is that of the file, as the route's lengths and ranges must add up to
      // the real bytes.
      store::Segment seg{*id, seq, path, static_cast<int64_t>(bytes.size()), Now() - 900, Now() - 300, true};
      EXPECT_FALSE(app->Store().InsertSegment(base::Context(), seg));
      all += bytes;
    }
    return all;
  }
};

// A finished recording answers like a fixed file: part and full reads, the headers that go with
// them, and a title that must not break out of its header.
TEST_F(WebMediaTest, FinishedRecordingIsAByteRangeResource) {
  BuildWith();
  Start();
  Channel("one", "One TV");
  std::string id;
  // Holds what is hard to put into a header or JSON: quotes, a line break followed by what looks
  // like a header, a backslash, and a byte that is not UTF-8.
  const std::string title = "Film \"Noir\"\r\nX-Evil: 1\\ \xff";
  const std::string bytes = Finished(title, &id);
  auto t = Local();
  const std::string path = "/api/recordings/" + id + "/media";

  // Both ends of a range are included, so 0-187 is 188 bytes.
  auto head = t->Call("GET", path, "", json{{"Range", "bytes=0-187"}});
  ASSERT_EQ(head.status, 206);
  EXPECT_EQ(head.body, bytes.substr(0, 188));
  EXPECT_EQ(head.Header("content-range"), "bytes 0-187/" + std::to_string(bytes.size()));
  EXPECT_EQ(head.Header("content-type"), "video/mp2t");
  EXPECT_EQ(head.Header("accept-ranges"), "bytes");
  // The quotes are dropped, and the line break, the backslash and the stray byte are written as
  // escapes. The value stays on one line, so no x-evil header comes into being.
  EXPECT_EQ(head.Header("content-disposition"), R"(inline; filename="Film Noir\r\nX-Evil: 1\\ \xff.ts")");
  EXPECT_EQ(head.Header("x-evil"), "");
  EXPECT_FALSE(head.Header("etag").empty());
  EXPECT_EQ(head.Header("x-luram-growing"), "");
  auto whole = t->Call("GET", path);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.Header("content-length"), std::to_string(bytes.size()));

  // Every Range the local API's route answers, the page gets the same way.
  const std::string token = Token();
  // Malformed, multiple, reversed, suffix, wrong unit, past the end, open-ended and spaced. The
  // expected answers are not spelled out but taken from the local API, so the two routes cannot
  // drift apart unnoticed.
  for (const std::string range : {"bytes=abc", "bytes=0-1,5-9", "bytes=9-0", "bytes=-188", "items=0-1",
                                  "bytes=99999999-", "bytes=3760-", "bytes= 0 - 1 "}) {
    auto page = t->Call("GET", path, "", json{{"Range", range}});
    auto api =
        Do("GET", "/v1/recordings/" + id + "/media", "", {{"Authorization", "Bearer " + token}, {"Range", range}});
    EXPECT_EQ(page.status, api.status) << range;
    EXPECT_EQ(page.body, api.body) << range;
    EXPECT_EQ(page.Header("content-range"), api.headers.Get("Content-Range")) << range;
  }
  EXPECT_EQ(t->Call("GET", "/api/recordings/nope/media").JSON(), ErrorBody("not_found", "not found"));
  // The title's stray byte never reaches a reply as it is.
  auto state = t->Call("GET", "/api/state");
  ASSERT_EQ(state.status, 200);
  ASSERT_FALSE(state.JSON().is_discarded()) << "the state is valid UTF-8";
  // JSON must be valid UTF-8, so here the stray byte becomes U+FFFD. The line break can stay,
  // since JSON escapes it.
  EXPECT_EQ(state.JSON()["recordings"][0]["title"], "Film \"Noir\"\r\nX-Evil: 1\\ \xef\xbf\xbd");
}

// A recording that a paced loopback stream feeds, read while it grows,
// cancelled mid-stream and followed to its stop.
TEST_F(WebMediaTest, GrowingRecordingFollowsItsPartsUntilStopped) {
  testutil::FakeProvider provider;
  testutil::TSGen gen;
  testutil::StreamPlan plan;
  // Two seconds of video, looped, in chunks of 8 KiB every 20 ms: at most about 400 KB each
  // second. The stream goes on until the recording is stopped.
  auto clip = gen.Seconds(2);
  plan.bytes = clip;
  plan.loop = true;
  plan.chunk = 8 * 1024;
  plan.pace = 20ms;
  provider.Stream("/live/one.ts", {plan});
  // The recorder works in real time against a live stream, so the fixture's standing clock is
  // replaced. The shorter steps and flushes let bytes reach the part file soon enough for a quick
  // test.
  BuildWith([](server::Options& o) {
    o.clock = &base::SystemClock();
    recorder::Timings rt;
    rt.step = 100ms;
    rt.flush = 200ms;
    o.recorder.timings = rt;
  });
  Start();
  Channel("one", "One TV", provider.URL("/live/one.ts"));
  auto t = Local();
  // The server runs on the system clock here, so Now(), which reads the test's clock, would give
  // the wrong start.
  const int64_t now = base::UnixSeconds(base::SystemClock().Now());
  auto made = t->Call("POST", "/api/recordings",
                      json{{"channelKey", "one"}, {"startAt", now}, {"endAt", now + 600}, {"title", "Live"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.JSON()["id"];
  const std::string path = "/api/recordings/" + id + "/media";
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto parts = app->Recorder().Parts(base::Context(), id);
    // Waits until the newest part has 3760 bytes (20 × 188), so that the reads below have
    // something to begin with. After 15 s the loop gives up, and the check behind it prints the
    // log if nothing is growing.
    if (parts && parts->growing && !parts->parts.empty() && parts->parts.back().size >= 20 * 188) break;
    std::this_thread::sleep_for(50ms);
  }
  auto parts = app->Recorder().Parts(base::Context(), id);
  ASSERT_TRUE(parts && parts->growing && !parts->parts.empty()) << log.Dump();
  // The state shows the running job's figures.
  const json state = t->Call("GET", "/api/state").JSON();
  for (const auto& r : state["recordings"]) {
    // The other figures change from moment to moment, so only those that must be there while a job
    // runs are checked.
    if (r["id"] != id) continue;
    EXPECT_GE(r.value("segments", 0), 1) << r.dump();
    EXPECT_FALSE(r["live"]["ingestState"].get<std::string>().empty()) << r.dump();
  }
  auto& c = t->client();

  // Cancelled mid-stream: the stream leaves the tunnel at once.
  {
    const uint32_t mid = t->NextID();
    ASSERT_FALSE(c.Request(mid, "GET", path));
    bool data = false;
    // Reads on until the first data frame of this request. The cancel then meets a stream that has
    // really begun, not one still waiting for its head.
    while (!data) {
      auto m = c.Next();
      ASSERT_TRUE(m);
      data = m->type == 0x02 && m->id == mid;
    }
    auto left = t->CancelAndReuse(mid);
    ASSERT_TRUE(left);
    // The stream has no end of its own, so a cancel that did not take effect would go on far
    // beyond this second.
    EXPECT_LT(*left, 1s);
  }

  // Followed: open-ended, no length, then a stop from another tunnel ends it.
  std::thread stopper;
  // The stop is sent from a second tunnel on its own thread, because this one is busy reading the
  // stream. The pause of 200 ms lets some more data arrive first, so the reader follows real
  // growth.
  PageReply got = t->Follow(path, [&] {
    stopper = std::thread([&] {
      std::this_thread::sleep_for(200ms);
      PageTunnel other(Web(), Trust::kTrusted);
      ASSERT_EQ(other.client().OpenLocal(), "");
      auto stopped = other.Call("POST", "/api/recordings/" + id + "/stop");
      EXPECT_EQ(stopped.JSON()["result"], "stopped") << stopped.body;
    });
  });
  // Fails if the callback was not run, in which case there would be no thread to join.
  ASSERT_TRUE(stopper.joinable());
  stopper.join();
  ASSERT_EQ(got.status, 200);
  // The body came to its proper end and was not just cut off, although its length was not
  // announced.
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.Header("x-luram-growing"), "1");
  EXPECT_EQ(got.Header("cache-control"), "no-store");
  EXPECT_EQ(got.Header("content-length"), "");
  EXPECT_TRUE(got.Header("content-range").starts_with("bytes 0-")) << got.Header("content-range");
  // The star stands for a total not known yet; for the same reason there is no content-length.
  EXPECT_TRUE(got.Header("content-range").ends_with("/*")) << got.Header("content-range");
  // Asked again after the stop, since the list from before it holds the sizes of a file that was
  // still growing.
  parts = app->Recorder().Parts(base::Context(), id);
  ASSERT_TRUE(parts);
  EXPECT_FALSE(parts->growing);
  std::string on_disk;
  for (const auto& p : parts->parts) {
    std::ifstream f(p.path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Each file is read no further than the size the recorder gives for it, which is the extent
    // that a reader is served.
    on_disk += b.substr(0, static_cast<size_t>(p.size));
  }
  EXPECT_EQ(got.body.size(), on_disk.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole video streams; the
  // sizes checked above give the first hint.
  EXPECT_TRUE(got.body == on_disk) << "the followed bytes are the part files";
}

}  // namespace
}  // namespace luram::webremote
