/*
 * Calls plannings directly on the test's own thread and checks the recordings, warnings, status
 * events, log lines and service requests they leave behind. A typical test sets up a rule, the
 * source's events, and a channel with a guide, then builds the planner, plans and reads the
 * results back. The planner keeps its events cache and warnings between calls, so the steps within
 * a test depend on their order, and time passes only through clock_.Advance. The bool given to
 * PlanRule matters wherever requests are counted or the service's answer changes: true bypasses
 * the cache.
 */
#include "internal/teams/planner.h"

#include <gtest/gtest.h>

#include "internal/teams/planner_fixture_test.h"
#include "internal/teams/warning.h"

namespace luram::teams {
namespace {

using namespace std::chrono_literals;

TEST_F(PlannerTest, PlansAMatchThatTheGuideShows) {
  const int64_t k = kNow + 5 * kHour;
  store::Rule rule = AddRule();
  fake_.SetTeam("133739", Events({Match("e1", k)}));
  AddChannel("ch1", "tv1", "ES: Sport HD");
  AddChannel("ch2", "tv2", "ES: Cine");
  // Both entries cover the kickoff, but only the one on tv1 names the two teams; the other has
  // just a nickname for the fixture, so ch1 must win.
  AddGuide({Entry("tv1", k - 900, k + 6300, "Barça - Real Madrid"), Entry("tv2", k - 900, k + 6300, "El Clásico")});
  MakePlanner();

  PlanResult r = planner_->PlanRule(ctx_, true, rule);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.created, 1);
  EXPECT_TRUE(r.warnings.empty());
  auto rows = Recordings();
  ASSERT_EQ(rows.size(), 1u);
  const store::Recording& rec = rows[0];
  EXPECT_EQ(rec.created_by, "rule:" + rule.id);
  EXPECT_EQ(rec.rule_id, rule.id);
  EXPECT_EQ(rec.profile_id, "default");
  EXPECT_EQ(rec.channel_key, "ch1");
  EXPECT_EQ(rec.account_id, "acc");
  EXPECT_EQ(rec.epg_id, "tv1");
  EXPECT_EQ(rec.prog_start, k - 900);
  EXPECT_EQ(rec.prog_stop, k + 6300);
  // The guide entry's two hours, k - 900 to k + 6300, are the match window; the pads of 60 s and
  // 600 s widen it to k - 960 and k + 6900.
  EXPECT_EQ(rec.start_at, k - 900 - 60);
  EXPECT_EQ(rec.end_at, k + 6300 + 600);
  EXPECT_EQ(rec.pad_before_s, 60);
  EXPECT_EQ(rec.pad_after_s, 600);
  // The title comes from the event, not from the guide's "Barça - Real Madrid", and the series key
  // follows that title; only the icon is the guide entry's.
  EXPECT_EQ(rec.title, "FC Barcelona vs Real Madrid");
  EXPECT_EQ(rec.sub_title, "Spanish La Liga");
  EXPECT_EQ(rec.series_key, "fc barcelona vs real madrid");
  EXPECT_EQ(rec.icon_url, "http://img.example/tv1.png");
  EXPECT_EQ(rec.sport_event_id, "e1");
  EXPECT_EQ(rec.state, "scheduled");
  EXPECT_FALSE(rec.follow_epg);
  EXPECT_EQ(locks_, 1);
  EXPECT_EQ(reallocations_, 1);
  // A lower bound, since the number of nudges per planning is not fixed; the lock and the
  // reallocation are each expected exactly once.
  EXPECT_GE(changes_, 1);
  EXPECT_EQ(StatusData(), std::vector<std::string>{R"({"ruleId":")" + rule.id + R"(","created":1})"});
  EXPECT_EQ(LogLines("[server] team rule " + rule.id + " (FC Barcelona): 1 match(es) planned"), 1u);

