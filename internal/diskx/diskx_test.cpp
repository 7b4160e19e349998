/*
 * Checks the disk functions against real folders, the df command and a hand-driven clock. Most
 * tests build a small tree in a TempDir, call one function and compare exact byte counts or error
 * texts. The tests of the limit change the process environment and remove the variable again at
 * their end, so they must not run beside other code in the same process that reads it. Stat's
 * folder sizes go through the process-wide cache, so files are written before the first call that
 * measures them.
 */
#include "internal/diskx/diskx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "internal/base/syserr.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/tempdir.h"

namespace luram::diskx {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::WriteFile;

// What `df -B1` reports for the volume of path: total and available bytes.
std::pair<uint64_t, uint64_t> Df(const std::string& path) {
  // The path is put between single quotes, so it must not hold one itself. Errors of df are
  // dropped; a failure shows up as {0, 0}.
  std::string cmd = "df -B1 --output=size,avail '" + path + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {0, 0};
  char header[256];
  unsigned long long size = 0, avail = 0;
  // The first line is the column header and is thrown away; the second holds the two numbers.
  bool ok = std::fgets(header, sizeof header, f) && std::fscanf(f, "%llu %llu", &size, &avail) == 2;
  ::pclose(f);
  return ok ? std::pair<uint64_t, uint64_t>{size, avail} : std::pair<uint64_t, uint64_t>{0, 0};
}

// StatRaw is called between two df runs. The total must match both, while the free bytes may lie
// anywhere between the two answers, widened by the slack.
TEST(StatRawTest, AgreesWithDf) {
  TempDir dir;
  for (const std::string& path : {dir.Path(), std::string("/")}) {
    auto before = Df(path);
    auto got = StatRaw(path);
    auto after = Df(path);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_GT(before.first, 0u) << "df did not answer for " << path;
    EXPECT_EQ(got->total, before.first) << path;
    EXPECT_EQ(got->total, after.first) << path;
    // Other writers may change the free space between the three looks.
    constexpr uint64_t kSlack = 64ull << 20;
    // The slack of 64 MiB is added to the left side here, since subtracting it from a small
    // unsigned count would wrap around.
    EXPECT_GE(got->free + kSlack, std::min(before.second, after.second)) << path;
    EXPECT_LE(got->free, std::max(before.second, after.second) + kSlack) << path;
  }
}

TEST(StatRawTest, FailsForPathsTheSystemCannotStat) {
  TempDir dir;
  auto missing = StatRaw(dir.Join("no/such/folder"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "statvfs " + dir.Join("no/such/folder") + ": no such file or directory");
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT)) << "typed like every system error";
  // The explicit length 6 keeps the NUL and the x after it; without it the string would end at
  // "/tmp".
  auto nul = StatRaw(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "statvfs \"/tmp\\x00x\": invalid argument");
  EXPECT_TRUE(base::IsErrno(nul.error(), EINVAL));
}

TEST(UsageTest, FreePercent) {
  struct Case {
    Usage u;
    double want;
  } cases[] = {{{0, 0}, 100}, {{0, 7}, 100}, {{200, 50}, 25}, {{100, 100}, 100}, {{100, 0}, 0}, {{3, 1}, 100.0 / 3}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.u.FreePercent(), c.want) << c.u.total << " " << c.u.free;
  }
}

// Signs and leading zeros are accepted, but one stray character anywhere gives 0. The values
// around the 64-bit limits check that 9223372036854775807 is reached exactly and that anything
// beyond stays at the extreme.
TEST(TestLimitTest, ParsesLikeABase10Integer) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"1048576", 1048576},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"abc", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1e6", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"-", 0},
      {"+", 0},
      {"--1", 0},
      {"0", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLimit(c.text), c.want) << '"' << c.text << '"';

  ::unsetenv("LURAM_TEST_DISK_LIMIT_BYTES");
  EXPECT_EQ(TestLimit(), 0);
  ::setenv("LURAM_TEST_DISK_LIMIT_BYTES", "4096", 1);
  EXPECT_EQ(TestLimit(), 4096);
  ::unsetenv("LURAM_TEST_DISK_LIMIT_BYTES");
}

// With a limit of 5000, a folder of 1000 bytes leaves 4000 and one of 6000 leaves 0 instead of a
// negative number. A missing folder measures 0, so the whole 5000 is free and Stat still succeeds.
TEST(StatTest, TestLimitMakesASmallDiskOfTheFolder) {
  TempDir dir;
  std::string small = dir.Join("small"), full = dir.Join("full");
  ::mkdir(small.c_str(), 0755);
  ::mkdir(full.c_str(), 0755);
  WriteFile(small + "/part-0000.ts", std::string(1000, 'x'));
  WriteFile(full + "/part-0000.ts", std::string(6000, 'x'));

  ::setenv("LURAM_TEST_DISK_LIMIT_BYTES", "5000", 1);
  struct Case {
    std::string path;
    uint64_t free;
  } cases[] = {{small, 4000}, {full, 0}, {dir.Join("missing"), 5000}};
  for (const Case& c : cases) {
    auto u = Stat(c.path);
    ASSERT_TRUE(u) << c.path;
    EXPECT_EQ(u->total, 5000u) << c.path;
    EXPECT_EQ(u->free, c.free) << c.path;
  }
  auto raw = StatRaw(small);
  ASSERT_TRUE(raw);
  EXPECT_GT(raw->total, 5000u) << "StatRaw shows the real volume";

  // These parse to 0, -1 and 0; none is above 0, so Stat must answer for the real volume.
  for (const char* off : {"0", "-1", "junk"}) {
    ::setenv("LURAM_TEST_DISK_LIMIT_BYTES", off, 1);
    auto u = Stat(small);
    ASSERT_TRUE(u) << off;
    EXPECT_EQ(u->total, raw->total) << off;
  }
  ::unsetenv("LURAM_TEST_DISK_LIMIT_BYTES");
  EXPECT_FALSE(Stat(dir.Join("missing"))) << "without the limit a missing folder fails";
}

