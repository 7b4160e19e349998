// The administrator, update and system routes of a real App on a real
// store, over HTTPS on loopback: the administrator check before anything
// happens, the stop by id prefix, the update refusals against a fake
// updater and against the App's own, storage, the state snapshot's bytes,
// the remote status with relayed and direct-access requests, and the
// self-test with loopback providers.
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/selftest.h"
#include "internal/app/api.h"
#include "internal/app/api_error.h"
#include "internal/discovery/discovery.h"
#include "internal/discovery/responder.h"
#include "internal/epg/guide_fixtures.h"
#include "internal/httpx/client.h"
#include "internal/httpx/server.h"
#include "internal/i18n/i18n.h"
#include "internal/logx/logx.h"
#include "internal/netx/tcp.h"
#include "internal/platform/platform.h"
#include "internal/server/app_rig_test.h"
#include "internal/server/server.h"
#include "internal/store/conns.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/tempdir.h"

namespace luram::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// An updater whose answers the test sets; it notes what it was asked.
class FakeUpdates final : public app::UpdateControl {
 public:
  // The language goes into a copy, so the shared status stays as the test set it. A route that
  // passes "de" gets "how:de" back, which shows the language it chose.
  update::Status Status(std::string_view lang) override {
    std::scoped_lock lock(mu);
    update::Status s = status;
    s.how = "how:" + std::string(lang);
    return s;
  }
  // Takes the lock twice and waits between the two without it, so Status and the test can use the
  // shared fields while a check hangs. The failure text is stored last, so only a status read
  // after the check shows it.
  void Check(const base::Context& ctx) override {
    {
      std::scoped_lock lock(mu);
      ++checks;
      deadline = ctx.Deadline();
      entered = std::chrono::steady_clock::now();
    }
    // A feed that never answers: the check lasts as long as its context.
    if (hang) base::Signal().Wait(ctx, 5s);
    std::scoped_lock lock(mu);
    status.error = "check: no route to feed";
  }
  // A default apply_err means success, so updates are accepted until a test sets an error.
  base::Error Apply(const base::Context&) override {
    std::scoped_lock lock(mu);
    ++applies;
    return apply_err;
  }

  // Guards what the handlers and the test share. hang is read outside it, so it has to be set
  // before a request that starts a check.
  std::mutex mu;
  // The values are positional and follow the member order of update::Status.
  update::Status status{"1.0.33", "", 0, "idle", true, "", true, ""};
  base::Error apply_err;
  bool hang = false;
  int checks = 0, applies = 0;
  // Empty until the first check; the deadline test asserts that it is set before it reads the
  // value.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Taken right after the deadline is read, so deadline minus entered is the time the route really
  // left for the check.
  std::chrono::steady_clock::time_point entered;
};

// An HTTP server of the App's router whose requests carry marks (relayed,
// direct access), as the remote surfaces will give them.
struct Marked : testutil::ServingHTTP {
  // Listens on a port of its own with the App's handler, so one App answers plain and marked
  // requests side by side. The handler is dereferenced at once, so the App must be built before.
  Marked(server::AppPeer& app, netx::Marks marks) : ServingHTTP(*app.Handler(), WithMarks(marks)) {}
  // Static because it runs while the base class is still being constructed.
  static httpx::ServerOptions WithMarks(netx::Marks marks) {
    httpx::ServerOptions o;
    o.marks = marks;
    return o;
  }
};

// Puts an updater and a relay status under the test's control into the App that AppRig builds.
// Build comes before any use of app; environment variables and files that the App should find at
// its start are set up before Build.
class SystemRoutesTest : public server::AppRig {
 protected:
  // adjust runs last, so a test can override every option set here. With fake_updater false the
  // control is left alone and the App uses its own updater.
  void Build(bool fake_updater = true, const std::function<void(app::Config&, server::Options&)>& adjust = {}) {
    server::AppRig::Build([&](app::Config& c, server::Options& o) {
      // The two limits are short to keep the tests quick, and far enough apart that the deadline
      // test can tell which one a route used.
      o.routes.update_check_admin = 300ms;
      o.routes.update_check_device = 1500ms;
      if (fake_updater) o.update.control = fake;
      // A callback and not a fixed value, so a test can change relay after Build and the next
      // request sees it. No value stands for no relay link.
      o.remote.relay_status = [this]() -> std::optional<app::RelayLinkStatus> {
        std::scoped_lock lock(relay_mu);
        return relay;
      };
      if (adjust) adjust(c, o);
    });
  }
  // A recording row as a schedule would store it, a day ahead unless given.
  void AddRecording(const std::string& id, const std::string& state, int64_t start = 0) {
    store::Recording r;
    r.id = id;
    r.channel_key = "ch1";
    r.title = "Show " + id;
    r.state = state;
    r.start_at = start ? start : base::UnixSeconds(clock.Now()) + 86400;
    r.end_at = r.start_at + 3600;
    r.created_at = base::UnixSeconds(clock.Now());
    // An Error is true when it holds a failure, so ASSERT_FALSE means that the insert worked.
    ASSERT_FALSE(app->Store().InsertRecording(base::Context(), r));
  }
  // A row that cannot be read gives an empty string, so an EXPECT_EQ with a state name also proves
  // that the row is there.
  std::string StateOf(const std::string& id) {
    auto r = app->Store().Recording(base::Context(), id);
    return r ? r->state : "";
  }

  // Shared with the App, so the test can set answers and read the counters while the server runs.
  std::shared_ptr<FakeUpdates> fake = std::make_shared<FakeUpdates>();
  std::mutex relay_mu;
  std::optional<app::RelayLinkStatus> relay;
};

