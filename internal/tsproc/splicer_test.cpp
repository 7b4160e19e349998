#include "internal/tsproc/splicer.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/testutil/ts_check.h"
#include "internal/testutil/ts_gen.h"

namespace luram::tsproc {
namespace {

using testutil::CheckTS;
using testutil::TSGen;
using testutil::TSGenOptions;

constexpr int64_t kHour = 3600 * kPTSHz;

// A splicer with its events and everything it emitted.
struct SpliceRun {
  explicit SpliceRun(SplicerSettings st = {}) : s(WithEvents(std::move(st), this)) {}

  static SplicerSettings WithEvents(SplicerSettings st, SpliceRun* r) {
    st.on_splice = [r](const SpliceEvent& e) { r->events.push_back(e); };
    return st;
  }

  void Feed(const std::vector<uint8_t>& b, size_t chunk = 65536) {
    for (size_t i = 0; i < b.size(); i += chunk) {
      auto o = s.Feed(std::span(b).subspan(i, std::min(chunk, b.size() - i)));
      EXPECT_EQ(o.size() % kPacketSize, 0u);
      out.insert(out.end(), o.begin(), o.end());
    }
  }

  // The same through FeedInPlace, as the engine reads: the held bytes
  // first, then the read.
  void FeedInPlace(const std::vector<uint8_t>& b, size_t chunk) {
    for (size_t i = 0; i < b.size(); i += chunk) {
      std::vector<uint8_t> buf(s.Held().begin(), s.Held().end());
      buf.insert(buf.end(), b.begin() + static_cast<long>(i),
                 b.begin() + static_cast<long>(std::min(b.size(), i + chunk)));
      auto o = s.FeedInPlace(buf);
      EXPECT_EQ(o.size() % kPacketSize, 0u);
      out.insert(out.end(), o.begin(), o.end());
    }
  }

