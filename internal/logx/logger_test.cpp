#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "internal/logx/logx.h"

namespace luram::logx {
namespace {

using namespace std::chrono_literals;

TEST(FormatLineTest, LocalDateTimeAndMicroseconds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  base::Time t = base::FromUnix(1'704'164'645) + 7'089us;  // 2024-01-02 03:04:05 UTC
  struct Case {
    std::string message, want;
  } cases[] = {
      {"hello", "2024/01/02 03:04:05.007089 hello\n"},
      {"kept end\n", "2024/01/02 03:04:05.007089 kept end\n"},
      {"", "2024/01/02 03:04:05.007089 \n"},
      // Text from outside cannot start a line of its own.
      {"GET /x\n[pairing] device paired", "2024/01/02 03:04:05.007089 GET /x\\n[pairing] device paired\n"},
      {"a\r\nb\tc\x1b[2Jd\x7f\n\n", "2024/01/02 03:04:05.007089 a\\r\\nb\\tc\\x1b[2Jd\\x7f\\n\n"},
      {std::string("nul\0in", 6), "2024/01/02 03:04:05.007089 nul\\x00in\n"},
      {"caf\xc3\xa9 \xff", "2024/01/02 03:04:05.007089 caf\xc3\xa9 \xff\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLine(t, c.message), c.want);

  ::setenv("TZ", "Asia/Kolkata", 1);  // UTC+5:30, no summer time
  ::tzset();
  EXPECT_EQ(FormatLine(t, "x"), "2024/01/02 08:34:05.007089 x\n");
  EXPECT_EQ(FormatLine(base::FromUnix(0) - 1us, "x"), "1970/01/01 05:29:59.999999 x\n");
}

// Under the journal a line carries the level the journal files it under and
// no time of its own (the journal stamps it).
TEST(JournalLineTest, LevelPrefixesWithoutATime) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"[server] Luram Server 1.0.33 on 127.0.0.1:47820", "<6>[server] Luram Server 1.0.33 on 127.0.0.1:47820\n"},
      {"[server] warning: secret.key does not open", "<4>[server] warning: secret.key does not open\n"},
      {"[pairing] Warning: x", "<4>[pairing] Warning: x\n"},
      {"[http] GET /v1/rules failed: no such table", "<4>[http] GET /v1/rules failed: no such table\n"},
      {"[server] ingress port 8099 unavailable: in use", "<4>[server] ingress port 8099 unavailable: in use\n"},
      {"[server] listener 127.0.0.1:1 died (x): rebinding", "<4>[server] listener 127.0.0.1:1 died (x): rebinding\n"},
      {"error: data folder /d is in use", "<3>error: data folder /d is in use\n"},
      {"[rec] error: disk full", "<3>[rec] error: disk full\n"},
      // Only the words after the tag count, and outside text cannot add a line.
      {"[warning] device paired", "<6>[warning] device paired\n"},
      {"[http] GET /x\n<3>forged", "<6>[http] GET /x\\n<3>forged\n"},
      {"", "<6>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatJournalLine(c.message), c.want) << c.message;
}

TEST(JournalLineTest, OnlyTheStreamTheVariableNamesIsTheJournal) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(StderrIsJournal(mine));
  for (const std::string& other :
       {std::string(), std::string("x"), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), mine + "x",
        ":" + std::to_string(st.st_ino), std::to_string(st.st_dev) + ":"}) {
    EXPECT_FALSE(StderrIsJournal(other)) << other;
  }
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetOutput(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(CaptureTest, PrintfAndTaggedMaskWholeLines) {
  RegisterSecret("s3cr3tpw");
  Printf("login {} with password={} took {}ms", "bob", "hunter2", 12);
  Logger rec = Tagged("rec");
  rec("open {}", "http://bob:s3cr3tpw@p.tv/live/bob/s3cr3tpw/1.ts");
  rec.Line("already formatted {} token=abc");
  rec.Func()("through a plain function, s3cr3tpw\n");
  Tagged("epg")("{}", 3.5);

  // "2024/01/02 03:04:05.007089 ": digits where the shape has '9'.
  const std::string shape = "9999/99/99 99:99:99.999999 ";
  std::vector<std::string> bodies;
  for (const std::string& line : lines_) {
    ASSERT_GT(line.size(), shape.size()) << line;
    for (size_t i = 0; i < shape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      ASSERT_TRUE(shape[i] == '9' ? digit : line[i] == shape[i]) << line;
    }
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line end: " << line;
    bodies.push_back(line.substr(shape.size(), line.size() - shape.size() - 1));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "login bob with password=*** took 12ms",
                        "[rec] open http://***@p.tv/live/***/***/1.ts",
                        "[rec] already formatted {} token=***",
                        "[rec] through a plain function, ***",
                        "[epg] 3.5",
                    }));
}

TEST_F(CaptureTest, ThrowingOutputLosesOnlyTheLine) {
  SetOutput([](std::string_view) { throw std::runtime_error("disk gone"); });
  Printf("lost");
  SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  Printf("kept");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(" kept\n"), std::string::npos);
}

}  // namespace
}  // namespace luram::logx
