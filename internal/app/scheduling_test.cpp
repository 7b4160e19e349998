// The scheduling service over a real store on disk and a real recorder whose
// ingests are fakes: what the service decides (errors, windows, pads,
// merging, patch rules, stop, cancel and delete outcomes, rules).
#include "internal/app/scheduling.h"

#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/api_error.h"
#include "internal/app/handoffs.h"
#include "internal/recorder/recorder_fixture_test.h"

namespace luram::app {
namespace {

using OJ = nlohmann::ordered_json;
// The outermost 64-bit values, put into request bodies to show that range checks run before any
// sum could overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// The latest Unix second a base::Time holds.
constexpr int64_t kLatest = 9'223'372'036;

std::string Num(int64_t v) { return std::to_string(v); }

// "status code message" of an APIError, or the error's text.
std::string Describe(const base::Error& err) {
  // An Error converts to true when it holds an error, so the false case is success. Most table
  // cases compare with this "ok" or with the "status code message" text.
  if (!err) return "ok";
  if (const APIError* e = base::As<APIError>(err)) return std::to_string(e->status) + " " + e->code + " " + e->message;
  return err.Message();
}

// The fixture puts the service on top of the recorder fixture's store, recorder and clock. Account
// acc has two slots. Channel k1 carries the guide id one.epg and k2 has none, which separates the
// guide lookup cases from those without a guide. The recorder's own loop runs only where a test
// calls StartRun, so elsewhere a row seeded as "recording" has no job behind it.
class SchedulingTest : public recorder::RecorderTest {
 protected:
  // Times in the tests are offsets from this second, and the service has to read the same value as
  // now. A test that moves clock_ must shift its expectations as well, as the stop test does with
  // kNow + 30.
  static constexpr int64_t kNow = kT0;

  void SetUp() override {
    RecorderTest::SetUp();
    Make(MakeConfig());
    // Rebuild hands the raw store_ and rec_ pointers to the service, so it has to follow the base
    // set-up and Make.
    Rebuild();
    AddAccount("acc", 2);
    AddChannel("k1", "acc", "One", "one.epg");
    AddChannel("k2", "acc", "Two");
  }
  void TearDown() override {
    // The service holds plain pointers into the base fixture, so it goes first, while the store
    // and the recorder still exist.
    svc_.reset();
    RecorderTest::TearDown();
  }
  // The service, with the team planner as it is now.
  void Rebuild() {
    SchedulingDeps d;
    d.store = store_.get();
    d.recorder = rec_.get();
    d.clock = &clock_;
    d.settings = &wiring_;
    d.changes = &wiring_;
    // The function is copied here. A test that assigns team_planner_ later must call Rebuild
    // again, or the service keeps the earlier one. Left empty, it makes the service refuse team
    // rules.
    d.plan_team_rule = team_planner_;
    auto made = Scheduling::New(d);
    ASSERT_TRUE(made) << made.error().Message();
    svc_ = std::move(*made);
  }

  void Guide(const std::vector<store::Programme>& progs) {
    auto w = store_->BeginProgrammes(base::Context(), "src", {});
    // The two checks read opposite ways: Add returns an Error, which is false on success, while
    // Finish returns a Result, which is true on success.
    for (const auto& p : progs) ASSERT_FALSE(w.Add(p));
    ASSERT_TRUE(w.Finish({}));
  }
  // Leaves series_key empty. A test that needs the planner to find an airing by its series sets
  // the key itself.
  static store::Programme Prog(const std::string& epg, int64_t start, int64_t stop, const std::string& title,
                               const std::string& sub = "", const std::string& ep = "") {
    store::Programme p;
    p.epg_id = epg;
    p.start = start;
    p.stop = stop;
    p.title = title;
    p.sub_title = sub;
    p.episode_num = ep;
    p.icon_url = "http://icons/" + title;
    return p;
  }

  ScheduleRequest Req(const std::string& body) {
    auto r = ParseScheduleRequest(body);
    // The message after << is evaluated only when the check fails, so r.error() is read only when
    // there is an error.
    EXPECT_TRUE(r) << body << ": " << Describe(r.error());
    return r ? *r : ScheduleRequest{};
  }

  // A stored row, as another part of the server would have left it.
  std::string Seed(const std::string& state, int64_t prog_start, int64_t prog_stop, int64_t start, int64_t end,
                   const std::string& rule = "", int64_t bytes = 0) {
    // Writes straight to the store and so skips the service's checks and merging. That is how a
    // test gets states the service does not create itself, such as "done", or a window that does
    // not fit the pads. A prog_start of 0 makes the row a manual recording.
    store::Recording r;
    // Requests without profileId end up in this same profile, so a seeded row can be matched by
    // them.
    r.profile_id = "default";
    r.rule_id = rule;
    r.channel_key = "k1";
    r.account_id = "acc";
    r.title = "Seeded " + state;
    r.prog_start = prog_start;
    r.prog_stop = prog_stop;
    // Fixed values, stored whatever start and end say. Callers who want a consistent programme row
    // pass prog_start - 120 and prog_stop + 300.
    r.pad_before_s = 120;
    r.pad_after_s = 300;
    r.start_at = start;
    r.end_at = end;
    r.state = state;
    r.bytes = bytes;
    EXPECT_FALSE(store_->InsertRecording(base::Context(), r));
    // The id was left empty above and is filled in by the insert.
    return r.id;
  }
  bool Exists(const std::string& id) { return static_cast<bool>(store_->Recording(base::Context(), id)); }
  size_t RowCount() {
    // An empty filter lists rows in all states, so a cancelled recording still counts.
    auto rows = store_->ListRecordings(base::Context(), {});
    return rows ? rows->size() : 0;
  }
  // A closed part file of the recording, on disk and in the store.
  std::string Part(const std::string& id) {
    // An ofstream does not create directories, so the folder has to exist before the file is
    // opened.
    std::filesystem::create_directories(tmp_.Join("rec/" + id));
    std::string path = tmp_.Join("rec/" + id + "/part-0001.ts");
    // The temporary stream closes at the end of this statement, so the 188 bytes are on disk
    // before the store row that states the same size is written.
    std::ofstream(path) << std::string(188, 'G');
    store::Segment s{id, 1, path, 188, kNow - 100, kNow - 10, true};
    EXPECT_FALSE(store_->InsertSegment(base::Context(), s));
    return path;
  }