  Splicer s;
  std::vector<SpliceEvent> events;
  std::vector<uint8_t> out;
};

// The PCR values of the packets of b, in order.
std::vector<int64_t> PCRs(const std::vector<uint8_t>& b) {
  std::vector<int64_t> v;
  for (size_t i = 0; i + kPacketSize <= b.size(); i += kPacketSize) {
    if (PCRValue p = PCR(b.data() + i); p.present) v.push_back(p.value);
  }
  return v;
}

// Bytes before the first PCR of b: what is dropped ahead of a release.
size_t BeforeFirstPCR(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + kPacketSize <= b.size(); i += kPacketSize) {
    if (PCR(b.data() + i).present) return i;
  }
  return b.size();
}

// Every decoding time of the video PID is one frame after the previous one.
void ExpectSeamlessVideo(const testutil::TSReport& r, int64_t frame) {
  auto it = r.dts.find(0x100);
  ASSERT_NE(it, r.dts.end());
  const auto& d = it->second;
  for (size_t i = 1; i < d.size(); ++i) {
    ASSERT_EQ(Mod(d[i] - d[i - 1], kPTSWrap), frame) << "at PES " << i;
  }
}

// One connection through both ways of feeding, which must agree.
SpliceRun OneConnection(const std::vector<uint8_t>& in, size_t chunk = 65536) {
  SpliceRun copied, in_place;
  copied.Feed(in, chunk);
  in_place.FeedInPlace(in, chunk);
  EXPECT_EQ(in_place.out, copied.out);
  EXPECT_EQ(in_place.events.size(), copied.events.size());
  return copied;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& b) { to.insert(to.end(), b.begin(), b.end()); }

// A packager that numbers on while its content jumps ahead: the jump is a
// hole, measured and reported, and not counted as content.
TEST(Splicer, ForwardJumpInsideAConnectionIsAHole) {
  struct Case {
    double jump;  // seconds of content that never came
    bool hole;
  } cases[] = {{5, false}, {12, true}, {30, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jump);
    TSGenOptions o;
    o.null_packets = 1;
    TSGen g(o);
    std::vector<uint8_t> in = g.Seconds(10);
    g.SetDTS(g.NextDTS() + static_cast<int64_t>(c.jump * kPTSHz));
    Append(in, g.Seconds(5));
    for (size_t chunk : {size_t{1000}, size_t{65536}}) {
      SpliceRun r = OneConnection(in, chunk);
      EXPECT_EQ(r.out.size(), in.size());
      EXPECT_TRUE(CheckTS(r.out).Sound()) << CheckTS(r.out).Summary();
      if (!c.hole) {
        EXPECT_TRUE(r.events.empty());
        continue;
      }
      ASSERT_EQ(r.events.size(), 1u);
      EXPECT_EQ(r.events[0].kind, SpliceKind::kFresh);
      EXPECT_TRUE(r.events[0].in_stream);
      EXPECT_NEAR(r.events[0].gap_seconds, c.jump, 1e-9);
      EXPECT_EQ(r.events[0].dropped_bytes, 0);
      EXPECT_NEAR(r.s.ContentSeconds(), 9.96 + 4.96, 1e-9) << "the hole is no content";
    }
  }
}

// A provider that loops its last 3 s with their own timestamps, then goes
// on: the loop is written once, and the output runs forward throughout.
TEST(Splicer, LoopInsideAConnectionIsWrittenOnce) {
  // Some sources flag every pass of their loop as a discontinuity: its
  // content was written all the same.
  for (bool flagged : {false, true}) {
    SCOPED_TRACE(flagged ? "each pass flagged" : "unflagged");
    TSGenOptions o;
    o.null_packets = 1;
    TSGen g(o);
    std::vector<uint8_t> first = g.Seconds(10);
    const int64_t dts = g.NextDTS(), frame = g.NextFrame();
    std::vector<uint8_t> in = first;
    size_t looped = 0, ahead = 0;
    for (int pass = 0; pass < 4; ++pass) {
      g.SetDTS(dts - 3 * kPTSHz);
      g.SetFrame(frame - 75);
      g.ResetCC(pass);
      auto loop = g.Frames(75);
      if (flagged) {
        for (size_t i = 0; i + kPacketSize <= loop.size(); i += kPacketSize) {
          if (PCR(loop.data() + i).present) {
            loop[i + 5] |= 0x80;
            break;
          }
        }
      }
      looped += loop.size();
      if (pass == 0) ahead = BeforeFirstPCR(loop);  // tables, passed before the step back shows
      Append(in, loop);
    }
    std::vector<uint8_t> next = g.Seconds(2);
    Append(in, next);

    SpliceRun r = OneConnection(in, 1000);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_TRUE(r.events[0].in_stream);
    EXPECT_EQ(r.events[0].kind, SpliceKind::kFresh);
    EXPECT_EQ(r.events[0].gap_seconds, 0);
    EXPECT_EQ(r.events[0].dropped_bytes, static_cast<int64_t>(looped - ahead + BeforeFirstPCR(next)));
    EXPECT_EQ(r.out.size(), first.size() + ahead + next.size() - BeforeFirstPCR(next));
    auto report = CheckTS(r.out);
    EXPECT_TRUE(report.Sound()) << report.Summary();
    ExpectSeamlessVideo(report, g.FrameTicks());
  }
}

// A new timeline inside one connection goes through whole, restamped to
// follow the last output: an encoder that restarts hours back, and a step
// back the stream announces with its discontinuity indicator.
TEST(Splicer, NewTimelineInsideAConnectionGoesThrough) {
  struct Case {
    const char* name;
    int64_t back;  // 90 kHz
    bool announced;
    bool reconnect = false;
  } cases[] = {
      {"encoder restarted hours back", 5 * kHour, false},
      {"announced step back within the replay window", 60 * kPTSHz, true},
      // New content on a clock that starts again near the old one: none of
      // it was written, so none of it is a replay.
      {"encoder restarted 50 s back", 50 * kPTSHz, false},
      {"encoder restarted 3 s back", 3 * kPTSHz, false},
      {"encoder restarted 50 s back, found after a reconnection", 50 * kPTSHz, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSGenOptions o;
    o.null_packets = 1;
    TSGen g(o);
    std::vector<uint8_t> in = g.Seconds(10);
    g.options().seed = 2;
    g.SetFrame(0);
    g.SetDTS(g.NextDTS() - c.back);
    std::vector<uint8_t> second = g.Seconds(25);
    if (c.announced) {
      for (size_t i = 0; i + kPacketSize <= second.size(); i += kPacketSize) {
        if (PCR(second.data() + i).present) {
          second[i + 5] |= 0x80;
          break;
        }
      }
    }
    const std::vector<uint8_t> first = in;
    Append(in, second);
    SpliceRun r = [&] {
      if (!c.reconnect) return OneConnection(in, 1000);
      SpliceRun cut;
      cut.Feed(first, 1000);
      cut.s.Reconnected();
      cut.Feed(second, 1000);
      return cut;
    }();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, SpliceKind::kNewTimeline);
    EXPECT_EQ(r.events[0].in_stream, !c.reconnect);
    // A new connection's packets before its first PCR (its PSI) are all
    // it loses.
    EXPECT_EQ(r.out.size() + static_cast<size_t>(r.events[0].dropped_bytes), in.size());
    EXPECT_LE(r.events[0].dropped_bytes, c.reconnect ? 2 * 188 : 0) << "nothing of the new timeline is dropped";
    auto report = CheckTS(r.out);
    EXPECT_TRUE(report.Sound()) << report.Summary();
    ExpectSeamlessVideo(report, g.FrameTicks());
  }
}

// One PCR off its neighbours (a muxer's stray value) is not a timeline:
// nothing is dropped or restamped, no event is told, and the stray is
// written where the clock runs.
TEST(Splicer, ALonePCROffTheClockChangesNothing) {
  for (double off : {5.0, -5.0, 200.0}) {
    SCOPED_TRACE(off);
    TSGen g;
    std::vector<uint8_t> in = g.Seconds(20);
    int seen = 0;
    for (size_t i = 0; i + kPacketSize <= in.size(); i += kPacketSize) {
      PCRValue v = PCR(in.data() + i);
      if (v.present && ++seen == 250) {
        SetPCR(in.data() + i, v.value + static_cast<int64_t>(off * kPCRHz));
        break;
      }
    }
    for (size_t chunk : {size_t{1000}, size_t{65536}}) {
      SpliceRun r = OneConnection(in, chunk);
      EXPECT_TRUE(r.events.empty());
      EXPECT_EQ(r.out.size(), in.size());
      EXPECT_NEAR(r.s.ContentSeconds(), 19.96, 0.05);
      auto report = CheckTS(r.out);
      EXPECT_TRUE(report.Sound()) << report.Summary();
    }
  }
}

// A connection cut right after a PCR off the clock: what the splicer held
// to judge it comes out first at the next read, whichever way it is fed.
TEST(Splicer, PacketsHeldBehindASuspectPCRSurviveACut) {
  TSGen g;
  std::vector<uint8_t> in = g.Seconds(4);
  size_t last = 0;
  for (size_t i = 0; i + kPacketSize <= in.size(); i += kPacketSize) {
    if (PCR(in.data() + i).present) last = i;
  }
  SetPCR(in.data() + last, PCR(in.data() + last).value + 5 * kPCRHz);
  std::vector<uint8_t> next = g.Seconds(2);
  SpliceRun copied, in_place;
  copied.Feed(in, 1000);
  in_place.FeedInPlace(in, 1000);
  for (SpliceRun* r : {&copied, &in_place}) {
    r->s.Reconnected();
    if (r == &copied) {
      r->Feed(next, 1000);
    } else {
      r->FeedInPlace(next, 1000);
    }
  }
  EXPECT_EQ(in_place.out, copied.out);
  // Nothing but the new connection's PSI before its first PCR is lost.
  EXPECT_GE(copied.out.size(), in.size() + next.size() - 2 * kPacketSize);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<long>(last), copied.out.begin()));
  EXPECT_TRUE(CheckTS(copied.out).Sound()) << CheckTS(copied.out).Summary();
}