// Five routes with five bad keys each, and with the right key on two marked servers, make 35
// requests. All must get 403 and none may leave a trace.
TEST_F(SystemRoutesTest, AdministratorRoutesRefuseBeforeDoingAnything) {
  Build();
  app->Pairing().Close(base::Context());
  std::string token = Token();
  // Closed again after Token, so a window found open at the end could only come from one of the
  // refused requests.
  app->Pairing().Close(base::Context());
  AddRecording("abcdef0001", "scheduled");
  const std::string key = app->AdminKey();
  struct Route {
    std::string method, path, body;
  };
  // Each request would show if it got through: the reset would void the token, the stop would
  // cancel the row, and the update routes would raise the fake's counters.
  const Route routes[] = {
      {"POST", "/v1/admin/pairing-window", R"({"reset":true})"},
      {"GET", "/v1/admin/status", ""},
      {"POST", "/v1/admin/recordings/abcdef0001/stop", ""},
      {"POST", "/v1/admin/update", ""},
      {"POST", "/v1/admin/update/check", ""},
  };
  // No header, a wrong word, and near misses: the key one character short, one too long, and in
  // bearer form. The short one would pass a comparison that stops at the end of the given text.
  const std::optional<std::string> keys[] = {std::nullopt, "wrong", key.substr(0, key.size() - 1), key + "x",
                                             "Bearer " + key};
  Marked relayed(*app, {.relayed = true});
  Marked direct(*app, {.direct = true});
  for (const auto& route : routes) {
    for (const auto& k : keys) {
      std::vector<std::pair<std::string, std::string>> h;
      // A missing header is a case of its own, apart from an empty or wrong value.
      if (k) h.emplace_back("X-Luram-Admin", *k);
      auto r = Do(route.method, route.path, route.body, h);
      EXPECT_EQ(r.status, 403) << route.path << " " << k.value_or("(none)");
      // Compared byte for byte, so a missing key and a wrong one get the same answer.
      EXPECT_EQ(r.body, "{\"code\":\"forbidden\",\"message\":\"local administrators only\"}\n");
    }
    // The right key, but not over the local surface.
    for (int port : {relayed.port(), direct.port()}) {
      auto r = Do(route.method, route.path, route.body, {Admin()}, port);
      EXPECT_EQ(r.status, 403) << route.path << " on " << port;
      EXPECT_EQ(r.JSON()["code"], "forbidden");
    }
  }
  // The effects are checked once, after all the requests, since any single one that got through
  // would still show here.
  EXPECT_FALSE(app->Pairing().IsOpen());
  EXPECT_EQ(StateOf("abcdef0001"), "scheduled");
  EXPECT_EQ(fake->applies, 0);
  EXPECT_EQ(fake->checks, 0);
  EXPECT_EQ(Do("GET", "/v1/settings", "", {Bearer(token)}).status, 200) << "no reset happened";
}

// Every route the API's own router holds keeps to its access class, so a
// route added later is checked too: the open routes are the few listed
// here, those under /v1/admin/ want the administrator's key on the local
// surface, every other one a device token.
TEST_F(SystemRoutesTest, EveryRouteOfTheRouterKeepsItsAccessClass) {
  Build();
  // This second router only supplies the list of patterns; the requests below go to the App's own
  // server.
  httpx::Router router;
  app->MountRoutes(router);
  ASSERT_FALSE(router.Err()) << router.Err().Message();
  auto handler = app->Handler();
  ASSERT_TRUE(handler) << handler.error().Message();
  const std::set<std::string> open = {"POST /v1/pair",
                                      "GET /v1/pair/challenge",
                                      "POST /v1/pair/inherit",
                                      "GET /v1/info",
                                      "GET /{$}",
                                      "GET /web/{rel...}",
                                      "GET /web/ws"};
  const std::vector<std::string> patterns = router.Patterns();
  // The loop below only skips patterns that exist, so a stale entry in the open list would go
  // unnoticed without this check.
  for (const auto& o : open) {
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), o), patterns.end()) << o << " is gone";
  }
  int device = 0, admin = 0;
  for (const std::string& pattern : patterns) {
    if (open.contains(pattern)) continue;
    size_t sp = pattern.find(' ');
    ASSERT_NE(sp, std::string::npos) << pattern << ": every route names its method";
    const std::string method = pattern.substr(0, sp);
    // A request path the pattern matches: each wildcard becomes a segment.
    std::string path;
    std::string_view rest = std::string_view(pattern).substr(sp + 1);
    // Copies the text up to the next brace, replaces the wildcard and goes on behind it. For
    // example "/a/{id}/b" becomes "/a/x0000000001/b".
    while (!rest.empty()) {
      size_t open_at = rest.find('{');
      // With no brace left open_at is npos; substr then takes the whole rest and the next line
      // ends the loop.
      path += rest.substr(0, open_at);
      if (open_at == std::string_view::npos) break;
      size_t close_at = rest.find('}', open_at);
      std::string_view name = rest.substr(open_at + 1, close_at - open_at - 1);
      // "{$}" only pins the end of the path and adds nothing. A name that ends in "..." may span
      // several segments, so it gets two.
      if (name != "$") path += name.ends_with("...") ? "x/y" : "x0000000001";
      rest.remove_prefix(close_at + 1);
    }
    if (path.starts_with("/v1/admin/")) {
      ++admin;
      for (const auto& h : std::vector<Headers>{{}, {{"X-Luram-Admin", "wrong"}}}) {
        EXPECT_EQ(Do(method, path, "", h).status, 403) << pattern;
      }
      // Even the right key is refused here. The request is raw HTTP text: Content-Length 0 gives a
      // POST a complete, empty body, and Connection: close gives the reply an end.
      std::string got = server::apptest::FromHomeNetwork(*handler, method + " " + path +
                                                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                                       "Content-Length: 0\r\nX-Luram-Admin: " +
                                                                       app->AdminKey() + "\r\n\r\n");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << pattern << " from the home network: " << got.substr(0, 40);
    } else {
      ++device;
      // The ids in the path are made up, so a route that looked for its object before it checked
      // the token would show up with another status than 401.
      for (const auto& h : std::vector<Headers>{{}, {Bearer("not-a-token")}, {Bearer(std::string(43, 'A'))}}) {
        auto r = Do(method, path, "", h);
        EXPECT_EQ(r.status, 401) << pattern << " " << (h.empty() ? "(none)" : h[0].second);
        // HTTP requires this header in a 401 answer.
        EXPECT_FALSE(r.headers.Get("WWW-Authenticate").empty()) << pattern;
      }
    }
  }
  // Lower bounds, so the test cannot pass on a router that holds hardly any routes.
  EXPECT_GT(device, 30);
  EXPECT_GE(admin, 5);
}

