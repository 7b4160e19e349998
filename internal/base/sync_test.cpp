#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "internal/testutil/cleanup.h"

namespace luram::base {
namespace {

using namespace std::chrono_literals;

// A thread that cannot be made is an error for the caller to act on, not
// the end of the process; its function never runs.
TEST(ThreadTest, StartReportsAThreadThatCannotBeMade) {
  std::atomic<int> ran{0};
  auto huge = Thread::Start(
      "huge", [&] { ++ran; }, size_t{1} << 50);  // past any address space
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Message().starts_with("thread huge: ")) << huge.error().Message();
  auto fine = Thread::Start("fine", [&] { ++ran; });
  ASSERT_TRUE(fine) << fine.error().Message();
  fine->Join();
  EXPECT_EQ(ran, 1);
}

TEST(SignalTest, CoalescesAndTimesOut) {
  Signal s;
  Context bg;
  EXPECT_FALSE(s.Wait(bg, 10ms));
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.Wait(bg, 0s));
  EXPECT_FALSE(s.TryTake()) << "two notifications before a wait wake it once";
}

TEST(WaitAnyTest, ReturnsTheReadyItemOrWhyNot) {
  Signal a, b;
  Event ev;
  Queue<int> q(2);
  Context bg;
  EXPECT_EQ(WaitAny(bg, 5ms, {&a, &b, &ev, &q}), kWaitTimeout);
  b.Notify();
  EXPECT_EQ(WaitAny(bg, 1s, {&a, &b, &ev, &q}), 1);
  q.TryPush(7);
  EXPECT_EQ(WaitAny(bg, 1s, {&a, &b, &ev, &q}), 3);
  EXPECT_EQ(WaitAny(bg, 1s, {&a, &b, &ev, &q}), 3) << "a queue stays ready until popped";
  EXPECT_EQ(q.TryPop(), 7);

  auto [ctx, cancel] = WithCancel(bg);
  Thread t("canceller", [&] {
    SleepFor(bg, 20ms);
    cancel();
  });
  EXPECT_EQ(WaitAny(ctx, kForever, {&a, &b}), kWaitDone);
  EXPECT_TRUE(Is(ctx.Err(), Canceled()));
}

TEST(TaskGroupTest, JoinsReturnedTasksAsNewOnesStartAndWaitsForLateOnes) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; i++) {
    Event finished;
    g.Go("short", [&] {
      ran++;
      finished.Close();
    });
    finished.Wait(Context());
  }
  // Returned tasks are joined by the next Go, so the group does not grow
  // with them. A task that has told it finished may still be on its way out
  // (a loaded machine keeps many there for a while); the next Go after it
  // got out takes it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g.Size() >= 50u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    g.Go("reaper", [] {});
  }
  EXPECT_LT(g.Size(), 50u);
  // A task started by a task while Wait runs is waited for too.
  g.Go("parent", [&] {
    SleepFor(Context(), 20ms);
    g.Go("child", [&] {
      SleepFor(Context(), 20ms);
      ran++;
    });
  });
  g.Wait();
  EXPECT_EQ(ran.load(), 201);
  EXPECT_EQ(g.Size(), 0u);
}

TEST(QueueTest, ManyProducersAndConsumersKeepOrderAndDrainAfterClose) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  Queue<std::pair<int, int>> q(16);
  Context bg;
  std::map<int, std::vector<int>> seen[kConsumers];
  {
    TaskGroup consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.Go("consumer", [&, c] {
        while (auto item = q.Pop(bg)) seen[c][item->first].push_back(item->second);
      });
    }
    {
      TaskGroup producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.Go("producer", [&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(bg, {p, i}));
        });
      }
    }
    q.Close();
    EXPECT_FALSE(q.TryPush({0, 0}));
  }
  int total = 0;
  for (auto& per_consumer : seen) {
    for (auto& [p, values] : per_consumer) {
      EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "order kept per producer";
      total += static_cast<int>(values.size());
    }
  }
  EXPECT_EQ(total, kProducers * kPerProducer);
  EXPECT_TRUE(q.Drained());
}

TEST(QueueTest, ClosedQueueDrainsThenEnds) {
  Queue<int> q(3);
  Context bg;
  q.TryPush(1);
  q.TryPush(2);
  q.Close();
  EXPECT_EQ(q.Pop(bg), 1);
  EXPECT_EQ(q.Pop(bg), 2);
  EXPECT_EQ(q.Pop(bg), std::nullopt);
}