// A source that says its next bytes are a new timeline (an HLS
// discontinuity tag) is believed: content 30 s back goes through
// restamped, not dropped as a replay; a clock that runs on anyway is left
// alone.
TEST(Splicer, AnnouncedDiscontinuityIsANewTimeline) {
  struct Case {
    int64_t step;  // of the new timeline's first PCR after the last one, 90 kHz
    bool event;
  } cases[] = {{-30 * kPTSHz, true}, {-5 * kHour, true}, {3600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TSGenOptions o;
    o.null_packets = 1;
    TSGen g(o);
    SpliceRun r;
    auto first = g.Seconds(10);
    r.Feed(first);
    r.s.Discontinuity();
    g.options().seed = 2;
    g.SetFrame(0);
    g.SetDTS(g.NextDTS() - g.FrameTicks() + c.step);
    auto second = g.Seconds(5);
    r.Feed(second);
    EXPECT_EQ(r.out.size(), first.size() + second.size()) << "nothing dropped";
    auto report = CheckTS(r.out);
    EXPECT_TRUE(report.Sound()) << report.Summary();
    ExpectSeamlessVideo(report, g.FrameTicks());
    if (!c.event) {
      EXPECT_TRUE(r.events.empty());
      continue;
    }
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, SpliceKind::kNewTimeline);
    EXPECT_TRUE(r.events[0].in_stream);
    EXPECT_EQ(r.events[0].dropped_bytes, 0);
  }
}

TEST(Splicer, FirstConnectionPassesUnchanged) {
  TSGenOptions o;
  o.null_packets = 1;
  TSGen g(o);
  auto in = g.Seconds(1);
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{187}, size_t{189}, size_t{65536}}) {
    SpliceRun r;
    r.Feed(in, chunk);
    EXPECT_EQ(r.out, in) << "chunk " << chunk;
    EXPECT_TRUE(r.events.empty());
  }
}