// Only a body that decodes with reset as the JSON value true drops the paired devices; the other
// bodies just open the window. The token is the probe: 200 while its device is paired, 401 after
// the reset.
TEST_F(SystemRoutesTest, AdministratorPairingWindow) {
  Build();
  std::string token = Token();
  app->Pairing().Close(base::Context());
  // Bodies that are no pairing request open the window and reset nothing.
  const std::string bodies[] = {"", "not json", R"({"reset":"yes"})", R"({"reset":1})",
                                R"({"reset":true, "pad":")" + std::string(5000, 'x') + "\"}"};
  // The last body does say reset true, but its padding takes it past 5000 bytes and it is ignored
  // like the malformed ones.
  for (const auto& body : bodies) {
    // Closed in each round, so the window seen afterwards was opened by this body and not by the
    // one before.
    app->Pairing().Close(base::Context());
    auto r = Do("POST", "/v1/admin/pairing-window", body, {Admin()});
    ASSERT_EQ(r.status, 200) << body.substr(0, 40) << ": " << r.body;
    EXPECT_EQ(r.JSON()["reset"], false) << body.substr(0, 40);
    EXPECT_EQ(r.JSON()["until"], base::UnixSeconds(app->Pairing().Until()));
    auto info = Do("GET", "/v1/info").JSON();
    // InfoJSON leaves the key out while there is no end time, so this equality also shows that the
    // open route sees the window.
    EXPECT_EQ(info["pairingUntil"], r.JSON()["until"]);
    EXPECT_EQ(Do("GET", "/v1/settings", "", {Bearer(token)}).status, 200) << body.substr(0, 40);
  }
  auto r = Do("POST", "/v1/admin/pairing-window", R"({"reset":true})", {Admin()});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["reset"], true);
  EXPECT_EQ(Do("GET", "/v1/settings", "", {Bearer(token)}).status, 401);
}

// Reads the status of a fresh App first, then again after two pairings, a running and a planned
// recording, time passing and a relay link.
TEST_F(SystemRoutesTest, AdministratorStatus) {
  Build();
  auto s = Do("GET", "/v1/admin/status", "", {Admin(), {"Accept-Language", "de"}});
  ASSERT_EQ(s.status, 200) << s.body;
  std::vector<std::string> keys;
  // Plain json sorts its keys; ordered_json keeps the order the server wrote, which is what the
  // list below checks.
  auto ordered = nlohmann::ordered_json::parse(s.body);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"info", "devices", "recordingsActive", "ingests", "live", "line",
                                            "discovery", "uptimeS", "recordingsDir", "autostart", "updateBlocked",
                                            "nextRecordingAt", "relay", "inProgress"}));
  json j = s.JSON();
  // The status was asked for in German and still equals the English info text. The check after it
  // shows that the German text differs, so the match means something.
  EXPECT_EQ(j["info"]["howToOpenPairing"], Do("GET", "/v1/info").JSON()["howToOpenPairing"]) << "English";
  EXPECT_NE(j["info"]["howToOpenPairing"],
            Do("GET", "/v1/info", "", {{"Accept-Language", "de"}}).JSON()["howToOpenPairing"]);
  EXPECT_EQ(j["info"]["update"]["how"], "how:en");
  EXPECT_EQ(j["devices"], json::array());
  // The rig runs without discovery unless a test turns it on, and relay is still empty, so both
  // keys are present with null.
  EXPECT_EQ(j["discovery"], nullptr);
  EXPECT_EQ(j["relay"], nullptr);
  EXPECT_EQ(j["inProgress"], json::array());
  EXPECT_EQ(j["nextRecordingAt"], 0);
  EXPECT_EQ(j["recordingsDir"], dir.Join("rec"));

  Token("d1");
  Token("d2");
  int64_t now = base::UnixSeconds(clock.Now());
  // A row left "recording" with no job behind it: the summary has no stream.
  store::Recording live;
  live.id = "live0001";
  live.channel_key = "ch-unknown";
  live.state = "recording";
  live.start_at = now - 100;
  // Ten seconds after the planned start, so an answer built from start_at instead of started_at
  // would show.
  live.started_at = now - 90;
  live.end_at = now + 600;
  live.bytes = 4096;
  ASSERT_FALSE(app->Store().InsertRecording(base::Context(), live));
  AddRecording("next0001", "scheduled", now + 7200);
  // These 10.5 s give an uptimeS of 10, and the running recording has lasted 90 + 10 = 100 s, the
  // durationS expected below.
  clock.Advance(10500ms);
  {
    std::scoped_lock lock(relay_mu);
    // Positional values. The empty fifth one has no key in the expected JSON, and the five numbers
    // all differ so that swapped fields show.
    relay = app::RelayLinkStatus{true, "online", "wss://relay.example/", now, "", 2, 7, 100, 200, 1};
  }
  j = Do("GET", "/v1/admin/status", "", {Admin()}).JSON();
  ASSERT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["devices"][0]["id"], "d1");
  EXPECT_EQ(j["uptimeS"], 10) << "whole seconds, fractions dropped";
  EXPECT_EQ(j["nextRecordingAt"], now + 7200);
  // The planned row is about two hours away, far outside the 10 minutes the updater's refusal
  // names, so it is the running row that blocks.
  EXPECT_EQ(j["updateBlocked"], true);
  EXPECT_EQ(j["relay"], json::parse(R"({"enabled":true,"state":"online","url":"wss://relay.example/","since":)" +
                                    std::to_string(now) +
                                    R"(,"streams":2,"streamsTotal":7,"bytesIn":100,"bytesOut":200,"reconnects":1})"));
  // The row has no title and an unknown channel, so both names come back as empty strings and the
  // keys stay.
  EXPECT_EQ(j["inProgress"],
            json::parse(R"([{"id":"live0001","title":"","channelName":"","startedAt":)" + std::to_string(now - 90) +
                        R"(,"endAt":)" + std::to_string(now + 600) + R"(,"bytes":4096,"durationS":100}])"));
}

