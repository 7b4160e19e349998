// HLS channels through the engine, against live playlists that a fake
// provider on loopback serves over ffmpeg-made segments.
#include "internal/ingest/m3u_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/ingest/source_host_testing.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/fast_clock.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_check.h"
#include "internal/testutil/ts_gen.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using testutil::LiveOptions;

// The fixture shares one clip over the suite, because making it is slow, and gives each test its
// own provider, governor and event log. Tests read the clip through a pointer and copy it before
// changing durations, so one test cannot alter what the next one serves. Engines are locals of the
// test body and so are released before the members their callbacks use.
class HLSTest : public ::testing::Test {
 protected:
  // The clip is eight seconds long with 0.5 asked for as segment length, so about 16 segments. The
  // scripted windows further down count on that size: they name clip segments up to index 15.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    testutil::ClipOptions o;
    o.seconds = 8;
    o.gop = 12;
    clip_ = new testutil::HLSClip(testutil::MakeHLSClip(dir_->Path(), o, 0.5));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete dir_;
  }
  // A clip that came out too short stops the test here, before its body can wait for a segment
  // that will not come.
  void SetUp() override { ASSERT_GE(clip_->segments.size(), 12u); }

  // Starts an engine on a provider path with a single slot. Incidents are logged under their kind
  // and log lines under "log", so a test waits on one event log for both. The path doubles as the
  // channel's name, which is how a test can pick out its own lines by the "ingest[path]" tag. A
  // timing that must hold in real time is set on a scaled Timings and passed in, since the default
  // shrinks every value it scales to a hundredth.
  std::shared_ptr<Ingest> Run(const std::string& path, Timings t = Timings().Scaled(0.01)) {
    Options o;
    o.governor = gov_;
    o.timings = t;
    o.on_incident = [this](const Incident& i) { log_.Add(i.kind, i.detail, i.seconds); };
    o.logf = [this](std::string_view line) { log_.Add("log", std::string(line)); };
    Account a;
    a.id = "acc";
    a.kind = "m3u";
    a.max_slots = 1;
    return Start(base::Context(), a, Channel{"k", path, provider_.URL(path)}, o);
  }
  // Stops the engine and returns what a lossless reader got.
  static std::vector<uint8_t> StopAndDrain(Ingest& ing, Subscription& sub) {
    // The order matters: once the engine is done nothing more is published, so the Pop loop
    // empties what is queued and ends when Pop yields no buffer. The five second limits keep a
    // hung engine from blocking the whole run.
    ing.Stop();
    EXPECT_TRUE(ing.Done().Wait(base::Context(), 5s));
    std::vector<uint8_t> out;
    while (auto b = sub.C().Pop(base::Context(), 5s)) out.insert(out.end(), b->data(), b->data() + b->size());
    return out;
  }
  // Requests for one media sequence of a Live playlist. The name is the full playlist path plus
  // the number, so sequence 7 of "/live/one.m3u8" is "/live/one.m3u8.7.ts", and variants with
  // equal numbering are counted apart.
  int SegmentHits(const std::string& playlist, int seq) {
    return provider_.Hits(fmt::format("{}.{}.ts", playlist, seq));
  }

  // A playlist of the test's own at dir + "/index.m3u8": at its n-th request
  // (from 0) it lists window(n), pairs of (media sequence, clip segment).
  // Clip segment i is served at dir + "/seg<i>.ts".
  using Window = std::vector<std::pair<int64_t, int>>;
  // The window depends on the count of playlist requests and not on time, so a test's sequence of
  // reloads is the same however fast the engine polls.
  void Scripted(const std::string& dir, std::function<Window(int)> window, double target = 0.1) {
    for (size_t i = 0; i < clip_->segments.size(); i++) {
      std::string body(clip_->segments[i].begin(), clip_->segments[i].end());
      provider_.Handle(fmt::format("{}/seg{}.ts", dir, i),
                       [body](const testutil::SeenRequest&) { return testutil::TextReply(200, "OK", body); });
    }
    // Shared because the handler is copied into the provider and runs after this method has
    // returned.
    auto n = std::make_shared<std::atomic<int>>(0);
    provider_.Handle(dir + "/index.m3u8", [window, target, n](const testutil::SeenRequest&) {
      Window w = window((*n)++);
      // Only the first pair's sequence is sent; HLS numbers the following segments upward from it.
      // The pairs of a window must therefore be consecutive. A window of (101,1), (102,2), (103,3)
      // is sent as media sequence 101 followed by seg1, seg2 and seg3.
      std::string text = fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n", target,
                                     w.empty() ? 0 : w.front().first);
      for (auto [seq, i] : w) text += fmt::format("#EXTINF:{:.3f},\nseg{}.ts\n", clip_->durations[i], i);
      return testutil::TextReply(200, "OK", text);
    });
  }
  int ClipHits(const std::string& dir, int i) { return provider_.Hits(fmt::format("{}/seg{}.ts", dir, i)); }
  int Segments() const { return static_cast<int>(clip_->segments.size()); }

  static testutil::TempDir* dir_;
  static testutil::HLSClip* clip_;
  // Declared before the governor, which keeps its address: members are built in this order and
  // destroyed in the reverse one.
  testutil::FastClock gov_clock_{100};
  Governor gov_{std::make_shared<GovImpl>("", nullptr, &gov_clock_)};
  testutil::EventLog log_;
  testutil::FakeProvider provider_;
};

