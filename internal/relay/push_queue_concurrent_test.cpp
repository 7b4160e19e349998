/*
 * Runs PushQueue with a single worker thread, so that the order of deliveries is fixed and one
 * hanging job holds up everything behind it. Each test first waits on a promise until that job is
 * really running; only then do the numbers of waiting and running jobs hold still for the checks
 * on bounds, turns and stopping.
 */
#include "internal/relay/push_queue.h"

#include <gtest/gtest.h>

#include <future>

namespace luram::relay {
namespace {

TEST(PushQueueTest, BoundedPerRoomAndInTotalAndRoomsTakeTurns) {
  PushQueue q(PushQueueLimits{.threads = 1, .per_room = 2, .total = 3});
  std::mutex mu;
  std::vector<std::string> ran;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto job = [&](std::string name) {
    return [&, name](const base::Context&, bool run) {
      std::scoped_lock lock(mu);
      ran.push_back(run ? name : "dropped " + name);
    };
  };
  // The first push of room a hangs, as on a silent push service.
  ASSERT_TRUE(q.Offer("a", [&](const base::Context&, bool) {
    started.set_value();
    released.wait();
    std::scoped_lock lock(mu);
    ran.push_back("a1");
  }));
  started.get_future().wait();
  EXPECT_TRUE(q.Offer("a", job("a2")));
  // a1 is running and a2 waiting, which makes the two that per_room allows.
  EXPECT_FALSE(q.Offer("a", job("a3")));  // the room's two
  EXPECT_TRUE(q.Offer("b", job("b1")));
  EXPECT_TRUE(q.Offer("c", job("c1")));
  // a2, b1 and c1 fill the total of three; a1 is running and no longer counts as waiting.
  EXPECT_FALSE(q.Offer("d", job("d1")));  // three waiting in all
  release.set_value();
  // Polls for up to 500 times 10 ms, about five seconds, so that a stuck queue fails the test
  // instead of hanging it.
  for (int i = 0; i < 500; ++i) {
    {
      std::scoped_lock lock(mu);
      if (ran.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::scoped_lock lock(mu);
  // Room a's second push waits its turn behind the rooms that had none.
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "c1", "a2"}));
}

TEST(PushQueueTest, StopEndsTheRunningAndHandsBackTheWaiting) {
  PushQueue q(PushQueueLimits{.threads = 1, .per_room = 4, .total = 8});
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  std::vector<std::string> dropped;
  ASSERT_TRUE(q.Offer("a", [&](const base::Context& ctx, bool) {
    started.set_value();
    while (!ctx.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancelled = true;
  }));
  started.get_future().wait();
  // Stop calls this job on the test's own thread, so dropped needs no lock.
  ASSERT_TRUE(q.Offer("b", [&](const base::Context&, bool run) { dropped.push_back(run ? "ran" : "dropped"); }));
  q.Stop();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(dropped, (std::vector<std::string>{"dropped"}));
  EXPECT_FALSE(q.Offer("a", [](const base::Context&, bool) {}));
}

}  // namespace
}  // namespace luram::relay
