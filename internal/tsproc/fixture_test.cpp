// Splicing and frozen-stream judgement of streams that ffmpeg encodes at test
// time: the cuts and restarts a provider produces, on real H.264 and AAC.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "internal/testutil/ffmpeg.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_check.h"
#include "internal/tsproc/frozen.h"
#include "internal/tsproc/splicer.h"

namespace luram::tsproc {
namespace {

using Bytes = std::vector<uint8_t>;

class Fixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    testutil::ClipOptions a;
    a.seconds = 8;
    clip_ = testutil::MakeClip(dir_->Join("a.ts"), a);
    // The same content from a restarted encoder: hours later on its clock.
    remux_ = testutil::RemuxShifted(dir_->Join("a.ts"), dir_->Join("a-late.ts"), 10000);
    // Other content on another clock, long enough to give up aligning.
    testutil::ClipOptions b;
    b.seconds = 22;
    b.source = "testsrc2";
    b.tone_hz = 1000;
    b.ts_offset = 20000;
    other_ = testutil::MakeClip(dir_->Join("b.ts"), b);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_FALSE(clip_.empty());
    ASSERT_FALSE(remux_.empty());
    ASSERT_FALSE(other_.empty());
  }

  // Bytes of b from fraction `from` to `to`, cut at no packet boundary.
  static Bytes Cut(const Bytes& b, double from, double to) {
    auto at = [&](double x) { return x >= 1 ? b.size() : static_cast<size_t>(b.size() * x) / 188 * 188 + 77; };
    return Bytes(b.begin() + (from <= 0 ? 0 : at(from)), b.begin() + at(to));
  }

  static testutil::TempDir* dir_;
  static Bytes clip_, remux_, other_;
};

testutil::TempDir* Fixtures::dir_;
Bytes Fixtures::clip_, Fixtures::remux_, Fixtures::other_;