TEST(QueueTest, FullPushWaitsForRoomOrGivesUp) {
  Queue<int> q(1);
  Context bg;
  ASSERT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.Push(bg, 2, 10ms));
  Thread t("popper", [&] {
    SleepFor(bg, 20ms);
    q.TryPop();
  });
  EXPECT_TRUE(q.Push(bg, 3, 5s));
  t.Join();
  auto [ctx, cancel] = WithTimeout(bg, 20ms);
  EXPECT_FALSE(q.Push(ctx, 4));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
}

TEST(ContextTest, CancelReachesEveryDescendantOnce) {
  Context bg;
  auto [parent, cancel_parent] = WithCancel(bg);
  auto [child, cancel_child] = WithCancel(parent);
  Context valued = WithValue(child, ContextKey<int>{"x"}, 1);
  std::atomic<int> ran{0};
  auto reg = valued.OnDone([&] { ran++; });
  EXPECT_FALSE(valued.Err());
  cancel_parent();
  cancel_parent();
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_TRUE(Is(valued.Err(), Canceled()));
  EXPECT_EQ(ran.load(), 1);
  std::atomic<int> late{0};
  auto reg2 = valued.OnDone([&] { late++; });
  EXPECT_EQ(late.load(), 1) << "a callback on an ended context runs at once";
}

TEST(ContextTest, ChildCancelLeavesParent) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(parent.Err());
  cancel_parent();
}

TEST(ContextTest, DeadlineFiresAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  auto [inner, cancel_inner] = WithTimeout(ctx, 10s);
  ASSERT_TRUE(inner.Deadline());
  EXPECT_EQ(*inner.Deadline(), *ctx.Deadline()) << "the earlier deadline holds";
  EXPECT_TRUE(inner.WaitDone(5s));
  EXPECT_TRUE(Is(inner.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, ValuesAreFoundThroughAncestors) {
  static const ContextKey<std::string> kDevice{"device"};
  static const ContextKey<int> kOther{"other"};
  Context c = WithValue(Context(), kDevice, std::string("phone"));
  auto [child, cancel] = WithCancel(c);
  ASSERT_NE(child.Value(kDevice), nullptr);
  EXPECT_EQ(*child.Value(kDevice), "phone");
  EXPECT_EQ(child.Value(kOther), nullptr);
  cancel();
}

TEST(ContextTest, UnregisterWaitsForARunningCallback) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    auto flag = std::make_unique<std::atomic<int>>(0);
    auto* raw = flag.get();
    auto reg = ctx.OnDone([raw] {
      std::this_thread::sleep_for(100us);
      raw->store(1);
    });
    Thread t("cancel", [&, c = cancel] { c(); });
    reg.Reset();
    // After Reset the callback either never ran or has finished.
    int v = raw->load();
    flag.reset();
    t.Join();
    (void)v;
  }
}

TEST(ContextTest, ConcurrentCancelsAndWaits) {
  Context bg;
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(bg);
    std::atomic<int> woke{0};
    TaskGroup g;
    for (int i = 0; i < 8; ++i) {
      g.Go("waiter", [&, r = root] {
        auto [c, cancel] = WithCancel(r);
        Signal never;
        if (never.Wait(c)) ADD_FAILURE();
        woke++;
        cancel();
      });
    }
    g.Go("cancel", [c = cancel_root] { c(); });
    g.Go("cancel", [c = cancel_root] { c(); });
    g.Wait();
    EXPECT_EQ(woke.load(), 8);
  }
}

