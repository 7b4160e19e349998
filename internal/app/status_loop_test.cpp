// The status loop on a clock that moves only when told: a change gives one
// event a delay later, changes within the delay collapse, one during the
// delay gives one more, and without changes the tick gives one per period.
#include "internal/app/status_loop.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/thread.h"
#include "internal/events/hub.h"

namespace luram::app {
namespace {

using namespace std::chrono_literals;

class StatusLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusLoopDeps d;
    d.hub = hub.get();
    d.status = [this](const base::Context&) {
      ++reads;
      return std::string(R"({"accounts":[]})");
    };
    d.clock = &clock;
    d.timings.every = 1h;
    d.timings.change_delay = 500ms;
    auto made = StatusLoop::New(std::move(d));
    ASSERT_TRUE(made) << made.error().Message();
    loop = std::move(*made);
  }
  void TearDown() override {
    cancel();
    tasks.Wait();
  }
  void Run() {
    tasks.Go("status", [this] { loop->Run(run); });
  }
  // Waits until the loop sleeps on the clock, so that an advance reaches it.
  void AwaitSleep() {
    for (int i = 0; i < 500 && clock.Sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(clock.Sleepers(), 1);
  }
  // Moves the clock in 100 ms steps until an event comes; how far it moved.
  base::Duration AdvanceUntilEvent() {
    base::Duration moved{};
    while (moved < 10s) {
      if (Next(50ms)) return moved;
      clock.Advance(100ms);
      moved += 100ms;
    }
    ADD_FAILURE() << "no event within 10 s on the clock";
    return moved;
  }
  // The next event within a short real wait.
  std::optional<events::Event> Next(base::Duration wait = 2s) { return sub.Next(base::Context(), wait); }

  base::ManualClock clock;
  std::unique_ptr<events::Hub> hub = events::Hub::New(clock);
  events::Subscription sub = hub->Subscribe();
  std::atomic<int> reads = 0;
  std::unique_ptr<StatusLoop> loop;
  base::Context run;
  base::CancelFunc cancel;
  base::TaskGroup tasks;

 public:
  StatusLoopTest() { std::tie(run, cancel) = base::WithCancel(base::Context()); }
};

TEST_F(StatusLoopTest, AChangeGivesOneEventADelayLater) {
  // Two changes before the loop looks: one wake-up, then the delay on the
  // clock.
  loop->Changed();
  loop->Changed();
  Run();
  base::Duration took = AdvanceUntilEvent();
  EXPECT_GE(took, 500ms) << "nothing before the delay has passed on the clock";
  EXPECT_LT(took, 2s);
  AwaitSleep();
  EXPECT_FALSE(Next(100ms)) << "the second change fell within the first one's delay";
  EXPECT_EQ(reads, 1);
  // A change while the loop waits for the tick wakes it.
  loop->Changed();
  took = AdvanceUntilEvent();
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2s);
}

TEST_F(StatusLoopTest, AChangeDuringTheDelayGivesOneMore) {
  loop->Changed();
  Run();
  AwaitSleep();     // in the delay: nothing else sleeps on this clock yet
  loop->Changed();  // while the first one's delay runs
  EXPECT_LT(AdvanceUntilEvent(), 2s);
  EXPECT_LT(AdvanceUntilEvent(), 2s) << "the change made during the delay";
  AwaitSleep();
  EXPECT_FALSE(Next(100ms));
  EXPECT_EQ(reads, 2);
}

TEST_F(StatusLoopTest, WithoutChangesTheTickGivesOneEventPerPeriod) {
  Run();
  for (int i = 0; i < 2; ++i) {
    AwaitSleep();
    EXPECT_FALSE(Next(50ms));
    clock.Advance(1h);
    EXPECT_TRUE(Next()) << "tick " << i;
  }
}

}  // namespace
}  // namespace luram::app