  // These match the pads in Seed. Wiring reads them at each call, so a test can change them
  // without rebuilding the service.
  std::pair<int64_t, int64_t> pads_{120, 300};
  // Atomic because the concurrency test calls the service from several threads, and each call may
  // nudge.
  std::atomic<int> nudges_{0};
  // The settings and the change sink as the server hands them on: the pads
  // above and a count of the nudges.
  struct Wiring final : SettingsView, ChangeSink {
    // Holds a reference to the fixture, not copies of its values, so later changes of pads_ reach
    // the service.
    explicit Wiring(SchedulingTest& t) : t(t) {}
    Settings CurrentSettings() const override { return {}; }
    std::string RecordingsDir() const override { return {}; }
    std::pair<int64_t, int64_t> Pads() const override { return t.pads_; }
    void Changed() override { t.nudges_++; }
    SchedulingTest& t;
  };
  // Declared ahead of svc_, which keeps pointers to it. Members are destroyed in reverse order, so
  // the service would go first even without the reset in TearDown.
  Wiring wiring_{*this};
  std::function<TeamRulePlan(const base::Context&, bool, const store::Rule&)> team_planner_;
  std::unique_ptr<Scheduling> svc_;
};

// ---- Building a recording

TEST_F(SchedulingTest, RefusedRequestsGiveTheirErrorAndStoreNothing) {
  // The account "gone" is not set up anywhere. The channel itself is found in the index, so this
  // row reaches the account check and not the unknown-channel error.
  AddChannel("orphan", "gone", "Orphan");
  // Used with padAfterS 0, so the window ends at kNow - 1 and nothing is left to record. With a
  // pad of 600 the same programme would end at kNow + 599 and be accepted, as the build test
  // shows.
  const std::string ended = R"("programme":{"start":)" + Num(kNow - 3600) + R"(,"stop":)" + Num(kNow - 1) + "}";
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"blank channel key", R"({"channelKey":"  ","durationS":60})", "400 bad_request channelKey is required"},
      {"unknown channel", R"({"channelKey":"nope","durationS":60})",
       "422 unknown_channel channel not in the pushed index (PUT /v1/channels)"},
      {"body channel of an unconfigured account",
       R"({"channelKey":"new","durationS":60,)"
       R"("channel":{"stableKey":"new","accountId":"gone","streamRef":"http://x/1"}})",
       "422 unknown_account the channel's account is not configured (PUT /v1/sources)"},
      {"body channel without stream is ignored",
       R"({"channelKey":"new","durationS":60,"channel":{"stableKey":"new","accountId":"acc"}})",
       "422 unknown_channel channel not in the pushed index (PUT /v1/channels)"},
      {"body channel of another key is ignored",
       R"({"channelKey":"new","durationS":60,)"
       R"("channel":{"stableKey":"other","accountId":"acc","streamRef":"http://x/1"}})",
       "422 unknown_channel channel not in the pushed index (PUT /v1/channels)"},
      {"stored channel whose account is gone", R"({"channelKey":"orphan","durationS":60})",
       "422 unknown_account the channel's account is not configured (PUT /v1/sources)"},
      {"programme start 0", R"({"channelKey":"k1","programme":{"start":0,"stop":)" + Num(kNow + 60) + "}}",
       "400 bad_request programme.start/stop required (or durationS)"},
      {"programme start only, no guide row", R"({"channelKey":"k1","programme":{"start":)" + Num(kNow + 60) + "}}",
       "400 bad_request programme.start/stop required (or durationS)"},
      {"programme stop before start",
       R"({"channelKey":"k1","programme":{"start":)" + Num(kNow + 60) + R"(,"stop":)" + Num(kNow + 30) + "}}",
       "400 bad_request programme.start/stop required (or durationS)"},
      {"no programme, no duration", R"({"channelKey":"k1"})",
       "400 bad_request durationS is required without programme"},
      {"negative duration", R"({"channelKey":"k1","durationS":-5})",
       "400 bad_request durationS is required without programme"},
      {"duration one second over a day", R"({"channelKey":"k1","durationS":86401})",
       "400 bad_request durationS > 24 h"},
      {"programme ended a second ago", R"({"channelKey":"k1","padAfterS":0,)" + ended + "}",
       "422 programme_over this programme has already ended"},
  };
  // Preview and Schedule must refuse a request with the same error, so a client can rely on the
  // preview. The request itself decodes in each case; the refusal comes from the service.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleRequest req = Req(c.body);
    auto p = svc_->Preview(base::Context(), req);
    EXPECT_EQ(p ? "ok" : Describe(p.error()), c.want);
    auto s = svc_->Schedule(base::Context(), req, "device:d1");
    EXPECT_EQ(s ? "ok" : Describe(s.error()), c.want);
  }
  EXPECT_EQ(RowCount(), 0u);
  // One case carries a complete channel "new" on an unconfigured account. The account has to be
  // checked before the channel is stored, or the refused request would leave it in the index.
  EXPECT_FALSE(store_->Channel(base::Context(), "new")) << "no channel is stored for a refused request";
}

TEST_F(SchedulingTest, BuildFillsWindowPadsAndTextsFromRequestSettingsAndGuide) {
  // Differs from the fixture's 120 and 300, so a window of s - 60 to e + 600 proves that the
  // current settings were read at the build.
  pads_ = {60, 600};
  const int64_t s = kNow + 3600, e = kNow + 7200;
  // The first row serves the programme requests. The second spans now, from 600 seconds before to
  // 600 after, and gives a manual recording on k1 its title.
  Guide({Prog("one.epg", s, e, "News", "Late", "S1E2"), Prog("one.epg", kNow - 600, kNow + 600, "Live Now", "Part 2")});
  struct Want {
    int64_t start_at, end_at, pad_before, pad_after;
    bool follow;
    std::string epg, title, sub, series;
    std::vector<std::string> warnings;
  };
  // The object is left open on purpose: each case either closes it or first appends a title.
  const std::string prog = R"("programme":{"start":)" + Num(s) + R"(,"stop":)" + Num(e);
  const struct {
    const char* name;
    std::string body;
    Want want;
  } cases[] = {
      {"start only: stop and texts from the guide, pads from the settings",
       R"({"channelKey":"k1","programme":{"start":)" + Num(s) + "}}",
       {s - 60, e + 600, 60, 600, true, "one.epg", "News", "Late", "news", {}}},
      {"negative pads mean the settings, the request's texts win",
       R"({"channelKey":"k1","padBeforeS":-1,"padAfterS":-300,)" + prog + R"(,"title":"Mine"}})",
       {s - 60, e + 600, 60, 600, true, "one.epg", "Mine", "Late", "mine", {}}},
      {"pads of the request, zero included",
       R"({"channelKey":"k1","padBeforeS":0,"padAfterS":30,)" + prog + "}}",
       {s, e + 30, 0, 30, true, "one.epg", "News", "Late", "news", {}}},
      {"no guide row: no_epg, the channel's name as title",
       R"({"channelKey":"k1","followEPG":false,"programme":{"start":)" + Num(s + 1) + R"(,"stop":)" + Num(e) + "}}",
       {s + 1 - 60, e + 600, 60, 600, false, "one.epg", "One", "", "one", {"no_epg"}}},
      {"no guide id anywhere: not followed, no warning",
       R"({"channelKey":"k2","programme":{"start":)" + Num(s) + R"(,"stop":)" + Num(e) + R"(,"title":"X"}})",
       {s - 60, e + 600, 60, 600, false, "", "X", "", "x", {}}},
      {"a pad after reaching past now keeps an ended programme schedulable",
       R"({"channelKey":"k2","programme":{"start":)" + Num(kNow - 3600) + R"(,"stop":)" + Num(kNow - 1) + "}}",
       {kNow - 3660, kNow + 599, 60, 600, false, "", "Two", "", "two", {}}},
      {"manual: the broadcast on air names it, no pads",
       R"({"channelKey":"k1","durationS":86400,"padBeforeS":30})",
       {kNow, kNow + 86400, 0, 0, false, "one.epg", "Live Now", "Part 2", "live now", {}}},
      {"manual without guide id: no_epg",
       R"({"channelKey":"k2","durationS":60})",
       {kNow, kNow + 60, 0, 0, false, "", "Two", "", "two", {"no_epg"}}},
  };
  // The guide row is found by its exact start. A request for s + 1 misses the row at s, so it gets
  // the channel name "One", the warning "no_epg" and a window from s + 1 - 60 = s - 59.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = svc_->BuildRecording(base::Context(), Req(c.body), "web");
    ASSERT_TRUE(b) << Describe(b.error());
    const store::Recording& r = b->row;
    EXPECT_EQ(r.start_at, c.want.start_at);
    EXPECT_EQ(r.end_at, c.want.end_at);
    // A manual recording stores 0 for both pads even when the request sends padBeforeS 30, and its
    // window is exactly now to now plus the duration.
    EXPECT_EQ(r.pad_before_s, c.want.pad_before);
    EXPECT_EQ(r.pad_after_s, c.want.pad_after);
    // Following is on by default but needs a programme and a guide id. The k2 cases and the manual
    // ones therefore come out false without the request asking for it.
    EXPECT_EQ(r.follow_epg, c.want.follow);
    // Requests here name no epgId, so the value comes from the channel: one.epg for k1 and empty
    // for k2.
    EXPECT_EQ(r.epg_id, c.want.epg);
    EXPECT_EQ(r.title, c.want.title);
    EXPECT_EQ(r.sub_title, c.want.sub);
    // Derived from the final title, not from the guide's: the request's "Mine" gives "mine"
    // although the guide says "News".
    EXPECT_EQ(r.series_key, c.want.series);
    EXPECT_EQ(b->warnings, c.want.warnings);
    EXPECT_EQ(r.state, "scheduled");
    // An absent profileId is stored as "default" and not as an empty text, so later lookups by
    // profile find the row.
    EXPECT_EQ(r.profile_id, "default");
    EXPECT_EQ(r.created_by, "web");
    EXPECT_EQ(r.account_id, "acc");
  }
  EXPECT_EQ(RowCount(), 0u);
}