testutil::TempDir* HLSTest::dir_;
testutil::HLSClip* HLSTest::clip_;

// A single 404 is skipped and the connection lives on, while four failures in a row end it. The
// count is of consecutive segments, so a success between failures matters.
TEST_F(HLSTest, FailingSegmentsOfALivePlaylist) {
  struct Case {
    const char* name;
    std::set<int64_t> missing;
    bool ends;  // the connection ends on the failures
  } cases[] = {
      {"one segment gone", {7}, false},
      {"four in a row", {6, 7, 8, 9}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own path because both use the same provider, and the hits on segment 7 of
    // one must not count for the other.
    std::string path = fmt::format("/live/{}.m3u8", c.ends ? "four" : "one");
    provider_.Live(path, *clip_, LiveOptions{.advance = 60ms, .target = 0.1, .missing = c.missing});
    auto ing = Run(path);
    auto sub = ing->Subscribe({.lossless = true});
    if (c.ends) {
      ASSERT_TRUE(log_.WaitFor("cdn_cut", "(hls: 4 consecutive segments failed)")) << log_.Dump();
    } else {
      // A request for segment 9 shows that the source went on past the missing 7.
      ASSERT_TRUE(log_.WaitFor([&] { return SegmentHits(path, 9) > 0; })) << log_.Dump();
    }
    EXPECT_TRUE(log_.Has("log", "hls segment 7 failed (segment HTTP 404)")) << log_.Dump();
    auto out = StopAndDrain(*ing, *sub);
    auto report = testutil::CheckTS(out);
    EXPECT_TRUE(report.Sound()) << report.Summary();
    // Without a lower bound on the clock references, an empty or tiny output would pass as sound.
    EXPECT_GT(report.pcrs, 10);
    if (!c.ends) {
      EXPECT_EQ(ing->Stats().connections, 1) << "a lost segment does not end the connection";
      // The limit allows for a few attempts while 7 is the newest failure, but not for one more at
      // every reload.
      EXPECT_LE(SegmentHits(path, 7), 3) << "not tried again once a later segment succeeded";
    }
  }
}

// A finished playlist ends the body, and the engine connects again to the same list. The last
// sequence delivered outlives the connection, so the later ones find nothing new to fetch.
TEST_F(HLSTest, FreshStartAtTheLiveEndAndNoSegmentTwice) {
  provider_.Live("/vod/index.m3u8", *clip_, LiveOptions{.target = 0.1, .end_list = true});
  auto ing = Run("/vod/index.m3u8");
  // Three connections mean at least two have followed the first, each with the chance to fetch a
  // segment again.
  ASSERT_TRUE(log_.WaitFor([&] { return ing->Stats().connections >= 3; })) << log_.Dump();
  ing->Stop();
  ASSERT_TRUE(ing->Done().Wait(base::Context(), 5s));
  int n = static_cast<int>(clip_->segments.size());
  for (int seq = 0; seq < n; seq++) {
    // With 16 segments the start is at 13, so 13, 14 and 15 are fetched once and 0 to 12 not at
    // all.
    EXPECT_EQ(SegmentHits("/vod/index.m3u8", seq), seq >= n - 3 ? 1 : 0) << seq << "\n" << log_.Dump();
  }
  EXPECT_TRUE(log_.Has("cdn_cut", "(eof); 1 cut(s) since last report")) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "upstream open #1 via hls 127.0.0.1:")) << log_.Dump();
}