  // Planned once: a second planning finds it in the store.
  r = planner_->PlanRule(ctx_, true, rule);
  // With force the events are fetched again, so the zero is due to the stored recording and not to
  // a cached list.
  EXPECT_EQ(r.created, 0);
  EXPECT_EQ(Recordings().size(), 1u);
  EXPECT_EQ(reallocations_, 1);
  EXPECT_TRUE(StatusData().empty());
}

TEST_F(PlannerTest, RulePadsShortGuideEntriesAndMissingNames) {
  const int64_t k = kNow + 2 * kHour;
  store::Rule rule = AddRule();
  // Only this copy changes, as PlanRule works from the rule it is handed. Zero is a real pad and
  // not "unset": the start stays at k instead of moving back by the default 60 s.
  rule.pad_before_s = 0;
  rule.pad_after_s = 30;
  auto nameless = Match("e1", k, "");
  nameless.home.clear();  // no name to make one from either
  fake_.SetTeam("133739", Events({nameless}));
  AddChannel("ch1", "tv1");
  AddGuide({Entry("tv1", k, k + 2700, "Barça - Real Madrid")});  // 45 minutes
  MakePlanner();
  ASSERT_EQ(planner_->PlanRule(ctx_, true, rule).created, 1);
  auto rows = Recordings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].prog_start, k);
  // The 45-minute entry is too short for a match, so the default length counts: 9000 s from
  // kickoff, and the rule's 30 s pad then ends the recording at k + 9030.
  EXPECT_EQ(rows[0].prog_stop, k + 9000);  // 2 h 30 min from kickoff
  EXPECT_EQ(rows[0].start_at, k);
  EXPECT_EQ(rows[0].end_at, k + 9030);
  // With neither an event name nor a home side to build one from, the guide entry's title is the
  // fallback.
  EXPECT_EQ(rows[0].title, "Barça - Real Madrid");
}

TEST_F(PlannerTest, AFightNamedBySurnames) {
  const int64_t k = kNow + 4 * kHour;
  store::Rule rule = AddRule("140001", "Tyson Fury");
  // The event name and the guide carry surnames only, while the rule and both sides have full
  // names, so the channel is found only if a surname is enough.
  auto fight = Match("f1", k, "Fury vs Usyk");
  fight.sport = "Boxing";
  fight.league = "WBC Heavyweight";
  fight.home = "Tyson Fury";
  fight.away = "Oleksandr Usyk";
  fight.home_id = "140001";
  fight.away_id = "140002";
  fake_.SetTeam("140001", Events({fight}));
  AddChannel("ch1", "tv1");
  AddGuide({Entry("tv1", k - 1800, k + 3 * kHour, "Boxe : Fury - Usyk, la revanche")});
  MakePlanner();
  ASSERT_EQ(planner_->PlanRule(ctx_, true, rule).created, 1);
  auto rows = Recordings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].prog_start, k);  // a fight's window, whatever the guide says
  // Six and a half hours from kickoff. The guide entry runs from k - 1800 to k + 10800, and
  // neither of its ends is used.
  EXPECT_EQ(rows[0].prog_stop, k + 6 * kHour + 1800);
}

TEST_F(PlannerTest, WhichEventsArePlanned) {
  store::Rule rule = AddRule();
  const int64_t in8d = kNow + 8 * 24 * kHour;
  auto unknown = Match("unknown", kNow + 3 * kHour);
  // Keeps the date and puts midnight in place of the time, which is how an event with an unknown
  // kickoff time arrives.
  unknown.timestamp = testutil::SportsTimestamp(kNow + 3 * kHour).substr(0, 10) + "T00:00:00";
  auto postponed = Match("postponed", kNow + 4 * kHour);
  postponed.status = "Match Postponed";
  // With the default 2 h 30 min, "over" ended 30 minutes before now and "late" ends 30 minutes
  // after it, although the guide entry of "late" stopped 75 minutes ago.
  fake_.SetTeam("133739", Events({Match("8d", in8d), Match("8d1s", in8d + 1), unknown, postponed,
                                  Match("over", kNow - 3 * kHour), Match("late", kNow - 2 * kHour)}));
  AddChannel("ch1", "tv1");
  // The second entry is on air at the kickoff of "8d1s" as well, so only the 8-day limit keeps
  // that match out.
  AddGuide({Entry("tv1", kNow - 2 * kHour, kNow - 2 * kHour + 2700, "Barça - Real Madrid"),
            Entry("tv1", in8d, in8d + 7200, "Barça - Real Madrid")});
  MakePlanner();
  PlanResult r = planner_->PlanRule(ctx_, true, rule);
  std::vector<std::string> planned;
  for (const auto& rec : Recordings()) planned.push_back(rec.sport_event_id);
  // "8d": exactly 8 days ahead; "late": its window (a 45-minute guide entry,
  // so kickoff + 2 h 30 min) ends after now. The 8 days and a second, the
  // unknown time, the postponed match and the match whose default window
  // ended are not planned, and none of them is warned about.
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(planned, (std::vector<std::string>{"8d", "late"}));
  // "postponed" is 4 h ahead with no guide entry, so it would raise a warning here if it got as
  // far as the channel search.
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(planner_->Warnings().empty());
}

