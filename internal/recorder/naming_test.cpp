/*
 * Checks the folder names built from a recording: how titles are cleaned, which start time gives
 * the date, and that long titles still fit one file name. Expected dates go through local time as
 * well, so the tests hold in any time zone.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "internal/base/text.h"
#include "internal/recorder/recorder.h"

namespace luram::recorder {
namespace {

std::string LocalDate(int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H%M", &tm);
  return buf;
}

// Reserved characters turn into one dash each, so the four that end the pipe case give four
// dashes, while control characters vanish.
TEST(FolderName, TitlesBecomeSafeNames) {
  struct Case {
    std::string title, want;
  };
  const std::vector<Case> cases = {
      {"A/B: C?", "A-B- C-"},
      {"", "Recording"},
      {"tab\there\x01", "tabhere"},
      {"../../etc", "..-..-etc"},
      {"back\\slash|pipe*\"<>", "back-slash-pipe----"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& c : cases) {
    store::Recording r;
    r.id = "0123456789abcdef";
    r.title = c.title;
    r.start_at = 1'700'000'000;
    EXPECT_EQ(FolderName(r), LocalDate(r.start_at) + " " + c.want + " [01234567]") << c.title;
  }
}

TEST(FolderName, DateFromProgrammeStartElsePaddedStart) {
  store::Recording r;
  r.id = "abcdefgh";
  r.title = "T";
  r.start_at = 1'700'000'000;
  EXPECT_EQ(FolderName(r).substr(0, 15), LocalDate(r.start_at));
  r.prog_start = 1'700'100'000;
  EXPECT_EQ(FolderName(r).substr(0, 15), LocalDate(r.prog_start));
}

// Date, id and separators take 27 bytes, which leaves 228 for the title: 76 three-byte characters
// or 57 four-byte ones.
TEST(FolderName, FitsOneFileNameOnAUTF8Boundary) {
  // 80 CJK characters and 80 emoji are 240 and 320 bytes.
  for (std::string rune : {std::string("\xe6\xbc\xa2"), std::string("\xf0\x9f\x98\x80")}) {
    std::string title;
    for (int i = 0; i < 200; i++) title += rune;
    store::Recording r;
    r.id = "0123456789";
    r.title = title;
    r.start_at = 1'700'000'000;
    std::string name = FolderName(r);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(base::ValidUTF8(name));
    EXPECT_TRUE(name.ends_with(" [01234567]"));
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
}

}  // namespace
}  // namespace luram::recorder
