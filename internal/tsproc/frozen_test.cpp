#include "internal/tsproc/frozen.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/testutil/ts_gen.h"

namespace luram::tsproc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::TSGen;
using testutil::TSGenOptions;

// A stream of about 70 KB/s: enough bytes for a verdict within 25 s.
TSGenOptions Paced() {
  TSGenOptions o;
  o.video_bytes = 800;
  o.null_packets = 10;
  return o;
}

// Feeds a detector as an engine does: reads at a pace, a judgement after
// each read, and connections of a given length with pauses between them.
struct Source {
  explicit Source(TSGenOptions o = Paced(), int loop_frames = 0) : g(o), loop(loop_frames) {}

  // Runs for up to `limit` of connected time; the connected time at the
  // verdict, or -1 s without one.
  base::Duration RunUntilFrozen(FrozenDetector& d, base::Duration limit, base::Duration conn = seconds(10),
                                base::Duration pause = seconds(3)) {
    base::Duration total{0}, in_conn{0};
    d.Connected(now);
    while (total < limit) {
      if (in_conn >= conn) {
        d.Disconnected(now);
        now += pause;
        d.Connected(now);
        in_conn = base::Duration(0);
      }
      for (int i = 0; i < 5; ++i) {
        if (loop > 0 && g.NextFrame() == loop) {
          g.SetFrame(0);
          g.SetDTS(g.options().pts);
        }
        auto b = g.Frames(1);
        d.Feed(b, now);
      }
      now += milliseconds(200);
      total += milliseconds(200);
      in_conn += milliseconds(200);
      if (d.Frozen(now)) {
        d.Disconnected(now);
        return total;
      }
    }
    d.Disconnected(now);
    return seconds(-1);
  }