// The source starts at the highest bandwidth, 5000000, and steps down one variant at a time: to
// 2500000 and then to 800000, where segments arrive without delay and it can stay.
TEST_F(HLSTest, SlowVariantsAreLoweredAfterRepeatedStarvation) {
  // Segments announced as 0.3 s long that take 0.4 s to arrive.
  testutil::HLSClip short_clip = *clip_;
  // Only the copy is changed. The low variant is served from the untouched clip, so its announced
  // durations are the true ones.
  for (double& d : short_clip.durations) d = 0.3;
  LiveOptions slow{.advance = 100ms, .target = 0.1, .segment_delay = 400ms};
  provider_.Live("/v/high.m3u8", short_clip, slow);
  provider_.Live("/v/mid.m3u8", short_clip, slow);
  provider_.Live("/v/low.m3u8", *clip_, LiveOptions{.advance = 100ms, .target = 0.1});
  // The variants are listed out of bandwidth order, so a source that took the first entry or
  // stepped through the list as written would fail the checks below.
  provider_.Master("/v/master.m3u8", {{800000, "low.m3u8"}, {5000000, "high.m3u8"}, {2500000, "mid.m3u8"}});
  Timings t = Timings().Scaled(0.01);
  t.stall = 10s;  // a slow segment must not look like a silent connection
  // Set after scaling, so it is 90 real seconds. Slow segments come at least 0.4 s apart, and
  // several of them have to fall within one window to count as repeated.
  t.hls_starvation_window = 90s;
  t.hls_raise_after = 1h;  // nothing is raised again within this test
  auto ing = Run("/v/master.m3u8", t);
  auto sub = ing->Subscribe({.lossless = true});
  auto low_hits = [&] {
    int n = 0;
    for (int seq = 0; seq < Segments(); seq++) n += SegmentHits("/v/low.m3u8", seq);
    return n;
  };
  ASSERT_TRUE(log_.WaitFor("gap", "HLS variant lowered to 800000 b/s after repeated starvation")) << log_.Dump();
  // Waiting for three low segments makes sure that the output checked below runs across both
  // switches.
  ASSERT_TRUE(log_.WaitFor([&] { return low_hits() >= 3; })) << log_.Dump();
  auto out = StopAndDrain(*ing, *sub);
  // Each media sequence once over all variants, and one timeline.
  for (int seq = 0; seq < Segments(); seq++) {
    int n = 0;
    for (const char* v : {"/v/high.m3u8", "/v/mid.m3u8", "/v/low.m3u8"}) n += SegmentHits(v, seq);
    // Sequence numbers carry over from one variant to the next. If each variant kept its own
    // position, a segment already delivered from high would be fetched again from mid.
    EXPECT_LE(n, 1) << "segment " << seq;
  }
  auto report = testutil::CheckTS(out);
  EXPECT_TRUE(report.Sound()) << report.Summary();
  auto gaps = log_.Of("gap");
  // Exactly two: one for each step down, and none for missing content at a switch.
  ASSERT_EQ(gaps.size(), 2u) << log_.Dump();
  EXPECT_EQ(gaps[0].text, "HLS variant lowered to 2500000 b/s after repeated starvation");
  EXPECT_TRUE(log_.Has("log", "hls master: 3 variant(s), recording 5000000 b/s")) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "hls starvation: segment download slower than real time"));
  EXPECT_EQ(provider_.Hits("/v/master.m3u8"), 1) << "the variants are remembered";
  EXPECT_EQ(ing->Stats().connections, 1) << "the variant changes inside the connection";
}

// The new numbers lie far below the last one delivered, so a source that only compared them with
// 105 would wait forever. It has to notice the restart, yet not fetch a clip segment twice.
TEST_F(HLSTest, RestartedMediaSequenceGoesOnNearTheLiveEnd) {
  // Clip segments 0..5 go out as 100..105; then the packager numbers from 0
  // again and its window holds only what it made since.
  Scripted("/restart", [](int n) {
    const int kRestartAt = 6;
    int out = std::min(4 + n, 16);
    Window w;
    // The window never mixes old and new numbers. Request 0 gives out = 4 and clips 1 to 3 as 101
    // to 103; request 2 gives out = 6 and clips 3 to 5 as 103 to 105; request 3 gives out = 7 and
    // clip 6 alone as 0; request 6 gives out = 10 and clips 7 to 9 as 1 to 3.
    int from = out <= kRestartAt ? std::max(0, out - 3) : std::max(kRestartAt, out - 3);
    for (int i = from; i < out; i++) w.emplace_back(i < kRestartAt ? 100 + i : i - kRestartAt, i);
    return w;
  });
  auto ing = Run("/restart/index.m3u8");
  auto sub = ing->Subscribe({.lossless = true});
  // Clip 12 goes out as sequence 6, well after the restart.
  ASSERT_TRUE(log_.WaitFor([&] { return ClipHits("/restart", 12) > 0; })) << log_.Dump();
  auto out = StopAndDrain(*ing, *sub);
  EXPECT_TRUE(log_.Has("log", "hls: media sequence restarted at ")) << log_.Dump();
  EXPECT_EQ(ing->Stats().connections, 1) << "the connection goes on";
  for (int i = 0; i < Segments(); i++) EXPECT_LE(ClipHits("/restart", i), 1) << i;
  auto report = testutil::CheckTS(out);
  EXPECT_TRUE(report.Sound()) << report.Summary();
}

