/*
 * Fills a store with a guide, rules and recordings, lets the recorder plan from it, and checks the
 * rows, log lines and status events that come out. Guide times are written as seconds from kT0,
 * which is added on the way into the store and taken off again on the way out, so the tables read
 * as offsets from now. Following is tested through Plan, series rules through ExpandRuleNow, and
 * the last test goes through the running loop. A rule must be in place before its expansion, since
 * its id is what finds the planned rows again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/base/thread.h"
#include "internal/recorder/recorder_fixture_test.h"
#include "internal/sched/sched.h"

namespace luram::recorder {
namespace {

constexpr int64_t kMin = 60, kHour = 3600, kDay = 86400;

// A programme that leaves out both sub_title and episode has no episode identity, so a new-only
// rule can't recognise it as a repeat.
struct Prog {
  std::string epg;
  int64_t start, stop;  // from the test's now
  std::string title = "Show";
  std::string sub_title{}, episode{};
};

// The id must be the one Guide passes to BeginProgrammes, as the programmes are written under that
// source.
store::EPGSource Source(std::string url) {
  store::EPGSource s;
  s.id = "g";
  s.url = std::move(url);
  return s;
}

class GuidePlanTest : public RecorderTest {
 protected:
  // Replaces the guide with these programmes.
  void Guide(const std::vector<Prog>& progs) {
    // An ASSERT that fails in this helper returns from the helper only; the calling test goes on
    // with the guide as far as it got.
    ASSERT_FALSE(store_->ReplaceEPGSources(base::Context(), {Source("http://g")}));
    store::ProgrammeWriter w = store_->BeginProgrammes(base::Context(), "g", {});
    for (const auto& p : progs) {
      store::Programme row;
      row.epg_id = p.epg;
      row.start = kT0 + p.start;
      row.stop = kT0 + p.stop;
      row.title = p.title;
      row.sub_title = p.sub_title;
      row.episode_num = p.episode;
      // Derived from the title, so a programme named "Other" falls outside the series "show"
      // without the table having to say so.
      row.series_key = sched::SeriesKey(p.title);
      ASSERT_FALSE(w.Add(row));
    }
    // Finish is true on success, while Add and the inserts return an error that is true on
    // failure; hence the opposite assertion.
    ASSERT_TRUE(w.Finish({}));
  }
  store::Rule SeriesRule(std::string title = "Show") {
    store::Rule r;
    r.profile_id = "p";
    r.kind = "series";
    r.title = title;
    r.series_key = sched::SeriesKey(title);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The rule is returned after the insert since the tests go on to use its id, which isn't set
    // here.
    EXPECT_FALSE(store_->InsertRule(base::Context(), r));
    return r;
  }
  // An existing recording of the series, in any state.
  void Existing(const std::string& state, const std::string& epg, int64_t start, const std::string& episode,
                const std::string& sub_title = "") {
    // Account and channel "x" are none of those the tests add, so whether this row blocks an
    // airing depends on guide id, start and episode alone. No rule id is set, which keeps the row
    // out of Planned.
    store::Recording r;
    r.profile_id = "p";
    r.channel_key = "x";
    r.account_id = "x";
    r.epg_id = epg;
    r.title = "Show";
    r.sub_title = sub_title;
    r.episode_num = episode;
    // ExpandRule lists existing recordings by this key; with another one the row would not be seen
    // and would block nothing.
    r.series_key = "show";
    r.prog_start = kT0 + start;
    r.prog_stop = kT0 + start + kHour;
    r.start_at = r.prog_start;
    r.end_at = r.prog_stop;
    r.state = state;
    ASSERT_FALSE(store_->InsertRecording(base::Context(), r));
  }
  // "epg@offset channel" of the recordings the rule made, by start.
  std::vector<std::string> Planned(const std::string& rule_id) {
    std::vector<std::string> out;
    // No states are given, so a planned row counts whatever state the reallocation left it in.
    auto rows = store_->ListRecordings(base::Context(), InStates({}, rule_id));
    for (const auto& r : *rows) out.push_back(fmt::format("{}@{} {}", r.epg_id, r.prog_start - kT0, r.channel_key));
    return out;
  }
  static store::RecordingFilter InStates(std::vector<std::string> states, std::string rule_id) {
    store::RecordingFilter f;
    f.states = std::move(states);
    f.rule_id = std::move(rule_id);
    return f;
  }
};

TEST_F(GuidePlanTest, FollowedRecordingsMoveWithTheirProgramme) {
  struct Case {
    const char* name;
    std::string state = "scheduled";
    std::string sub_title;
    bool follow = true;
    std::vector<Prog> guide;
    int64_t prog_start, prog_stop;  // the row's programme, from now
    int64_t want_start, want_end;   // the padded window after the pass
    int64_t want_prog_start;
  };
  // Followed rows are padded by 120 s before and 300 s after. In the first case the programme
  // moves to 4800–8400, so the window becomes 4680–8700. In the second the search runs from -2 h
  // to 5 h; one airing stops and the other starts exactly on an edge, and neither is found. For
  // the running recording whose programme ended at -1200 the padded end would be -900, so now, 0,
  // is taken instead.
  const std::vector<Case> cases = {
      {"moved by 20 minutes keeps its paddings",
       "scheduled",
       "",
       true,
       {{"e1", kHour + 20 * kMin, 2 * kHour + 20 * kMin, "News", "", "S1E2"}},
       kHour,
       2 * kHour,
       kHour + 18 * kMin,
       2 * kHour + 25 * kMin,
       kHour + 20 * kMin},
      {"an airing wholly beyond 3 hours is not found",
       "scheduled",
       "",
       true,
       {{"e1", kHour - 4 * kHour, kHour - 3 * kHour, "News"}, {"e1", 2 * kHour + 3 * kHour, 7 * kHour, "News"}},
       kHour,
       2 * kHour,
       kHour - 120,
       2 * kHour + 300,
       kHour},
      {"of two equally near airings the earlier",
       "scheduled",
       "",
       true,
       {{"e1", kHour - 10 * kMin, 2 * kHour - 10 * kMin, "News"},
        {"e1", kHour + 10 * kMin, 2 * kHour + 10 * kMin, "News"}},
       kHour,
       2 * kHour,
       kHour - 12 * kMin,
       2 * kHour - 5 * kMin,
       kHour - 10 * kMin},
      {"titles compare folded; a subtitle on one side only matches",
       "scheduled",
       "",
       true,
       {{"e1", kHour + 5 * kMin, 2 * kHour, "NEWS!", "Part 2"}},
       kHour,
       2 * kHour,
       kHour + 3 * kMin,
       2 * kHour + 300,
       kHour + 5 * kMin},
      {"different subtitles do not match",
       "scheduled",
       "Part 1",
       true,
       {{"e1", kHour + 5 * kMin, 2 * kHour, "News", "Part 2"}},
       kHour,
       2 * kHour,
       kHour - 120,
       2 * kHour + 300,
       kHour},
      {"a row that does not follow the guide stays",
       "scheduled",
       "",
       false,
       {{"e1", kHour + 5 * kMin, 2 * kHour, "News"}},
       kHour,
       2 * kHour,
       kHour - 120,
       2 * kHour + 300,
       kHour},
      // Running since its padded start: the start stays, the end is never
      // in the past.
      {"a running recording whose programme now ended keeps running until now",
       "recording",
       "",
       true,
       {{"e1", -kHour, -20 * kMin, "News"}},
       -kHour,
       10 * kMin,
       -kHour - 120,
       0,
       -kHour},
      {"a running recording whose programme was extended ends later",
       "recording",
       "",
       true,
       {{"e1", -kHour, 30 * kMin, "News"}},
       -kHour,
       10 * kMin,
       -kHour - 120,
       35 * kMin,
       -kHour},
  };
  // By reference, since the index given to Fresh is the distance of c from the start of the
  // vector; a copy would have no such distance.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(std::to_string(&c - cases.data()));
    AddAccount("a", 1);
    AddChannel("k1", "a", "One", "e1");
    Guide(c.guide);
    store::Recording r = Followed("k1", "News", kT0 + c.prog_start, kT0 + c.prog_stop);
    // Set after Followed has built the padded window and before the insert, so the pass sees a
    // complete row.
    r.sub_title = c.sub_title;
    r.follow_epg = c.follow;
    r.state = c.state;
    ASSERT_FALSE(store_->InsertRecording(base::Context(), r));
    rec_->Plan(base::Context());
    store::Recording got = Row(r.id);
    EXPECT_EQ(got.start_at - kT0, c.want_start);
    EXPECT_EQ(got.end_at - kT0, c.want_end);
    EXPECT_EQ(got.prog_start - kT0, c.want_prog_start);
    EXPECT_EQ(got.state, c.state);
    // A changed stop alone counts as a move too: both running cases keep their start at -3600 and
    // are still logged. The table holds no expected stop, so the row is compared with what was
    // inserted.
    const bool moved = c.want_prog_start != c.prog_start || got.prog_stop != r.prog_stop;
    EXPECT_EQ(log_.Has("log", "EPG follow: " + r.id + " moved to "), moved);
    // Picks the first case by its name, so renaming that case would drop this check. The row had
    // no episode number and takes the guide's; one already set would be kept.
    if (std::string(c.name).starts_with("moved")) {
      EXPECT_EQ(got.episode_num, "S1E2");
    }
  }
}

TEST_F(GuidePlanTest, SeriesRulesPlanEachAiringOnce) {
  struct Case {
    const char* name;
    // A function, not data, because the row has to go into the store that Fresh sets up for the
    // case, long after the table is built.
    std::function<void()> existing;
    std::vector<Prog> guide;
    std::vector<std::string> want;  // "epg@offset channel"
    bool new_only = true;
    std::string channel_key{};
  };
  auto none = [] {};
  // The range is judged by start: the airing from -2400 is still on but began too early, 601200 is
  // an hour inside the seven days, and 604800 is just outside. The "done elsewhere" case turns
  // new_only off, so that only the key of start and episode can block it across guide ids. A
  // cancelled row contributes its airing but not its episode, which is why the repeat a day later
  // is planned even for a new-only rule.
  const std::vector<Case> cases = {
      {"the next seven days, from airings that began up to 30 minutes ago",
       none,
       {{"e1", -40 * kMin, 20 * kMin},
        {"e1", -20 * kMin, 40 * kMin},
        {"e1", -70 * kMin, -10 * kMin, "Show", "", "x"},
        {"e1", kHour, 2 * kHour, "Show", "", "1"},
        {"e1", 7 * kDay - kHour, 7 * kDay, "Show", "", "2"},
        {"e1", 7 * kDay, 7 * kDay + kHour, "Show", "", "3"},
        {"e1", 2 * kHour, 3 * kHour, "Other"}},
       {"e1@-1200 c1", "e1@3600 c1", "e1@601200 c1"}},
      {"done elsewhere at the same start with the same episode",
       [this] { Existing("done", "e2", kHour, "1.2"); },
       {{"e1", kHour, 2 * kHour, "Show", "", "1.2"}, {"e1", 2 * kHour, 3 * kHour, "Show", "", "1.3"}},
       {"e1@7200 c1"},
       false},
      {"without an episode identity any recording at that start blocks",
       [this] { Existing("scheduled", "e2", kHour, ""); },
       {{"e1", kHour, 2 * kHour}, {"e1", 3 * kHour, 4 * kHour}},
       {"e1@10800 c1"}},
      {"a cancelled airing stays cancelled; its repeat is planned",
       [this] { Existing("cancelled", "e1", kHour, "1.2"); },
       {{"e1", kHour, 2 * kHour, "Show", "", "1.2"}, {"e1", kDay, kDay + kHour, "Show", "", "1.2"}},
       {"e1@86400 c1"}},
      {"new only skips a repeat, never an airing without identity",
       [this] { Existing("done", "e1", -kDay, "1.2"); },
       {{"e1", kHour, 2 * kHour, "Show", "", "1.2"}, {"e1", 2 * kHour, 3 * kHour}},
       {"e1@7200 c1"}},
      {"without new only the repeat is planned too",
       [this] { Existing("done", "e1", -kDay, "1.2"); },
       {{"e1", kHour, 2 * kHour, "Show", "", "1.2"}, {"e1", 2 * kHour, 3 * kHour}},
       {"e1@3600 c1", "e1@7200 c1"},
       false},
      {"a failed recording does not block its airing",
       [this] { Existing("failed", "e1", kHour, "1.2", "Pilot"); },
       {{"e1", kHour, 2 * kHour, "Show", "Pilot", "1.2"}},
       {"e1@3600 c1"}},
      {"one episode airing twice in a week is planned once",
       none,
       {{"e1", kHour, 2 * kHour, "Show", "Pilot"}, {"e2", 3 * kHour, 4 * kHour, "Show", "pilot!"}},
       {"e1@3600 c1"}},
      {"a rule's channel limits it to that channel's guide id",
       none,
       {{"e1", kHour, 2 * kHour}, {"e2", 2 * kHour, 3 * kHour}},
       {"e2@7200 c2"},
       true,
       "c2"},
      {"the smallest stable key carrying the guide id",
       none,
       {{"e3", kHour, 2 * kHour}, {"e9", kHour, 2 * kHour}},
       {"e3@3600 k-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(std::to_string(&c - cases.data()));
    AddAccount("a", 8);
    AddChannel("c1", "a", "One", "e1");
    AddChannel("c2", "a", "Two", "e2");
    // Added before "k-a" so that the order of insertion would give the wrong channel; the expected
    // "k-a" has to come from the order of the keys. Guide id "e9" is left without a channel, and
    // its airing is skipped.
    AddChannel("k-b", "a", "Three B", "e3");
    AddChannel("k-a", "a", "Three A", "e3");
    Guide(c.guide);
    c.existing();
    // Built by hand because new_only and channel_key differ by case and should be in the stored
    // rule as well.
    store::Rule rule;
    rule.profile_id = "p";
    rule.kind = "series";
    rule.title = "Show";
    rule.series_key = "show";
    rule.new_only = c.new_only;
    rule.channel_key = c.channel_key;
    ASSERT_FALSE(store_->InsertRule(base::Context(), rule));
    const int made = rec_->ExpandRuleNow(base::Context(), rule);
    EXPECT_EQ(Planned(rule.id), c.want);
    EXPECT_EQ(made, static_cast<int>(c.want.size()));
    // Expanding again plans nothing more, announces nothing and logs nothing.
    const size_t events = log_.Of("status").size(), lines = log_.Of("log").size();
    // The second run knows the airings only from the stored rows, which PlanOf turns back into
    // keys. With a count of 0 ExpandRule returns before its log line and event, and the
    // reallocation that follows must stay silent too.
    EXPECT_EQ(rec_->ExpandRuleNow(base::Context(), rule), 0);
    EXPECT_EQ(log_.Of("status").size(), events);
    EXPECT_EQ(log_.Of("log").size(), lines);
  }
}

TEST_F(GuidePlanTest, RuleRecordingsTakeTheRulesOrTheDefaultPaddings) {
  Config cfg = MakeConfig();
  // Used for a rule whose own padding is negative, which is how the rule from SeriesRule is
  // expected to come.
  cfg.pads = [] { return std::pair<int64_t, int64_t>{60, 600}; };
  Make(std::move(cfg));
  AddAccount("a", 2);
  AddChannel("c1", "a", "One", "e1");
  Guide({{"e1", kHour, 2 * kHour, "Show", "Pilot", ""}, {"e1", 3 * kHour, 4 * kHour, "Late", "", "7"}});
  store::Rule defaults = SeriesRule("Show");
  store::Rule exact = SeriesRule("Late");
  // Changed after the insert, which is enough here: the expansion reads the rule it is handed, not
  // the stored one. Zero is a real padding and must not fall back to the default 60.
  exact.pad_before_s = 0;
  exact.pad_after_s = 30;
  EXPECT_EQ(rec_->ExpandRuleNow(base::Context(), defaults), 1);
  EXPECT_EQ(rec_->ExpandRuleNow(base::Context(), exact), 1);
  auto rows = store_->ListRecordings(base::Context(), {});
  ASSERT_EQ(rows->size(), 2u);
  const store::Recording& a = (*rows)[0];
  // The programme at 3600–7200 with 60 and 600 s gives a window of 3540–7800.
  EXPECT_EQ(a.start_at, kT0 + kHour - 60);
  EXPECT_EQ(a.end_at, kT0 + 2 * kHour + 600);
  EXPECT_EQ(a.pad_before_s, 60);
  EXPECT_EQ(a.rule_id, defaults.id);
  EXPECT_EQ(a.created_by, "rule:" + defaults.id);
  EXPECT_EQ(a.state, "scheduled");
  EXPECT_TRUE(a.follow_epg);
  EXPECT_EQ(a.series_key, "show");
  EXPECT_EQ(a.sub_title, "Pilot");
  EXPECT_EQ(a.priority, 0);
  const store::Recording& b = (*rows)[1];
  EXPECT_EQ(b.start_at, kT0 + 3 * kHour);
  EXPECT_EQ(b.end_at, kT0 + 4 * kHour + 30);
  EXPECT_EQ(b.episode_num, "7");
  // The text is compared as a whole, so the order of the fields counts; the planner keeps it by
  // using ordered_json.
  EXPECT_TRUE(log_.Has("status", "{\"ruleId\":\"" + defaults.id + "\",\"created\":1}"));
  EXPECT_TRUE(log_.Has("log", "rule " + exact.id + " (Late): 1 recording(s) planned"));
}

// A pass and the expansion of a rule just added may run at once: between
// them every airing is planned exactly once.
TEST_F(GuidePlanTest, ConcurrentExpansionsOfOneRulePlanEachAiringOnce) {
  Make(MakeConfig());
  AddAccount("a", 1);
  AddChannel("c1", "a", "One", "e1");
  std::vector<Prog> guide;
  // 300 half hours from 3600 end at 543600, inside the horizon of 604800. Each has its own episode
  // number, so none is skipped as a repeat and a missing one would show.
  for (int i = 0; i < 300; i++)
    guide.push_back({"e1", kHour + i * 30 * kMin, kHour + (i + 1) * 30 * kMin, "Show", "", std::to_string(i)});
  Guide(guide);
  store::Rule rule = SeriesRule();
  for (int round = 0; round < 3; round++) {
    // Holds both threads until they exist, so that their expansions overlap as much as possible.
    base::Event go;
    std::atomic<int> made{0};
    std::vector<base::Thread> threads;
    for (int t = 0; t < 2; t++) {
      threads.emplace_back("expand", [&] {
        go.Wait(base::Context());
        made += rec_->ExpandRuleNow(base::Context(), rule);
      });
    }
    go.Close();
    for (auto& t : threads) t.Join();
    // Only the sum is checked, as either thread may get the lock first. That one plans all 300 and
    // the other finds them known; in later rounds both find them.
    EXPECT_EQ(made.load(), round == 0 ? 300 : 0);
  }
  auto planned = Planned(rule.id);
  EXPECT_EQ(planned.size(), 300u);
  // With the count above, this shows that no airing was doubled in place of another.
  EXPECT_EQ(std::set<std::string>(planned.begin(), planned.end()).size(), 300u);
}

TEST_F(GuidePlanTest, TheLoopPlansAtStartAndWhenKicked) {
  AddAccount("a", 2);
  AddChannel("c1", "a", "One", "e1");
  Guide({{"e1", kHour, 2 * kHour, "Show", "", "1"}});
  // Rule and guide are stored before the loop starts, so its first pass already finds them.
  store::Rule rule = SeriesRule();
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(log_.WaitFor([&] { return Planned(rule.id).size() == 1; })) << log_.Dump();
  // The whole guide is replaced, so the first airing is listed again. Reaching exactly two rows
  // also shows that it was not planned a second time.
  Guide({{"e1", kHour, 2 * kHour, "Show", "", "1"}, {"e1", 5 * kHour, 6 * kHour, "Show", "", "2"}});
  // The plan period is ten minutes: only the kick can plan this soon.
  rec_->KickPlan();
  ASSERT_TRUE(log_.WaitFor([&] { return Planned(rule.id).size() == 2; })) << log_.Dump();
}

}  // namespace
}  // namespace luram::recorder
