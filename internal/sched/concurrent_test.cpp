// Its own binary, so that the tables behind the channel-name functions are
// still unbuilt when the tasks below race to use them first.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/base/thread.h"
#include "internal/sched/sched.h"

namespace luram::sched {
namespace {

TEST(ConcurrentTest, FirstUseFromManyTasks) {
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  constexpr int kTasks = 8;
  {
    base::TaskGroup tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.Go("sched-" + std::to_string(i), [&] {
        ready.fetch_add(1);
        while (ready.load() < kTasks) std::this_thread::yield();
        for (int n = 0; n < 200; ++n) {
          if (SplitCountryTag("UK: BBC One HD").tag != "UK") wrong.fetch_add(1);
          if (ChannelBaseName("DE | Sky Sport 1 FHD") != "sky sport 1") wrong.fetch_add(1);
          if (QualityRank("Film 1080p") != 4) wrong.fetch_add(1);
          if (Fold("Stra\xC3\x9F"
                   "e") != "strasse")
            wrong.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace luram::sched