// The cases run in order on one store and build on each other: A1B2C3 cancels its row, after which
// the same prefix finds nothing to stop.
TEST_F(SystemRoutesTest, AdministratorStopByIdOrUniquePrefix) {
  Build();
  AddRecording("a1b2c3d4e5f6", "scheduled");
  int64_t now = base::UnixSeconds(clock.Now());
  // Listed by start, whatever their ids say.
  AddRecording("dup0001", "scheduled", now + 90000);
  // It starts 10,000 s before dup0001, so the refusal names dup0002 first. A row in conflict
  // counts as upcoming here.
  AddRecording("dup0002", "conflict", now + 80000);
  // A finished row answers only to its whole id: "fin0" gives 404, "fin0001" gives
  // already_finished.
  AddRecording("fin0001", "done", now - 7200);
  struct Case {
    std::string id;
    int status;
    std::string want;  // result, or the error body
  };
  // "%20%20" decodes to two spaces, which count as no id. Matching ignores case, as DUP and A1B2C3
  // show, while the message repeats the id as it was typed.
  const Case cases[] = {
      {"%20%20", 400, R"({"code":"bad_request","message":"recording id required"})"},
      // The router routes the decoded path: no stop route matches.
      {"a1b2%2Fc3", 404, ""},
      {"fin0", 404, R"({"code":"not_found","message":"no running or upcoming recording with this id"})"},
      {"DUP", 409, R"({"code":"ambiguous_id","message":"several recordings start with DUP: dup0002, dup0001"})"},
      {"fin0001", 200, "already_finished"},
      {"A1B2C3", 200, "cancelled"},
      {"a1b2c3", 404, R"({"code":"not_found","message":"no running or upcoming recording with this id"})"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/v1/admin/recordings/" + c.id + "/stop", "", {Admin()});
    EXPECT_EQ(r.status, c.status) << c.id << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.JSON()["result"], c.want) << c.id;
    } else if (!c.want.empty()) {
      // An empty want marks the router's own 404, whose body is not compared.
      EXPECT_EQ(r.body, c.want + "\n") << c.id;
    }
  }
  EXPECT_EQ(StateOf("a1b2c3d4e5f6"), "cancelled");
  EXPECT_EQ(StateOf("fin0001"), "done");
  EXPECT_NE(StateOf("dup0001"), "cancelled");

  // A store that cannot be read is no unknown id. Through this view a row
  // fails as it is read (by its title: SQLite would fold a condition on the
  // id into the lookup's own), so a lookup of an id that no row has still
  // finds nothing and the prefix search, which reads rows, fails. The
  // writer goes back before the route asks for it.
  {
    auto c = store::detail::Conns::W(app->Store(), base::Context());
    ASSERT_TRUE(c) << c.error().Message();
    // The view takes the table's name, so the store's queries still compile and fail only when
    // they evaluate a row: 'x' || title gives text such as "xShow dup0001", which is no JSON, and
    // json_extract raises an error on it.
    ASSERT_TRUE((*c)->Exec("ALTER TABLE recording RENAME TO recording_gone"));
    ASSERT_TRUE(
        (*c)->Exec("CREATE VIEW recording AS SELECT * FROM recording_gone "
                   "WHERE coalesce(json_extract('x' || title, '$'), 1)"));
  }
  // The whole id fails in the direct lookup, the prefix only in the search after it, so both error
  // paths are taken.
  for (const char* id : {"dup0001", "dup"}) {
    auto r = Do("POST", std::string("/v1/admin/recordings/") + id + "/stop", "", {Admin()});
    EXPECT_EQ(r.status, 500) << id << ": " << r.body;
    // The store's own message stays out of the answer.
    EXPECT_EQ(r.body, R"({"code":"internal","message":"internal error"})"
                      "\n")
        << id;
  }
}