TEST(ManualClockTest, SleepersWakeWhenAdvanced) {
  ManualClock clock;
  Context bg;
  std::atomic<bool> done{false};
  Thread t("sleeper", [&] {
    EXPECT_TRUE(clock.Sleep(bg, 30s));
    done = true;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(29s);
  EXPECT_FALSE(SleepFor(bg, 5ms) && done.load());
  clock.Advance(1s);
  t.Join();
  EXPECT_TRUE(done.load());

  auto [ctx, cancel] = WithCancel(bg);
  Thread t2("sleeper", [&, c = ctx] { EXPECT_FALSE(clock.Sleep(c, 1h)); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  cancel();
  t2.Join();
}

// A caller that finds a deadline passed gets its error but never runs the
// context's callbacks: it may hold a lock that a callback takes. Here the
// timer task is held up by an earlier deadline's callback, so the caller
// looks first for certain.
TEST(ContextTest, OnlyTheTimerTaskRunsDeadlineCallbacks) {
  const auto caller = std::this_thread::get_id();
  // A callback registered after its deadline rightly runs on the spot; on a
  // loaded machine a registration may come that late, and the scenario is
  // then played again.
  auto scenario = [&]() -> bool {
    Event release, timer_busy;
    std::atomic<bool> late{false};
    auto [first, cancel_first] = WithTimeout(Context(), 1ms);
    testutil::Cleanup cancel_both([&, c1 = cancel_first] { c1(); });
    Registration hold = first.OnDone([&] {
      if (std::this_thread::get_id() == caller) {
        late = true;
        return;
      }
      timer_busy.Close();
      release.Wait(Context(), 5s);
    });
    testutil::Cleanup free_timer([&] { release.Close(); });
    if (late.load()) return false;
    auto [second, cancel_second] = WithTimeout(Context(), 200ms);
    testutil::Cleanup cancel_second_too([c2 = cancel_second] { c2(); });
    std::atomic<bool> ran_here{false}, ran{false};
    Registration seen = second.OnDone([&] {
      ran_here = std::this_thread::get_id() == caller;
      ran = true;
    });
    if (ran_here.load()) return false;
    EXPECT_TRUE(timer_busy.Wait(Context(), 5s));
    while (std::chrono::steady_clock::now() < *second.Deadline()) std::this_thread::sleep_for(1ms);

    EXPECT_TRUE(Is(second.Err(), DeadlineExceeded()));
    EXPECT_TRUE(second.IsDone());
    EXPECT_FALSE(ran.load()) << "the caller ran a callback";

    free_timer.Run();
    EXPECT_TRUE(second.WaitDone(5s));
    // Done is marked before the timer task runs the callbacks.
    for (int i = 0; i < 5000 && !ran.load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(ran_here.load());
    return true;
  };
  int tries = 0;
  while (!scenario()) ASSERT_LT(++tries, 20) << "every registration came after its deadline";
}

TEST(ManualClockTest, ForeverSleepWakesOnlyWithItsContext) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> result{-1};
  Thread t("sleeper", [&, c = ctx] { result = clock.Sleep(c, kForever) ? 1 : 0; });
  testutil::Cleanup stop([&, cancel = cancel] {
    cancel();
    t.Join();
  });
  while (clock.Sleepers() == 0 && result.load() < 0) std::this_thread::yield();
  clock.Advance(24h * 365 * 50);
  EXPECT_FALSE(SleepFor(Context(), 20ms) && result.load() >= 0);
  EXPECT_EQ(result.load(), -1) << "a forever sleep woke without its context ending";
  stop.Run();
  EXPECT_EQ(result.load(), 0);
}

// A mark ends the sleep it arrives in, or the next one at once, and is used
// up by it; the sleep's own time passing or its context ending is no mark.
TEST(ClockSignalTest, AMarkEndsOneSleepOnly) {
  ManualClock clock;
  ClockSignal sig;
  sig.Notify();
  sig.Notify();  // coalesced with the first
  EXPECT_TRUE(sig.Sleep(Context(), clock, 1h));

  struct Case {
    const char* name;
    std::function<void(const CancelFunc&)> wake;
    bool want;
  };
  const Case cases[] = {
      {"the time passes", [&](const CancelFunc&) { clock.Advance(1h); }, false},
      {"a mark during the sleep", [&](const CancelFunc&) { sig.Notify(); }, true},
      {"the time passes after a mark was used", [&](const CancelFunc&) { clock.Advance(1h); }, false},
      {"the context ends", [](const CancelFunc& cancel) { cancel(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<int> result{-1};
    Thread t("sleeper", [&, ctx = ctx] { result = sig.Sleep(ctx, clock, 1h) ? 1 : 0; });
    testutil::Cleanup stop([&, cancel = cancel] {
      cancel();
      t.Join();
    });
    while (clock.Sleepers() == 0 && result.load() < 0) std::this_thread::yield();
    ASSERT_EQ(result.load(), -1) << "the sleep ended before anything woke it";
    c.wake(cancel);
    for (int i = 0; i < 5000 && result.load() < 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(result.load(), c.want ? 1 : 0);
  }
}

}  // namespace
}  // namespace luram::base