// Counterpart of the restart test: numbers that go back a little, then forward again, belong to an
// old copy and must neither reset the position nor cause a second fetch.
TEST_F(HLSTest, StaleReloadIsNoRestart) {
  // Every other reload is an old copy of the window.
  Scripted("/stale", [](int n) {
    // Even requests move on by two and odd ones fall back. Request 0 has out = 4 and lists 51 to
    // 53, request 1 has out = 2 and lists 50 and 51, request 2 has out = 6 and lists 53 to 55, and
    // request 3 has out = 4 again. Successive fresh windows overlap by one segment, so nothing is
    // lost between them.
    int out = std::min(4 + (n % 2 ? n - 3 : n), 16);
    Window w;
    for (int i = std::max(0, out - 3); i < out; i++) w.emplace_back(50 + i, i);
    return w;
  });
  auto ing = Run("/stale/index.m3u8");
  auto sub = ing->Subscribe({.lossless = true});
  ASSERT_TRUE(log_.WaitFor([&] { return ClipHits("/stale", 15) > 0; })) << log_.Dump();
  auto out = StopAndDrain(*ing, *sub);
  EXPECT_FALSE(log_.Has("log", "restarted")) << log_.Dump();
  // Clip 0 is listed only by the stale answer to request 1, when 53 is already known, so it must
  // stay unfetched.
  for (int i = 0; i < Segments(); i++) EXPECT_EQ(ClipHits("/stale", i), i >= 1 ? 1 : 0) << i;
  EXPECT_TRUE(testutil::CheckTS(out).Sound()) << testutil::CheckTS(out).Summary();
}

// Here segments are really lost, so unlike a stale or restarted list this must be told as a hole,
// with its length, while the connection goes on.
TEST_F(HLSTest, SegmentsThatLeftThePlaylistAreAHole) {
  // The window jumps ahead by five segments between two reloads.
  Scripted("/left", [](int n) {
    // Request 2 has out = 6 and lists 3 to 5; request 3 has out = 14 and lists 11 to 13. Segments
    // 6 to 10 are never listed. The upper bound of 16 in the loop keeps later windows within the
    // clip.
    int out = n < 3 ? 4 + n : 11 + n;
    Window w;
    for (int i = std::max(0, out - 3); i < std::min(out, 16); i++) w.emplace_back(i, i);
    return w;
  });
  auto ing = Run("/left/index.m3u8");
  auto sub = ing->Subscribe({.lossless = true});
  ASSERT_TRUE(log_.WaitFor([&] { return ClipHits("/left", 15) > 0; })) << log_.Dump();
  auto out = StopAndDrain(*ing, *sub);
  EXPECT_TRUE(log_.Has("log", "segment(s) left the playlist before we fetched them")) << log_.Dump();
  auto holes = log_.Of("gap");
  ASSERT_EQ(holes.size(), 1u) << log_.Dump();
  EXPECT_EQ(holes[0].text, "content hole at reconnection (fresh)");
  // Five lost segments of about half a second make roughly 2.5 s; the bound leaves room for uneven
  // cuts.
  EXPECT_GT(holes[0].seconds, 1.5);
  EXPECT_EQ(ing->Stats().connections, 1);
  EXPECT_TRUE(testutil::CheckTS(out).Sound()) << testutil::CheckTS(out).Summary();
}

// A packager that numbers its segments on while their clock jumps ahead by
// 23.5 s: every segment came, at the packager's pace, so nothing is missing
// and no hole is told; the output runs on without the jump.
TEST_F(HLSTest, ClockJumpUnderContinuousNumberingIsNoHole) {
  testutil::TSGen gen;
  testutil::HLSClip jumpy;
  for (int i = 0; i < 16; i++) {
    // Timestamps tick at 90 kHz, so this adds 23 s and a half, 2115000 ticks, between segments 7
    // and 8 while their sequence numbers stay consecutive.
    if (i == 8) gen.SetDTS(gen.NextDTS() + 23 * 90'000 + 45'000);
    jumpy.segments.push_back(gen.Frames(25));
    jumpy.durations.push_back(1);
  }
  provider_.Live("/jumpy.m3u8", jumpy, LiveOptions{.advance = 60ms, .target = 0.1});
  auto ing = Run("/jumpy.m3u8");
  auto sub = ing->Subscribe({.lossless = true});
  // Waits well past segment 8, so that the jump has gone through the engine.
  ASSERT_TRUE(log_.WaitFor([&] { return SegmentHits("/jumpy.m3u8", 12) > 0; })) << log_.Dump();
  auto out = StopAndDrain(*ing, *sub);
  EXPECT_TRUE(log_.Of("gap").empty()) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "clock stepped 23.50s forward in stream")) << log_.Dump();
  EXPECT_EQ(ing->Stats().connections, 1);
  EXPECT_TRUE(testutil::CheckTS(out).Sound()) << testutil::CheckTS(out).Summary();
}

