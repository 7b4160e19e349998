/*
 * Checks the menu line of a recording and the two reply parsers against literal input. The line
 * tests compare the text that Line gives for durations, sizes, channels and control characters,
 * then the length and encoding of a cut title. The parser tests feed in full, reduced, damaged and
 * very long replies, and show that a bad field costs only itself while text that does not parse
 * loses everything but the running flag.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/tray/tray.h"

namespace luram::tray {
namespace {

using platform::TrayRecording;

TEST(TrayLineTest, Formats) {
  struct Case {
    std::string title, channel;
    int64_t duration, bytes;
    std::string want;
  };
  // The hour part appears from 3600 s on: 3599 is 59:59, and 7325 is 2 h, 2 min and 5 s. Sizes are
  // decimal and the unit follows the byte count, not the rounded figure, so 999,999,999 bytes show
  // as 1000 MB and one byte more as 1.0 GB. A channel that is empty or equal to the title is left
  // out. Each control character becomes a space, which is why "lines\r" is followed by two.
  for (const Case& c : std::vector<Case>{
           {"News", "One", 0, 0, "● News (One) · 0:00 · 0 MB"},
           {"One", "One", 3599, 999'999'999, "● One · 59:59 · 1000 MB"},
           {"Film", "", 3600, 1'000'000'000, "● Film · 1:00:00 · 1.0 GB"},
           {"Match", "Sport", 7325, 12'345'000'000, "● Match (Sport) · 2:02:05 · 12.3 GB"},
           {"Two\nlines\r", "Ch\t1", 61, 2'400'000, "● Two lines  (Ch 1) · 1:01 · 2 MB"},
       }) {
    TrayRecording r{.title = c.title, .channel_name = c.channel, .bytes = c.bytes, .duration_s = c.duration};
    EXPECT_EQ(r.Line(), c.want) << c.title;
  }
}

TEST(TrayLineTest, LongTitleStaysOneShortLineWithoutSplittingCharacters) {
  std::string title;
  for (int i = 0; i < 1000; ++i) title += "é\n";  // 2,000 characters
  TrayRecording r{.title = title, .duration_s = 1};
  std::string line = r.Line();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // This limit is in bytes, and each "é" takes two of them.
  EXPECT_LT(line.size(), 300u);
  EXPECT_NE(line.find("é é …"), std::string::npos) << line;
  // The parser rejects broken UTF-8 and raw control characters inside a string, so half an "é"
  // would fail here.
  EXPECT_TRUE(nlohmann::json::accept("\"" + line + "\"")) << "not valid UTF-8";
}

TEST(ParseTrayTest, StatusReadsEveryField) {
  auto s = ParseTrayStatus(R"({"info":{"name":"Den","version":"1.0.33",
      "update":{"available":"1.0.34","canApply":true,"state":"downloading"}},
      "recordingsActive":2,"autostart":{"supported":true,"enabled":true},
      "recordingsDir":"/mnt/tv",
      "inProgress":[{"id":"r1","title":"News","channelName":"One","startedAt":10,
                     "endAt":20,"bytes":5000000000,"durationS":30}]})");
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.name, "Den");
  EXPECT_EQ(s.version, "1.0.33");
  EXPECT_EQ(s.update_available, "1.0.34");
  EXPECT_TRUE(s.update_can_apply);
  EXPECT_EQ(s.update_state, "downloading");
  EXPECT_EQ(s.recording, 2);
  EXPECT_TRUE(s.autostart);
  EXPECT_EQ(s.recordings_dir, "/mnt/tv");
  ASSERT_EQ(s.in_progress.size(), 1u);
  const auto& r = s.in_progress[0];
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.title, "News");
  EXPECT_EQ(r.channel_name, "One");
  EXPECT_EQ(r.started_at, 10);
  EXPECT_EQ(r.end_at, 20);
  // The value does not fit in 32 bits, so a narrowed size would show.
  EXPECT_EQ(r.bytes, 5'000'000'000);
  EXPECT_EQ(r.duration_s, 30);
}

TEST(ParseTrayTest, InfoGivesTheReducedView) {
  // The reply carries a recording count on purpose: ParseTrayInfo does not read it, so recording
  // stays 0.
  auto s = ParseTrayInfo(R"({"name":"Den","version":"1.0.33","recordingsActive":3,
      "update":{"available":"1.0.34","canApply":true,"state":"idle"}})");
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.name, "Den");
  EXPECT_EQ(s.update_available, "1.0.34");
  EXPECT_TRUE(s.update_can_apply);
  EXPECT_EQ(s.recording, 0);
  EXPECT_FALSE(s.autostart);
  EXPECT_TRUE(s.in_progress.empty());
}

TEST(ParseTrayTest, BadRepliesKeepWhateverDecoded) {
  // The list is left open, so the piece cut off below is not valid JSON and even the name at its
  // start is lost.
  std::string big = R"({"info":{"name":"Den"},"inProgress":[)";
  while (big.size() < 70'000) big += R"({"id":"x","title":"t"},)";
  struct Case {
    std::string name, reply, want_name;
    size_t want_recordings;
  };
  for (const Case& c : std::vector<Case>{
           {"not JSON", "<html>502</html>", "", 0},
           {"empty", "", "", 0},
           {"an array", "[1,2]", "", 0},
           {"cut at 64 KiB", big.substr(0, 65536), "", 0},
           {"wrong types",
            R"({"info":{"name":7,"version":["x"],"update":"soon"},"recordingsActive":"2",
                "autostart":true,"inProgress":[3,{"id":5,"title":"Kept","bytes":"9"}]})",
            "", 1},
           {"name survives a bad list", R"({"info":{"name":"Den"},"inProgress":{"id":"a"}})", "Den", 0},
       }) {
    SCOPED_TRACE(c.name);
    auto s = ParseTrayStatus(c.reply);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.name, c.want_name);
    EXPECT_EQ(s.recording, 0);
    EXPECT_EQ(s.in_progress.size(), c.want_recordings);
    if (c.want_recordings == 1) {
      EXPECT_EQ(s.in_progress[0].title, "Kept");
      EXPECT_EQ(s.in_progress[0].id, "");
      EXPECT_EQ(s.in_progress[0].bytes, 0);
    }
    // Where these replies have a name it sits under "info", which ParseTrayInfo does not look
    // into, so running is all there is to check.
    auto i = ParseTrayInfo(c.reply);
    EXPECT_TRUE(i.running);
  }
}

TEST(ParseTrayTest, ThousandRecordingsDecode) {
  nlohmann::json j;
  j["recordingsActive"] = 1000;
  // The first push_back turns the null member into an array, and the double braces make each
  // element an object with one key.
  for (int i = 0; i < 1000; ++i) j["inProgress"].push_back({{"id", std::to_string(i)}});
  auto s = ParseTrayStatus(j.dump());
  EXPECT_EQ(s.recording, 1000);
  EXPECT_EQ(s.in_progress.size(), 1000u);
}

}  // namespace
}  // namespace luram::tray