TEST_F(SystemRoutesTest, UpdateRoutesAnswerTheUpdatersRefusals) {
  Build();
  std::string token = Token();
  auto dev = Bearer(token);
  auto de = std::make_pair(std::string("Accept-Language"), std::string("de"));

  auto ok = Do("POST", "/v1/update", "", {dev, de});
  EXPECT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(ok.JSON()["how"], "how:de");
  // Both requests ask for German, so the difference comes from the route: the device's answer
  // follows the request, the administrator's does not. The statuses differ as well, 202 and 200.
  ok = Do("POST", "/v1/admin/update", "", {Admin(), de});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.JSON()["how"], "how:" + i18n::SystemLang()) << "the system language, not the request's";
  EXPECT_EQ(Do("POST", "/v1/update").status, 401);

  struct Case {
    base::Error err;
    int status;
    std::string body;
  };
  // The wrapped error must still be recognised and keep its "apply: " in the message. An error the
  // routes do not know becomes a 500 that says nothing of its cause.
  const Case cases[] = {
      {update::ErrBusyRecording(), 409,
       R"({"code":"update_busy_recording","message":"a recording is running or starts within 10 minutes"})"},
      {base::Wrap(update::ErrCannotUpdate(), "apply"), 409,
       R"({"code":"update_unsupported","message":"apply: this installation cannot update itself"})"},
      {update::ErrUpToDate(), 409, R"({"code":"update_none","message":"already up to date"})"},
      {update::ErrUpdateInProgress(), 409,
       R"({"code":"update_in_progress","message":"an update is already in progress"})"},
      {base::Errorf("disk on fire"), 500, R"({"code":"internal","message":"internal error"})"},
  };
  for (const auto& c : cases) {
    {
      // The block frees mu before the requests go out. Apply takes the same mutex while serving
      // them, so holding it here would block both sides.
      std::scoped_lock lock(fake->mu);
      fake->apply_err = c.err;
    }
    for (auto [path, h] : {std::make_pair("/v1/update", dev), std::make_pair("/v1/admin/update", Admin())}) {
      auto r = Do("POST", path, "", {h});
      EXPECT_EQ(r.status, c.status) << path << " " << c.err.Message();
      EXPECT_EQ(r.body, c.body + "\n") << path;
    }
  }
}

TEST_F(SystemRoutesTest, UpdateChecksEndAtTheirDeadlineAndShowTheFailure) {
  Build();
  std::string token = Token();
  // Check now waits until its context ends or 5 s have passed. Both limits are far below 5 s, so
  // the context must be what ends it.
  fake->hang = true;
  struct Case {
    std::string path;
    std::pair<std::string, std::string> auth;
    base::Duration limit;
  };
  const Case cases[] = {{"/v1/update/check", Bearer(token), 1500ms}, {"/v1/admin/update/check", Admin(), 300ms}};
  for (const auto& c : cases) {
    // Started before the request is sent, so the measured time covers the whole check and cannot
    // be shorter than its limit.
    auto start = std::chrono::steady_clock::now();
    auto r = Do("POST", c.path, "", {c.auth, {"Accept-Language", "de"}});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(r.JSON()["error"], "check: no route to feed") << "the state read after the check";
    EXPECT_GE(took, c.limit) << c.path;
    // The bounds are 4.5 s and 3.3 s. A check without a deadline would last 5 s and miss both.
    EXPECT_LT(took, c.limit + 3s) << c.path;
    // Released at the end of each round, before the next request's check needs it.
    std::scoped_lock lock(fake->mu);
    ASSERT_TRUE(fake->deadline) << c.path;
    // The route's own bound, set just before the check began.
    EXPECT_LE(*fake->deadline - fake->entered, c.limit) << c.path;
    // Some time passes between setting the deadline and entering the check, so up to 250 ms may be
    // gone. For the administrator 50 to 300 ms must be left, which the device's 1500 ms would not
    // meet.
    EXPECT_GT(*fake->deadline - fake->entered, c.limit - 250ms) << c.path;
  }
  EXPECT_EQ(fake->checks, 2);
}

TEST_F(SystemRoutesTest, TheAppsOwnUpdaterRefusesToInstallAndReportsAFailedCheck) {
  // A feed address where nothing listens.
  int closed = 0;
  {
    // Port 0 lets the system pick a free port. The listener goes away at the end of the block, and
    // its number stays known.
    auto ln = netx::ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    closed = (*ln)->LocalAddr().port;
  }
  // Stays set until the test ends, so it covers the App's start as well as the later check.
  testutil::ScopedEnv base("LURAM_UPDATE_BASE", "https://127.0.0.1:" + std::to_string(closed));
  Build(/*fake_updater=*/false);
  std::string token = Token();
  for (auto [path, h] : {std::make_pair("/v1/update", Bearer(token)), std::make_pair("/v1/admin/update", Admin())}) {
    auto r = Do("POST", path, "", {h});
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body, R"({"code":"update_unsupported","message":"this installation cannot update itself"})"
                      "\n");
  }
  auto info = Do("GET", "/v1/info").JSON();
  EXPECT_EQ(info["update"]["canApply"], false);
  auto r = Do("POST", "/v1/update/check", "", {Bearer(token)});
  ASSERT_EQ(r.status, 200) << r.body;
  // Only the prefix is compared, since what follows depends on how the connection fails.
  EXPECT_TRUE(r.JSON()["error"].get<std::string>().starts_with("check: ")) << r.body;
}