// Two variants of one live channel, numbered alike, made of generated
// segments of 0.2 s that air in real time from the first request; the high
// one's segments take 0.4 s to arrive while `slow` is set.
struct TwoVariants {
  // Atomic because the test switches it while provider handlers read it.
  std::atomic<bool> slow{true};
  std::chrono::steady_clock::time_point first{};
  std::once_flag started;
  std::vector<std::string> segments;
  // Guards the fetch counts, which handlers write and the test reads at the end.
  std::mutex mu;
  std::map<int64_t, int> fetched;  // by media sequence, over both variants

  // Five frames at 25 a second are 0.2 s, so 600 segments give two minutes of content, more than
  // the test's waits need.
  TwoVariants() {
    testutil::TSGen gen;
    for (int i = 0; i < 600; i++) {
      auto b = gen.Frames(5);
      segments.emplace_back(b.begin(), b.end());
    }
  }
  // The number of segments aired so far. The start is put one second before the first request, so
  // that request already sees 1000 / 200 = 5 segments, 0 to 4, and not an empty list. The once
  // flag keeps concurrent requests from setting the start twice.
  int64_t Live() {
    std::call_once(started, [&] { first = std::chrono::steady_clock::now() - 1s; });
    auto since = std::chrono::steady_clock::now() - first;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count() / 200;
  }
  // The playlist handlers hold a bare pointer to this object. The segment handlers that the test
  // registers hold shared ownership, which keeps it alive as long as the provider has them.
  void Serve(testutil::FakeProvider& p) {
    p.Master("/two/master.m3u8", {{5000000, "high.m3u8"}, {800000, "low.m3u8"}});
    for (std::string v : {"high", "low"}) {
      p.Handle("/two/" + v + ".m3u8", [this, v](const testutil::SeenRequest&) {
        int64_t live = std::min<int64_t>(Live(), static_cast<int64_t>(segments.size()));
        std::string text = fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:0.2\n#EXT-X-MEDIA-SEQUENCE:{}\n",
                                       std::max<int64_t>(0, live - 5));
        // A sliding window of five: with live = 12 it lists 7 to 11. Both variants compute it from
        // the same clock, so a number means the same content in either.
        for (int64_t q = std::max<int64_t>(0, live - 5); q < live; q++) {
          text += fmt::format("#EXTINF:0.2,\n{}/{}.ts\n", v, q);
        }
        return testutil::TextReply(200, "OK", text);
      });
    }
  }
  // Segment q of either variant, by its path "/two/<variant>/<q>.ts".
  testutil::Reply Segment(bool high, int64_t q) {
    {
      std::scoped_lock lock(mu);
      // Counted when requested, before any delay, and under one key for both variants, so a
      // segment fetched once from each shows as two.
      fetched[q]++;
    }
    testutil::Reply r = testutil::TextReply(200, "OK", segments[static_cast<size_t>(q)]);
    if (high && slow) r.delay = 400ms;
    return r;
  }
};