TEST_F(Fixtures, SplicedOutputIsSound) {
  struct Case {
    const char* name;
    Bytes first, second;
    SpliceKind kind;
    double min_gap, max_gap;
    bool drops;  // content of the second connection is dropped as replay
  } cases[] = {
      {"fresh hole", Cut(clip_, 0, 0.4), Cut(clip_, 0.6, 1), SpliceKind::kFresh, 1, 3, false},
      {"replay", Cut(clip_, 0, 0.6), Cut(clip_, 0.3, 1), SpliceKind::kFresh, 0, 0.1, true},
      {"aligned remux", Cut(clip_, 0, 0.6), Cut(remux_, 0.3, 1), SpliceKind::kAligned, 0, 0.1, true},
      {"new timeline", Cut(clip_, 0, 0.6), other_, SpliceKind::kNewTimeline, -1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SpliceEvent> events;
    Splicer s({.on_splice = [&](const SpliceEvent& e) { events.push_back(e); }});
    Bytes out;
    auto feed = [&](const Bytes& b) {
      for (size_t i = 0; i < b.size(); i += 65536) {
        auto o = s.Feed(std::span(b).subspan(i, std::min<size_t>(65536, b.size() - i)));
        out.insert(out.end(), o.begin(), o.end());
      }
    };
    feed(c.first);
    s.Reconnected();
    feed(c.second);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(String(events[0].kind), String(c.kind));
    EXPECT_GE(events[0].gap_seconds, c.min_gap);
    EXPECT_LE(events[0].gap_seconds, c.max_gap);
    if (c.drops) {
      // The second connection repeats 30% of the clip.
      EXPECT_NEAR(events[0].dropped_bytes, 0.3 * clip_.size(), 0.03 * clip_.size());
    } else {
      EXPECT_LT(events[0].dropped_bytes, 20'000) << "only what precedes the first PCR";
    }
    auto report = testutil::CheckTS(out);
    EXPECT_TRUE(report.Sound()) << report.Summary();
    EXPECT_GT(report.pcrs, 50);
    // Time runs on at the splice: no step of a second or more.
    if (c.kind != SpliceKind::kFresh || c.drops) {
      EXPECT_LT(report.max_pcr_step, kPCRHz);
      EXPECT_LT(report.max_dts_step, kPTSHz);
    }
  }
}

// Feeds a clip at its own pace, looping it, with a reconnection every 10 s;
// the connected time at the first verdict, or -1 s.
base::Duration JudgeLooping(const Bytes& clip, double clip_seconds, bool loop, base::Duration limit) {
  FrozenDetector d;
  base::Time now = base::FromUnix(1'000'000);
  const double rate = clip.size() / clip_seconds;
  base::Duration connected{0}, in_conn{0};
  d.Connected(now);
  size_t pos = 0;
  while (connected < limit) {
    if (pos >= clip.size()) {
      if (!loop) break;
      pos = 0;
    }
    size_t n = std::min<size_t>(65536, clip.size() - pos);
    d.Feed(std::span(clip).subspan(pos, n), now);
    pos += n;
    auto dt = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(n / rate));
    now += dt;
    connected += dt;
    in_conn += dt;
    if (d.Frozen(now)) return connected;
    if (in_conn >= std::chrono::seconds(10)) {
      d.Disconnected(now);
      now += std::chrono::seconds(2);
      d.Connected(now);
      in_conn = base::Duration(0);
    }
  }
  return std::chrono::seconds(-1);
}

TEST(FrozenFixtures, LoopingClipIsFrozenAndNormalStreamIsNot) {
  testutil::TempDir dir;
  // Constant 2 Mbit/s: a 5 s loop carries the 1 MiB a verdict needs.
  testutil::ClipOptions o;
  o.size = "64x36";
  o.seconds = 5;
  o.muxrate = "2M";
  auto loop = testutil::MakeClip(dir.Join("loop.ts"), o);
  o.seconds = 40;
  o.muxrate = "600k";
  auto normal = testutil::MakeClip(dir.Join("normal.ts"), o);
  ASSERT_FALSE(loop.empty());
  ASSERT_FALSE(normal.empty());
  base::Duration at = JudgeLooping(loop, 5, true, std::chrono::seconds(60));
  EXPECT_GE(at, std::chrono::seconds(25));
  EXPECT_LE(at, std::chrono::seconds(31));
  EXPECT_EQ(JudgeLooping(normal, 40, false, std::chrono::seconds(60)), std::chrono::seconds(-1));
}

// A provider that loops three seconds of a tiny stream (its pictures
// mostly repeated frames) on an open connection, then, on a new one, sends
// the channel as it goes on: the loop is written once, and the channel
// after it whole but for what comes before its first PCR.
TEST_F(Fixtures, ATinyLoopIsWrittenOnceAndTheChannelAfterItWhole) {
  auto clip = [&](const char* name, double seconds, double offset) {
    testutil::ClipOptions o;
    o.seconds = seconds;
    o.size = "64x36";
    o.muxrate = "400k";
    o.ts_offset = offset;
    return testutil::MakeClip(dir_->Join(name), o);
  };
  const Bytes head = clip("head.ts", 5, 0), loop = clip("loop.ts", 3, 5), thaw = clip("thaw.ts", 10, 60);
  ASSERT_FALSE(head.empty() || loop.empty() || thaw.empty());
  Splicer s;
  Bytes out;
  auto feed = [&](const Bytes& b) {
    for (size_t i = 0; i < b.size(); i += 4096) {
      auto o = s.Feed(std::span(b).subspan(i, std::min<size_t>(4096, b.size() - i)));
      out.insert(out.end(), o.begin(), o.end());
    }
  };
  feed(head);
  for (int pass = 0; pass < 4; ++pass) feed(loop);
  const size_t before = out.size();
  EXPECT_LT(before, head.size() + loop.size() + loop.size() / 4) << "the loop is written once";
  s.Reconnected();
  feed(thaw);
  EXPECT_GT(out.size() - before, thaw.size() - 4 * 188) << "the channel after the loop is written whole";
  // The head's last PCR is the encoder's own 35 ms ahead of the loop's
  // first: the stream is judged from the loop on.
  auto report = testutil::CheckTS(std::span<const uint8_t>(out).subspan(head.size()));
  EXPECT_TRUE(report.Sound()) << report.Summary();
}

}  // namespace
}  // namespace luram::tsproc