  TSGen g;
  int loop;
  base::Time now = base::FromUnix(1'700'000'000);
};

TEST(FrozenDetector, NormalStreamIsNeverFrozen) {
  FrozenDetector d;
  Source s;
  EXPECT_EQ(s.RunUntilFrozen(d, seconds(300)), seconds(-1));
}

TEST(FrozenDetector, LoopingContentIsFrozenAcrossReconnections) {
  FrozenDetector d;
  Source s(Paced(), 125);  // the same 5 s again and again
  base::Time start = s.now;
  base::Duration at = s.RunUntilFrozen(d, seconds(120));
  // The last progress is the highest PTS of the first loop (4.64 s in);
  // then 25 s of connected time, pauses between connections not counted.
  EXPECT_GE(at, milliseconds(29'600));
  EXPECT_LE(at, milliseconds(30'000));
  EXPECT_EQ(s.now - start, at + seconds(6)) << "two pauses of 3 s";
  EXPECT_TRUE(d.KnownFrozen(s.now));
}

TEST(FrozenDetector, ThresholdsAfterAVerdict) {
  struct Case {
    const char* name;
    base::Duration wait;  // without a connection, after the verdict
    bool clear;
    base::Duration min, max;  // connected time to the next verdict
  } cases[] = {
      {"right after a verdict: 8 s", seconds(1), false, seconds(8), milliseconds(8200)},
      {"900 s later: 25 s again", seconds(900), false, seconds(25), milliseconds(25'200)},
      {"verdict cleared: 25 s again", seconds(1), true, seconds(25), milliseconds(25'200)},
  };
  for (const Case& c : cases) {
    FrozenDetector d;
    Source s(Paced(), 125);
    ASSERT_GT(s.RunUntilFrozen(d, seconds(120)), seconds(0)) << c.name;
    s.now += c.wait;
    if (c.clear) d.ClearVerdict();
    base::Duration next = s.RunUntilFrozen(d, seconds(120), seconds(1000));
    EXPECT_GE(next, c.min) << c.name;
    EXPECT_LE(next, c.max) << c.name;
  }
}

// One packet starting a PES on pid with the given PTS.
std::vector<uint8_t> PESWithPTS(int pid, int64_t pts) {
  std::vector<uint8_t> payload(100, 0x11);
  auto pes = testutil::PESBytes(0xE0, Mod(pts, kPTSWrap), std::nullopt, payload);
  std::vector<uint8_t> out;
  int cc = 0;
  testutil::Packetize(out, pid, pes, cc);
  return out;
}

std::vector<uint8_t> Filler(size_t bytes) {
  std::vector<uint8_t> b;
  while (b.size() < bytes) {
    auto p = testutil::RawPacket(kNullPID, 0);
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

TEST(FrozenDetector, WhatCountsAsProgress) {
  const int64_t s = kPTSHz;
  struct Case {
    const char* name;
    int64_t jump;  // PTS of the second PES relative to the first
    bool progress;
    bool told = false;  // the splicer took a new timeline before it
  } cases[] = {
      {"121 s forwards: a new timeline", 121 * s, true},
      {"121 s backwards: a new timeline", -121 * s, true},
      {"0.6 s forwards", 6 * s / 10, true},
      {"0.4 s forwards", 4 * s / 10, false},
      {"100 s backwards", -100 * s, false},
      {"119 s forwards", 119 * s, true},
      {"100 s backwards on a timeline the splicer took", -100 * s, true, true},
      {"0.1 s backwards on a timeline the splicer took", -s / 10, true, true},
  };
  const auto filler = Filler(2 << 20);
  for (const Case& c : cases) {
    FrozenDetector d;
    base::Time t = base::FromUnix(1'000);
    d.Connected(t);
    d.Feed(PESWithPTS(0x100, 5000), t);
    t += seconds(20);
    d.Feed(filler, t);
    EXPECT_FALSE(d.Frozen(t)) << c.name;
    if (c.told) d.NewTimeline();
    d.Feed(PESWithPTS(0x101, 5000 + c.jump), t);
    t += seconds(10);
    d.Feed(filler, t);
    EXPECT_EQ(d.Frozen(t), !c.progress) << c.name;
  }
}

TEST(FrozenDetector, StreamsThatAreNeverJudged) {
  TSGenOptions no_pts = Paced();
  no_pts.timestamps = false;
  // Timestamps only in packets of PID 0, which is never inspected.
  std::vector<uint8_t> on_pat = PESWithPTS(0, 1000);
  struct Case {
    const char* name;
    bool use_pat;
  } cases[] = {{"no PTS at all", false}, {"PTS only on PID 0", true}};
  for (const Case& c : cases) {
    FrozenDetector d;
    if (c.use_pat) {
      base::Time t = base::FromUnix(1'000);
      d.Connected(t);
      const auto filler = Filler(1 << 20);
      for (int i = 0; i < 60; ++i) {
        d.Feed(on_pat, t);
        d.Feed(filler, t);
        t += seconds(1);
        EXPECT_FALSE(d.Frozen(t)) << c.name;
      }
    } else {
      Source s(no_pts, 125);
      EXPECT_EQ(s.RunUntilFrozen(d, seconds(60)), seconds(-1)) << c.name;
    }
  }
}

TEST(FrozenDetector, BytesCountFromTheFirstPTSAndFromAVerdict) {
  FrozenDetector d;
  base::Time t = base::FromUnix(1'000);
  d.Connected(t);
  t += seconds(30);
  d.Feed(Filler(2 << 20), t);
  EXPECT_FALSE(d.Frozen(t)) << "no PTS yet";
  d.Feed(PESWithPTS(0x100, 0), t);
  EXPECT_FALSE(d.Frozen(t)) << "the first PTS is progress";
  t += seconds(25);
  d.Feed(Filler(1 << 20), t);
  EXPECT_TRUE(d.Frozen(t));
  // Known frozen: 8 s and 256 KiB, counted from the verdict.
  t += seconds(10);
  d.Feed(Filler(200 << 10), t);
  EXPECT_FALSE(d.Frozen(t));
  d.Feed(Filler(60 << 10), t);
  EXPECT_TRUE(d.Frozen(t));
}

}  // namespace
}  // namespace luram::tsproc