// A playlist that stops moving is the provider's stall: the variant stays.
// A variant lowered for starvation goes back up after the quiet while, and
// down again when it starves once more; each switch goes on with the next
// segment, none twice, and the clock runs forward across every switch.
TEST_F(HLSTest, VariantFollowsTheBandwidthBothWays) {
  auto two = std::make_shared<TwoVariants>();
  two->Serve(provider_);
  for (int64_t q = 0; q < static_cast<int64_t>(two->segments.size()); q++) {
    for (bool high : {true, false}) {
      provider_.Handle(fmt::format("/two/{}/{}.ts", high ? "high" : "low", q),
                       [two, high, q](const testutil::SeenRequest&) { return two->Segment(high, q); });
    }
  }
  Timings t = Timings().Scaled(0.01);
  t.stall = 10s;
  t.hls_starvation_window = 90s;
  // Real time as well: short enough for the raise to happen within the test, after a quiet while
  // on the low variant.
  t.hls_raise_after = 1500ms;
  auto ing = Run("/two/master.m3u8", t);
  auto sub = ing->Subscribe({.lossless = true});
  // Counts gap incidents as lowerings; the loop after the drain confirms that each of them is one.
  auto lowered = [&] { return log_.Of("gap").size(); };
  ASSERT_TRUE(log_.WaitFor([&] { return lowered() >= 1; })) << log_.Dump();
  // Cleared before the raise is due, so that the high variant can keep up once it is back in use.
  two->slow = false;
  ASSERT_TRUE(log_.WaitFor("log", "hls variant raised to 5000000 b/s after ", 10s)) << log_.Dump();
  const auto raised_at = std::chrono::steady_clock::now();
  EXPECT_EQ(lowered(), 1u);
  two->slow = true;
  ASSERT_TRUE(log_.WaitFor([&] { return lowered() >= 2; })) << log_.Dump();
  EXPECT_LT(std::chrono::steady_clock::now() - raised_at, 5s) << "lowered again by the same rule";
  auto out = StopAndDrain(*ing, *sub);

  for (const auto& e : log_.Of("gap")) EXPECT_EQ(e.text, "HLS variant lowered to 800000 b/s after repeated starvation");
  {
    std::scoped_lock lock(two->mu);
    // Numbers before the starting point were not requested and have no entry, so the check covers
    // just what was fetched.
    for (auto [q, n] : two->fetched) EXPECT_EQ(n, 1) << "segment " << q;
  }
  auto report = testutil::CheckTS(out);
  EXPECT_TRUE(report.Sound()) << report.Summary();
  EXPECT_LT(report.max_dts_step, 90'000) << "no segment skipped at a switch";
  EXPECT_EQ(ing->Stats().connections, 1);
}

// The playlist stands still while its segments arrive promptly. Starvation is logged, but a lower
// bandwidth would not help, so it must not count towards lowering.
TEST_F(HLSTest, StalledPlaylistDoesNotLowerTheVariant) {
  provider_.Live("/sv/high.m3u8", *clip_, LiveOptions{.window = 3, .start = 3, .advance = 1h, .target = 0.1});
  provider_.Live("/sv/low.m3u8", *clip_, LiveOptions{.target = 0.1});
  provider_.Master("/sv/master.m3u8", {{5000000, "high.m3u8"}, {800000, "low.m3u8"}});
  Timings t = Timings().Scaled(0.01);
  t.stall = 10s;
  auto ing = Run("/sv/master.m3u8", t);
  ASSERT_TRUE(log_.WaitFor([&] {
    int n = 0;
    // Matched by its ending because log lines begin with the channel's tag. Three reports show
    // that the stall was repeated and still led to no switch.
    for (const auto& e : log_.Of("log")) n += e.text.ends_with("hls starvation: playlist stalled");
    return n >= 3;
  })) << log_.Dump();
  ing->Stop();
  ASSERT_TRUE(ing->Done().Wait(base::Context(), 5s));
  EXPECT_TRUE(log_.Of("gap").empty()) << log_.Dump();
  // Not even the low playlist may be asked for, which would show a switch that was not reported.
  EXPECT_EQ(provider_.Hits("/sv/low.m3u8"), 0);
}

// A discontinuity the playlist announces is a new timeline, even when its
// clock lies 30 s back: nothing of it is dropped as a replay.
TEST_F(HLSTest, AnnouncedDiscontinuityGoesThroughWhole) {
  testutil::TSGen gen;
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  size_t delivered = 0;
  for (int i = 0; i < 8; i++) {
    if (i == 6) {
      // The start is three from the end, at segment 5, so one segment of the old timeline is
      // delivered before the clock goes back 2700000 ticks.
      gen.SetDTS(gen.NextDTS() - 30 * 90'000);
      text += "#EXT-X-DISCONTINUITY\n";
    }
    auto seg = gen.Frames(25);
    // Segments 5, 6 and 7 are what a complete delivery holds.
    if (i >= 5) delivered += seg.size();
    text += fmt::format("#EXTINF:1,\nd/{}.ts\n", i);
    std::string body(seg.begin(), seg.end());
    provider_.Handle(fmt::format("/d/{}.ts", i),
                     [body](const testutil::SeenRequest&) { return testutil::TextReply(200, "OK", body); });
  }
  // The end marker closes the body after the last segment, and the resulting cut tells the test
  // that everything was read.
  text += "#EXT-X-ENDLIST\n";
  provider_.Handle("/d.m3u8", [text](const testutil::SeenRequest&) { return testutil::TextReply(200, "OK", text); });
  auto ing = Run("/d.m3u8");
  auto sub = ing->Subscribe({.lossless = true});
  ASSERT_TRUE(log_.WaitFor("cdn_cut", "")) << log_.Dump();
  auto out = StopAndDrain(*ing, *sub);
  // Equal byte counts catch what a soundness check could miss, such as a neatly dropped stretch
  // after the discontinuity.
  EXPECT_EQ(out.size(), delivered);
  EXPECT_TRUE(testutil::CheckTS(out).Sound()) << testutil::CheckTS(out).Summary();
  EXPECT_TRUE(log_.Has("log", "splice new_timeline in stream gap=0.00s dropped=0")) << log_.Dump();
}

// An encoder restart the playlist announces, its clock 30 s back and its
// content new: the stream runs on, and the timestamps under the old
// clock's highest are no frozen source.
TEST_F(HLSTest, AnnouncedRestartIsNoFrozenSource) {
  // Large frames and slow replies give the frozen source check enough data and time to reach a
  // verdict, which the small segments of the previous test may not.
  testutil::TSGenOptions o;
  o.video_bytes = 40'000;  // a mebibyte a segment
  testutil::TSGen gen(o);
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  // The engine starts three segments from the end.
  for (int i = 0; i < 8; i++) {
    if (i == 6) {
      gen.SetDTS(gen.NextDTS() - 30 * 90'000);
      text += "#EXT-X-DISCONTINUITY\n";
    }
    auto seg = gen.Frames(25);
    text += fmt::format("#EXTINF:1,\nr/{}.ts\n", i);
    testutil::Reply reply = testutil::TextReply(200, "OK", std::string(seg.begin(), seg.end()));
    // Long enough, over the segments after the restart, for a judgement.
    reply.delay = 200ms;
    provider_.Handle(fmt::format("/r/{}.ts", i), [reply](const testutil::SeenRequest&) { return reply; });
  }
  text += "#EXT-X-ENDLIST\n";
  provider_.Handle("/r.m3u8", [text](const testutil::SeenRequest&) { return testutil::TextReply(200, "OK", text); });
  auto ing = Run("/r.m3u8");
  auto sub = ing->Subscribe({.lossless = true});
  ASSERT_TRUE(log_.WaitFor("cdn_cut", "")) << log_.Dump();
  auto out = StopAndDrain(*ing, *sub);
  EXPECT_TRUE(log_.Of("frozen_source").empty()) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "splice new_timeline in stream")) << log_.Dump();
  EXPECT_TRUE(testutil::CheckTS(out).Sound()) << testutil::CheckTS(out).Summary();
}

// A stall lasts longer than any one report, so the log must be limited to a steady rate and not
// repeat at every reload.
TEST_F(HLSTest, StalledPlaylistIsReportedOncePerPeriod) {
  provider_.Live("/still.m3u8", *clip_, LiveOptions{.window = 3, .start = 3, .advance = 1h, .target = 0.1});
  Timings t = Timings().Scaled(0.01);
  t.stall = 10s;  // the engine must not close the body first
  auto ing = Run("/still.m3u8", t);
  auto t0 = std::chrono::steady_clock::now();
  // Segment 2 is the last one listed, so from here on the source has nothing left to fetch.
  ASSERT_TRUE(log_.WaitFor([&] { return log_.Of("log").size() > 0 && SegmentHits("/still.m3u8", 2) > 0; }));
  ASSERT_TRUE(log_.WaitFor([&] {
    int n = 0;
    for (const auto& e : log_.Of("log")) n += e.text.ends_with("hls starvation: playlist stalled");
    return n >= 2;
  })) << log_.Dump();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ing->Stop();
  ASSERT_TRUE(ing->Done().Wait(base::Context(), 5s));
  int n = 0;
  for (const auto& e : log_.Of("log")) n += e.text.ends_with("hls starvation: playlist stalled");
  // Three target durations of 0.1 s are 0.3 s. After 0.75 s elapsed the bound is 0.75 / 0.3 + 1 =
  // 3.5, so at most three reports.
  EXPECT_LE(n, elapsed / 0.3 + 1) << "one per 3 target durations";
  EXPECT_EQ(ing->Stats().connections, 1);
}

TEST_F(HLSTest, RefusedReloadEndsTheConnection) {
  auto n = std::make_shared<std::atomic<int>>(0);
  provider_.Live("/ok.m3u8", *clip_, LiveOptions{.advance = 50ms, .target = 0.1});
  provider_.Handle("/refusing.m3u8", [this, n](const testutil::SeenRequest&) {
    // Requests 0, 1 and 2 are redirected to a working playlist and request 3 is refused. The
    // refusal is reached only because reloads start again at the channel's own URL and not at the
    // redirect's target.
    if ((*n)++ < 3) return testutil::RedirectReply(302, provider_.URL("/ok.m3u8"));
    return testutil::TextReply(429, "Too Many Requests", "slow down");
  });
  // No reconnection may reach the provider between the refusal and the count.
  Timings t = Timings().Scaled(0.01);
  // These are set after scaling and so last 30 real seconds.
  t.close_delay = t.short_delay = t.floor_429 = 30s;
  auto ing = Run("/refusing.m3u8", t);
  ASSERT_TRUE(log_.WaitFor("cdn_cut", "(portal HTTP 429)")) << log_.Dump();
  EXPECT_EQ(ing->Stats().connections, 1);
  EXPECT_EQ(n->load(), 4) << "the first refusal ends it";
  ing->Stop();
  ASSERT_TRUE(ing->Done().Wait(base::Context(), 5s));
}

// The source is driven directly, without an engine, so that the test sets the reading pace. Time
// spent waiting for the reader must not be charged to the download.
TEST_F(HLSTest, SlowReaderIsNoStarvation) {
  // Segments announced as 0.3 s that arrive at once, read by an engine that
  // takes longer than that over each of them (a part writer holding it back).
  testutil::HLSClip short_clip = *clip_;
  for (double& d : short_clip.durations) d = 0.3;
  provider_.Live("/s/high.m3u8", short_clip, LiveOptions{.advance = 20ms, .target = 0.1});
  provider_.Live("/s/low.m3u8", short_clip, LiveOptions{.advance = 20ms, .target = 0.1});
  provider_.Master("/s/master.m3u8", {{5000000, "high.m3u8"}, {800000, "low.m3u8"}});
  Account account;
  account.id = "acc";
  account.kind = "m3u";
  TestSourceHost host(gov_, account, Channel{"k", "n", provider_.URL("/s/master.m3u8")});
  auto src = NewM3USource(host);
  ASSERT_TRUE(src) << src.error().Message();
  auto opened = (*src)->Open(base::Context());
  ASSERT_TRUE(opened) << opened.error().Message();
  // 1024 bytes every 25 ms is at most 12 KiB in 0.3 s, so a larger segment takes longer to hand
  // over than its announced duration.
  std::vector<char> buf(1024);
  auto segments_read = [&] {
    int n = 0;
    for (int seq = 0; seq < Segments(); seq++) n += SegmentHits("/s/high.m3u8", seq);
    return n;
  };
  // One whole segment is enough: its slow write alone would be a starvation.
  while (segments_read() < 2) {
    auto got = opened->body->Read(buf.data(), buf.size());
    ASSERT_TRUE(got && *got > 0);
    std::this_thread::sleep_for(25ms);
  }
  // Closing joins the segment task, so the log is complete when it is checked and the task no
  // longer uses the host.
  opened->body->Close();
  EXPECT_FALSE(host.log.Has("log", "hls starvation")) << host.log.Dump();
  EXPECT_TRUE(host.log.Of("gap").empty()) << host.log.Dump();
}

// Failures that come without a fitting HTTP status are given one: 508 for a redirect loop, 502 for
// a redirect without a target or a playlist without segments. The engine then treats them like any
// provider error.
TEST_F(HLSTest, PlaylistFetchFailuresAreServerErrors) {
  provider_.Handle("/loop.m3u8", [this](const testutil::SeenRequest&) {
    return testutil::RedirectReply(302, provider_.URL("/loop.m3u8"));
  });
  provider_.Handle("/nowhere.m3u8", [](const testutil::SeenRequest&) { return testutil::TextReply(302, "Found"); });
  provider_.Handle("/empty.m3u8", [](const testutil::SeenRequest&) {
    return testutil::TextReply(200, "OK", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n");
  });
  struct Case {
    std::string path;
    int status;
    int requests;
  } cases[] = {{"/loop.m3u8", 508, 6}, {"/nowhere.m3u8", 502, 1}, {"/empty.m3u8", 502, 1}};
  Timings t = Timings().Scaled(0.01);
  // An hour to the next attempt keeps the hit counts to a single open.
  t.spaced_ladder = {1h};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto ing = Run(c.path, t);
    // The cases share one log and two of them expect 502, so the tag keeps a case from being
    // satisfied by lines of the one before.
    std::string tag = "ingest[" + c.path + "] ";
    ASSERT_TRUE(
        log_.WaitFor("log", fmt::format("{}incident gap 0.0s provider error HTTP {}, next attempt in", tag, c.status)))
        << log_.Dump();
    EXPECT_TRUE(log_.Has("log", fmt::format("{}open refused: portal HTTP {}", tag, c.status)));
    ing->Stop();
    ASSERT_TRUE(ing->Done().Wait(base::Context(), 5s));
    EXPECT_EQ(provider_.Hits(c.path), c.requests);
  }
}

}  // namespace
}  // namespace luram::ingest