TEST(Splicer, ContinuingTimelineEndsTheSkipAsFresh) {
  struct Case {
    const char* name;
    int64_t ahead;  // first PCR of the new connection after the last one, 90 kHz
    double gap;
  } cases[] = {
      {"one PCR interval later", 3600, 0},
      {"3 s later", 3 * kPTSHz, 2.96},
      {"100 s later", 100 * kPTSHz, 99.96},
  };
  for (const Case& c : cases) {
    TSGenOptions o;
    o.null_packets = 1;
    TSGen g(o);
    SpliceRun r;
    auto first = g.Seconds(10);
    r.Feed(first);
    EXPECT_NEAR(r.s.ContentSeconds(), 9.96, 1e-9) << c.name;
    r.s.Reconnected();
    g.SetDTS(g.NextDTS() - g.FrameTicks() + c.ahead);
    g.ResetCC(9);  // a new connection, counters from elsewhere
    auto second = g.Seconds(2);
    r.Feed(second);
    ASSERT_EQ(r.events.size(), 1u) << c.name;
    EXPECT_EQ(r.events[0].kind, SpliceKind::kFresh) << c.name;
    EXPECT_NEAR(r.events[0].gap_seconds, c.gap, 1e-9) << c.name;
    // Only what precedes the first PCR of the new connection is dropped.
    EXPECT_EQ(r.events[0].dropped_bytes, static_cast<int64_t>(BeforeFirstPCR(second))) << c.name;
    auto report = CheckTS(r.out);
    EXPECT_TRUE(report.Sound()) << c.name << ": " << report.Summary();
    EXPECT_EQ(report.max_pcr_step, c.ahead * 300) << c.name;
    EXPECT_EQ(r.out.size(), first.size() + second.size() - BeforeFirstPCR(second)) << c.name;
  }
}

TEST(Splicer, ReplayIsDroppedUpToTheLastEmittedPCR) {
  TSGenOptions o;
  o.null_packets = 1;
  TSGen g(o);
  SpliceRun r;
  r.Feed(g.Seconds(30));
  // The provider replays the last 10 s, with counters of its own.
  r.s.Reconnected();
  g.SetDTS(g.NextDTS() - 10 * kPTSHz);
  g.SetFrame(g.NextFrame() - 250);
  g.ResetCC(3);
  auto replay = g.Frames(250);
  auto fresh = g.Frames(250);
  std::vector<uint8_t> conn = replay;
  conn.insert(conn.end(), fresh.begin(), fresh.end());
  r.Feed(conn, 1000);

  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, SpliceKind::kFresh);
  EXPECT_EQ(r.events[0].gap_seconds, 0);
  EXPECT_EQ(r.events[0].dropped_bytes, static_cast<int64_t>(replay.size() + BeforeFirstPCR(fresh)));
  auto report = CheckTS(r.out);
  EXPECT_TRUE(report.Sound()) << report.Summary();
  ExpectSeamlessVideo(report, g.FrameTicks());
}

TEST(Splicer, RestartedEncoder) {
  struct Case {
    const char* name;
    uint32_t seed;    // content of the new connection (1: as before)
    int64_t from;     // its first frame
    bool still;       // every frame carries the same picture
    bool timestamps;  // PES carry PTS/DTS (without them nothing is indexed)
    SpliceKind kind;
  } cases[] = {
      {"content emitted before is aligned", 1, 650, false, true, SpliceKind::kAligned},
      {"new content gets a new timeline", 2, 0, false, true, SpliceKind::kNewTimeline},
      {"a still picture is never used for alignment", 1, 0, true, true, SpliceKind::kNewTimeline},
      {"nothing indexed: restamped at once", 1, 650, false, false, SpliceKind::kNewTimeline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSGenOptions o;
    o.null_packets = 1;
    o.timestamps = c.timestamps;
    TSGen g(o);
    auto frames = [&](int n) {
      if (!c.still) return g.Frames(n);
      std::vector<uint8_t> b;
      for (int i = 0; i < n; ++i) {
        g.SetFrame(0);
        auto f = g.Frames(1);
        b.insert(b.end(), f.begin(), f.end());
      }
      return b;
    };
    SpliceRun r;
    auto first = frames(750);
    r.Feed(first);
    const int64_t last_pcr = PCRs(first).back();

    r.s.Reconnected();
    g.options().seed = c.seed;
    g.SetFrame(c.from);
    g.SetDTS(g.NextDTS() + 5 * kHour - (750 - c.from) * g.FrameTicks());
    g.ResetCC(0);
    auto second = frames(600);
    r.Feed(second);

    ASSERT_EQ(r.events.size(), 1u);
    const SpliceEvent& e = r.events[0];
    EXPECT_EQ(e.kind, c.kind);
    auto report = CheckTS(r.out);
    EXPECT_TRUE(report.Sound()) << report.Summary();
    if (c.kind == SpliceKind::kAligned) {
      EXPECT_EQ(e.gap_seconds, 0);
      // What the new connection replayed of frames 650..749 is dropped.
      // What the new connection replayed of frames 650..749 is dropped, and
      // the tables ahead of frame 750.
      TSGen replay(o);
      replay.SetFrame(650);
      EXPECT_EQ(e.dropped_bytes, static_cast<int64_t>(replay.Frames(100).size() + 2 * 188));
      EXPECT_EQ(r.out.size(), first.size() + second.size() - e.dropped_bytes);
    } else {
      EXPECT_EQ(e.gap_seconds, -1);
      EXPECT_EQ(e.dropped_bytes, static_cast<int64_t>(BeforeFirstPCR(second)));
      EXPECT_EQ(r.out.size(), first.size() + second.size() - BeforeFirstPCR(second));
      // The first PCR of the new timeline follows the last one by 40 ms.
      auto pcrs = PCRs(r.out);
      EXPECT_EQ(pcrs[750], last_pcr + 1'080'000);
    }
    if (c.timestamps) ExpectSeamlessVideo(report, g.FrameTicks());
  }
}

TEST(Splicer, PCROnAnotherPIDIsSkippedUntilTheLimit) {
  SplicerSettings st;
  st.max_skip_bytes = 300 * 188;
  SpliceRun r(st);
  TSGen g;
  auto first = g.Seconds(4);
  r.Feed(first);
  r.s.Reconnected();
  TSGenOptions o;
  o.pcr_pid = 0x102;
  o.pts = g.NextDTS();
  o.psi_every = 0;  // on a PID that no PMT names
  TSGen other(o);
  auto second = other.Seconds(4);
  r.Feed(second);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, SpliceKind::kNoPCR);
  EXPECT_EQ(r.events[0].gap_seconds, -1);
  EXPECT_EQ(r.events[0].dropped_bytes, 300 * 188);
  ASSERT_EQ(r.out.size(), first.size() + second.size() - 300 * 188);
  auto report = CheckTS(r.out);
  EXPECT_TRUE(report.Sound()) << report.Summary();

  // Released, the stream's new PCR PID is followed: a later reconnection
  // of it is spliced again.
  r.s.Reconnected();
  r.Feed(other.Seconds(1));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].kind, SpliceKind::kFresh);
}