TEST_F(PlannerTest, WarningsNearKickoffWithoutChannel) {
  const int64_t k = kNow + 7 * kHour;
  store::Rule rule = AddRule();
  fake_.SetTeam("133739", Events({Match("e1", k, "Barça - Real")}));
  MakePlanner();

  PlanResult r = planner_->PlanRule(ctx_, false, rule);  // 7 h ahead
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(planner_->Warnings().empty());

  // Exactly 6 h remain now, which shows that the warning limit includes its end point.
  clock_.Advance(1h);  // 6 h ahead
  r = planner_->PlanRule(ctx_, false, rule);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"no_channel_for_match"});
  // The last field is the time the warning was raised, one hour after the start, and not the
  // kickoff before it.
  Warning want{"no_channel_for_match", rule.id, "e1", "Barça - Real", k, kNow + kHour};
  EXPECT_EQ(planner_->Warnings(), std::vector<Warning>{want});
  EXPECT_EQ(StatusData(), std::vector<std::string>{R"({"warning":)" + WarningJSON(want) + "}"});
  EXPECT_EQ(LogLines("[server] team rule " + rule.id + ": no channel found for \"Barça - Real\" (kickoff 11/06 21:00)"),
            1u);

  clock_.Advance(30min);
  r = planner_->PlanRule(ctx_, false, rule);
  // A result lists a missing channel only when its warning is new; the standing one stays in
  // Warnings without another event or log line.
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(planner_->Warnings().size(), 1u);
  EXPECT_TRUE(StatusData().empty());
  EXPECT_EQ(LogLines("no channel found"), 1u);

  // A channel shows up in the guide: planned, warning gone.
  AddChannel("ch1", "tv1");
  AddGuide({Entry("tv1", k - 600, k + 6600, "Barça - Real Madrid")});
  // Read just before the planning, so that the nudges of the earlier warning do not count.
  int changes = changes_;
  r = planner_->PlanRule(ctx_, false, rule);
  EXPECT_EQ(r.created, 1);
  EXPECT_TRUE(planner_->Warnings().empty());
  EXPECT_GT(changes_, changes);
}

TEST_F(PlannerTest, WarningsEndWithTheWindowAndSortByKickoff) {
  store::Rule rule = AddRule();
  // Given out of order on purpose: "c" has the earliest kickoff, while "a" and "b" share one and
  // can be told apart only by id.
  fake_.SetTeam("133739", Events({Match("b", kNow + kHour), Match("a", kNow + kHour), Match("c", kNow - kHour)}));
  MakePlanner();
  planner_->PlanRule(ctx_, false, rule);
  auto ws = planner_->Warnings();
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0].sport_event_id, "c");  // already past, window still open
  EXPECT_EQ(ws[1].sport_event_id, "a");
  EXPECT_EQ(ws[2].sport_event_id, "b");
  // Past the default window (2 h 30 min) of "c": its warning goes.
  clock_.Advance(90min + 1s);
  planner_->PlanRule(ctx_, false, rule);
  ws = planner_->Warnings();
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].sport_event_id, "a");
}

TEST_F(PlannerTest, RecordedInAnyStateIsNotPlannedAgain) {
  store::Rule rule = AddRule();
  const int64_t k = kNow + 3 * kHour;
  fake_.SetTeam("133739", Events({Match("e1", k)}));
  MakePlanner();
  planner_->PlanRule(ctx_, false, rule);  // no guide yet: a warning
  ASSERT_EQ(planner_->Warnings().size(), 1u);

  // Has no rule and an unrelated channel: the same profile and event id are enough to count as
  // planned, and being cancelled does not free the match.
  store::Recording cancelled;
  cancelled.profile_id = "default";
  cancelled.channel_key = "x";
  cancelled.sport_event_id = "e1";
  cancelled.state = "cancelled";
  ASSERT_FALSE(st_->InsertRecording(ctx_, cancelled));
  AddChannel("ch1", "tv1");
  AddGuide({Entry("tv1", k, k + 7200, "Barça - Real Madrid")});
  PlanResult r = planner_->PlanRule(ctx_, false, rule);
  EXPECT_EQ(r.created, 0);
  // The warning goes although nothing was created, because the event now has a recording.
  EXPECT_TRUE(planner_->Warnings().empty());

  // Another profile's recording of the event does not count.
  store::Rule other = AddRule();
  // Changed on the copy only; the planning compares recordings by the profile of the rule it is
  // given.
  other.profile_id = "kids";
  EXPECT_EQ(planner_->PlanRule(ctx_, false, other).created, 1);
}

