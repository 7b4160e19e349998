// Failure alerts over the server object on a real store in a temporary
// folder, its real hub and recorder, with a fake relay client in the App's
// seam: which recordings get an alert, what the push holds, whom it goes
// to, what the relay's answers change, what is remembered whatever the
// store does, the loop's wake-ups on the App's clock, and the registration
// routes over real HTTPS on loopback.
#include "internal/app/alerts.h"

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/thread.h"
#include "internal/events/hub_json.h"
#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/platform/platform.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"
#include "internal/server/app_fixture_test.h"
#include "internal/server/app_testing.h"
#include "internal/server/server.h"
#include "internal/store/conns.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/tempdir.h"

namespace luram::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int64_t kAnHour = 3600;

// The relay as the App's seam sees it: every push it is handed, and the
// answers it is told to give in turn (then: every target delivered).
class FakeRelay {
 public:
  explicit FakeRelay(testutil::EventLog& log) : log_(log) {}

  dvrpush::SendOutcome Send(const dvrpush::Request& req) {
    dvrpush::SendOutcome out;
    {
      std::scoped_lock lock(mu_);
      pushes_.push_back(req.push);
      if (script_.empty()) {
        out.result.sent = static_cast<int64_t>(req.push.targets.size());
      } else {
        out = script_.front();
        script_.pop_front();
      }
    }
    log_.Add("push", req.push.id);
    return out;
  }
  void Answer(dvrpush::SendOutcome out) {
    std::scoped_lock lock(mu_);
    script_.push_back(std::move(out));
  }
  std::vector<dvrpush::Push> Pushes() {
    std::scoped_lock lock(mu_);
    return pushes_;
  }
  std::vector<std::string> IDs() {
    std::vector<std::string> ids;
    for (const auto& p : Pushes()) ids.push_back(p.id);
    return ids;
  }

 private:
  testutil::EventLog& log_;
  std::mutex mu_;
  std::vector<dvrpush::Push> pushes_;
  std::deque<dvrpush::SendOutcome> script_;
};

// A request as the relay's signing would make it, without the signature.
base::Result<dvrpush::Request> UnsignedRequest(base::Time now, const security::Identity& id, const dvrpush::Push& p) {
  dvrpush::Request r;
  r.room = id.Fingerprint();
  r.ts = base::UnixSeconds(now);
  r.push = p;
  return r;
}

std::string HexToken(char c, size_t n = 64) { return std::string(n, c); }

class AlertsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Near the real time: the ingest stamps its incidents with it.
    clock.Set(base::FromUnix(base::UnixSeconds(std::chrono::system_clock::now())));
    // The relay's address comes from the configuration here.
    env.erase("LURAM_DVR_URL");
    store::SetClock([this] { return clock.Now(); });
  }
  void TearDown() override {
    AppTest::TearDown();
    store::SetClock(nullptr);
  }

  void Build() {
    app::Config c = apptest::LoopbackConfig(dir);
    c.relay_url = relay_url;
    Options o = BaseOptions();
    recorder::Timings rt;
    rt.step = 50ms;
    rt.flush = 100ms;
    o.recorder.timings = rt;
    o.alerts.push_request = push_request;
    o.alerts.push_send = [this](const base::Context&, httpx::Client&, const std::string& url,
                                const dvrpush::Request& req) {
      EXPECT_EQ(url, relay_url);
      return relay.Send(req);
    };
    ASSERT_NO_FATAL_FAILURE(AppTest::Build(std::move(c), std::move(o)));
    AddChannel("k1", "One", "");
  }
  void Pass() { app->Alerts().CheckAlerts(base::Context()); }
  // A new server over the same data folder, as after a restart.
  void Restart() {
    Stop();
    ASSERT_NO_FATAL_FAILURE(Build());
  }

  store::Store& St() { return app->Store(); }
  int64_t Now() const { return base::UnixSeconds(clock.Now()); }

  void AddChannel(const std::string& key, const std::string& name, const std::string& url) {
    store::Channel ch;
    ch.stable_key = key;
    ch.account_id = "acc";
    ch.name = name;
    ch.stream_ref = url;
    ASSERT_FALSE(St().UpsertChannel(base::Context(), ch));
  }
  // A paired device; its bearer token.
  std::string Device(const std::string& id, int64_t paired_at, bool revoked = false) {
    store::Device d;
    d.id = id;
    d.name = id;
    d.platform = "ios";
    d.paired_at = paired_at;
    std::string token = security::NewToken();
    EXPECT_FALSE(St().UpsertDevice(base::Context(), d, security::HashToken(token)));
    if (revoked) {
      EXPECT_TRUE(St().RevokeDevice(base::Context(), id));
    }
    return token;
  }
  void Register(const std::string& device, const std::string& token, bool enabled = true,
                const std::string& env_name = "production") {
    ASSERT_FALSE(
        St().SetSetting(base::Context(), "push:" + device, app::EncodeDevicePush({token, env_name, enabled, Now()})));
  }
  std::string Row(const std::string& key) { return St().Setting(base::Context(), key); }

  struct Rec {
    std::string state = "failed";
    int64_t start_ago = 600;  // start_at this long before now
    int64_t end_ago = 0;      // end_at this long before now (negative: after)
    int64_t started_ago = 0;  // started_at this long before now; 0: never started
    std::vector<store::Incident> incidents{};
    int64_t part_bytes = 0;  // a closed part file of this size when above 0
    std::string title = "Evening News";
  };
  std::string Seed(const Rec& r) {
    store::Recording row;
    row.profile_id = "default";
    row.channel_key = "k1";
    row.account_id = "acc";
    row.title = r.title;
    row.start_at = Now() - r.start_ago;
    row.end_at = Now() - r.end_ago;
    row.started_at = r.started_ago > 0 ? Now() - r.started_ago : 0;
    row.state = r.state;
    row.incidents = r.incidents;
    EXPECT_FALSE(St().InsertRecording(base::Context(), row));
    if (r.part_bytes > 0) {
      store::Segment s{row.id, 1, dir.Join("rec/part.ts"), r.part_bytes, row.start_at, row.start_at + 10, true};
      EXPECT_FALSE(St().InsertSegment(base::Context(), s));
    }
    return row.id;
  }
  store::Incident Inc(int64_t ago, const std::string& kind, const std::string& detail) {
    return {Now() - ago, kind, 0, detail};
  }
  // A recording that failed a minute ago without ever starting.
  std::string Failed(const std::string& detail = "HTTP 404 Not Found") {
    return Seed({.incidents = {Inc(60, "refused", detail)}});
  }

  // Runs fixed SQL on the store's writer (a fault the store itself would
  // never make).
  void Raw(const std::string& sql) {
    auto c = store::detail::Conns::W(St(), base::Context());
    ASSERT_TRUE(c) << c.error().Message();
    auto r = (*c)->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // An HTTPS request of the device with this bearer token.
  Reply DoAs(const std::string& method, const std::string& path, const std::string& bearer,
             const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    return Do(method, path, body, std::move(headers));
  }

  // The log lines that name any of the texts.
  std::vector<std::string> LinesWith(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& e : log.Of("log")) {
      for (const auto& t : texts) {
        if (e.text.find(t) != std::string::npos) out.push_back(e.text);
      }
    }
    return out;
  }

  std::string relay_url = "http://127.0.0.1:9/relay";
  app::PushRequestFunc push_request = UnsignedRequest;
  FakeRelay relay{log};
};

