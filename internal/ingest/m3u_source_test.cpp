// HLS channels through the engine, against live playlists that a fake
// provider on loopback serves over ffmpeg-made segments.
#include "internal/ingest/m3u_source.h"

#include <gtest/gtest.h>

#include "internal/testutil/event_log.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/fast_clock.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_check.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using testutil::LiveOptions;

class HLSTest : public ::testing::Test {
 protected:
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
  void SetUp() override { ASSERT_GE(clip_->segments.size(), 12u); }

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
    ing.Stop();
    EXPECT_TRUE(ing.Done().Wait(base::Context(), 5s));
    std::vector<uint8_t> out;
    while (auto b = sub.C().Pop(base::Context(), 5s)) out.insert(out.end(), b->data(), b->data() + b->size());
    return out;
  }
  int SegmentHits(const std::string& playlist, int seq) { return provider_.Hits(fmt::format("{}.{}.ts", playlist, seq)); }

  static testutil::TempDir* dir_;
  static testutil::HLSClip* clip_;
  testutil::FastClock gov_clock_{100};
  Governor gov_{std::make_shared<GovImpl>("", nullptr, &gov_clock_)};
  testutil::EventLog log_;
  testutil::FakeProvider provider_;
};

testutil::TempDir* HLSTest::dir_;
testutil::HLSClip* HLSTest::clip_;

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
    std::string path = fmt::format("/live/{}.m3u8", c.ends ? "four" : "one");
    provider_.Live(path, *clip_, LiveOptions{.advance = 60ms, .target = 0.1, .missing = c.missing});
    auto ing = Run(path);
    auto sub = ing->Subscribe({.lossless = true});
    if (c.ends) {
      ASSERT_TRUE(log_.WaitFor("cdn_cut", "(hls: 4 consecutive segments failed)")) << log_.Dump();
    } else {
      ASSERT_TRUE(log_.WaitFor([&] { return SegmentHits(path, 9) > 0; })) << log_.Dump();
    }
    EXPECT_TRUE(log_.Has("log", "hls segment 7 failed (segment HTTP 404)")) << log_.Dump();
    auto out = StopAndDrain(*ing, *sub);
    auto report = testutil::CheckTS(out);
    EXPECT_TRUE(report.Sound()) << report.Summary();
    EXPECT_GT(report.pcrs, 10);
    if (!c.ends) {
      EXPECT_EQ(ing->Stats().connections, 1) << "a lost segment does not end the connection";
      EXPECT_LE(SegmentHits(path, 7), 3) << "not tried again once a later segment succeeded";
    }
  }
}

TEST_F(HLSTest, FreshStartAtTheLiveEndAndNoSegmentTwice) {
  provider_.Live("/vod/index.m3u8", *clip_, LiveOptions{.target = 0.1, .end_list = true});
  auto ing = Run("/vod/index.m3u8");
  ASSERT_TRUE(log_.WaitFor([&] { return ing->Stats().connections >= 3; })) << log_.Dump();
  ing->Stop();
  ASSERT_TRUE(ing->Done().Wait(base::Context(), 5s));
  int n = static_cast<int>(clip_->segments.size());
  for (int seq = 0; seq < n; seq++) {
    EXPECT_EQ(SegmentHits("/vod/index.m3u8", seq), seq >= n - 3 ? 1 : 0) << seq;
  }
  EXPECT_TRUE(log_.Has("cdn_cut", "(eof); 1 cut(s) since last report")) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "upstream open #1 via hls 127.0.0.1:")) << log_.Dump();
}

TEST_F(HLSTest, SlowVariantsAreLoweredAfterRepeatedStarvation) {
  // Segments announced as 0.3 s long that take 0.4 s to arrive.
  testutil::HLSClip short_clip = *clip_;
  for (double& d : short_clip.durations) d = 0.3;
  LiveOptions slow{.advance = 100ms, .target = 0.1, .segment_delay = 400ms};
  provider_.Live("/v/high.m3u8", short_clip, slow);
  provider_.Live("/v/mid.m3u8", short_clip, slow);
  provider_.Live("/v/low.m3u8", *clip_, LiveOptions{.advance = 100ms, .target = 0.1});
  provider_.Master("/v/master.m3u8", {{800000, "low.m3u8"}, {5000000, "high.m3u8"}, {2500000, "mid.m3u8"}});
  Timings t = Timings().Scaled(0.01);
  t.stall = 10s;  // a slow segment must not look like a silent connection
  t.hls_starvation_window = 90s;
  auto ing = Run("/v/master.m3u8", t);
  ASSERT_TRUE(log_.WaitFor("gap", "HLS variant lowered to 800000 b/s after repeated starvation")) << log_.Dump();
  ASSERT_TRUE(log_.WaitFor([&] { return SegmentHits("/v/low.m3u8", 6) > 0; })) << log_.Dump();
  ing->Stop();
  ASSERT_TRUE(ing->Done().Wait(base::Context(), 5s));
  auto gaps = log_.Of("gap");
  ASSERT_EQ(gaps.size(), 2u) << log_.Dump();
  EXPECT_EQ(gaps[0].text, "HLS variant lowered to 2500000 b/s after repeated starvation");
  EXPECT_TRUE(log_.Has("log", "hls master: 3 variant(s), recording 5000000 b/s")) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "hls starvation: segment download slower than real time"));
  EXPECT_EQ(provider_.Hits("/v/master.m3u8"), 1) << "the variants are remembered";
  EXPECT_EQ(ing->Stats().connections, 1) << "the variant changes inside the connection";
}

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
  t.spaced_ladder = {1h};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto ing = Run(c.path, t);
    std::string tag = "ingest[" + c.path + "] ";
    ASSERT_TRUE(log_.WaitFor(
        "log", fmt::format("{}incident gap 0.0s provider error HTTP {}, next attempt in", tag, c.status)))
        << log_.Dump();
    EXPECT_TRUE(log_.Has("log", fmt::format("{}open refused: portal HTTP {}", tag, c.status)));
    ing->Stop();
    ASSERT_TRUE(ing->Done().Wait(base::Context(), 5s));
    EXPECT_EQ(provider_.Hits(c.path), c.requests);
  }
}

}  // namespace
}  // namespace luram::ingest