TEST(Splicer, PCRThatMovesToAnotherPIDIsRestampedWithEverythingElse) {
  SplicerSettings st;
  st.max_skip_bytes = 300 * 188;
  SpliceRun r(st);
  TSGenOptions o;
  o.null_packets = 1;
  TSGen g(o);
  r.Feed(g.Seconds(4));
  // A restarted encoder with new content: restamped, so the offset is not 0.
  r.s.Reconnected();
  g.options().seed = 2;
  g.SetDTS(g.NextDTS() + 5 * kHour);
  r.Feed(g.Seconds(25));  // past the 20 s an alignment may search
  ASSERT_EQ(r.events.size(), 1u);
  ASSERT_EQ(r.events[0].kind, SpliceKind::kNewTimeline);
  // After a hole the provider sends the PCR on a PID of its own, which no
  // PMT names.
  r.s.Reconnected();
  g.SetDTS(g.NextDTS() + 2 * kPTSHz);
  g.options().pcr_pid = 0x102;
  g.options().psi_every = 0;
  r.Feed(g.Seconds(4));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].kind, SpliceKind::kNoPCR);
  const double content = r.s.ContentSeconds();
  // Later reconnections are spliced again, on the new PID.
  r.s.Reconnected();
  g.SetDTS(g.NextDTS() + 3 * kPTSHz);
  r.Feed(g.Seconds(4));
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[2].kind, SpliceKind::kFresh);
  EXPECT_NEAR(r.events[2].gap_seconds, 2.96, 0.05);
  EXPECT_GT(r.s.ContentSeconds(), content + 3) << "content time grows on the new PID";
  auto report = CheckTS(r.out);
  EXPECT_TRUE(report.Sound()) << report.Summary();
}

// A restreamer fails over to a backup encoder that sends the programme on
// new PIDs, its clock running on, and says so in a new PMT: the splicer
// follows it at once, inside a connection and after a reconnection.
TEST(Splicer, APMTThatMovesTheProgrammeIsFollowed) {
  for (bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "after a reconnection" : "inside a connection");
    SpliceRun r;
    TSGen g;
    r.Feed(g.Seconds(4));
    TSGenOptions o;
    o.video_pid = 0x200;
    o.audio_pid = 0x201;
    o.pcr_pid = 0x200;
    o.pts = g.NextDTS();
    o.seed = 2;
    TSGen backup(o);
    backup.SetFrame(g.NextFrame());
    if (reconnect) r.s.Reconnected();
    std::vector<uint8_t> moved = backup.Seconds(6);
    r.Feed(moved);
    // Nothing of the new PIDs waits for a clock that no longer comes.
    EXPECT_NEAR(r.s.ContentSeconds(), 10, 0.1);
    EXPECT_FALSE(r.s.Splicing());
    if (reconnect) {
      ASSERT_EQ(r.events.size(), 1u);
      EXPECT_EQ(r.events[0].kind, SpliceKind::kFresh);
      EXPECT_LT(r.events[0].gap_seconds, 0.1);
      EXPECT_LE(r.events[0].dropped_bytes, 3 * 188);
    } else {
      EXPECT_TRUE(r.events.empty());
    }
    auto report = CheckTS(r.out);
    EXPECT_TRUE(report.Sound()) << report.Summary();
    EXPECT_GT(report.pes_starts[0x200], 140);  // the new PMT and PIDs are in the output
  }
}

