#include "internal/ingest/fanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/testutil/ts_gen.h"
#include "internal/tsproc/packet.h"

namespace luram::ingest {
namespace {

using std::chrono::seconds;
using testutil::TSGen;
using testutil::TSGenOptions;

constexpr size_t kChunk = 348 * 188;  // what one 64 KiB read yields

// A stream cut into splicer-sized chunks.
struct Stream {
  explicit Stream(TSGenOptions o = {}) : g(o) {}

  // Appends about `bytes` more to f, remembering everything.
  void Feed(Fanout& f, size_t bytes) {
    while (pending.size() < bytes) {
      auto b = g.Frames(25);
      pending.insert(pending.end(), b.begin(), b.end());
    }
    size_t done = 0;
    while (done + kChunk <= bytes) {
      std::vector<uint8_t> c(pending.begin() + done, pending.begin() + done + kChunk);
      all.insert(all.end(), c.begin(), c.end());
      f.Append(std::move(c));
      done += kChunk;
    }
    pending.erase(pending.begin(), pending.begin() + done);
  }

  TSGen g;
  std::vector<uint8_t> pending;
  std::vector<uint8_t> all;
};

// Everything a subscription hands out until its queue closes.
std::vector<Buffer> Drain(Subscription& s) {
  std::vector<Buffer> out;
  while (auto b = s.C().Pop(base::Context::Background(), seconds(10))) out.push_back(*b);
  EXPECT_TRUE(s.C().Drained()) << "the queue did not close";
  return out;
}

std::vector<uint8_t> Join(const std::vector<Buffer>& bs, size_t from = 0) {
  std::vector<uint8_t> v;
  for (size_t i = from; i < bs.size(); ++i) v.insert(v.end(), bs[i].data(), bs[i].data() + bs[i].size());
  return v;
}

// The last packet of pid that starts before offset `before` in b.
std::vector<uint8_t> LastBefore(const std::vector<uint8_t>& b, int pid, int64_t before) {
  std::vector<uint8_t> found;
  for (int64_t i = 0; i + 188 <= before; i += 188) {
    if (tsproc::PID(b.data() + i) == pid) found.assign(b.begin() + i, b.begin() + i + 188);
  }
  return found;
}

std::vector<uint8_t> Cat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> v = a;
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

TEST(Fanout, LateReaderGetsTablesInForceThenRetainedThenNewData) {
  auto f = Fanout::New();
  Stream st;
  // 12 MiB: far more PAT/PMT marks than the newest 64 behind the oldest
  // retained byte.
  st.Feed(*f, 12 << 20);
  const int64_t base = f->Base();
  EXPECT_LE(f->Head() - base, kDefaultRetain + static_cast<int64_t>(kChunk));
  EXPECT_GE(f->Head() - base, kDefaultRetain);

  auto sub = f->Subscribe({.lossless = true});  // a part writer joining a running ingest
  st.Feed(*f, 1 << 20);
  f->Close();
  auto got = Drain(*sub);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(got[0].data(), got[0].data() + got[0].size()),
            Cat(LastBefore(st.all, 0, base), LastBefore(st.all, 0x1000, base)))
      << "the PAT and PMT that precede the reader's start";
  EXPECT_EQ(Join(got, 1), std::vector<uint8_t>(st.all.begin() + base, st.all.end()));
}

TEST(Fanout, PrefixHoldsTheTablesSeenBeforeTheStart) {
  auto pat = testutil::PATPacket(0x1000);
  auto pmt = testutil::PMTPacket(0x1000, 0x100, 0x100, -1);
  auto data = testutil::RawPacket(0x100, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> before;  // appended before the reader starts at the head
    size_t prefix;
  } cases[] = {
      {"PAT and PMT", Cat(Cat(pat, pmt), data), 376},
      {"only a PAT", Cat(pat, data), 188},
      {"neither", Cat(data, data), 0},
  };
  for (const Case& c : cases) {
    auto f = Fanout::New();
    f->Append(c.before);
    auto sub = f->Subscribe({.from_live = true});  // no random access: starts at the head
    f->Append(data);
    f->Close();
    auto got = Drain(*sub);
    ASSERT_EQ(got.size(), c.prefix ? 2u : 1u) << c.name;
    if (c.prefix) {
      EXPECT_EQ(got[0].size(), c.prefix) << c.name;
    }
    EXPECT_EQ(Join(got, c.prefix ? 1 : 0), data) << c.name << ": only new data";
  }
}

TEST(Fanout, LiveReaderStartsAtTheNewestRandomAccessPoint) {
  struct Case {
    const char* name;
    int gop;
  } cases[] = {{"with random access points", 25}, {"without any", 0}};
  for (const Case& c : cases) {
    auto f = Fanout::New();
    TSGenOptions o;
    o.gop = c.gop;
    Stream st(o);
    st.Feed(*f, 2 << 20);
    int64_t want = f->Head();
    for (int64_t i = 0; i + 188 <= f->Head(); i += 188) {
      if (tsproc::RandomAccess(st.all.data() + i)) want = i;
    }
    auto sub = f->Subscribe({.from_live = true});
    f->Close();
    auto got = Drain(*sub);
    std::vector<uint8_t> data = Join(got, 1);  // after the tables
    EXPECT_EQ(data, std::vector<uint8_t>(st.all.begin() + want, st.all.end())) << c.name;
    if (c.gop == 0) {
      EXPECT_TRUE(data.empty()) << c.name;
    }
  }
}

TEST(Fanout, ReadersTooFarBehindAreDropped) {
  struct Case {
    const char* name;
    SubscribeOptions opts;
    int64_t lossless_limit;
    int64_t limit;
    std::string detail;
  } cases[] = {
      {"relay viewer",
       {.from_live = true, .max_lag_bytes = 16 << 20},
       kDefaultLosslessLimit,
       16 << 20,
       "relay viewer dropped: 16 MB behind"},
      {"lossy reader, default limit", {}, kDefaultLosslessLimit, 8 << 20, "relay viewer dropped: 8 MB behind"},
      {"recording writer", {.lossless = true}, 3 << 20, 3 << 20, "recording writer dropped: 3 MB behind"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<bool, int64_t>> drops;
    FanoutSettings s;
    s.lossless_limit = c.lossless_limit;
    s.on_drop = [&](bool lossless, int64_t lag) { drops.emplace_back(lossless, lag); };
    auto f = Fanout::New(s);
    Stream st;
    st.Feed(*f, kChunk);
    auto sub = f->Subscribe(c.opts);  // never read until dropped
    while (drops.empty() && f->Head() < (64 << 20)) st.Feed(*f, kChunk);
    ASSERT_EQ(drops.size(), 1u) << c.name;
    EXPECT_EQ(drops[0].first, c.opts.lossless) << c.name;
    EXPECT_GT(drops[0].second, c.limit) << c.name;
    EXPECT_LE(drops[0].second, c.limit + static_cast<int64_t>(kChunk)) << c.name << ": at the first append past it";
    EXPECT_EQ(DropDetail(drops[0].first, drops[0].second), c.detail) << c.name;
    EXPECT_TRUE(sub->Dropped()) << c.name;
    EXPECT_EQ(sub->DroppedBehind(), drops[0].second) << c.name << ": the reader's owner learns the lag";
    // The queue still drains what it holds, then closes; nothing more is sent.
    auto got = Drain(*sub);
    EXPECT_LE(got.size(), kSubscriptionQueue + 1) << c.name;
    EXPECT_EQ(f->MaxLosslessLag(), 0) << c.name;
  }
}

// A dropped writer is taken up again from where it stopped: when the log
// has let those bytes go it gets the oldest byte still retained, and when it
// still holds older ones (the retention reaches further back than the
// drop) it gets none of them twice.
TEST(Fanout, DroppedWriterTakenUpAgainStartsWhereItStopped) {
  for (int64_t retain : {int64_t{1} << 20, kDefaultRetain}) {
    SCOPED_TRACE(retain);
    int drops = 0;
    FanoutSettings s;
    s.retain = retain;
    s.lossless_limit = 3 << 20;
    s.on_drop = [&](bool, int64_t) { drops++; };
    auto f = Fanout::New(s);
    Stream st;
    st.Feed(*f, kChunk);
    auto writer = f->Subscribe({.lossless = true});
    EXPECT_EQ(writer->Start(), 0);
    // The writer takes a little, then stalls until dropped.
    auto first = writer->C().Pop(base::Context::Background(), seconds(10));
    ASSERT_TRUE(first);
    while (drops < 1 && f->Head() < (64 << 20)) st.Feed(*f, kChunk);
    ASSERT_EQ(drops, 1);
    auto got = Drain(*writer);
    EXPECT_TRUE(writer->Dropped());
    const int64_t stopped = writer->Next();
    EXPECT_EQ(stopped, static_cast<int64_t>(first->size() + Join(got).size()));

    auto again = f->Subscribe({.lossless = true, .from_offset = stopped});
    if (retain > s.lossless_limit) {
      EXPECT_EQ(again->Start(), stopped) << "nothing written twice";
    } else {
      EXPECT_EQ(again->Start(), f->Base()) << "what was let go is lost";
      EXPECT_GT(again->Start(), stopped);
    }
    // More of the stream follows while the new start is within the writer's
    // limit; further behind (a log that holds more than the limit) the next
    // chunk would drop it again before it is read, as it would any reader
    // that far behind.
    if (f->Head() + static_cast<int64_t>(kChunk) - again->Start() <= s.lossless_limit) st.Feed(*f, kChunk);
    f->Close();
    auto rest = Drain(*again);
    EXPECT_FALSE(again->Dropped()) << "the stream ended: not a drop";
    EXPECT_EQ(again->DroppedBehind(), 0);
    ASSERT_GE(rest.size(), 2u);
    // The tables in force come first, then the stream from the new start.
    const int64_t start = again->Start();
    EXPECT_EQ(Join({rest[0]}), Cat(LastBefore(st.all, 0, start), LastBefore(st.all, 0x1000, start)));
    EXPECT_EQ(Join(rest, 1), std::vector<uint8_t>(st.all.begin() + start, st.all.end()));
    EXPECT_EQ(again->Next(), f->Head());
  }
}

TEST(Fanout, LosslessReaderKeepsItsDataAndShowsItsLag) {
  auto f = Fanout::New();
  Stream st;
  st.Feed(*f, kChunk);
  EXPECT_EQ(f->MaxLosslessLag(), 0) << "no lossless reader";
  auto writer = f->Subscribe({.lossless = true});
  auto viewer = f->Subscribe({.max_lag_bytes = 64 << 20});
  st.Feed(*f, 20 << 20);  // the writer's 16 queued buffers hold it back
  int64_t lag = f->MaxLosslessLag();
  EXPECT_GE(lag, (20 << 20) - static_cast<int64_t>(17 * kChunk));
  EXPECT_LE(lag, f->Head());
  EXPECT_LE(f->Base(), static_cast<int64_t>(17 * kChunk)) << "retained for the writer beyond the 8 MiB";
  f->Close();
  auto got = Drain(*writer);
  EXPECT_EQ(Join(got), st.all) << "everything, in order";
  Drain(*viewer);
}

// The lag that holds reading back counts what waits in a writer's queue:
// those chunks are held until the writer takes them, as much as the ones
// behind its cursor.
TEST(Fanout, LosslessLagCountsWhatWaitsInTheQueue) {
  auto f = Fanout::New();
  Stream st;
  auto writer = f->Subscribe({.lossless = true});
  st.Feed(*f, 40 * kChunk);
  // Until its pump has filled the queue and waits with one more in hand.
  for (int i = 0; i < 5000 && writer->C().Size() < kSubscriptionQueue; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(writer->C().Size(), kSubscriptionQueue);
  EXPECT_EQ(f->MaxLosslessLag(), f->Head()) << "nothing taken: everything is behind";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->C().Pop(base::Context::Background(), seconds(10)));
  // The pump refills the queue; once it waits again the lag is exact.
  const int64_t want = f->Head() - static_cast<int64_t>(3 * kChunk);
  int64_t lag = 0;
  for (int i = 0; i < 5000 && (lag = f->MaxLosslessLag()) != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lag, want);
  f->Close();
  EXPECT_EQ(Join(Drain(*writer)), std::vector<uint8_t>(st.all.begin() + 3 * kChunk, st.all.end()));
}

TEST(Fanout, BuffersAreSharedNotCopied) {
  auto f = Fanout::New();
  std::vector<uint8_t> chunk;
  for (int i = 0; i < 10; ++i) {
    auto p = testutil::RawPacket(0x100, i);
    chunk.insert(chunk.end(), p.begin(), p.end());
  }
  Buffer b(chunk);
  auto one = f->Subscribe();
  auto two = f->Subscribe();
  f->Append(b);
  f->Close();
  for (auto* s : {one.get(), two.get()}) {
    auto got = Drain(*s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].storage(), b.storage());
    EXPECT_EQ(got[0].data(), b.data());
  }
}

// The pool hands a buffer's storage out again only once every reader has
// let go of it: a reader never sees its bytes change under it.
TEST(BufferPool, StorageComesBackOnlyWhenTheLastHolderLetsGo) {
  auto pool = BufferPool::New(2, 1 << 20);
  FanoutSettings keep_nothing;
  keep_nothing.retain = 0;
  auto f = Fanout::New(keep_nothing);
  auto reader = f->Subscribe({.lossless = true});
  const auto p0 = testutil::RawPacket(0x100, 0);
  auto v = pool->Take(p0.size());
  v->assign(p0.begin(), p0.end());
  const std::vector<uint8_t>* storage = v.get();
  f->Append(pool->Wrap(std::move(v)));
  auto held = reader->C().Pop(base::Context());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->storage(), storage);
  // The fan-out has let go (nothing retained), the reader has not.
  f->Append(std::vector<uint8_t>(p0.begin(), p0.end()));
  auto other = pool->Take(p0.size());
  EXPECT_NE(other.get(), storage);
  EXPECT_EQ(std::vector<uint8_t>(held->data(), held->data() + held->size()), p0);
  held.reset();
  reader->Close();
  reader.reset();
  auto again = pool->Take(p0.size());
  EXPECT_EQ(again.get(), storage);
  EXPECT_TRUE(again->empty());
  // A buffer that outlives its pool is simply freed.
  Buffer orphan = pool->Wrap(std::move(again));
  pool.reset();
}