// ---- Which recordings get an alert, and what it says

TEST_F(AlertsTest, EachRecordingGetsTheAlertItsStateAndTimesCallFor) {
  Build();
  const std::string tok = HexToken('a');
  Device("phone", 100);
  Register("phone", tok, true, "sandbox");

  struct Case {
    std::string name;
    Rec rec;
    std::string kind;  // "" for no alert
  };
  // Seeded before the cases, whose ids it needs.
  std::vector<Case> cases = {
      {"failed 3 h ago", {.end_ago = 3 * kAnHour, .incidents = {Inc(3 * kAnHour, "refused", "HTTP 404")}}, ""},
      {"failed and ended 1 h ago",
       {.end_ago = kAnHour, .incidents = {Inc(kAnHour, "rate_limited", "HTTP 429")}},
       "not_started"},
      {"ended 3 h ago, failure noted 1 h ago",
       {.end_ago = 3 * kAnHour, .incidents = {Inc(kAnHour, "refused", "HTTP 404")}},
       ""},
      {"scheduled, 30 s past its start",
       {.state = "scheduled", .start_ago = 30, .end_ago = -600, .incidents = {Inc(10, "refused", "HTTP 404")}},
       ""},
      {"scheduled, 61 s past its start",
       {.state = "scheduled",
        .start_ago = 61,
        .end_ago = -600,
        .incidents = {Inc(10, "rate_limited", "too many connections")}},
       "not_started"},
      {"failed within a minute of its start",
       {.start_ago = 10, .end_ago = -600, .incidents = {Inc(5, "refused", "HTTP 404")}},
       "not_started"},
      {"started, captured nothing",
       {.started_ago = 600, .incidents = {Inc(60, "auth_failed", "HTTP 401")}},
       "not_started"},
      {"started, captured data",
       {.started_ago = 600, .incidents = {Inc(60, "disk_full", "no space")}, .part_bytes = 188, .title = "  "},
       "failed"},
      {"running, cut short",
       {.state = "recording",
        .end_ago = -600,
        .started_ago = 600,
        .incidents = {Inc(60, "refused", "HTTP 500")},
        .part_bytes = 188},
       "interrupted"},
      {"running, failure before its start",
       {.state = "recording",
        .end_ago = -600,
        .started_ago = 300,
        .incidents = {Inc(400, "refused", "HTTP 500")},
        .part_bytes = 188},
       ""},
      {"running, captured nothing",
       {.state = "recording", .end_ago = -600, .started_ago = 600, .incidents = {Inc(60, "refused", "HTTP 500")}},
       "not_started"},
      {"no failure", {.state = "scheduled", .start_ago = 300, .end_ago = -600}, ""},
      {"finished", {.state = "partial", .started_ago = 600, .incidents = {Inc(60, "disk_full", "")}}, ""},
  };
  std::map<std::string, std::string> want;  // push id -> case
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    std::string id = Seed(c.rec);
    ids.push_back(id);
    if (!c.kind.empty()) want[c.kind + "-" + id] = c.name;
  }
  // A row that would deserve an alert but was last changed 25 h ago is no
  // longer looked at.
  {
    const int64_t now = Now();
    clock.Advance(-25h);
    store::Recording row;
    row.channel_key = "k1";
    row.title = "Stale";
    row.start_at = now - 600;
    row.end_at = now + 600;
    row.state = "scheduled";
    row.incidents = {{now - 60, "refused", 0, "HTTP 404"}};
    EXPECT_FALSE(St().InsertRecording(base::Context(), row));
    clock.Advance(25h);
  }
  // The memory: "not_started" sent for one recording that failed since,
  // "interrupted" for another, a key without a time, and one 8 days old.
  std::string was_not_started =
      Seed({.started_ago = 600, .incidents = {Inc(60, "refused", "HTTP 500")}, .part_bytes = 188});
  std::string was_interrupted =
      Seed({.started_ago = 600, .incidents = {Inc(60, "refused", "HTTP 500")}, .part_bytes = 188});
  std::string zero_time = Seed({.started_ago = 600, .incidents = {Inc(60, "refused", "HTTP 500")}, .part_bytes = 188});
  want["failed-" + was_interrupted] = "failed after interrupted";
  want["failed-" + zero_time] = "remembered without a time";
  const int64_t t = Now() - 1800;
  ASSERT_FALSE(St().SetSetting(base::Context(), "push_sent",
                               json{{"not_started:" + was_not_started, t},
                                    {"interrupted:" + was_interrupted, t},
                                    {"failed:" + zero_time, 0},
                                    {"failed:gone", Now() - 8 * 24 * kAnHour}}
                                   .dump()));

  Pass();
  std::map<std::string, dvrpush::Push> got;
  for (const auto& p : relay.Pushes()) {
    EXPECT_FALSE(got.contains(p.id)) << "twice: " << p.id;
    got[p.id] = p;
  }
  for (const auto& [id, name] : want) EXPECT_TRUE(got.contains(id)) << name << " got no alert";
  for (const auto& [id, p] : got) EXPECT_TRUE(want.contains(id)) << "unexpected alert " << id;

  // What the pushes say.
  struct Said {
    size_t case_index;
    std::string body_key;
    std::vector<std::string> args;
  };
  for (const auto& s : std::vector<Said>{
           {1, "recording.push.reason_connection_limit_code", {"Evening News", "One", "429"}},
           {4, "recording.push.reason_connection_limit", {"Evening News", "One"}},
           {6, "recording.push.reason_account_rejected", {"Evening News", "One"}},
           {7, "recording.push.reason_disk_full", {"One", "One"}},
           {8, "recording.push.reason_provider_error_code", {"Evening News", "One", "500"}},
       }) {
    const std::string id = cases[s.case_index].kind + "-" + ids[s.case_index];
    SCOPED_TRACE(cases[s.case_index].name);
    ASSERT_TRUE(got.contains(id));
    const dvrpush::Push& p = got[id];
    EXPECT_EQ(p.title_key, "recording.push.title_" + cases[s.case_index].kind);
    EXPECT_EQ(p.body_key, s.body_key);
    EXPECT_EQ(p.args, s.args);
    EXPECT_EQ(p.thread, "luram-recordings");
    EXPECT_EQ(p.data, (std::map<std::string, std::string>{{"recordingId", ids[s.case_index]},
                                                          {"alert", cases[s.case_index].kind}}));
    EXPECT_EQ(p.targets, (std::vector<dvrpush::Target>{{tok, "sandbox"}}));
  }

  // Remembered with the time of the pass; the 8-day entry dropped, the
  // others kept.
  json memory = json::parse(Row("push_sent"));
  EXPECT_FALSE(memory.contains("failed:gone"));
  EXPECT_EQ(memory["not_started:" + was_not_started], t);
  for (const auto& [id, p] : got) {
    const std::string key = p.data.at("alert") + ":" + p.data.at("recordingId");
    EXPECT_EQ(memory[key], Now()) << key;
  }

  // Nothing goes out twice.
  const size_t sent = relay.Pushes().size();
  Pass();
  EXPECT_EQ(relay.Pushes().size(), sent);
}