TEST_F(SystemRoutesTest, StorageStateAndRemoteStatus) {
  // Makes the disk count as 5,000,000 bytes large, so totalBytes is the same on every machine.
  testutil::ScopedEnv limit("LURAM_TEST_DISK_LIMIT_BYTES", "5000000");
  Build();
  auto auth = Bearer(Token());
  auto st = Do("GET", "/v1/storage", "", {auth});
  ASSERT_EQ(st.status, 200) << st.body;
  json s = st.JSON();
  for (const char* k : {"path", "recordingsPath", "defaultRecordingsPath"}) EXPECT_EQ(s[k], dir.Join("rec")) << k;
  EXPECT_EQ(s["totalBytes"], 5000000u);
  EXPECT_EQ(s["diskLowPercent"], 10);
  EXPECT_EQ(s["diskFull"], false);
  EXPECT_EQ(s["moving"], false);
  EXPECT_EQ(s["recordingsBytes"], 0);

  auto state = Do("GET", "/v1/state", "", {auth});
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(state.headers.Has("Cache-Control"));
  // Taken after the request, so the bytes agree only because nothing changes the state in between.
  auto snap = app->State().SnapshotJSON();
  ASSERT_TRUE(snap);
  EXPECT_EQ(state.body, *snap) << "the snapshot's bytes, no line feed added";

  // The part that all three answers share; each check below appends its own via.
  const std::string absent = R"({"p2p":{"enabled":false,"natType":"unknown","sessions":0,"lastError":"unavailable"},)"
                             R"("hub":{"enabled":false,"state":"disabled","url":"off"},"via":")";
  EXPECT_EQ(Do("GET", "/v1/remote/status", "", {auth}).body, absent + "lan\"}\n");
  Marked relayed(*app, {.relayed = true});
  Marked direct(*app, {.direct = true});
  EXPECT_EQ(Do("GET", "/v1/remote/status", "", {auth}, relayed.port()).body, absent + "relay\"}\n");
  // Direct access is no relay, so it is told as lan.
  EXPECT_EQ(Do("GET", "/v1/remote/status", "", {auth}, direct.port()).body, absent + "lan\"}\n");
  {
    std::scoped_lock lock(relay_mu);
    // A status is present now but still disabled. The hub then shows the real url and its
    // counters, unlike the short form with "off" above.
    relay.emplace();
    relay->url = "wss://relay.example/";
    relay->state = "disabled";
  }
  EXPECT_EQ(Do("GET", "/v1/remote/status", "", {auth}).JSON()["hub"],
            json::parse(R"({"enabled":false,"state":"disabled","url":"wss://relay.example/","streams":0,)"
                        R"("streamsTotal":0,"bytesIn":0,"bytesOut":0,"reconnects":0})"));
}

using epg::fixtures::Gzip;

TEST_F(SystemRoutesTest, SettingsBodiesThatDoNotDecodeChangeNothing) {
  Build();
  auto auth = Bearer(Token());
  // The whole text is kept, so a change to any setting by the refused bodies would show.
  auto before = Do("GET", "/v1/settings", "", {auth}).body;
  // A small gzip body that inflates far past the limit, a valid one inside
  // it, and an oversized plain body.
  std::string bomb = Gzip(R"({"name":")" + std::string(4 << 20, 'a') + R"("})", Z_BEST_COMPRESSION);
  // Four MiB of one letter pack into less than the 16 KiB limit, so the refusal must come from the
  // inflated size and not from the bytes sent.
  ASSERT_LT(bomb.size(), 16u * 1024);
  auto r = Do("PUT", "/v1/settings", bomb, {auth, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 400) << r.body;
  // A valid padAfterS stands ahead of 17 KiB of spaces, so a reader that applied fields before it
  // reached the limit would change the setting.
  r = Do("PUT", "/v1/settings", R"({"padAfterS":600,"x":")" + std::string(17 * 1024, ' ') + "\"}", {auth});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Do("GET", "/v1/settings", "", {auth}).body, before);
  // The counterpart: a small gzip body is accepted, so the first refusal was not about the
  // encoding.
  r = Do("PUT", "/v1/settings", Gzip(R"({"padAfterS":600})"), {auth, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["padAfterS"], 600);
}

// An mDNS responder that registers everything and never sees a browse.
class SilentResponder final : public discovery::Responder {
 public:
  // Claims to be alive for good and takes every TXT update; an empty Error is success.
  class Reg final : public discovery::Registration {
   public:
    std::string Instance() const override { return "Den"; }
    base::Error SetTxt(std::vector<std::string>) override { return {}; }
    bool Alive() const override { return true; }
    void Shutdown() override {}
  };
  base::Result<std::unique_ptr<discovery::Registration>> Register(const base::Context&,
                                                                  const discovery::Announcement&) override {
    return std::unique_ptr<discovery::Registration>(std::make_unique<Reg>());
  }
  base::Error Browse(const base::Context& ctx, const std::string&, const std::string&,
                     base::Queue<discovery::BrowseEntry>*) override {
    // The browse lasts as long as its context and puts nothing into the queue.
    ctx.WaitDone();
    return {};
  }
};