TEST_F(SchedulingTest, PreviewCarriesTheBuildWarningsAndStoresNothing) {
  auto p = svc_->Preview(base::Context(), Req(R"({"channelKey":"k2","durationS":60})"));
  ASSERT_TRUE(p) << Describe(p.error());
  EXPECT_TRUE(p->ok);
  // k2 has no guide id, so a manual recording cannot be named from the guide.
  EXPECT_EQ(p->warnings, std::vector<std::string>{"no_epg"});
  // The ordered JSON type keeps the insertion order of keys, so the text can be compared whole. It
  // also shows that the absent fallback leaves no key behind.
  EXPECT_EQ(OJ(*p).dump(), R"({"ok":true,"conflicts":[],"warnings":["no_epg"]})");
  EXPECT_EQ(RowCount(), 0u);
}

TEST_F(SchedulingTest, ABodyChannelOfAConfiguredAccountIsStoredAndScheduled) {
  // A body channel counts only when its stableKey equals channelKey and it has a streamRef; the
  // refusal cases above show both rules from the other side.
  auto s =
      svc_->Schedule(base::Context(),
                     Req(R"({"channelKey":"new","durationS":60,)"
                         R"("channel":{"stableKey":"new","accountId":"acc","streamRef":"http://x/1","name":"Fresh"}})"),
                     "device:d1");
  ASSERT_TRUE(s) << Describe(s.error());
  EXPECT_TRUE(s->created);
  EXPECT_EQ(s->recording.channel_key, "new");
  EXPECT_EQ(s->recording.channel_name, "Fresh");
  // With neither programme nor guide id, the title falls back to the name in the body channel.
  EXPECT_EQ(s->recording.title, "Fresh");
  // The channel itself is now in the index, so a later request can name it by key alone.
  auto ch = store_->Channel(base::Context(), "new");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->stream_ref, "http://x/1");
}

// ---- Scheduling and merging

TEST_F(SchedulingTest, ARepeatedProgrammeRequestAnswersTheActiveRecording) {
  // The start lies an hour ahead, so the row stays pending and can be cancelled below.
  const std::string prog = R"("programme":{"start":)" + Num(kNow + 3600) + R"(,"stop":)" + Num(kNow + 7200) + "}";
  auto first = svc_->Schedule(base::Context(), Req(R"({"channelKey":"k1",)" + prog + "}"), "device:d1");
  ASSERT_TRUE(first) << Describe(first.error());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->recording.created_by, "device:d1");
  EXPECT_EQ(first->recording.state, "scheduled");

  // The pad differs from the first request. Pads are not part of the match, so this still merges,
  // and the 5 is dropped: changing an existing recording is the job of Patch.
  auto again = svc_->Schedule(base::Context(), Req(R"({"channelKey":"k1","padAfterS":5,)" + prog + "}"), "web");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->recording.id, first->recording.id);
  EXPECT_EQ(again->recording.pad_after_s, 300) << "the existing recording is answered unchanged";

  // The profile is part of the match, so the same programme in another profile becomes a row of
  // its own.
  auto other_profile =
      svc_->Schedule(base::Context(), Req(R"({"channelKey":"k1","profileId":"kids",)" + prog + "}"), "web");
  ASSERT_TRUE(other_profile);
  EXPECT_TRUE(other_profile->created);

  // Deleting a pending recording keeps its row as "cancelled". That row is no longer active and
  // must not swallow the next request for the same programme.
  ASSERT_FALSE(svc_->Delete(base::Context(), first->recording.id));
  auto after_cancel = svc_->Schedule(base::Context(), Req(R"({"channelKey":"k1",)" + prog + "}"), "web");
  ASSERT_TRUE(after_cancel);
  EXPECT_TRUE(after_cancel->created);
  EXPECT_NE(after_cancel->recording.id, first->recording.id);

  // Manual recordings are never merged.
  auto m1 = svc_->Schedule(base::Context(), Req(R"({"channelKey":"k1","durationS":60})"), "web");
  auto m2 = svc_->Schedule(base::Context(), Req(R"({"channelKey":"k1","durationS":60})"), "web");
  ASSERT_TRUE(m1 && m2);
  EXPECT_TRUE(m1->created && m2->created);
  EXPECT_NE(m1->recording.id, m2->recording.id);
  // The five are the cancelled first row, the one for "kids", the one made after the cancel and
  // the two manual ones. The merged request added none.
  EXPECT_EQ(RowCount(), 5u);
}

TEST_F(SchedulingTest, OnlyActiveRecordingsAreMatched) {
  const struct {
    std::string state;
    bool merged;
  } cases[] = {{"scheduled", true}, {"conflict", true}, {"recording", true},
               {"done", false},     {"failed", false},  {"cancelled", false}};
  int64_t start = kNow + 3600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Moves each case to its own programme. A seeded window covers start - 120 to start + 3900,
    // and the next begins at start + 7080, so cases neither match nor compete for slots with each
    // other.
    start += 7200;
    std::string seeded = Seed(c.state, start, start + 3600, start - 120, start + 3900);
    auto s = svc_->Schedule(
        base::Context(),
        Req(R"({"channelKey":"k1","programme":{"start":)" + Num(start) + R"(,"stop":)" + Num(start + 3600) + "}}"),
        "web");
    ASSERT_TRUE(s) << Describe(s.error());
    EXPECT_EQ(s->created, !c.merged);
    // Created alone would not show which row was answered; the id ties the answer to the seeded
    // one.
    EXPECT_EQ(s->recording.id == seeded, c.merged);
  }
}

TEST_F(SchedulingTest, ConcurrentIdenticalRequestsMakeOneRecording) {
  const std::string body =
      R"({"channelKey":"k1","programme":{"start":)" + Num(kNow + 3600) + R"(,"stop":)" + Num(kNow + 7200) + "}}";
  // Parsed once before the threads start and only read by them.
  ScheduleRequest req = Req(body);
  std::atomic<int> created{0};
  std::vector<base::Thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back("sched", [&] {
      // The lookup for a matching row and the insert have to be one step under the recordings
      // lock. If they were apart, two of the six requests could both find nothing and both insert.
      auto s = svc_->Schedule(base::Context(), req, "web");
      if (s && s->created) created++;
    });
  }
  // Joining comes before the reads below, and also keeps the locals captured by reference alive
  // for as long as the threads use them.
  for (auto& t : threads) t.Join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(RowCount(), 1u);
}