// A multiplex of two programmes, each with its own PMT and clock: the
// splicer keeps to the first the PAT lists and leaves the other alone.
TEST(Splicer, AMultiplexIsSplicedByItsFirstProgramme) {
  std::vector<uint8_t> pat(188, 0xFF);
  std::vector<uint8_t> section = {0x00, 0xB0, 17,   0x00, 0x01, 0xC1,
                                  0x00, 0x00, 0x00, 0x01, 0xF0, 0x00,  // programme 1: PMT 0x1000
                                  0x00, 0x02, 0xF0, 0x01};             // programme 2: PMT 0x1001
  const uint32_t crc = testutil::Crc32MPEG(section);
  for (int k = 3; k >= 0; --k) section.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  pat[0] = 0x47, pat[1] = 0x40, pat[2] = 0x00, pat[3] = 0x10, pat[4] = 0x00;
  std::copy(section.begin(), section.end(), pat.begin() + 5);
  TSGenOptions a;
  a.psi_every = 0;
  TSGenOptions b = a;
  b.video_pid = 0x300;
  b.audio_pid = -1;
  b.pcr_pid = 0x300;
  b.pts = 3 * kHour;
  b.seed = 7;
  TSGen one(a), two(b);
  std::vector<uint8_t> in;
  int cc = 0;
  for (int f = 0; f < 250; ++f) {
    if (f % 5 == 0) {
      pat[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
      Append(in, pat);
      // The tables come in either order.
      auto first = testutil::PMTPacket(0x1000, 0x100, 0x100, 0x101, cc);
      auto second = testutil::PMTPacket(0x1001, 0x300, 0x300, -1, cc);
      if (cc % 2) std::swap(first, second);
      Append(in, first);
      Append(in, second);
      ++cc;
    }
    Append(in, one.Frames(1));
    Append(in, two.Frames(1));
  }
  SpliceRun r = OneConnection(in, 1000);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.out, in);
  EXPECT_NEAR(r.s.ContentSeconds(), 9.96, 0.01);
}

TEST(Splicer, CutDuringASkipStillEndsItInOneEvent) {
  struct Case {
    const char* name;
    bool jump;  // the cut connection was on a new timeline (aligning)
    SpliceKind kind;
  } cases[] = {
      {"replay cut before it caught up", false, SpliceKind::kNoPCR},
      {"alignment cut short", true, SpliceKind::kNewTimeline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSGenOptions o;
    o.null_packets = 1;
    TSGen g(o);
    SpliceRun r;
    r.Feed(g.Seconds(10));
    const int64_t next_dts = g.NextDTS();
    const int64_t next_frame = g.NextFrame();
    r.s.Reconnected();
    if (c.jump) {
      g.SetDTS(next_dts + 5 * kHour);
      g.SetFrame(0);
      g.options().seed = 3;
    } else {
      g.SetDTS(next_dts - 5 * kPTSHz);
      g.SetFrame(next_frame - 125);
    }
    auto cut = g.Frames(50);
    r.Feed(cut);
    EXPECT_TRUE(r.events.empty());
    r.s.Reconnected();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, c.kind);
    EXPECT_EQ(r.events[0].dropped_bytes, static_cast<int64_t>(cut.size())) << "the held bytes count";
    // The next connection continues the old timeline and is spliced as usual.
    g.SetDTS(next_dts + 2 * kPTSHz);
    g.SetFrame(next_frame + 50);
    g.options().seed = 1;
    r.Feed(g.Seconds(2));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].kind, SpliceKind::kFresh);
    EXPECT_TRUE(CheckTS(r.out).Sound()) << CheckTS(r.out).Summary();
  }
}

TEST(Splicer, StreamWithoutPCRIsNeverSkippedOrRestamped) {
  TSGenOptions o;
  o.pcr_pid = -1;
  TSGen g(o);
  SpliceRun r;
  auto in = g.Seconds(2);
  r.Feed(in);
  r.s.Reconnected();
  g.SetDTS(g.NextDTS() + 7 * kHour);
  auto more = g.Seconds(2);
  r.Feed(more);
  in.insert(in.end(), more.begin(), more.end());
  EXPECT_EQ(r.out, in);
  EXPECT_TRUE(r.events.empty());
}