TEST_F(SystemRoutesTest, AHomeNetworkPeerIsNoAdministratorAndDiscoveryIsReported) {
  // The test creates interfaces and addresses, which must stay out of the machine's own network.
  LURAM_IN_NET_NAMESPACE();
  ASSERT_EQ(
      std::system("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
                  "ip link set v0 up && ip link set v1 up"),
      0);
  Build(true, [](app::Config& c, server::Options& o) {
    c.listen_host = "10.77.0.1";
    c.disable_discovery = false;
    c.udp_port = 0;
    o.discovery.config = [](discovery::Config& dc) {
      dc.udp_host = "127.0.0.1";
      dc.responder = std::make_shared<SilentResponder>();
      // With no self-check and no browse entry nothing confirms the announcement, so the step
      // below says verified=false and is ok all the same.
      dc.self_check = false;
    };
  });
  ASSERT_EQ(app->APIAddr().ip, "10.77.0.1");
  auto r = Do("GET", "/v1/admin/status", "", {Admin()});
  EXPECT_EQ(r.status, 403) << "the right key from a peer that is not loopback";
  r = Do("POST", "/v1/admin/pairing-window", R"({"reset":true})", {Admin()});
  EXPECT_EQ(r.status, 403);

  auto auth = Bearer(Token());
  // Discovery may come up after Build returns. The loop waits for both transports for at most 250
  // times 20 ms, or 5 s, and then lets the checks below decide.
  for (int i = 0; i < 250 && !(app->Discovery() && app->Discovery()->Status().udp && app->Discovery()->Status().mdns);
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(app->Discovery());
  json steps = Do("POST", "/v1/test", "", {auth}).JSON()["steps"];
  // Stays null if there is no such step; the comparison then fails and prints the whole list.
  json found;
  for (const auto& s : steps) {
    if (s["id"] == "discovery") found = s;
  }
  EXPECT_EQ(found, json::parse(R"({"id":"discovery","ok":true,"detail":"mdns=true verified=false udp=true"})"))
      << steps.dump();
}

// ---- The self-test

TEST(ProviderAddressTest, Forms) {
  struct Case {
    std::string kind, text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"xtream", "192.0.2.10:8080", "192.0.2.10:8080"},
      {"m3u", "https://user:pw@192.0.2.20/get.php?x=1", "192.0.2.20:443"},
      {"stalker", "http://2001:db8::1/portal.php", "[2001:db8::1]:80"},
      {"stalker", "2001:db8::1", "[2001:db8::1]:80"},
      {"stalker", "http://[2001:db8::1]/c/", "[2001:db8::1]:80"},
      {"stalker", "http://[2001:db8::1]:8080/c/", "[2001:db8::1]:8080"},
      {"xtream", "  HTTPS://host.example  ", "host.example:80"},  // only "https" in lower case
      {"xtream", "host.example#frag", "host.example:80"},
      {"xtream", "a@b@host.example:81/x", "host.example:81"},
      {"m3u", "", std::nullopt},
      {"xtream", "   ", std::nullopt},
      {"xtream", "http://", std::nullopt},
      {"xtream", "http://:8080/live", std::nullopt},
      {"xtream", "http://user@:8080", std::nullopt},
      {"xtream", "http://[]:8080", std::nullopt},
  };
  for (const auto& c : cases) {
    store::Account a;
    a.kind = c.kind;
    // All three fields get a wrong host first, then the one that belongs to the kind is
    // overwritten. Reading another field would give wrong.example.
    a.creds.base = a.creds.url = a.creds.portal = "http://wrong.example:1";
    (c.kind == "stalker" ? a.creds.portal : c.kind == "m3u" ? a.creds.url : a.creds.base) = c.text;
    auto got = ProviderAddress(a);
    EXPECT_EQ(got ? std::optional(got->Text()) : std::nullopt, c.want) << c.kind << " " << c.text;
  }
}

// The folder recorded into before, without its disk: an empty mount point.
TEST_F(SystemRoutesTest, ARecordingsDiskAwayIsSaidByInfoStorageAndTheSelfTest) {
  std::filesystem::create_directories(dir.Join("data"));
  // Written before Build, so the App starts with a noted folder that lacks the marker file, and
  // takes the disk to be away.
  std::ofstream(dir.Join("data/recordings-folder")) << dir.Join("rec");
  Build(true, [](app::Config&, server::Options& o) {
    recorder::Timings t;
    // Shortened so that the disk's return is noticed within the wait further down.
    t.disk = 50ms;
    o.recorder.timings = t;
  });
  json info = Do("GET", "/v1/info").JSON();
  EXPECT_EQ(info["diskMissing"], true) << info.dump();
  // The folder exists and has free space on the disk beneath it, which must not be reported as the
  // missing disk's.
  EXPECT_EQ(info["diskFreeBytes"], 0);
  auto auth = Bearer(Token());
  EXPECT_EQ(Do("GET", "/v1/storage", "", {auth}).JSON()["diskMissing"], true);
  auto r = Do("POST", "/v1/test", "", {auth});
  ASSERT_EQ(r.status, 200) << r.body;
  json steps = r.JSON()["steps"];
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps[0], json({{"id", "disk_write"},
                            {"ok", false},
                            {"detail", "the recordings disk is not mounted (" + dir.Join("rec") + ")"}}));
  for (const auto& s : steps) EXPECT_NE(s["id"], "disk_space") << "the bare mount point measures another disk";
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("rec"))) << "nothing written into the bare mount point";
  // The disk back, with its marker: said no more.
  std::ofstream(dir.Join("rec/.luram-recordings")) << "";
  // Info drops the key once the disk is back, so its absence ends the wait. The pauses add up to
  // 200 times 20 ms, or 4 s at most.
  for (int i = 0; i < 200 && Do("GET", "/v1/info").JSON().contains("diskMissing"); i++) {
    std::this_thread::sleep_for(20ms);
  }
  info = Do("GET", "/v1/info").JSON();
  EXPECT_FALSE(info.contains("diskMissing")) << info.dump();
  EXPECT_GT(info["diskFreeBytes"], 0);
  // Storage keeps the key and says false, where info leaves it out.
  EXPECT_EQ(Do("GET", "/v1/storage", "", {auth}).JSON()["diskMissing"], false);
}

