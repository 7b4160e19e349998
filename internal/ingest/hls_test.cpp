/*
 * Feeds literal playlist text to ParseMaster and ParseMedia and compares what comes back, with no
 * network or shared fixture. Master playlists are checked for order, bandwidth and resolved URLs.
 * Media playlists run through a table of cases covering numbering, duration limits and the end
 * marker, and a separate test covers the discontinuity flag.
 */
#include "internal/ingest/hls.h"

#include <gtest/gtest.h>

namespace luram::ingest {
namespace {

TEST(HLSPlaylists, MasterVariantsByBandwidth) {
  // Mixes CRLF and LF endings, and puts a blank line and an unrelated tag between a variant's tag
  // and its URL, both of which must be skipped. The quoted bandwidth is cut at the comma first and
  // then loses its quotes, giving 5000000.
  const std::string text =
      "#EXTM3U\r\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=800000,RESOLUTION=320x180\r\n"
      "low/index.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=\"5000000\",CODECS=\"avc1.64001f,mp4a.40.2\"\n"
      "\n"
      "#EXT-X-MEDIA:TYPE=AUDIO\n"
      "http://cdn.example/high.m3u8?token=1\n"
      "#EXT-X-STREAM-INF:RESOLUTION=640x360,BANDWIDTH=2500000\n"
      "/abs/mid.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2500000\n"
      "mid2.m3u8\n"
      "#EXT-X-STREAM-INF:CODECS=\"x\"\n"
      "unknown.m3u8\n";
  auto v = ParseMaster(text, "http://prov.example/live/ch1/master.m3u8");
  ASSERT_EQ(v.size(), 5u);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& x : v) got.emplace_back(x.bw, x.url);
  // The two 2500000 entries keep their file order because the sort is stable. A variant without
  // BANDWIDTH is kept with 0 and so sorts last.
  std::vector<std::pair<int64_t, std::string>> want = {
      {5000000, "http://cdn.example/high.m3u8?token=1"},   {2500000, "http://prov.example/abs/mid.m3u8"},
      {2500000, "http://prov.example/live/ch1/mid2.m3u8"}, {800000, "http://prov.example/live/ch1/low/index.m3u8"},
      {0, "http://prov.example/live/ch1/unknown.m3u8"},
  };
  EXPECT_EQ(got, want);
  // OpenHLS relies on this empty result to take the channel URL as the media playlist itself.
  EXPECT_TRUE(ParseMaster("#EXTM3U\n#EXTINF:6,\nseg1.ts\n", "http://x/a.m3u8").empty());
}

// A duration belongs to one segment only: in the second case b.ts has no EXTINF and gets 0, not
// the 2 of a.ts. In the last case the limit applies to the tag alone, so the second segment may be
// numbered one above it.
TEST(HLSPlaylists, MediaSegmentsWithSequenceAndDurations) {
  struct Case {
    const char* name;
    std::string text;
    double target;
    int64_t seq;
    // Sequence number and seconds of each expected segment.
    std::vector<std::pair<int64_t, double>> segs;
    bool end_list;
  } cases[] = {
      {"live window",
       "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1041\n#EXT-X-PROGRAM-DATE-TIME:x\n"
       "#EXTINF:6.006,title\nseg1041.ts\n#EXTINF:5.5,\nseg1042.ts\n",
       6,
       1041,
       {{1041, 6.006}, {1042, 5.5}},
       false},
      {"no sequence tag starts at 0, with the end marker",
       "#EXTM3U\r\n#EXT-X-TARGETDURATION:2.5\r\n#EXTINF:2\r\na.ts\r\nb.ts\r\n#EXT-X-ENDLIST\r\n",
       2.5,
       0,
       {{0, 2}, {1, 0}},
       true},
      {"numbers that do not parse count as 0",
       "#EXT-X-TARGETDURATION:six\n#EXT-X-MEDIA-SEQUENCE:x\n#EXTINF:long,\nc.ts\n  #EXT-X-ENDLIST  \n",
       0,
       0,
       {{0, 0}},
       true},
      {"what is not a finite number counts as 0",
       "#EXT-X-TARGETDURATION:inf\n#EXTINF:nan,\na.ts\n#EXTINF:-inf,\nb.ts\n#EXTINF:infinity\nc.ts\n",
       0,
       0,
       {{0, 0}, {1, 0}, {2, 0}},
       false},
      {"durations are kept between 0.1 s and an hour",
       "#EXT-X-TARGETDURATION:1e300\n#EXTINF:1e-9,\na.ts\n#EXTINF:86400,\nb.ts\n#EXTINF:-3,\nc.ts\n",
       3600,
       0,
       {{0, 0.1}, {1, 3600}, {2, 0}},
       false},
      // The numbering of the segments after it must stay in range; a
      // negative one would read as "nothing delivered yet".
      {"a sequence number the numbering could overflow counts as 0",
       "#EXT-X-MEDIA-SEQUENCE:9223372036854775807\na.ts\nb.ts\n",
       0,
       0,
       {{0, 0}, {1, 0}},
       false},
      {"a negative sequence number counts as 0", "#EXT-X-MEDIA-SEQUENCE:-1\na.ts\n", 0, 0, {{0, 0}}, false},
      {"the largest sequence number taken",
       "#EXT-X-MEDIA-SEQUENCE:4611686018427387903\na.ts\nb.ts\n",
       0,
       4611686018427387903,
       {{4611686018427387903, 0}, {4611686018427387904, 0}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaPlaylist m = ParseMedia(c.text, "http://prov.example/live/index.m3u8");
    EXPECT_EQ(m.target, c.target);
    EXPECT_EQ(m.seq, c.seq);
    EXPECT_EQ(m.end_list, c.end_list);
    // Ends the test on a mismatch, so the loop below never indexes past m.segs.
    ASSERT_EQ(m.segs.size(), c.segs.size());
    for (size_t i = 0; i < c.segs.size(); i++) {
      EXPECT_EQ(m.segs[i].seq, c.segs[i].first);
      EXPECT_EQ(m.segs[i].dur, c.segs[i].second);
      EXPECT_TRUE(m.segs[i].url.starts_with("http://prov.example/live/")) << m.segs[i].url;
    }
  }
}

TEST(HLS, DiscontinuityTagMarksTheSegmentAfterIt) {
  MediaPlaylist m = ParseMedia("#EXTM3U\na.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nb.ts\nc.ts\n",
                               "http://prov.example/live/index.m3u8");
  ASSERT_EQ(m.segs.size(), 3u);
  EXPECT_FALSE(m.segs[0].discontinuity);
  EXPECT_TRUE(m.segs[1].discontinuity);
  EXPECT_EQ(m.segs[1].dur, 2);
  EXPECT_FALSE(m.segs[2].discontinuity);
}

}  // namespace
}  // namespace luram::ingest