// ---- Numbers that would overflow time arithmetic

TEST_F(SchedulingTest, ExtremeNumbersAreRefusedAndNegativePadsMeanTheSettings) {
  const int64_t s = kNow + 3600, e = kNow + 7200;
  auto prog = [](int64_t start, int64_t stop) {
    // Unlike the fragment in the build test, this one closes its object.
    return R"("programme":{"start":)" + Num(start) + R"(,"stop":)" + Num(stop) + "}";
  };
  const std::string p = prog(s, e);
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"channelKey":"k1","padBeforeS":)" + Num(kMax) + "," + p + "}", "400 bad_request padBeforeS out of range"},
      {R"({"channelKey":"k1","padAfterS":)" + Num(kMax) + "," + p + "}", "400 bad_request padAfterS out of range"},
      {R"({"channelKey":"k1","padBeforeS":)" + Num(kLatest + 1) + "," + p + "}",
       "400 bad_request padBeforeS out of range"},
      {R"({"channelKey":"k1","padBeforeS":)" + Num(kMin) + R"(,"padAfterS":)" + Num(kMin) + "," + p + "}", "ok"},
      {R"({"channelKey":"k1",)" + prog(s, kMax) + "}", "400 bad_request programme.start/stop out of range"},
      {R"({"channelKey":"k1",)" + prog(kMax - 1, kMax) + "}", "400 bad_request programme.start/stop out of range"},
      {R"({"channelKey":"k1",)" + prog(kMin, e) + "}", "400 bad_request programme.start/stop required (or durationS)"},
      {R"({"channelKey":"k1","padAfterS":0,)" + prog(s, kLatest) + "}", "ok"},
      {R"({"channelKey":"k1","padAfterS":1,)" + prog(s, kLatest) + "}", "400 bad_request padAfterS out of range"},
      {R"({"channelKey":"k1","padBeforeS":)" + Num(kLatest) + "," + prog(1, e) + "}", "ok"},
      {R"({"channelKey":"k1","durationS":)" + Num(kMax) + "}", "400 bad_request durationS > 24 h"},
      {R"({"channelKey":"k1","durationS":)" + Num(kMin) + "}",
       "400 bad_request durationS is required without programme"},
  };
  // The limit applies to the computed ends. A stop at kLatest passes with padAfterS 0 and fails
  // with 1. A start of 1 with padBeforeS kLatest gives 1 - 9223372036 = -9223372035, which still
  // fits. A start of kMin counts as missing, since the test for a positive start comes before the
  // range test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto b = svc_->Preview(base::Context(), Req(c.body));
    EXPECT_EQ(b ? "ok" : Describe(b.error()), c.want);
  }
  // Settings stored beyond their bounds are used as stored, yet cannot push
  // a window past what the clock holds.
  pads_ = {kMax, 300};
  auto b = svc_->Preview(base::Context(), Req(R"({"channelKey":"k1",)" + p + "}"));
  EXPECT_EQ(b ? "ok" : Describe(b.error()), "400 bad_request padBeforeS out of range");
  // Some of the cases are accepted, but a preview stores no recording for them either.
  EXPECT_EQ(RowCount(), 0u);
}

TEST_F(SchedulingTest, ExtremePatchNumbersAreRefusedAndLeaveTheRowAlone) {
  const int64_t s = kNow + 3600, e = kNow + 7200;
  // The window fits the pads exactly, so the checks below can derive it from the programme alone.
  std::string id = Seed("scheduled", s, e, s - 120, e + 300);
  const struct {
    const char* body;
    std::string want;
    int64_t pad_before, pad_after;
  } cases[] = {
      {R"({"extendS":9223372036854775807})", "400 bad_request extendS out of range", 120, 300},
      {R"({"extendS":9223372036})", "400 bad_request extendS out of range", 120, 300},
      {R"({"padAfterS":9223372036854775807})", "400 bad_request padAfterS out of range", 120, 300},
      {R"({"padBeforeS":9223372036854775807})", "400 bad_request padBeforeS out of range", 120, 300},
      {R"({"padAfterS":9223372036})", "400 bad_request padAfterS out of range", 120, 300},
      {R"({"padBeforeS":-9223372036854775808,"padAfterS":-1})", "ok", 120, 300},
      {R"({"extendS":-9223372036854775808})", "ok", 120, 0},
  };
  // The cases share one row and run in order. Refused ones must leave 120 and 300 for the next,
  // and the case that sets the pad to 0 has to stay last. An extendS of 9223372036 fails because
  // it is added to the stored pad: 300 + 9223372036 is past the limit. With the smallest number
  // the sum is negative and becomes 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = ParsePatchRequest(c.body);
    ASSERT_TRUE(req);
    auto r = svc_->Patch(base::Context(), id, *req);
    EXPECT_EQ(r ? "ok" : Describe(r.error()), c.want);
    // Read back from the store, since a refused patch gives no recording to look at.
    store::Recording row = Row(id);
    EXPECT_EQ(row.pad_before_s, c.pad_before);
    EXPECT_EQ(row.pad_after_s, c.pad_after);
    // Both ends must agree with the pads after each case, so a refusal may not leave a new pad
    // beside an old window or the other way round.
    EXPECT_EQ(row.start_at, s - c.pad_before);
    EXPECT_EQ(row.end_at, e + c.pad_after);
  }
}

TEST_F(SchedulingTest, RuleRequestPadsBeyondTheClockAreRefused) {
  auto big = ParseRuleRequest(R"({"kind":"series","title":"News","padAfterS":9223372036854775807})");
  // The number fits 64 bits, so the decoder takes it. The range is a rule of the service, checked
  // in AddRule.
  ASSERT_TRUE(big);
  auto r = svc_->AddRule(base::Context(), *big, "web");
  EXPECT_EQ(r ? "ok" : Describe(r.error()), "400 bad_request padAfterS out of range");
  auto neg = ParseRuleRequest(R"({"kind":"series","title":"News","padBeforeS":-9223372036854775808})");
  ASSERT_TRUE(neg);
  auto ok = svc_->AddRule(base::Context(), *neg, "web");
  ASSERT_TRUE(ok) << Describe(ok.error());
  // The value is stored as sent and not turned into -1, so code that reads a rule's pads has to
  // test for negative and not for -1.
  EXPECT_EQ(ok->rule.pad_before_s, kMin) << "a negative pad keeps its meaning: the default";
  auto rules = store_->Rules(base::Context());
  ASSERT_TRUE(rules);
  // Only the accepted rule is there: the range check runs before the insert.
  EXPECT_EQ(rules->size(), 1u);
}

// ---- Patch