TEST_F(SystemRoutesTest, SelfTestStepsAndProviders) {
  Build();
  auto auth = Bearer(Token());
  // Gives the ids in the order of the reply and the steps by id, so order and content can be
  // checked apart. It uses EXPECT because ASSERT only works in functions that return void.
  auto steps = [&] {
    auto r = Do("POST", "/v1/test", "", {auth});
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, json> byid;
    std::vector<std::string> ids;
    // Keeps the parsed reply alive while the loop refers into its steps.
    json body = r.JSON();
    for (const auto& s : body["steps"]) {
      ids.push_back(s["id"]);
      byid[s["id"]] = s;
    }
    return std::make_pair(ids, byid);
  };
  auto [ids, byid] = steps();
  // Without accounts a single "accounts" step stands in the place where each account later gets a
  // step of its own.
  EXPECT_EQ(ids, (std::vector<std::string>{"disk_write", "disk_space", "clock", "accounts", "remote"}));
  EXPECT_EQ(byid["accounts"]["detail"], "no source pushed yet");
  EXPECT_EQ(byid["accounts"]["ok"], false);
  EXPECT_EQ(byid["disk_write"]["ok"], true);
  EXPECT_TRUE(byid["disk_write"]["detail"].get<std::string>().ends_with(" MB/s"));
  // The time is that of the rig's clock, so the text can be compared exactly.
  EXPECT_EQ(byid["clock"], json::parse(R"({"id":"clock","ok":true,"detail":"2027-01-15T08:00:00Z"})"));
  // A relay that is switched off is no failure.
  EXPECT_EQ(byid["remote"], json::parse(R"({"id":"remote","ok":true,"detail":"relay: disabled"})"));

  // A provider that answers, one that does not, and an address whose host
  // is empty: dialled as ":port" it would reach this machine's listener.
  auto ln = netx::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::string open = std::to_string((*ln)->LocalAddr().port);
  int closed_port = 0;
  {
    auto tmp = netx::ListenTCP("127.0.0.1", 0);
    // The listener closes at the end of the block, leaving a port on which nobody answers. ln
    // above stays open until the test ends.
    closed_port = (*tmp)->LocalAddr().port;
  }
  std::vector<store::Account> accounts(3);
  auto names = [&](int i, const char* id, const char* kind, const char* name) {
    accounts[i].id = id;
    accounts[i].kind = kind;
    accounts[i].name = name;
  };
  names(0, "b-open", "xtream", "Open");
  accounts[0].creds.base = "http://127.0.0.1:" + open;
  accounts[0].max_slots = 3;
  names(1, "a-closed", "m3u", "Closed");
  accounts[1].creds.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/list.m3u";
  names(2, "c-empty", "xtream", "Empty");
  accounts[2].creds.base = "http://:" + open + "/live";
  ASSERT_FALSE(app->Store().ReplaceAccounts(base::Context(), accounts, "dev"));
  clock.Set(base::FromUnix(1'767'000'000));  // late 2025
  std::tie(ids, byid) = steps();
  // The account steps come sorted by id, although b-open was stored first.
  EXPECT_EQ(ids, (std::vector<std::string>{"disk_write", "disk_space", "clock", "account:a-closed", "account:b-open",
                                           "account:c-empty", "remote"}));
  // The same step passed in January 2027, so the earliest time it accepts lies between the two.
  EXPECT_EQ(byid["clock"]["ok"], false);
  EXPECT_EQ(byid["account:a-closed"],
            json::parse(R"({"id":"account:a-closed","ok":false,"detail":"Closed: unreachable"})"));
  // The raw string needs the delimiter j, because the text itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(byid["account:b-open"],
            json::parse(R"j({"id":"account:b-open","ok":true,"detail":"Open: reachable (3 slot(s))"})j"));
  EXPECT_EQ(byid["account:c-empty"], json::parse(R"({"id":"account:c-empty","ok":false,"detail":"no address"})"));

  // The write step's probe files must be gone after both runs.
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("rec"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".luram-test-")) << e.path();
  }

  {
    std::scoped_lock lock(relay_mu);
    relay.emplace();
    // An enabled link that is not online yet fails the step, where the disabled one above passed.
    relay->enabled = true;
    relay->state = "connecting";
  }
  std::tie(ids, byid) = steps();
  EXPECT_EQ(byid["remote"], json::parse(R"({"id":"remote","ok":false,"detail":"relay: connecting"})"));
}

TEST(DiskStepsTest, ReadOnlyFolderSaysSo) {
  // Keeps the read-only mount away from the rest of the system.
  LURAM_IN_MOUNT_NAMESPACE();
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MountReadOnly(dir.Path()));
  auto steps = DiskSteps(dir.Path(), 10);
  ASSERT_FALSE(steps.empty());
  EXPECT_FALSE(steps[0].ok);
  // The reason is added for a read-only file system; the missing folder in the next test gets the
  // message without one.
  EXPECT_EQ(steps[0].detail, "cannot write in " + dir.Path() + ": read-only file system");
}

TEST(DiskStepsTest, FolderProblemsBecomeSteps) {
  testutil::TempDir dir;
  auto missing = DiskSteps(dir.Join("gone"), 10);
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing[0].id, "disk_write");
  EXPECT_FALSE(missing[0].ok);
  // The folder is not created on the way, and its absence becomes a failed step instead of an
  // error of the call.
  EXPECT_EQ(missing[0].detail, "cannot write in " + dir.Join("gone"));

  // Under the test limit the folder's contents are what is used: a sparse
  // file leaves 412.3 GB of 1 TB free, just over 41 %.
  std::filesystem::resize_file((std::ofstream(dir.Join("big")), dir.Join("big")), 587'700'000'000);
  testutil::ScopedEnv limit("LURAM_TEST_DISK_LIMIT_BYTES", "1000000000000");
  // 412.3 of 1000 GB is 41.23 % free: enough for a limit of 41, too little for 42. The percentage
  // is shown without its fraction, so the detail is the same in both rounds.
  for (auto [low, ok] : {std::pair{41, true}, std::pair{42, false}}) {
    auto steps = DiskSteps(dir.Path(), low);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_TRUE(steps[0].ok) << steps[0].detail;
    EXPECT_EQ(steps[1].id, "disk_space");
    EXPECT_EQ(steps[1].ok, ok) << low;
    EXPECT_EQ(steps[1].detail, "412.3 GB free (41%)");
  }
}

}  // namespace
}  // namespace luram::api