TEST_F(PlannerTest, CachedFetchesAndTheirFailures) {
  // With a league id each fetch asks two paths, team and league, so the request count below rises
  // in steps of two.
  store::Rule rule = AddRule("133739", "FC Barcelona", "4335");
  fake_.Fail(testutil::FakeSports::Path::kTeam, true);
  fake_.Fail(testutil::FakeSports::Path::kLeague, true);
  MakePlanner();

  PlanResult r = planner_->PlanRule(ctx_, false, rule);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"sports_unavailable"});
  EXPECT_EQ(r.err.Message(), "sports /team/133739/next: HTTP 500");
  EXPECT_EQ(fake_.Count(), 2u);

  // Within the hour: the failure is reused, nothing is asked.
  clock_.Advance(59min);
  r = planner_->PlanRule(ctx_, false, rule);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"sports_unavailable"});
  EXPECT_EQ(fake_.Count(), 2u);

  // An hour after the failure: asked again, and the answer is kept for 24 h.
  fake_.Fail(testutil::FakeSports::Path::kTeam, false);
  // The clock moves on by 25 h in all from the start, so at the last planning the match is still 5
  // h ahead and can be recorded.
  const int64_t k = kNow + 30 * kHour;
  fake_.SetTeam("133739", Events({Match("e1", k)}));
  // The failure is now exactly one hour old, and that already counts as expired.
  clock_.Advance(1min);
  r = planner_->PlanRule(ctx_, false, rule);
  EXPECT_FALSE(r.err) << r.err.Message();  // one failed path of two goes unnoticed
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(fake_.Count(), 4u);
  clock_.Advance(23h + 59min);
  planner_->PlanRule(ctx_, false, rule);
  EXPECT_EQ(fake_.Count(), 4u);

  // Older than 24 h and both paths failing: planned from the last good list.
  fake_.Fail(testutil::FakeSports::Path::kTeam, true);
  AddChannel("ch1", "tv1");
  AddGuide({Entry("tv1", k - 600, k + 6600, "Barça - Real Madrid")});
  clock_.Advance(1min);
  r = planner_->PlanRule(ctx_, false, rule);
  EXPECT_EQ(fake_.Count(), 6u);
  // An error and a new recording can come together: the failed fetch is reported, yet the older
  // list is still planned from.
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"sports_unavailable"});
  EXPECT_TRUE(r.err);

  // force asks whatever the cache holds.
  planner_->PlanRule(ctx_, true, rule);
  // The failure just cached would be reused for an hour without force.
  EXPECT_EQ(fake_.Count(), 8u);
}

TEST_F(PlannerTest, UnavailableServiceSendsNothing) {
  // Without a base URL the client reports itself unavailable, and the planner treats that like a
  // failed fetch, while the fixture's fake service sees no request.
  testutil::ScopedEnv base("LURAM_SPORTS_BASE", std::nullopt);
  testutil::ScopedEnv token("LURAM_SPORTS_TOKEN", kToken);
  auto offline = sports::Client::New(dir_.Join("data"));
  ASSERT_EQ(offline->Unavailable(), "no base URL");
  store::Rule rule = AddRule();
  MakePlanner(offline.get());
  PlanResult r = planner_->PlanRule(ctx_, true, rule);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"sports_unavailable"});
  EXPECT_EQ(r.created, 0);
  EXPECT_EQ(fake_.Count(), 0u);
}

TEST_F(PlannerTest, APassForgetsRemovedAndDisabledRules) {
  store::Rule kept = AddRule();
  store::Rule removed = AddRule("133738", "Real Madrid");
  store::Rule disabled = AddRule("133740", "Valencia", "", false);
  fake_.SetTeam("133739", Events({Match("e1", kNow + kHour)}));
  fake_.SetTeam("133738", Events({Match("e2", kNow + 2 * kHour)}));
  fake_.SetTeam("133740", Events({Match("e3", kNow + 2 * kHour)}));
  MakePlanner();
  planner_->PlanAll(ctx_, false);
  // These rules have no league id, so each planned rule costs one request.
  EXPECT_EQ(fake_.Count(), 2u);  // the disabled rule is not planned
  ASSERT_EQ(planner_->Warnings().size(), 2u);

  // A warning of the disabled rule, as if it had been planned before it was
  // disabled, goes with the next pass too.
  planner_->PlanRule(ctx_, false, disabled);
  ASSERT_EQ(planner_->Warnings().size(), 3u);
  ASSERT_TRUE(st_->DeleteRule(ctx_, removed.id));
  planner_->PlanAll(ctx_, false);
  auto ws = planner_->Warnings();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].rule_id, kept.id);
  // The removed rule's cache went: planned again, it asks again.
  size_t before = fake_.Count();
  planner_->PlanRule(ctx_, false, removed);
  planner_->PlanRule(ctx_, false, kept);
  // The kept rule is answered from its cache and asks nothing, so the one extra request belongs to
  // the removed rule.
  EXPECT_EQ(fake_.Count(), before + 1);
}