TEST_F(SchedulingTest, PatchRecomputesTheWindowByKindAndState) {
  const int64_t s = kNow - 1800, e = kNow + 1800;    // on air now
  const int64_t fs = kNow + 3600, fe = kNow + 7200;  // later
  // A programme's end is its stop plus the new pad; a manual end moves by the change of the pad.
  // Raising the pad from 300 to 900 moves a manual end by 600. Cutting it to 0 moves the end by
  // -300: kNow + 60 becomes kNow - 240 and is lifted to kNow for a running row, while a pending
  // row whose end would fall before its start keeps the old end.
  const struct {
    const char* name;
    std::string state;
    int64_t prog_start, prog_stop, start_at, end_at;
    const char* body;
    int64_t want_start, want_end, want_before, want_after;
  } cases[] = {
      {"running programme cut into the past ends now", "recording", kNow - 3600, kNow - 60, kNow - 3720, kNow + 240,
       R"({"padAfterS":0,"padBeforeS":0})", kNow - 3720, kNow, 0, 0},
      {"running programme extended", "recording", s, e, s - 120, e + 300, R"({"extendS":600})", s - 120, e + 900, 120,
       900},
      {"scheduled programme: both ends from the programme", "scheduled", fs, fe, fs - 120, fe + 300,
       R"({"padBeforeS":600,"padAfterS":60})", fs - 600, fe + 60, 600, 60},
      {"conflict programme shortened below zero pad", "conflict", fs, fe, fs - 120, fe + 300, R"({"extendS":-10000})",
       fs - 120, fe, 120, 0},
      {"finished programme keeps its window", "done", s - 7200, s - 3600, s - 7320, s - 3300, R"({"padAfterS":900})",
       s - 7320, s - 3300, 120, 900},
      {"manual scheduled moves its end by the change", "scheduled", 0, 0, fs, fe, R"({"padAfterS":900})", fs, fe + 600,
       120, 900},
      {"manual running never ends before now", "recording", 0, 0, kNow - 60, kNow + 60, R"({"extendS":-1000})",
       kNow - 60, kNow, 120, 0},
      {"manual end not after its start stays", "scheduled", 0, 0, fs, fs + 100, R"({"extendS":-1000})", fs, fs + 100,
       120, 0},
      {"manual finished keeps its window", "failed", 0, 0, kNow - 600, kNow - 60, R"({"padAfterS":0})", kNow - 600,
       kNow - 60, 120, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay in the store and may compete for slots, which can move pending
    // rows between "scheduled" and "conflict".
    std::string id = Seed(c.state, c.prog_start, c.prog_stop, c.start_at, c.end_at);
    auto req = ParsePatchRequest(c.body);
    ASSERT_TRUE(req);
    // Taken after the seeding, so a rise in the count comes from the patch alone.
    const int before = nudges_;
    auto r = svc_->Patch(base::Context(), id, *req);
    ASSERT_TRUE(r) << Describe(r.error());
    EXPECT_EQ(r->id, id);
    store::Recording row = Row(id);
    // A running recording keeps its start even when padBeforeS changes, since that time has
    // already been recorded. Only a pending programme gets a new start.
    EXPECT_EQ(row.start_at, c.want_start);
    EXPECT_EQ(row.end_at, c.want_end);
    // The new pads are stored in all states, also where the window stays as it was: the finished
    // programme ends up with a pad of 900 and its old end.
    EXPECT_EQ(row.pad_before_s, c.want_before);
    EXPECT_EQ(row.pad_after_s, c.want_after);
    // Slot allocation alone may move a row between the pending states.
    if (c.state != "scheduled" && c.state != "conflict") {
      EXPECT_EQ(row.state, c.state);
    }
    // The answer has to show the stored row, including an end that was lifted to now.
    EXPECT_EQ(r->end_at, row.end_at);
    EXPECT_GT(nudges_, before);
  }
}

TEST_F(SchedulingTest, PatchPriorityWatchedAndUnknownIds) {
  std::string done = Seed("done", kNow - 7200, kNow - 3600, kNow - 7320, kNow - 3300, "", 1000);
  // The parsed request is a temporary that lives until the end of the full statement, so Patch may
  // take it by reference.
  auto watched = svc_->Patch(base::Context(), done, *ParsePatchRequest(R"({"watched":true})"));
  ASSERT_TRUE(watched);
  EXPECT_TRUE(watched->watched);
  // The flag in the request becomes a time in the store: true writes now, false writes 0. The JSON
  // form turns it back into a flag.
  EXPECT_EQ(Row(done).watched_at, kNow);
  // A patch without pads or extendS must not touch the window.
  EXPECT_EQ(Row(done).end_at, kNow - 3300);
  ASSERT_TRUE(svc_->Patch(base::Context(), done, *ParsePatchRequest(R"({"watched":false,"priority":7})")));
  EXPECT_EQ(Row(done).watched_at, 0);
  EXPECT_EQ(Row(done).priority, 7);

  auto missing = svc_->Patch(base::Context(), "nope", *ParsePatchRequest(R"({"priority":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(Describe(missing.error()), "404 not_found recording not found");
}

// ---- Delete, stop and cancel

TEST_F(SchedulingTest, DeleteDecidesByState) {
  std::string pending = Seed("conflict", kNow + 600, kNow + 1200, kNow + 480, kNow + 1500);
  // No job runs for these rows, so the outcome rests on the stored byte count: 0 bytes end as
  // "failed", 5000 as "done".
  std::string empty_running = Seed("recording", kNow - 600, kNow + 600, kNow - 720, kNow + 900);
  std::string full_running = Seed("recording", 0, 0, kNow - 600, kNow + 600, "", 5000);
  // Its end passed ten seconds ago while the state is still "recording". The cut takes the earlier
  // of the stored end and now, so it must not move forward to now.
  std::string ended_running = Seed("recording", 0, 0, kNow - 600, kNow - 10, "", 5000);
  std::string finished = Seed("partial", kNow - 7200, kNow - 3600, kNow - 7320, kNow - 3300, "", 188);
  std::string file = Part(finished);

  const int before = nudges_;
  ASSERT_FALSE(svc_->Delete(base::Context(), pending));
  EXPECT_EQ(Row(pending).state, "cancelled") << "a cancelled recording stays listed";

  ASSERT_FALSE(svc_->Delete(base::Context(), empty_running));
  EXPECT_EQ(Row(empty_running).state, "failed");
  EXPECT_EQ(Row(empty_running).end_at, kNow);
  ASSERT_FALSE(svc_->Delete(base::Context(), full_running));
  EXPECT_EQ(Row(full_running).state, "done");
  // The planned end was kNow + 600; cutting it to now makes the row show what was really recorded.
  EXPECT_EQ(Row(full_running).end_at, kNow);
  ASSERT_FALSE(svc_->Delete(base::Context(), ended_running));
  EXPECT_EQ(Row(ended_running).end_at, kNow - 10) << "an end already past stays";

  ASSERT_FALSE(svc_->Delete(base::Context(), finished));
  EXPECT_FALSE(Exists(finished));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Five successful deletions, and each of them has to tell the clients. More nudges are allowed.
  EXPECT_GE(nudges_ - before, 5);

  EXPECT_EQ(Describe(svc_->Delete(base::Context(), "nope")), "404 not_found recording not found");
  // A removed recording is answered like an id that did not exist, so a repeated delete is an
  // error here, unlike in StopOrCancel.
  EXPECT_EQ(Describe(svc_->Delete(base::Context(), finished)), "404 not_found recording not found");
}

TEST_F(SchedulingTest, StopOrCancelAnswersByState) {
  std::string pending = Seed("scheduled", kNow + 600, kNow + 1200, kNow + 480, kNow + 1500);
  // Seeded with 0 bytes, which is why the stop below answers "failed" as its state while the
  // result is still "stopped".
  std::string running = Seed("recording", 0, 0, kNow - 600, kNow + 600);
  std::string finished = Seed("done", kNow - 7200, kNow - 3600, kNow - 7320, kNow - 3300, "", 188);
  const struct {
    std::string id;
    std::string json;
  } cases[] = {
      {"nope", R"({"id":"nope","result":"nothing_to_cancel"})"},
      {pending, R"({"id":")" + pending + R"(","title":"Seeded scheduled","state":"cancelled","result":"cancelled"})"},
      {running, R"({"id":")" + running + R"(","title":"Seeded recording","state":"failed","result":"stopped"})"},
      {finished, R"({"id":")" + finished + R"(","title":"Seeded done","state":"done","result":"already_finished"})"},
  };
  // Each case uses its own row, so no stop changes what the next one finds. The unknown id shows
  // that empty fields are left out of the JSON while the id is still given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    StopOutcome out = svc_->StopOrCancel(base::Context(), c.id);
    EXPECT_EQ(Describe(out.err), "ok");
    EXPECT_EQ(OJ(out.result).dump(), c.json);
  }
  // Here the method differs from Delete, which would have removed the finished recording with its
  // files.
  EXPECT_TRUE(Exists(finished));
}

TEST_F(SchedulingTest, StoppingARunningJobWaitsForItsFinalState) {
  // Due one second ago, so the recorder takes it up as soon as its loop runs.
  std::string id = Seed("scheduled", 0, 0, kNow - 1, kNow + 600);
  StartRun();
  // The job must be running before data is fed and before the stop, or the row would just be
  // cancelled as pending.
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  testutil::TSGen gen;
  std::vector<uint8_t> data = gen.Frames(5);
  // Cuts the data to whole transport stream packets of 188 bytes. The integer division drops the
  // remainder.
  data.resize(data.size() / 188 * 188);
  Feed(0, data, id);
  // Moves now away from kNow, so the end checked below can only come from the time of the stop.
  clock_.Advance(std::chrono::seconds(30));

  // Returns only once the job has finished, so the checks below need no waiting. The fed data
  // makes the final state "done"; with no bytes it would be "failed".
  StopOutcome out = svc_->StopOrCancel(base::Context(), id);
  EXPECT_EQ(Describe(out.err), "ok");
  EXPECT_EQ(out.result.result, "stopped");
  EXPECT_EQ(out.result.state, "done");
  EXPECT_FALSE(rec_->IsRunning(id));
  store::Recording row = Row(id);
  EXPECT_EQ(row.state, "done");
  EXPECT_EQ(row.end_at, kNow + 30);
  // The byte count is read from the store, so it shows that the writer's data was accounted for
  // before the answer.
  EXPECT_GT(row.bytes, 0);
}

TEST_F(SchedulingTest, BulkDeleteHandlesEachIdOnce) {
  std::string pending = Seed("scheduled", kNow + 600, kNow + 1200, kNow + 480, kNow + 1500);
  std::string running = Seed("recording", 0, 0, kNow - 600, kNow + 600);
  std::string finished = Seed("failed", kNow - 7200, kNow - 3600, kNow - 7320, kNow - 3300);
  std::string file = Part(finished);
  const int before = nudges_;
  // The padded and the plain form of the finished id are the same after trimming, so the second is
  // skipped. If it were handled again it would come back as "not_found".
  DeleteOutcome out = svc_->DeleteRecordings(
      base::Context(), {" " + finished + " ", finished, "", "  ", "nope", running, pending, pending});
  // Neither an unknown id nor a running recording counts as an error of the whole call; the client
  // learns of them from the results.
  EXPECT_EQ(Describe(out.err), "ok");
  OJ got = OJ::array();
  for (const auto& r : out.results) got.push_back(r);
  OJ want = OJ::array();
  // Results follow the order in which the ids first appear, and the texts are compared whole, so
  // both order and count matter.
  for (auto [id, result] : std::vector<std::pair<std::string, std::string>>{
           {finished, "deleted"}, {"nope", "not_found"}, {running, "recording_in_progress"}, {pending, "cancelled"}}) {
    want.push_back(OJ{{"id", id}, {"result", result}});
  }
  EXPECT_EQ(got.dump(), want.dump());
  EXPECT_FALSE(Exists(finished));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Unlike Delete, the bulk call does not stop a running recording.
  EXPECT_EQ(Row(running).state, "recording");
  EXPECT_EQ(Row(pending).state, "cancelled");
  EXPECT_GT(nudges_, before);
}

// A row the recorder starts between the bulk delete's read and its lock is
// left running and reported as such.
TEST_F(SchedulingTest, BulkDeleteLeavesARowThatStartedMeanwhileRunning) {
  std::string id = Seed("scheduled", kNow + 600, kNow + 1200, kNow + 480, kNow + 1500);
  // The events fix the order: locked says the holder has the recordings lock, started says the
  // deleter is about to call the service.
  base::Event locked, started;
  DeleteOutcome out;
  base::Thread holder("holder", [&] {
    // The function runs with the lock held, so the change of state below is finished before the
    // delete can get it.
    rec_->LockRecordings([&] {
      locked.Close();
      // The bulk delete has read the row and waits for the lock.
      started.Wait(base::Context());
      // Gives the delete time to read the row as "scheduled" and to reach the lock. If it were
      // slower it would read "recording" at once and give the same answer, so the pause decides
      // which path is taken and not whether the test passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      store::Recording r = Row(id);
      r.state = "recording";
      EXPECT_FALSE(store_->UpdateRecording(base::Context(), r));
    });
  });
  // Without this wait the deleter could take the lock first and cancel the row.
  ASSERT_TRUE(locked.Wait(base::Context()));
  base::Thread deleter("deleter", [&] {
    started.Close();
    out = svc_->DeleteRecordings(base::Context(), {id});
  });
  // The deleter writes out, so it is read only after this join.
  deleter.Join();
  holder.Join();
  EXPECT_EQ(Describe(out.err), "ok");
  ASSERT_EQ(out.results.size(), 1u);
  // The state has to be read again under the lock. A decision based on the first read would
  // overwrite "recording" with "cancelled".
  EXPECT_EQ(out.results[0].result, "recording_in_progress");
  store::Recording r = Row(id);
  EXPECT_EQ(r.state, "recording");
  EXPECT_EQ(r.end_at, kNow + 1500) << "nothing is done to it";
}

// ---- Rules

TEST_F(SchedulingTest, AddRuleValidatesAndFillsTheRule) {
  // The kind is compared with its case, so "Series" fails. A key or title made only of punctuation
  // normalises to nothing and counts as missing, and so does a team id of blanks.
  const struct {
    const char* body;
    std::string want;
  } refused[] = {
      {R"({"kind":"Series","title":"News"})", "400 bad_request kind must be series or team"},
      {R"({"title":"News"})", "400 bad_request kind must be series or team"},
      {R"({"kind":"series","seriesKey":" !! ","title":"..."})", "400 bad_request seriesKey or title is required"},
      {R"({"kind":"team","teamId":"  ","teamName":"Reds"})", "400 bad_request teamId is required for a team rule"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = svc_->AddRule(base::Context(), *ParseRuleRequest(c.body), "web");
    EXPECT_EQ(r ? "ok" : Describe(r.error()), c.want);
  }

  auto r = svc_->AddRule(base::Context(), *ParseRuleRequest(R"({"kind":"series","seriesKey":"Évening  NEWS!"})"),
                         "device:d1");
  ASSERT_TRUE(r) << Describe(r.error());
  // The accent is dropped, letters become lower case, the double space shrinks to one and the
  // exclamation mark goes. The title, absent here, keeps the key as it was typed.
  EXPECT_EQ(r->rule.series_key, "evening news");
  EXPECT_EQ(r->rule.title, "Évening  NEWS!");
  EXPECT_EQ(r->rule.profile_id, "default");
  EXPECT_TRUE(r->rule.new_only);
  EXPECT_TRUE(r->rule.enabled);
  // Absent pads are stored as -1 and not as the current settings, so the rule records that it uses
  // the defaults.
  EXPECT_EQ(r->rule.pad_before_s, -1);
  EXPECT_EQ(r->rule.pad_after_s, -1);
  EXPECT_EQ(r->rule.created_by, "device:d1");
  EXPECT_FALSE(r->rule.id.empty());
  EXPECT_TRUE(r->preview.ok);
  // An empty guide does not make the rule fail: it is stored, and only the preview tells the
  // client that nothing was planned.
  EXPECT_EQ(r->preview.warnings, std::vector<std::string>{"no_epg"}) << "no airing was found";
  OJ j = *r;
  EXPECT_EQ(j["preview"].dump(), R"({"ok":true,"conflicts":[],"warnings":["no_epg"]})");
  EXPECT_EQ(j["rule"]["seriesKey"], "evening news");

  auto by_title =
      svc_->AddRule(base::Context(),
                    *ParseRuleRequest(R"({"kind":"series","title":"The Show","newOnly":false,"padAfterS":0})"), "web");
  ASSERT_TRUE(by_title);
  // Without seriesKey the key comes from the title, by the same normalising.
  EXPECT_EQ(by_title->rule.series_key, "the show");
  EXPECT_FALSE(by_title->rule.new_only);
  // An explicit 0 means no pad and must not be mistaken for an absent value.
  EXPECT_EQ(by_title->rule.pad_after_s, 0);

  auto rules = store_->Rules(base::Context());
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 2u) << "refused rules are not stored";
}

TEST_F(SchedulingTest, TeamRulesNeedThePlanner) {
  // SetUp built the service with an empty planner, so the rule is refused even though it is
  // complete.
  auto refused = svc_->AddRule(base::Context(), *ParseRuleRequest(R"({"kind":"team","teamId":"t1"})"), "web");
  ASSERT_FALSE(refused);
  const APIError* e = base::As<APIError>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->code, "bad_request");
  // The planner is checked before the insert, so no rule remains that nobody could plan.
  EXPECT_EQ(store_->Rules(base::Context())->size(), 0u);
}

TEST_F(SchedulingTest, TeamRulesArePlannedAtOnceWithTheirWarnings) {
  bool forced = false;
  bool had_deadline = false;
  std::string planned;
  team_planner_ = [&](const base::Context& ctx, bool force, const store::Rule& rule) {
    forced = force;
    // The planner may wait on a remote feed, so AddRule has to give it a context with a time
    // limit.
    had_deadline = ctx.Deadline().has_value();
    planned = rule.id;
    // An error next to the warnings: it must not make AddRule fail, since the rule is already
    // stored. Only the warning reaches the client.
    return TeamRulePlan{0, {"sports_unavailable"}, base::Errorf("feed down")};
  };
  Rebuild();
  auto r = svc_->AddRule(
      base::Context(), *ParseRuleRequest(R"({"kind":"team","teamId":" t1 ","teamName":"  Reds ","sport":"x"})"), "web");
  ASSERT_TRUE(r) << Describe(r.error());
  EXPECT_EQ(r->rule.team_id, "t1");
  EXPECT_EQ(r->rule.team_name, "Reds");
  // A team rule without a title takes the trimmed team name.
  EXPECT_EQ(r->rule.title, "Reds");
  // The planner got a rule with its final id, so recordings it makes can refer to it.
  EXPECT_EQ(planned, r->rule.id);
  EXPECT_TRUE(forced);
  EXPECT_TRUE(had_deadline);
  EXPECT_EQ(r->preview.warnings, std::vector<std::string>{"sports_unavailable"});
  EXPECT_TRUE(r->preview.ok);
}

TEST_F(SchedulingTest, RemoveRuleDeletesPendingRowsAndByKeepTheRest) {
  // With keep the first round leaves its running and finished rows behind. The second round gets a
  // rule with a new id, so those rows do not disturb it.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "delete");
    auto added = svc_->AddRule(base::Context(), *ParseRuleRequest(R"({"kind":"series","title":"News"})"), "web");
    ASSERT_TRUE(added);
    const std::string rule = added->rule.id;
    std::string scheduled = Seed("scheduled", kNow + 600, kNow + 1200, kNow + 480, kNow + 1500, rule);
    std::string conflict = Seed("conflict", kNow + 600, kNow + 1200, kNow + 480, kNow + 1500, rule);
    std::string running = Seed("recording", kNow - 600, kNow + 600, kNow - 720, kNow + 900, rule);
    std::string done = Seed("done", kNow - 7200, kNow - 3600, kNow - 7320, kNow - 3300, rule, 188);
    std::string file = Part(done);
    // Same times and channel, but another rule_id: only the rule id may decide what is removed.
    std::string stranger = Seed("scheduled", kNow + 600, kNow + 1200, kNow + 480, kNow + 1500, "other-rule");

    ASSERT_FALSE(svc_->RemoveRule(base::Context(), rule, keep));
    // Pending rows vanish here, while Delete would keep them listed as "cancelled".
    EXPECT_FALSE(Exists(scheduled));
    EXPECT_FALSE(Exists(conflict));
    // Without keep even a running recording loses its row.
    EXPECT_EQ(Exists(running), keep);
    EXPECT_EQ(Exists(done), keep);
    EXPECT_EQ(std::filesystem::exists(file), keep);
    EXPECT_TRUE(Exists(stranger));
    EXPECT_EQ(Describe(svc_->RemoveRule(base::Context(), rule, keep)), "404 not_found rule not found");
  }
}