// Storage is reused only for a buffer of about its size: the small buffers
// of a slow stream never pin large vectors in the fan-out's log, and a
// vector grown past the limit is not kept.
TEST(BufferPool, ReusesOnlyStorageOfAboutTheSizeAsked) {
  struct Case {
    const char* name;
    size_t given;  // capacity of the vector handed back
    size_t want;
    bool reused;
  } cases[] = {
      {"a little larger than asked", 256 << 10, 200 << 10, true}, {"up to twice the size", 256 << 10, 130 << 10, true},
      {"far larger than asked", 256 << 10, 4 << 10, false},       {"smaller than asked", 64 << 10, 256 << 10, false},
      {"beyond the limit", 2 << 20, 1536 << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = BufferPool::New(4, 1 << 20);
    auto v = std::make_unique<std::vector<uint8_t>>();
    v->reserve(c.given);
    v->push_back(1);
    pool->Give(std::move(v));
    auto got = pool->Take(c.want);
    // A new vector has exactly the room asked for.
    EXPECT_EQ(got->capacity() == c.given, c.reused);
    EXPECT_TRUE(got->empty());
    EXPECT_GE(got->capacity(), c.want);
  }
}

TEST(Fanout, CloseLetsReadersDrainAndLateReadersGetTheRetainedData) {
  auto f = Fanout::New();
  Stream st;
  st.Feed(*f, 3 << 20);
  auto before = f->Subscribe();
  f->Close();
  f->Close();  // harmless
  const int64_t head = f->Head();
  st.Feed(*f, 1 << 20);  // ignored after the end
  EXPECT_EQ(f->Head(), head);
  auto after = f->Subscribe();
  for (auto* s : {before.get(), after.get()}) {
    // Both start at the first byte, before any table: no prefix.
    EXPECT_EQ(Join(Drain(*s)), std::vector<uint8_t>(st.all.begin(), st.all.begin() + head));
  }
}

TEST(Fanout, ClosedSubscriptionEndsWithoutBeingRead) {
  auto f = Fanout::New();
  Stream st;
  auto sub = f->Subscribe();
  st.Feed(*f, 40 * kChunk);  // more than the queue holds: the pump waits
  sub->Close();
  sub->Close();
  size_t n = 0;
  while (sub->C().Pop(base::Context::Background(), seconds(10))) ++n;
  EXPECT_TRUE(sub->C().Drained());
  EXPECT_LE(n, kSubscriptionQueue + 1) << "at most the one being handed over when it closed";
  // The fan-out keeps running without it.
  st.Feed(*f, kChunk);
  EXPECT_EQ(f->MaxLosslessLag(), 0);
}

}  // namespace
}  // namespace luram::ingest
