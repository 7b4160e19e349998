#include <gtest/gtest.h>

#include <set>

#include "internal/base/thread.h"
#include "internal/teams/planner.h"
#include "internal/teams/planner_fixture_test.h"
#include "internal/testutil/cleanup.h"

namespace luram::teams {
namespace {

using namespace std::chrono_literals;

// Counts the fetches; every fetch answers no event.
class CountingSource final : public sports::SportsSource {
 public:
  base::Result<std::vector<sports::Event>> UpcomingForTeam(const base::Context&, std::string_view,
                                                           std::string_view) override {
    calls.Add("fetch", "");
    if (gate) gate->Wait(base::Context());
    return std::vector<sports::Event>{};
  }
  size_t Count() const { return calls.Of("fetch").size(); }
  testutil::EventLog calls;
  // When set, a fetch waits for it: the pass is held in its fetch.
  std::shared_ptr<base::Event> gate;
};

TEST_F(PlannerTest, LoopRunsOnTheClockAndWhenKicked) {
  CountingSource src;
  Deps d = MakeDeps(&src);
  d.timings.reuse_ok = d.timings.reuse_failed = base::Duration::zero();  // every pass fetches
  auto p = Planner::New(std::move(d));
  ASSERT_TRUE(p);
  planner_ = std::move(*p);
  AddRule();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Thread loop("team-loop", [&, ctx = ctx] { planner_->Loop(ctx); });
  testutil::Cleanup stop([&, cancel = cancel] {
    cancel();
    loop.Join();
  });
  auto fetches = [&](size_t n) { return src.calls.WaitFor([&] { return src.Count() >= n; }, 5s); };

  ASSERT_TRUE(WaitSleeping(clock_));
  planner_->Kick();  // the first pass waits its 20 s all the same
  clock_.Advance(19s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(src.Count(), 0u);
  clock_.Advance(1s);
  ASSERT_TRUE(fetches(1));
  // The kick that came during the first wait is pending: a second pass.
  ASSERT_TRUE(fetches(2));
  ASSERT_TRUE(WaitSleeping(clock_));

  clock_.Advance(29min);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(src.Count(), 2u);
  clock_.Advance(1min);
  ASSERT_TRUE(fetches(3));
  ASSERT_TRUE(WaitSleeping(clock_));

  // A kicked pass does not push the timed one back: thirty minutes after
  // the last timed pass, not after the kicked one.
  clock_.Advance(20min);
  planner_->Kick();
  ASSERT_TRUE(fetches(4));
  ASSERT_TRUE(WaitSleeping(clock_));
  clock_.Advance(10min);
  ASSERT_TRUE(fetches(5));
  ASSERT_TRUE(WaitSleeping(clock_));

  // Kicks collapse: those that arrive during a pass make one more pass,
  // never one per kick. The pass is held in its fetch while they arrive.
  src.gate = std::make_shared<base::Event>();
  planner_->Kick();
  ASSERT_TRUE(fetches(6));
  for (int i = 0; i < 4; ++i) planner_->Kick();
  src.gate->Close();
  ASSERT_TRUE(fetches(7));
  ASSERT_TRUE(WaitSleeping(clock_));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(src.Count(), 7u);
  stop.Run();  // the loop ends with its context
}

TEST_F(PlannerTest, PlanningsAtOnceInsertEachMatchOnce) {
  const int64_t k = kNow + 3 * kHour;
  store::Rule rule = AddRule();
  fake_.SetTeam("133739", Events({Match("e1", k), Match("e2", k + 24 * kHour)}));
  AddChannel("ch1", "tv1");
  AddGuide({Entry("tv1", k - 600, k + 6600, "Barça - Real Madrid"),
            Entry("tv1", k + 24 * kHour - 600, k + 24 * kHour + 6600, "Real Madrid - Barça")});
  MakePlanner();
  std::atomic<int> created{0};
  {
    base::TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Go("plan", [&, i] { created += planner_->PlanRule(ctx_, i % 2 == 0, rule).created; });
    }
    group.Go("pass", [&] { planner_->PlanAll(ctx_, false); });
    group.Go("snapshot", [&] {
      for (int i = 0; i < 100; ++i) (void)planner_->Warnings();
    });
  }
  // The pass plans side by side with them and may make some of the two.
  EXPECT_LE(created.load(), 2);
  EXPECT_EQ(Recordings().size(), 2u);
}

TEST_F(PlannerTest, AMatchScheduledMeanwhileIsNotPlannedTwice) {
  const int64_t k = kNow + 3 * kHour;
  store::Rule rule = AddRule();
  fake_.SetTeam("133739", Events({Match("e1", k)}));
  AddChannel("ch1", "tv1");
  AddGuide({Entry("tv1", k - 600, k + 6600, "Barça - Real Madrid")});
  Deps d = MakeDeps();
  auto inner = d.lock_recordings;
  std::atomic<bool> first{true};
  // Another schedule of the same match gets in between the planning's look
  // at the recordings and its insert.
  d.lock_recordings = [&, inner](const std::function<void()>& fn) {
    if (first.exchange(false)) {
      inner([&] {
        store::Recording r;
        r.profile_id = "default";
        r.channel_key = "ch1";
        r.account_id = "acc";
        r.title = "FC Barcelona vs Real Madrid";
        r.sport_event_id = "e1";
        r.start_at = k - 120;
        r.end_at = k + 7200;
        r.state = "scheduled";
        EXPECT_FALSE(st_->InsertRecording(ctx_, r));
      });
    }
    inner(fn);
  };
  auto p = Planner::New(std::move(d));
  ASSERT_TRUE(p);
  planner_ = std::move(*p);
  EXPECT_EQ(planner_->PlanRule(ctx_, false, rule).created, 0);
  EXPECT_EQ(Recordings().size(), 1u);
}

// Answers each team's one match within the warning time, with no channel
// for it; the first team's answer waits until released.
class GatedSource final : public sports::SportsSource {
 public:
  base::Result<std::vector<sports::Event>> UpcomingForTeam(const base::Context&, std::string_view team,
                                                           std::string_view) override {
    if (team == "t1") {
      entered.Close();
      go.Wait(base::Context());
    }
    sports::Event ev;
    ev.id = "e-" + std::string(team);
    ev.name = "Match of " + std::string(team);
    ev.sport = "Soccer";
    ev.kickoff.seconds = kNow + kHour;
    ev.time_known = true;
    return std::vector<sports::Event>{ev};
  }
  base::Event entered, go;
};

// A rule added and planned while a pass runs keeps its warnings when the
// pass prunes the rules that are gone.
TEST_F(PlannerTest, ARuleAddedDuringAPassKeepsWhatItsPlanningFound) {
  store::Rule r1 = AddRule("t1", "One");
  store::Rule r3 = AddRule("t3", "Three");
  GatedSource src;
  MakePlanner(&src);
  base::Thread pass("pass", [&] { planner_->PlanAll(ctx_, false); });
  ASSERT_TRUE(src.entered.Wait(base::Context(), 5s));
  store::Rule r2 = AddRule("t2", "Two");
  base::Event planned;
  base::Thread added("added", [&] {
    planner_->PlanRule(ctx_, true, r2);
    planned.Close();
  });
  // A rule's planning waits for no other planning's fetch.
  EXPECT_TRUE(planned.Wait(base::Context(), 5s));
  src.go.Close();
  added.Join();
  pass.Join();
  std::set<std::string> rules;
  for (const auto& w : planner_->Warnings()) rules.insert(w.rule_id);
  EXPECT_EQ(rules, (std::set<std::string>{r1.id, r2.id, r3.id}));
}

}  // namespace
}  // namespace luram::teams