// ---- Request bodies

TEST_F(SchedulingTest, BodiesWithWrongTypesAreBadRequests) {
  // The numbers sit at the edges: 9223372036854775808 is one more than a signed 64-bit value
  // holds, and 1e3 is refused because JSON text with an exponent is read as a floating-point
  // number, although its value is whole. The last body is cut off before its closing brace.
  const char* schedule[] = {
      R"([])",
      R"("text")",
      R"({"channelKey":5})",
      R"({"durationS":"60"})",
      R"({"durationS":60.5})",
      R"({"durationS":1e3})",
      R"({"padAfterS":9223372036854775808})",
      R"({"priority":18446744073709551615})",
      R"({"followEPG":"yes"})",
      R"({"programme":[]})",
      R"({"programme":{"start":"1700000000"}})",
      R"({"channel":{"name":1}})",
      R"({"channel":"k1"})",
      R"({"channelKey":"k1")",
  };
  for (const char* body : schedule) {
    SCOPED_TRACE(body);
    auto r = ParseScheduleRequest(body);
    EXPECT_EQ(r ? "ok" : Describe(r.error()), "400 bad_request invalid JSON body");
  }
  // A number is not taken as a flag nor a flag as a number, so a client's mix-up is reported and
  // not converted.
  for (const char* body : {R"({"watched":1})", R"({"extendS":true})", R"({"priority":1.5})"}) {
    SCOPED_TRACE(body);
    auto r = ParsePatchRequest(body);
    EXPECT_EQ(r ? "ok" : Describe(r.error()), "400 bad_request invalid JSON body");
  }
  for (const char* body : {R"({"newOnly":"true"})", R"({"keepLast":"3"})", R"({"kind":["series"]})"}) {
    SCOPED_TRACE(body);
    auto r = ParseRuleRequest(body);
    EXPECT_EQ(r ? "ok" : Describe(r.error()), "400 bad_request invalid JSON body");
  }

  // Null and absent keys are left at their defaults; unknown keys are ignored.
  auto s = ParseScheduleRequest(
      R"({"channelKey":"k1","padBeforeS":null,"followEPG":null,"extra":{"x":1},"durationS":9223372036854775807})");
  ASSERT_TRUE(s);
  // Null must stay distinct from 0: an absent pad means the settings, while 0 means no pad.
  EXPECT_FALSE(s->pad_before_s);
  EXPECT_FALSE(s->follow_epg);
  // The decoder passes on any 64-bit number; the limit of a day is checked when the recording is
  // built.
  EXPECT_EQ(s->duration_s, kMax);
  auto n = ParsePatchRequest("null");
  // A body of just null decodes to a request that changes nothing, while an array or a text is
  // refused.
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->extend_s || n->pad_after_s || n->pad_before_s || n->priority || n->watched);
  auto rule = ParseRuleRequest(R"({"kind":"series","padBeforeS":-9223372036854775808})");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->pad_before_s, kMin);
  EXPECT_FALSE(rule->pad_after_s);
}