TEST(WalkSizeTest, CountsFilesAndLinksWithoutFollowingLinks) {
  TempDir dir;
  std::string root = dir.Join("rec"), outside = dir.Join("outside");
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/a").c_str(), 0755);
  ::mkdir((root + "/a/b").c_str(), 0755);
  ::mkdir(outside.c_str(), 0755);
  WriteFile(root + "/top.ts", std::string(100, 'x'));
  WriteFile(root + "/a/mid.ts", std::string(20, 'x'));
  WriteFile(root + "/a/b/deep.ts", std::string(3, 'x'));
  WriteFile(root + "/a/b/empty", "");
  WriteFile(outside + "/big.ts", std::string(100000, 'x'));
  std::string target = outside + "/big.ts";  // the link's own size is this text's length
  ASSERT_EQ(::symlink(target.c_str(), (root + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/link-to-dir").c_str()), 0);
  // This link points back at the root, so a walk that followed links would go round in circles.
  ASSERT_EQ(::symlink(root.c_str(), (root + "/a/b/loop").c_str()), 0);
  // A symbolic link's size is the length of its target text, so the three links add the lengths of
  // three paths. Folders add nothing of their own.
  const int64_t want = 100 + 20 + 3 + static_cast<int64_t>(target.size()) + static_cast<int64_t>(outside.size()) +
                       static_cast<int64_t>(root.size());
  EXPECT_EQ(WalkSize(root), want);

  std::string via_link = dir.Join("rec-link");
  ASSERT_EQ(::symlink(root.c_str(), via_link.c_str()), 0);
  EXPECT_EQ(WalkSize(via_link), want) << "the folder itself may be a link";
  EXPECT_EQ(WalkSize(root + "/top.ts"), 100) << "a file counts as itself";
  EXPECT_EQ(WalkSize(dir.Join("missing")), 0);
}

// The entry for a is stamped at time 0. At 1999 ms it still counts as fresh; at 2000 ms its age
// equals kFresh, which is no longer below the limit, so the folder is walked again and the 5 new
// bytes appear.
TEST(SizeCacheTest, WalksOnceWithinTwoSeconds) {
  TempDir dir;
  std::string a = dir.Join("a"), b = dir.Join("b");
  ::mkdir(a.c_str(), 0755);
  ::mkdir(b.c_str(), 0755);
  WriteFile(a + "/1", std::string(10, 'x'));
  WriteFile(b + "/1", std::string(7, 'x'));
  base::ManualClock clock;
  SizeCache cache(clock);
  EXPECT_EQ(cache.DirSize(a), 10);
  WriteFile(a + "/2", std::string(5, 'x'));
  clock.Advance(1999ms);
  EXPECT_EQ(cache.DirSize(a), 10) << "the second call within 2 s did not walk";
  EXPECT_EQ(cache.DirSize(b), 7) << "each folder has its own entry";
  clock.Advance(1ms);
  EXPECT_EQ(cache.DirSize(a), 15) << "2 s old: measured again";
  WriteFile(a + "/3", std::string(1, 'x'));
  EXPECT_EQ(cache.DirSize(a), 15) << "and that measurement is fresh";
}

// The same missing path is checked before and after the read-only mount, so the mount alone
// explains the change. Both folders report "ro", because the climb from "ro/not/yet" stops there.
TEST(CheckWritableTest, NamesAReadOnlyMountAndLooksWhereAFolderWouldBeMade) {
  LURAM_IN_MOUNT_NAMESPACE();
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("ro").c_str(), 0755), 0);
  EXPECT_FALSE(CheckWritable(dir.Join("ro/not/yet")));
  ASSERT_TRUE(testutil::MountReadOnly(dir.Join("ro")));
  for (const std::string& folder : {dir.Join("ro"), dir.Join("ro/not/yet")}) {
    base::Error err = CheckWritable(folder);
    ASSERT_TRUE(err) << folder;
    EXPECT_EQ(err.Message(), "write " + dir.Join("ro") + ": read-only file system");
    EXPECT_TRUE(base::IsErrno(err, EROFS));
  }
  // The climb from here ends at the temporary folder itself, which the mount below it leaves
  // writable.
  EXPECT_FALSE(CheckWritable(dir.Join("elsewhere")));
}

}  // namespace
}  // namespace luram::diskx