// Hands out events with texts that are not UTF-8, as a source other than
// the client might.
class RawSource final : public sports::SportsSource {
 public:
  base::Result<std::vector<sports::Event>> UpcomingForTeam(const base::Context&, std::string_view,
                                                           std::string_view) override {
    sports::Event ev;
    ev.id = "e\xff";
    // Split in two because a hex escape takes every hex digit that follows: in one literal the "a"
    // would become part of the escape.
    ev.name =
        "Bar\xe7"
        "a - Real \"Madrid\"";
    ev.sport = "Soccer";
    ev.kickoff.seconds = kNow + kHour;
    ev.time_known = true;
    return std::vector<sports::Event>{ev};
  }
};

TEST_F(PlannerTest, InvalidUTF8SurvivesWarningEventAndLog) {
  RawSource src;
  store::Rule rule = AddRule();
  AddChannel("ch1", "tv1");
  // The entry covers the kickoff, so the guide search has to read its broken bytes; it finds no
  // match and the warning follows.
  AddGuide({Entry("tv1", kNow, kNow + 7200,
                  "Bar\xe7"
                  "a \xff\xfe Real")});
  MakePlanner(&src);
  PlanResult r = planner_->PlanRule(ctx_, false, rule);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"no_channel_for_match"});
  auto data = StatusData();
  ASSERT_EQ(data.size(), 1u);
  // In JSON the invalid byte becomes the replacement character U+FFFD, bytes EF BF BD, and the
  // quotes are escaped.
  EXPECT_NE(data[0].find("\"title\":\"Bar\xEF\xBF\xBD"
                         "a - Real \\\"Madrid\\\"\""),
            std::string::npos)
      << data[0];
  EXPECT_NE(WarningsJSON(planner_->Warnings()).find("\"sportEventId\":\"e\xEF\xBF\xBD\""), std::string::npos);
  // The log keeps the byte readable instead, as the four characters \xe7; the raw string is needed
  // to compare them literally.
  EXPECT_EQ(LogLines(R"(no channel found for "Bar\xe7a - Real \"Madrid\"" (kickoff 11/06 15:00))"), 1u);
}

}  // namespace
}  // namespace luram::teams

namespace luram::teams {
namespace {

TEST_F(PlannerTest, TheCredentialStaysOutOfLogsRowsAndErrors) {
  store::Rule rule = AddRule("133739", "FC Barcelona", "4335");
  const int64_t k = kNow + 2 * kHour;
  // "e2" carries the token in its name and is 5 h ahead without a guide entry, so its warning
  // forces that name into the log.
  fake_.SetTeam("133739", Events({Match("e1", k), Match("e2", kNow + 5 * kHour, std::string("key ") + kToken)}));
  fake_.Fail(testutil::FakeSports::Path::kLeague, true);
  AddChannel("ch1", "tv1");
  AddGuide({Entry("tv1", k - 600, k + 6600, "Barça - Real Madrid")});
  MakePlanner();
  PlanResult ok = planner_->PlanRule(ctx_, true, rule);
  EXPECT_EQ(ok.created, 1);
  fake_.Fail(testutil::FakeSports::Path::kTeam, true);
  // Now both paths fail, which is what makes the fetch return an error whose text can be searched.
  PlanResult failed = planner_->PlanRule(ctx_, true, rule);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.Message().find(kToken), std::string::npos);
  // The event named after the credential was logged (no channel) masked.
  EXPECT_EQ(LogLines("no channel found for \"key ***\""), 1u) << log_.Dump();
  for (const auto& e : log_.All()) EXPECT_EQ(e.text.find(kToken), std::string::npos) << e.text;
  // Closed before its files are read; the write-ahead log is searched too, as rows can be there
  // before they reach the main file.
  st_->Close();
  for (const char* f : {"server.db", "server.db-wal"}) {
    EXPECT_EQ(testutil::ReadFile(dir_.Join(std::string("data/") + f)).find(kToken), std::string::npos) << f;
  }
  // Leaves TearDown's null check nothing to close a second time.
  st_.reset();
}

}  // namespace
}  // namespace luram::teams