// ---- With the planner

// An account of one slot with two unrelated channels, so a second
// recording at the same time has no place and nowhere to move.
class SoloAccountTest : public SchedulingTest {
 protected:
  void SetUp() override {
    SchedulingTest::SetUp();
    // Account acc and its two free slots still exist, but its channels share neither name nor
    // guide id with s1 or s2, so no recording can move there.
    AddAccount("solo", 1);
    AddChannel("s1", "solo", "Alpha", "a.epg");
    AddChannel("s2", "solo", "Beta");
  }
  // A programme on the channel; the later start loses a tie for the slot.
  std::string Programme(const std::string& channel, int64_t later = 0, int64_t priority = 0) {
    // Only the start moves with later; the end stays at kE. Two programmes on s1 and s2 therefore
    // overlap whatever value is used here, and both need the single slot of solo.
    return R"({"channelKey":")" + channel + R"(","priority":)" + Num(priority) + R"(,"programme":{"start":)" +
           Num(kS + later) + R"(,"stop":)" + Num(kE) + "}}";
  }
  static constexpr int64_t kS = kNow + 3600, kE = kNow + 7200;
};

TEST_F(SoloAccountTest, ConflictsReachThePreviewTheNewRowAndFollowChanges) {
  auto a = svc_->Schedule(base::Context(), Req(Programme("s1")), "web");
  ASSERT_TRUE(a) << Describe(a.error());
  EXPECT_EQ(a->recording.state, "scheduled");

  // The request is weighed against the stored recording although it has no row itself; in the
  // conflict group it appears under the id "preview".
  auto p = svc_->Preview(base::Context(), Req(Programme("s2")));
  ASSERT_TRUE(p) << Describe(p.error());
  EXPECT_FALSE(p->ok);
  ASSERT_EQ(p->conflicts.size(), 1u);
  EXPECT_EQ(p->conflicts[0].account_id, "solo");
  EXPECT_EQ(p->conflicts[0].available_slots, 1);
  std::vector<std::string> members;
  for (const auto& r : p->conflicts[0].recordings) members.push_back(r.id);
  // The order within a group is not part of what is tested, so both lists are sorted before they
  // are compared.
  std::sort(members.begin(), members.end());
  std::vector<std::string> want{a->recording.id, "preview"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(members, want);
  // s2 has no guide id, and a programme on such a channel gives no "no_epg" warning. The conflict
  // shows in ok and conflicts, not among the warnings.
  EXPECT_TRUE(p->warnings.empty());
  EXPECT_FALSE(p->fallback);
  EXPECT_EQ(OJ(*p)["ok"], false);

  // The new row is answered after the reallocation has placed it.
  auto b = svc_->Schedule(base::Context(), Req(Programme("s2", 60)), "web");
  ASSERT_TRUE(b) << Describe(b.error());
  EXPECT_TRUE(b->created);
  EXPECT_EQ(b->recording.state, "conflict");

  // A higher priority takes the slot at once.
  auto raised = svc_->Patch(base::Context(), b->recording.id, *ParsePatchRequest(R"({"priority":5})"));
  ASSERT_TRUE(raised) << Describe(raised.error());
  EXPECT_EQ(raised->state, "scheduled");
  // The loser changes without being named in the request: reallocation works on the other pending
  // rows too.
  EXPECT_EQ(Row(a->recording.id).state, "conflict");

  // Cancelling it gives the slot back.
  ASSERT_FALSE(svc_->Delete(base::Context(), b->recording.id));
  EXPECT_EQ(Row(b->recording.id).state, "cancelled");
  EXPECT_EQ(Row(a->recording.id).state, "scheduled");
}

TEST_F(SoloAccountTest, PreviewOfAMoveToAnotherAccount) {
  // Same name and guide id as s1 but on acc, which has free slots: that makes it a place to move
  // to.
  AddChannel("twin", "acc", "Alpha", "a.epg");
  // Priority 1 holds the slot of solo, so the previewed recording with priority 0 has to give way.
  ASSERT_TRUE(svc_->Schedule(base::Context(), Req(Programme("s2", 0, 1)), "web"));
  auto p = svc_->Preview(base::Context(), Req(Programme("s1")));
  ASSERT_TRUE(p) << Describe(p.error());
  EXPECT_TRUE(p->ok);
  // s1 has a guide id but the guide holds no row for it, hence "no_epg". The move itself adds
  // "fallback" and leaves ok true, since nothing is lost.
  EXPECT_EQ(p->warnings, (std::vector<std::string>{"no_epg", "fallback"})) << "the build's warnings come first";
  ASSERT_TRUE(p->fallback);
  EXPECT_EQ(p->fallback->channel_key, "twin");
  EXPECT_EQ(p->fallback->account_id, "acc");
  EXPECT_EQ(p->fallback->from_account_id, "solo");
  EXPECT_EQ(OJ(*p)["fallback"]["channelKey"], "twin");
}

TEST_F(SoloAccountTest, ASeriesRulePlansAtOnceAndShowsItsConflicts) {
  store::Programme quiz = Prog("a.epg", kS, kE, "Quiz Night");
  // Set by hand to the key that the rule derives from its title "Quiz Night"; without it the
  // planner would find no airing.
  quiz.series_key = "quiz night";
  Guide({quiz});
  // Takes the only slot with priority 1, so the recording made by the rule ends in conflict.
  auto other = svc_->Schedule(base::Context(), Req(Programme("s2", 0, 1)), "web");
  ASSERT_TRUE(other);

  // The rule names no channel; the airing leads to s1 through the guide id a.epg.
  auto added = svc_->AddRule(base::Context(), *ParseRuleRequest(R"({"kind":"series","title":"Quiz Night"})"), "web");
  ASSERT_TRUE(added) << Describe(added.error());
  EXPECT_TRUE(added->preview.warnings.empty()) << "an airing was found";
  EXPECT_FALSE(added->preview.ok);
  ASSERT_EQ(added->preview.conflicts.size(), 1u);
  store::RecordingFilter f;
  // Limits the list to what the rule made, so the recording on s2 is not counted.
  f.rule_id = added->rule.id;
  auto made = store_->ListRecordings(base::Context(), f);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ((*made)[0].state, "conflict");

  // With keep set only running and finished recordings survive. A row in "conflict" is still
  // pending and goes with the rule.
  ASSERT_FALSE(svc_->RemoveRule(base::Context(), added->rule.id, true));
  EXPECT_FALSE(Exists((*made)[0].id));
  EXPECT_EQ(Row(other->recording.id).state, "scheduled");
}

}  // namespace
}  // namespace luram::app