TEST(Splicer, NullPacketsKeepTheirCounters) {
  TSGenOptions o;
  o.null_packets = 2;
  TSGen g(o);
  SpliceRun r;
  r.Feed(g.Seconds(2));
  r.s.Reconnected();
  g.ResetCC(7);
  r.Feed(g.Seconds(2));
  int nulls = 0;
  for (size_t i = 0; i < r.out.size(); i += kPacketSize) {
    if (PID(r.out.data() + i) == kNullPID) {
      ++nulls;
      EXPECT_EQ(CC(r.out.data() + i), 0);
    }
  }
  EXPECT_EQ(nulls, 4 * 25 * 2);
  EXPECT_TRUE(CheckTS(r.out).Sound());
}

TEST(Splicer, BadInputYieldsWholePackets) {
  TSGen g;
  auto clean = g.Seconds(2);
  std::vector<uint8_t> dirty = clean;
  dirty.insert(dirty.begin() + 188 * 90, 77, 0x00);
  dirty.insert(dirty.begin() + 188 * 40, {0x00, 0x47, 0x12, 0x47});
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    size_t chunk;
  } cases[] = {
      {"garbage between packets", dirty, 1000},
      {"garbage, tiny reads", dirty, 7},
      {"clean, reads that split packets", clean, 333},
  };
  for (const Case& c : cases) {
    SpliceRun r;
    r.Feed(c.in, c.chunk);
    EXPECT_EQ(r.out, clean) << c.name;
  }

  // A connection cut inside a packet: the partial packet is not emitted, and
  // the next connection starting inside a packet resynchronises.
  SpliceRun r;
  r.Feed(std::vector<uint8_t>(clean.begin(), clean.begin() + 188 * 100 + 50));
  r.s.Reconnected();
  r.Feed(std::vector<uint8_t>(clean.begin() + 188 * 100 + 120, clean.end()));
  EXPECT_EQ(r.out.size() % 188, 0u);
  EXPECT_TRUE(CheckTS(r.out).Sound()) << CheckTS(r.out).Summary();
}

TEST(ContentIndex, CountsAndForgets) {
  ContentIndex idx;
  idx.Add(1, 100);
  idx.Add(1, 100);
  idx.Add(2, 100);
  idx.Add(2, 200);  // a still picture: two PTS for one content
  idx.Add(2, 100);
  ASSERT_NE(idx.Lookup(1), nullptr);
  EXPECT_EQ(idx.Lookup(1)->pts, 100);
  EXPECT_EQ(idx.Lookup(1)->n, 2);
  EXPECT_EQ(idx.Lookup(2)->pts, -1);
  EXPECT_EQ(idx.Lookup(3), nullptr);
  EXPECT_EQ(idx.Len(), 2u);
  // The ring keeps the last 8192 hashes: hash 1 leaves after two more
  // additions than it has entries in front of it.
  for (uint64_t h = 10; h < 10 + ContentIndex::kSize - 5 + 1; ++h) idx.Add(h, 0);
  EXPECT_EQ(idx.Lookup(1)->n, 1);
  idx.Add(99'999, 0);
  EXPECT_EQ(idx.Lookup(1), nullptr);
  EXPECT_NE(idx.Lookup(2), nullptr);
  EXPECT_EQ(idx.Len(), ContentIndex::kSize - 2);
}

TEST(PESHash, NeedsAPTSAndSixtyFourBytes) {
  struct Case {
    const char* name;
    size_t payload;
    bool pts;
    bool yields;
  } cases[] = {
      {"64 bytes with PTS", 64, true, true},
      {"63 bytes", 63, true, false},
      {"no PTS", 1000, false, false},
      {"spans packets", 1000, true, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> payload(c.payload, 0x5A);
    auto pes = testutil::PESBytes(0xE0, c.pts ? std::optional<int64_t>(1234) : std::nullopt, std::nullopt, payload);
    std::vector<uint8_t> ts;
    int cc = 0;
    testutil::Packetize(ts, 0x100, pes, cc, 27'000'000);
    PESHash h;
    h.Start(ts.data());
    for (size_t i = 188; i < ts.size(); i += 188) h.Add(ts.data() + i);
    auto r = h.Finish();
    EXPECT_EQ(r.has_value(), c.yields) << c.name;
    if (r) {
      EXPECT_EQ(r->pts, 1234) << c.name;
    }
  }
  // The fingerprint is of the payload only, however it is packetised.
  std::vector<uint8_t> payload(500, 0x33);
  auto pes_a = testutil::PESBytes(0xE0, 1, std::nullopt, payload);
  auto pes_b = testutil::PESBytes(0xE0, 2, 3, payload);
  std::vector<uint8_t> a, b;
  int cc = 0;
  testutil::Packetize(a, 0x100, pes_a, cc);
  testutil::Packetize(b, 0x100, pes_b, cc, 5'000'000, true);
  PESHash ha, hb;
  ha.Start(a.data());
  for (size_t i = 188; i < a.size(); i += 188) ha.Add(a.data() + i);
  hb.Start(b.data());
  for (size_t i = 188; i < b.size(); i += 188) hb.Add(b.data() + i);
  EXPECT_EQ(ha.Finish()->hash, hb.Finish()->hash);
}

TEST(PESHash, EveryPayloadByteCounts) {
  // A payload length that is no multiple of eight leaves bytes after the
  // last whole word in each packet and at the end.
  std::vector<uint8_t> payload(1001);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  auto hash = [](const std::vector<uint8_t>& pl) {
    auto pes = testutil::PESBytes(0xE0, 1, std::nullopt, pl);
    std::vector<uint8_t> ts;
    int cc = 0;
    testutil::Packetize(ts, 0x100, pes, cc);
    PESHash h;
    h.Start(ts.data());
    for (size_t i = 188; i < ts.size(); i += 188) h.Add(ts.data() + i);
    return h.Finish()->hash;
  };
  const uint64_t base = hash(payload);
  for (size_t at : {size_t{0}, size_t{3}, size_t{170}, size_t{171}, size_t{500}, size_t{999}, size_t{1000}}) {
    auto changed = payload;
    changed[at] ^= 0x01;
    EXPECT_NE(hash(changed), base) << "byte " << at;
  }
  auto longer = payload;
  longer.push_back(0);
  EXPECT_NE(hash(longer), base) << "a trailing zero byte";
}

TEST(SpliceKind, Names) {
  struct Case {
    int kind;
    const char* name;
  } cases[] = {{0, "fresh"}, {1, "aligned"}, {2, "new_timeline"}, {3, "no_pcr"}, {7, "no_pcr"}};
  for (const Case& c : cases) EXPECT_EQ(String(static_cast<SpliceKind>(c.kind)), c.name);
}

}  // namespace
}  // namespace luram::tsproc