// ---- Whom it goes to, and what the relay's answers change

TEST_F(AlertsTest, TargetsAndTheRelaysAnswers) {
  Build();
  std::string id = Failed();

  // Nobody registered: the pass ends at its first alert and remembers
  // nothing, so the next pass considers it again.
  Pass();
  EXPECT_TRUE(relay.Pushes().empty());
  EXPECT_EQ(Row("push_sent"), "");

  // 12 registered devices, paired in another order than their names, and
  // some that do not count: switched off, without a token, revoked.
  std::vector<dvrpush::Target> want;
  for (int i = 0; i < 12; i++) {
    std::string dev = "dev" + std::to_string(12 - i);
    Device(dev, 1000 + i);
    std::string token = HexToken("0123456789ab"[i]);
    Register(dev, token, true, i % 2 ? "sandbox" : "production");
    if (want.size() < 10) want.push_back({token, i % 2 ? "sandbox" : "production"});
    if (i == 2) {
      Device("off", 1000 + i);
      Register("off", HexToken('e'), false);
      Device("blank", 1000 + i);
      Register("blank", "");
      Device("gone", 1000 + i, true);
      Register("gone", HexToken('f'));
    }
  }
  const std::string dead = want[1].token;  // dev11's

  // The relay fails but names a rejected token: the device's registration
  // goes, the alert waits for the next pass.
  relay.Answer({{0, {dead}, "apns down", {}}, base::Errorf("push: apns down")});
  Pass();
  ASSERT_EQ(relay.Pushes().size(), 1u);
  EXPECT_EQ(relay.Pushes()[0].id, "not_started-" + id);
  EXPECT_EQ(relay.Pushes()[0].targets, want);
  EXPECT_EQ(Row("push:dev11"), "");
  EXPECT_NE(Row("push:dev12"), "");
  EXPECT_EQ(Row("push_sent"), "");
  EXPECT_TRUE(log.Has("log", "[server] alert not_started " + id + " not sent: push: apns down"));

  // Delivered to nobody, with a token no device holds: counts as sent and
  // changes no registration.
  std::map<std::string, std::string> rows;
  auto devices = St().Devices(base::Context(), true);
  ASSERT_TRUE(devices);
  for (const auto& d : *devices) rows[d.id] = Row("push:" + d.id);
  relay.Answer({{0, {HexToken('9', 40)}, "", {}}, {}});
  Pass();
  ASSERT_EQ(relay.Pushes().size(), 2u);
  want.erase(want.begin() + 1);
  std::string eleventh = HexToken("0123456789ab"[10]);
  want.push_back({eleventh, "production"});
  EXPECT_EQ(relay.Pushes()[1].targets, want);
  for (const auto& [dev, row] : rows) EXPECT_EQ(Row("push:" + dev), row) << dev;
  EXPECT_TRUE(log.Has("log", "[server] alert not_started " + id + " sent to 0 device(s) (reason channel_unavailable)"));
  EXPECT_EQ(json::parse(Row("push_sent")), (json{{"not_started:" + id, Now()}}));

  // An invalid token reported with a delivery empties that device's row
  // and the alert stays remembered.
  std::string second = Seed({.started_ago = 600, .incidents = {Inc(30, "refused", "HTTP 404")}, .part_bytes = 188});
  relay.Answer({{9, {want[0].token}, "", {}}, {}});
  Pass();
  ASSERT_EQ(relay.Pushes().size(), 3u);
  EXPECT_EQ(relay.Pushes()[2].id, "failed-" + second);
  EXPECT_EQ(Row("push:dev12"), "");
  Pass();
  EXPECT_EQ(relay.Pushes().size(), 3u);
  json memory = json::parse(Row("push_sent"));
  EXPECT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory["failed:" + second], Now());

  // No token in any log line, even where the relay's own text quotes one.
  std::string third = Failed();
  relay.Answer({{0, {}, "", {}}, base::Errorf("push: unknown device " + want[2].token)});
  Pass();
  EXPECT_TRUE(log.Has("log", "[server] alert not_started " + third + " not sent: push: unknown device ***"));
  std::vector<std::string> tokens = {HexToken('e'), HexToken('f')};
  for (int i = 0; i < 12; i++) tokens.push_back(HexToken("0123456789ab"[i]));
  EXPECT_EQ(LinesWith(tokens), std::vector<std::string>{});
}

