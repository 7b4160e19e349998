/*
 * Runs a store on real database files while several tasks use it at once. It checks that no
 * operation fails as busy, that the kept device count follows each finished write, that a wait or
 * a running statement ends with its context, and that an uncommitted transaction leaves nothing
 * behind. Except for the device-count test, the tests take leases straight from the pools through
 * detail::Conns, so they decide how long the one writer connection stays taken. Worker tasks only
 * add to an atomic counter, which is judged after the task group's scope has ended.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/thread.h"
#include "internal/store/conns.h"
#include "internal/store/store.h"
#include "internal/testutil/tempdir.h"

namespace luram::store {
namespace {

using namespace std::chrono_literals;

TEST(StoreConcurrencyTest, ManyReadersAndWritersWithoutBusyErrors) {
  testutil::TempDir tmp;
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s);
  Store& store = **s;
  constexpr int kWriters = 4, kReaders = 8, kRounds = 150;
  std::atomic<int> failures{0};
  {
    base::TaskGroup g;
    for (int w = 0; w < kWriters; ++w) {
      g.Go("writer", [&, w] {
        for (int i = 0; i < kRounds; ++i) {
          // The lease lasts one round, so the writer connection goes back after each insert and
          // the four writers take turns on it.
          auto c = detail::Conns::W(store, base::Context());
          if (!c) {
            failures++;
            continue;
          }
          auto tx = (*c)->Begin();
          if (!tx) {
            failures++;
            continue;
          }
          auto r = (*c)->Exec("INSERT INTO settings(key, value) VALUES(?, ?)", fmt::format("k{}-{}", w, i),
                              std::to_string(i));
          // Commit gives an error that is true on failure. After a failed insert it is not called,
          // and leaving the scope rolls the transaction back.
          if (!r || tx->Commit()) failures++;
        }
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      g.Go("reader", [&] {
        int64_t last = 0;
        for (int i = 0; i < kRounds; ++i) {
          auto c = detail::Conns::R(store, base::Context());
          if (!c) {
            failures++;
            continue;
          }
          auto st = (*c)->Prepare("SELECT count(*) FROM settings");
          // Without a statement there is nothing to step, so the prepare error is put into a
          // result of the type that Step gives.
          auto row = st ? st->Step() : base::Result<bool>(base::Fail(st.error()));
          if (!row || !*row) {
            failures++;
            continue;
          }
          if (st->Int(0) < last) failures++;  // a reader never sees rows vanish
          last = st->Int(0);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto c = detail::Conns::R(store, base::Context());
  auto st = (*c)->Prepare("SELECT count(*) FROM settings");
  ASSERT_TRUE(*st->Step());
  // The keys k0-0 to k3-149 are all different, so no insert replaces another: 4 * 150 = 600 rows.
  EXPECT_EQ(st->Int(0), kWriters * kRounds);
}

TEST(StoreConcurrencyTest, TheKeptDeviceCountFollowsEveryWriteWhileReadersRefillIt) {
  testutil::TempDir tmp;
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s);
  Store& store = **s;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  {
    base::TaskGroup g;
    // Ends the readers before the group joins them, on every way out.
    struct StopReaders {
      std::atomic<bool>& stop;
      // Declared after g and so destroyed before it. A failed ASSERT returns early, and without
      // this the readers would loop on while the group waits for them.
      ~StopReaders() { stop = true; }
    } stop_readers{stop};
    // Readers keep refilling the count, so that some read began before a
    // write and ends after it.
    for (int r = 0; r < 4; ++r) {
      g.Go("reader", [&] {
        while (!stop.load()) {
          if (!store.ActiveDeviceCount(base::Context())) failures++;
        }
      });
    }
    base::Context ctx;
    int64_t active = 0;
    for (int i = 0; i < 200; ++i) {
      Device d;
      d.id = fmt::format("d{}", i);
      d.paired_at = i;
      // Zero-padded to 32 digits, so each device has a token of its own; the device table refuses
      // a token twice.
      ASSERT_FALSE(store.UpsertDevice(ctx, d, fmt::format("{:032}", i)));
      // Odd rounds revoke what they paired: the count goes 1, 2, 1, 2, 3, 2 and stands at 100
      // after 200 rounds.
      EXPECT_EQ(store.ActiveDeviceCount(ctx).value(), ++active) << "after pairing " << d.id;
      if (i % 2 == 1) {
        ASSERT_TRUE(store.RevokeDevice(ctx, d.id).value());
        EXPECT_EQ(store.ActiveDeviceCount(ctx).value(), --active) << "after revoking " << d.id;
      }
    }
    ASSERT_FALSE(store.RevokeAllDevices(ctx));
    EXPECT_EQ(store.ActiveDeviceCount(ctx).value(), 0);
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(StoreConcurrencyTest, WaitingForTheWriterEndsWithTheContext) {
  testutil::TempDir tmp;
  auto s = Store::Open(tmp.Path());
  // Held until the test ends, so the second request can finish only through its deadline.
  auto held = detail::Conns::W(**s, base::Context());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  auto second = detail::Conns::W(**s, ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::DeadlineExceeded()));
  cancel();
}

TEST(StoreConcurrencyTest, CancelInterruptsARunningStatement) {
  testutil::TempDir tmp;
  auto s = Store::Open(tmp.Path());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Thread canceller("cancel", [c = cancel] {
    base::SleepFor(base::Context(), 50ms);
    c();
  });
  auto conn = detail::Conns::W(**s, ctx);
  ASSERT_TRUE(conn);
  // The recursion has no end and count(*) gives no row before it is done, so only the interrupt
  // can make Step return.
  auto st = (*conn)->Prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  ASSERT_TRUE(st);
  auto r = st->Step();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Message();
  canceller.Join();
  // The connection is usable again by the next caller.
  *st = Stmt();
  // Gives the writer back, after the statement made on it is gone. The next request has a context
  // without a deadline and would otherwise wait forever.
  conn = base::Result<Lease>(Lease());
  auto next = detail::Conns::W(**s, base::Context());
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->Exec("INSERT INTO settings(key, value) VALUES('a', 'b')"));
}

TEST(StoreConcurrencyTest, TransactionRollsBackUnlessCommitted) {
  testutil::TempDir tmp;
  auto s = Store::Open(tmp.Path());
  auto c = detail::Conns::W(**s, base::Context());
  {
    auto tx = (*c)->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*c)->Exec("INSERT INTO settings(key, value) VALUES('gone', '1')"));
  }
  {
    auto tx = (*c)->Begin();
    ASSERT_TRUE((*c)->Exec("INSERT INTO settings(key, value) VALUES('kept', '1')"));
    ASSERT_FALSE(tx->Commit());
  }
  // group_concat joins the keys of all rows, so a surviving first insert would show up beside
  // "kept".
  auto st = (*c)->Prepare("SELECT group_concat(key) FROM settings");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "kept");
}

}  // namespace
}  // namespace luram::store