namespace luram::tsproc {
namespace {

TEST(Splicer, PartialPacketIsHeldForTheNextRead) {
  TSGen g;
  auto one = g.Frames(1);
  Splicer s;
  EXPECT_TRUE(s.Feed(std::span(one).first(100)).empty());
  auto out = s.Feed(std::span(one).subspan(100, 88));
  EXPECT_EQ(out, std::vector<uint8_t>(one.begin(), one.begin() + 188));
}

TEST(Splicer, AlignmentGivesUpAfterSixteenMebibytes) {
  // Frames so large that 16 MiB pass before 500 PES or 20 s of PTS.
  TSGenOptions o;
  o.video_bytes = 60'000;
  TSGen g(o);
  SpliceRun r;
  r.Feed(g.Frames(50));
  r.s.Reconnected();
  g.options().seed = 9;
  g.SetDTS(g.NextDTS() + 5 * kHour);
  size_t fed = 0;
  int frames = 0;
  while (r.events.empty() && fed < (32u << 20)) {
    auto f = g.Frames(1);
    fed += f.size();
    ++frames;
    r.Feed(f);
  }
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, SpliceKind::kNewTimeline);
  EXPECT_GE(fed, 16u << 20);
  EXPECT_LT(fed, (16u << 20) + 2 * 61'000);
  EXPECT_LT(frames, 500) << "before 500 PES";
  EXPECT_TRUE(CheckTS(r.out).Sound());
}

// Splicing in place gives the bytes and events of splicing into new
// buffers, over reads that cut packets, stray bytes, an aligned restart and
// a new timeline.
TEST(Splicer, InPlaceMatchesCopying) {
  TSGenOptions o;
  o.null_packets = 1;
  TSGen g(o);
  std::vector<std::vector<uint8_t>> conns;
  conns.push_back(g.Frames(300));
  conns.back().insert(conns.back().begin() + 1000, {0x00, 0x47, 0x12});
  g.SetFrame(250);
  g.SetDTS(g.NextDTS() + 5 * kHour - 50 * g.FrameTicks());
  g.ResetCC(0);
  conns.push_back(g.Frames(200));
  g.options().seed = 7;
  g.SetDTS(g.NextDTS() + 3 * kHour);
  conns.push_back(g.Frames(100));
  for (size_t chunk : {size_t{1000}, size_t{188 * 7}, size_t{65537}}) {
    SCOPED_TRACE(chunk);
    SpliceRun copied, in_place;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (i > 0) {
        copied.s.Reconnected();
        in_place.s.Reconnected();
      }
      copied.Feed(conns[i], chunk);
      in_place.FeedInPlace(conns[i], chunk);
    }
    ASSERT_FALSE(copied.events.empty());
    EXPECT_EQ(copied.events[0].kind, SpliceKind::kAligned);
    ASSERT_EQ(in_place.events.size(), copied.events.size());
    for (size_t i = 0; i < copied.events.size(); ++i) {
      EXPECT_EQ(in_place.events[i].kind, copied.events[i].kind);
      EXPECT_EQ(in_place.events[i].dropped_bytes, copied.events[i].dropped_bytes);
    }
    EXPECT_EQ(in_place.out, copied.out);
  }
}

}  // namespace
}  // namespace luram::tsproc