TEST_F(AlertsTest, AnAlertDeliveredToSomeGoesAgainOnlyToTheDevicesStillOwedIt) {
  Build();
  const std::string id = Failed();
  const dvrpush::Target a{HexToken('a'), "production"}, b{HexToken('b'), "sandbox"}, c{HexToken('c'), "production"},
      d{HexToken('d'), "production"};
  const std::vector<std::pair<std::string, dvrpush::Target>> devices = {{"a", a}, {"b", b}, {"c", c}, {"d", d}};
  for (const auto& [dev, t] : devices) {
    Device(dev, 1000 + dev[0]);
    Register(dev, t.token, true, t.env);
  }
  auto targets = [&](size_t i) { return relay.Pushes().at(i).targets; };

  // Delivered to a; c's token is dead; b and d failed otherwise.
  relay.Answer({{1, {c.token}, "apns: status 500", {b.token, d.token}}, {}});
  Pass();
  ASSERT_EQ(relay.Pushes().size(), 1u);
  EXPECT_EQ(targets(0), (std::vector{a, b, c, d}));
  EXPECT_EQ(Row("push:c"), "");
  EXPECT_EQ(Row("push_sent"), "");
  EXPECT_TRUE(
      log.Has("log", "[server] alert not_started " + id +
                         " sent to 1 device(s) (reason channel_unavailable), 2 to try again: apns: status 500"));

  // The relay fails as a whole: the same two are still owed it.
  relay.Answer({{0, {}, "apns: status 500", {b.token, d.token}}, base::Errorf("push: apns: status 500")});
  Pass();
  ASSERT_EQ(relay.Pushes().size(), 2u);
  EXPECT_EQ(targets(1), (std::vector{b, d}));

  // d gets it, b fails once more; then b gets it, and the alert is done.
  relay.Answer({{1, {}, "apns: status 503", {b.token}}, {}});
  Pass();
  ASSERT_EQ(relay.Pushes().size(), 3u);
  EXPECT_EQ(targets(2), (std::vector{b, d}));
  Pass();
  ASSERT_EQ(relay.Pushes().size(), 4u);
  EXPECT_EQ(targets(3), (std::vector{b}));
  EXPECT_EQ(json::parse(Row("push_sent")), (json{{"not_started:" + id, Now()}}));
  Pass();
  EXPECT_EQ(relay.Pushes().size(), 4u);

  // A device still owed an alert that switches push off is owed nothing:
  // the alert is done without another push.
  const std::string second = Failed();
  relay.Answer({{3, {}, "apns: status 500", {b.token}}, {}});
  Pass();
  ASSERT_EQ(relay.Pushes().size(), 5u);
  EXPECT_EQ(targets(4), (std::vector{a, b, d}));
  Register("b", b.token, false, b.env);
  Pass();
  EXPECT_EQ(relay.Pushes().size(), 5u);
  EXPECT_EQ(json::parse(Row("push_sent")).size(), 2u);
}

