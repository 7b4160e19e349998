#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/store/store_fixture_test.h"
#include "internal/testutil/cleanup.h"

namespace luram::store {
namespace {

using namespace std::chrono_literals;

using RecordsConcurrencyTest = StoreFixture;

Channel Chan(const std::string& key) {
  Channel c;
  c.stable_key = key;
  c.account_id = "A";
  c.stream_ref = "ref";
  c.name = "Channel " + key;
  return c;
}

TEST_F(RecordsConcurrencyTest, ChannelPushHoldsTheWriterUntilItEnds) {
  {
    auto w = s->BeginChannelReplace(ctx);
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->Add(Chan("old")));
    ASSERT_FALSE(w->Commit("g1"));
  }
  auto push = s->BeginChannelReplace(ctx);
  ASSERT_TRUE(push);
  ASSERT_FALSE(push->Add(Chan("new")));

  // A writer on another task waits for the push; readers do not, and see
  // the list as it was until the push commits.
  std::atomic<bool> written{false};
  auto [writer_ctx, stop_writer] = base::WithCancel(ctx);
  base::Thread writer("writer", [&, wctx = writer_ctx] {
    auto err = s->SetSetting(wctx, "k", "v");
    EXPECT_FALSE(err) << err.Message();
    written = true;
  });
  // On an early return the push still holds the connection: the writer is
  // cancelled and the push ended before the writer is joined.
  testutil::Cleanup end_writer([&, stop = stop_writer] {
    stop();
    push->Abort();
    writer.Join();
  });
  base::SleepFor(ctx, 50ms);
  EXPECT_FALSE(written.load()) << "a writer got past an open push";
  EXPECT_TRUE(s->Channel(ctx, "old"));
  EXPECT_FALSE(s->Channel(ctx, "new"));
  EXPECT_EQ(s->ChannelMeta(ctx)->generation, "g1");

  ASSERT_FALSE(push->Commit("g2"));
  writer.Join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(s->Setting(ctx, "k"), "v");
  EXPECT_FALSE(s->Channel(ctx, "old"));
  EXPECT_TRUE(s->Channel(ctx, "new"));
}

TEST_F(RecordsConcurrencyTest, GuideFetchLetsOtherWritersRunBetweenBatches) {
  // Another task writes all the while; every write must get through while
  // the fetch is still going, not only after it.
  std::atomic<bool> fetching{true};
  std::atomic<int> during{0}, failures{0};
  base::Thread other("other", [&] {
    for (int i = 0; fetching.load(); ++i) {
      if (s->SetSetting(base::Context(), "tick", std::to_string(i))) failures++;
      if (fetching.load()) during++;
    }
  });
  testutil::Cleanup stop_other([&] {
    fetching = false;
    other.Join();
  });
  ProgrammeWriter w = s->BeginProgrammes(ctx, "src", {});
  for (int i = 0; i < 6 * 2000; ++i) {
    Programme p;
    p.epg_id = "e" + std::to_string(i % 10);
    p.start = i;
    p.stop = i + 1;
    ASSERT_FALSE(w.Add(std::move(p)));
    // Give the other task a moment at each batch boundary.
    if (i % 2000 == 1999) base::SleepFor(ctx, 5ms);
  }
  auto total = w.Finish({});
  stop_other.Run();
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 12000);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(during.load(), 0);
}

}  // namespace
}  // namespace luram::store