// What a running server owes the devices it could not reach, a restarted
// one owes them too; a memory of it that does not read owes nobody, and the
// alert goes to every device again.
TEST_F(AlertsTest, AfterARestartAnAlertDeliveredToSomeGoesOnlyToTheDevicesStillOwedIt) {
  Build();
  const dvrpush::Target a{HexToken('a'), "production"}, b{HexToken('b'), "sandbox"}, c{HexToken('c'), "production"};
  for (const auto& [dev, t] : std::vector<std::pair<std::string, dvrpush::Target>>{{"a", a}, {"b", b}, {"c", c}}) {
    Device(dev, 1000 + dev[0]);
    Register(dev, t.token, true, t.env);
  }
  // Written over the owed alerts' row.
  auto write = [this](const std::string& text) { ASSERT_FALSE(St().SetSetting(base::Context(), "push_owed", text)); };
  auto entry = [](const json& at, const json& tokens) { return json{{"at", at}, {"tokens", tokens}}; };
  struct Case {
    std::string name;
    // Done between the partial delivery and the restart to the alert of
    // this memory key.
    std::function<void(const std::string& key)> before_restart;
    std::vector<dvrpush::Target> to;  // the restarted server's push; empty: none
    bool unreadable = false;          // the owed alerts' row does not read
  };
  const std::vector<Case> cases = {
      {"nothing else", [](const std::string&) {}, {b}},
      {"an entry 8 days old beside it",
       [&](const std::string&) {
         json row = json::parse(Row("push_owed"));
         row["failed:gone"] = entry(Now() - 8 * 24 * kAnHour, json::array({a.token}));
         write(row.dump());
       },
       {b}},
      {"the owed device switched push off", [&](const std::string&) { Register("b", b.token, false, b.env); }, {}},
      {"not JSON", [&](const std::string&) { write("{not json"); }, {a, b, c}, true},
      {"a list", [&](const std::string& key) { write(json::array({key}).dump()); }, {a, b, c}, true},
      {"tokens as text",
       [&](const std::string& key) {
         write(json{{key, entry(Now(), b.token)}}.dump());
       },
       {a, b, c},
       true},
      {"a token as a number",
       [&](const std::string& key) {
         write(json{{key, entry(Now(), json::array({7}))}}.dump());
       },
       {a, b, c},
       true},
      {"a time as text",
       [&](const std::string& key) {
         write(json{{key, entry("now", json::array({b.token}))}}.dump());
       },
       {a, b, c},
       true},
      {"one entry of another form",
       [&](const std::string& key) {
         write(json{{key, entry(Now(), json::array({b.token}))}, {"failed:other", 5}}.dump());
       },
       {a, b, c},
       true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Register("b", b.token, true, b.env);
    const std::string id = Failed();
    const std::string key = "not_started:" + id;
    relay.Answer({{2, {}, "apns: status 500", {b.token}}, {}});
    Pass();
    ASSERT_EQ(relay.Pushes().back().id, "not_started-" + id);
    EXPECT_EQ(relay.Pushes().back().targets, (std::vector{a, b, c}));
    EXPECT_EQ(Row("push_sent").find(key), std::string::npos);

    cs.before_restart(key);
    const size_t lines = LinesWith({"push_owed"}).size();
    ASSERT_NO_FATAL_FAILURE(Restart());
    const size_t before = relay.Pushes().size();
    Pass();
    auto pushes = relay.Pushes();
    if (cs.to.empty()) {
      EXPECT_EQ(pushes.size(), before);
    } else {
      ASSERT_EQ(pushes.size(), before + 1);
      EXPECT_EQ(pushes.back().id, "not_started-" + id);
      EXPECT_EQ(pushes.back().targets, cs.to);
    }
    EXPECT_EQ(json::parse(Row("push_sent"))[key], Now());
    EXPECT_EQ(LinesWith({"push_owed"}).size(), lines + (cs.unreadable ? 1 : 0));
    // Owed nothing more, and the row reads again, without what expired.
    EXPECT_EQ(Row("push_owed"), "");
    Pass();
    EXPECT_EQ(relay.Pushes().size(), pushes.size());
  }
  EXPECT_EQ(LinesWith({a.token, b.token, c.token}), std::vector<std::string>{});
}

TEST_F(AlertsTest, AnOffRelayInAnyLetterCaseSendsNothing) {
  relay_url = "OFF";
  Build();
  Device("phone", 100);
  Register("phone", HexToken('a'));
  Failed();
  Pass();
  EXPECT_TRUE(relay.Pushes().empty());
  EXPECT_EQ(Row("push_sent"), "");
}

// ---- What is remembered whatever the store does

TEST_F(AlertsTest, AStoreThatCannotKeepTheMemorySendsEachAlertOnce) {
  Build();
  Device("phone", 100);
  Register("phone", HexToken('a'));
  // An unreadable memory, and a store that refuses to write a new one (a
  // full disk is what ends recordings).
  ASSERT_FALSE(St().SetSetting(base::Context(), "push_sent", "{not json"));
  for (const char* op : {"INSERT", "UPDATE"}) {
    Raw(std::string("CREATE TRIGGER refuse_") + op + " BEFORE " + op +
        " ON settings WHEN NEW.key = 'push_sent' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  std::string id = Failed();
  Pass();
  EXPECT_EQ(relay.IDs(), std::vector<std::string>{"not_started-" + id});
  Pass();
  Pass();
  EXPECT_EQ(relay.IDs(), std::vector<std::string>{"not_started-" + id});
  EXPECT_EQ(Row("push_sent"), "{not json");

  // A later failure goes out once too.
  std::string later = Failed();
  clock.Advance(20s);
  Pass();
  clock.Advance(20s);
  Pass();
  EXPECT_EQ(relay.IDs(), (std::vector<std::string>{"not_started-" + id, "not_started-" + later}));

  // Once the store writes again the row holds what this run sent.
  Raw("DROP TRIGGER refuse_INSERT");
  Raw("DROP TRIGGER refuse_UPDATE");
  Seed({.started_ago = 600, .incidents = {Inc(30, "refused", "HTTP 404")}, .part_bytes = 188});
  Pass();
  json memory = json::parse(Row("push_sent"));
  EXPECT_TRUE(memory.contains("not_started:" + id));
  EXPECT_TRUE(memory.contains("not_started:" + later));
  EXPECT_EQ(memory.size(), 3u);
}

TEST_F(AlertsTest, AStoreThatCannotKeepWhatIsOwedSendsItOnlyToTheDevicesStillOwedIt) {
  Build();
  const dvrpush::Target a{HexToken('a'), "production"}, b{HexToken('b'), "production"};
  Device("a", 100);
  Register("a", a.token);
  Device("b", 200);
  Register("b", b.token);
  for (const char* op : {"INSERT", "UPDATE"}) {
    Raw(std::string("CREATE TRIGGER refuse_") + op + " BEFORE " + op +
        " ON settings WHEN NEW.key = 'push_owed' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  const std::string id = Failed();
  relay.Answer({{1, {}, "apns: status 500", {b.token}}, {}});
  Pass();
  relay.Answer({{0, {}, "apns: status 500", {b.token}}, base::Errorf("push: apns: status 500")});
  Pass();
  Pass();
  Pass();
  auto pushes = relay.Pushes();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].targets, (std::vector{a, b}));
  EXPECT_EQ(pushes[1].targets, std::vector{b});
  EXPECT_EQ(pushes[2].targets, std::vector{b});
  EXPECT_EQ(json::parse(Row("push_sent")), (json{{"not_started:" + id, Now()}}));
  EXPECT_EQ(Row("push_owed"), "");
}

TEST_F(AlertsTest, ARequestThatCannotBeMadeEndsThePass) {
  // First no request can be signed at all.
  std::string refuse;
  bool sign = false;
  push_request = [&](base::Time now, const security::Identity& id,
                     const dvrpush::Push& p) -> base::Result<dvrpush::Request> {
    if (!sign) return base::Fail(base::Errorf("no signing key here"));
    if (p.id == refuse) return base::Fail(base::Errorf("signing failed"));
    return UnsignedRequest(now, id, p);
  };
  Build();
  Device("phone", 100);
  Register("phone", HexToken('a'));
  std::string first = Seed({.start_ago = 900, .incidents = {Inc(60, "refused", "HTTP 404")}});
  std::string second = Seed({.start_ago = 800, .incidents = {Inc(60, "refused", "HTTP 404")}});
  std::string third = Seed({.start_ago = 700, .incidents = {Inc(60, "refused", "HTTP 404")}});

  Pass();
  Pass();
  EXPECT_TRUE(relay.Pushes().empty()) << "nothing leaves without a signature";
  EXPECT_EQ(Row("push_sent"), "");
  auto lines = LinesWith({"no signing key here"});
  ASSERT_EQ(lines.size(), 1u) << "said once while the server runs";
  EXPECT_NE(lines[0].find("[server] alert not_started " + first + " not sent: no signing key here"), std::string::npos);

  // A request of the pass that cannot be made ends it; what went out
  // before is remembered, what comes after waits.
  sign = true;
  refuse = "not_started-" + second;
  Pass();
  EXPECT_EQ(relay.IDs(), std::vector<std::string>{"not_started-" + first});
  EXPECT_EQ(json::parse(Row("push_sent")), (json{{"not_started:" + first, Now()}}));
  refuse.clear();
  Pass();
  EXPECT_EQ(relay.IDs(),
            (std::vector<std::string>{"not_started-" + first, "not_started-" + second, "not_started-" + third}));
}

// ---- The loop

TEST_F(AlertsTest, TheLoopRunsAtItsTickAndAtOnceAfterAFailedRecording) {
  testutil::FakeProvider provider;
  testutil::StreamPlan gone;
  gone.status = 404;
  provider.Stream("/live/gone.ts", {gone});
  // The engine stamps its incidents on the system clock: the App's clock
  // runs behind it, so that what the engine reports comes after the start
  // the App's clock gave the recording, as it does when both are one.
  clock.Advance(-10min);
  Build();
  store::Account a;
  a.id = "acc";
  a.kind = "m3u";
  a.name = "Home IPTV";
  a.creds.url = provider.URL("/list.m3u");
  store::Account other = a;
  other.id = "other";
  ASSERT_FALSE(St().ReplaceAccounts(base::Context(), {a, other}, "dev"));
  AddChannel("gone", "Gone TV", provider.URL("/live/gone.ts"));
  Device("phone", 100);
  Register("phone", HexToken('a'));

  const std::string early = Failed();
  store::Recording r;
  r.profile_id = "default";
  r.channel_key = "gone";
  r.account_id = "acc";
  r.title = "Late Film";
  r.start_at = Now() + 30;
  r.end_at = Now() + 600;
  r.state = "scheduled";
  ASSERT_FALSE(St().InsertRecording(base::Context(), r));

  Start();
  // No pass at start.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(relay.Pushes().empty());
  // The first tick of the App's clock.
  clock.Advance(20s);
  ASSERT_TRUE(log.WaitFor("push", "not_started-" + early)) << log.Dump();

  // The recording starts on a channel that answers 404. The engine goes on
  // dialling and the recording runs on, in its grace first: no alert.
  clock.Advance(15s);
  ASSERT_TRUE(log.WaitFor([&] {
    auto row = St().Recording(base::Context(), r.id);
    return row && row->state == "recording";
  })) << log.Dump();
  ASSERT_TRUE(log.WaitFor("log", "provider failure (stream not found (HTTP 404)")) << log.Dump();
  for (int i = 0; i < 3; i++) {
    clock.Advance(i == 0 ? 5s : 20s);  // the ticks at 40, 60 and 80 s
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(relay.Pushes().size(), 1u);
  // Past the grace, the tick tells: it has captured nothing.
  clock.Advance(20s);
  ASSERT_TRUE(log.WaitFor("push", "not_started-" + r.id, 20s)) << log.Dump();
  auto pushes = relay.Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].body_key, "recording.push.reason_channel_unavailable_code");
  ASSERT_EQ(pushes[1].args.size(), 3u);
  EXPECT_EQ(pushes[1].args, (std::vector<std::string>{"Late Film", "Gone TV", "404"}));
  EXPECT_EQ(St().Recording(base::Context(), r.id)->state, "recording");

  // A recording whose ingest ends for good fails, and its event wakes a
  // pass before the next tick.
  store::Channel broken;
  broken.stable_key = "broken";
  broken.account_id = "other";
  broken.name = "Broken TV";
  broken.stream_ref = "not a stream address";
  ASSERT_FALSE(St().UpsertChannel(base::Context(), broken));
  store::Recording b = r;
  b.id.clear();
  b.channel_key = "broken";
  b.account_id = "other";
  b.title = "Broken Film";
  b.start_at = Now() - 1;
  ASSERT_FALSE(St().InsertRecording(base::Context(), b));
  clock.Advance(1s);
  ASSERT_TRUE(log.WaitFor("push", "not_started-" + b.id, 20s)) << log.Dump();
  EXPECT_EQ(St().Recording(base::Context(), b.id)->state, "failed");

  // The next ticks: what was sent stays sent.
  const std::string later = Failed();
  clock.Advance(19s);
  ASSERT_TRUE(log.WaitFor("push", "not_started-" + later)) << log.Dump();
  clock.Advance(20s);
  const std::string last = Failed();
  clock.Advance(20s);
  ASSERT_TRUE(log.WaitFor("push", "not_started-" + last)) << log.Dump();
  EXPECT_EQ(relay.IDs(), (std::vector<std::string>{"not_started-" + early, "not_started-" + r.id, "not_started-" + b.id,
                                                   "not_started-" + later, "not_started-" + last}));
}

// The hub keeps its taps for good: an event published after the loop and
// the alerts are gone only marks the wake-up the tap still holds.
TEST(AlertLoop, ATapOutlivesTheLoop) {
  base::ManualClock clock;
  events::Hub hub(clock);
  {
    app::AlertDeps d;
    d.hub = &hub;
    d.clock = &clock;
    d.relay_url = [] { return std::string("off"); };
    auto made = app::Alerts::New(std::move(d));
    ASSERT_TRUE(made) << made.error().Message();
    app::Alerts& alerts = **made;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    base::Thread loop("alert-loop", [&alerts, ctx = ctx] { alerts.Loop(ctx); });
    testutil::Cleanup end([&] {
      cancel();
      loop.Join();
    });
    events::PublishJSON(hub, std::string(events::kRecordingFailed));
  }
  events::PublishJSON(hub, std::string(events::kRecordingFailed));
  events::PublishJSON(hub, std::string(events::kStatus));
}

// ---- Registration

TEST_F(AlertsTest, RegistrationRoutes) {
  Build();
  Start();
  const std::string phone = Device("phone", 100), tablet = Device("tablet", 200);
  const std::string upper = std::string(32, 'A') + std::string(32, 'f');
  const std::string lower = std::string(32, 'a') + std::string(32, 'f');

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;  // the JSON answer
    std::string row;    // the stored registration ("" when left alone)
  };
  const std::string at = std::to_string(Now());
  const std::string bad_token = R"({"code":"bad_request","message":"token must be the hex APNs device token"})";
  const std::string bad_json = R"({"code":"bad_request","message":"invalid JSON body"})";
  const std::string stored =
      R"({"token":")" + std::string(40, '0') + R"(","env":"production","enabled":true,"at":)" + at + "}";
  const std::vector<Case> cases = {
      {"upper case with blanks", R"({"token":"  )" + upper + R"(\t","environment":"development"})", 200,
       R"({"enabled":true,"relay":true})",
       R"({"token":")" + lower + R"(","env":"sandbox","enabled":true,"at":)" + at + "}"},
      {"Sandbox with a capital", R"({"token":")" + lower + R"(","environment":"Sandbox","enabled":false})", 200,
       R"({"enabled":false,"relay":true})",
       R"({"token":")" + lower + R"(","env":"production","enabled":false,"at":)" + at + "}"},
      {"32 digits", R"({"token":")" + std::string(32, '0') + R"(","environment":"sandbox"})", 200,
       R"({"enabled":true,"relay":true})",
       R"({"token":")" + std::string(32, '0') + R"(","env":"sandbox","enabled":true,"at":)" + at + "}"},
      {"200 digits", R"({"token":")" + std::string(200, '9') + R"(","enabled":null})", 200,
       R"({"enabled":true,"relay":true})",
       R"({"token":")" + std::string(200, '9') + R"(","env":"production","enabled":true,"at":)" + at + "}"},
      {"kept for what follows", R"({"token":")" + std::string(40, '0') + R"("})", 200,
       R"({"enabled":true,"relay":true})", stored},
      {"31 digits", R"({"token":")" + std::string(31, 'a') + R"("})", 400, bad_token, ""},
      {"201 digits", R"({"token":")" + std::string(201, 'a') + R"("})", 400, bad_token, ""},
      {"a letter beyond f", R"({"token":")" + std::string(63, 'a') + R"(g"})", 400, bad_token, ""},
      {"no token", R"({"environment":"sandbox"})", 400, bad_token, ""},
      {"enabled as text", R"({"token":")" + lower + R"(","enabled":"yes"})", 400, bad_json, ""},
      {"token as a number", R"({"token":12345678901234567890123456789012})", 400, bad_json, ""},
      {"not JSON", "{token", 400, bad_json, ""},
      {"over 4096 bytes", R"({"token":")" + lower + R"(","pad":")" + std::string(4096, 'x') + R"("})", 400, bad_json,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply rep = DoAs("PUT", "/v1/devices/me/push", phone, c.body);
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(rep.body, c.reply + "\n");
    EXPECT_EQ(Row("push:phone"), c.row.empty() ? stored : c.row);
  }
  EXPECT_EQ(Row("push:tablet"), "") << "each device writes its own row";
  EXPECT_EQ(DoAs("PUT", "/v1/devices/me/push", "", R"({"token":")" + lower + R"("})").status, 401);

  // Deregistration: a row the store could not blank is an error, not 204.
  Raw("CREATE TRIGGER refuse_push BEFORE UPDATE ON settings WHEN NEW.key = 'push:phone' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Reply refused = DoAs("DELETE", "/v1/devices/me/push", phone);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"code":"internal","message":"internal error"})"
                          "\n");
  EXPECT_EQ(Row("push:phone"), stored);
  Raw("DROP TRIGGER refuse_push");
  Reply gone = DoAs("DELETE", "/v1/devices/me/push", phone);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(Row("push:phone"), "");
  EXPECT_EQ(DoAs("DELETE", "/v1/devices/me/push", tablet).status, 204);
  EXPECT_EQ(LinesWith({lower, upper, std::string(40, '0')}), std::vector<std::string>{});
}

TEST_F(AlertsTest, TheRegistrationSaysWhenTheRelayIsOff) {
  relay_url = "Off";
  Build();
  Start();
  const std::string phone = Device("phone", 100);
  Reply rep = DoAs("PUT", "/v1/devices/me/push", phone, R"({"token":")" + HexToken('b') + R"("})");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, R"({"enabled":true,"relay":false})"
                      "\n");
  EXPECT_NE(Row("push:phone"), "");
}

}  // namespace
}  // namespace luram::server
