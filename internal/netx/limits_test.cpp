/*
 * Checks on the live process that the soft open-file limit goes up to the hard one, never down,
 * and that a second call changes nothing. The limit belongs to the whole process, so the fixture
 * saves it before each test and puts it back afterwards.
 */
#include "internal/netx/limits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace luram::netx {
namespace {

class OpenFileLimit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }

  static rlimit Now() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    return r;
  }

  rlimit saved_{};
};

TEST_F(OpenFileLimit, RaisesALoweredSoftLimitToTheHardOne) {
  // The test opens 200 files on top of those already open, which a hard limit under 256 might not
  // allow.
  if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < 256) GTEST_SKIP() << "hard limit too low";
  rlimit low = saved_;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  auto got = RaiseOpenFileLimit();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  rlimit now = Now();
  EXPECT_EQ(*got, static_cast<uint64_t>(now.rlim_cur));
  EXPECT_GT(now.rlim_cur, 64u);
  EXPECT_EQ(now.rlim_max, saved_.rlim_max);
  // With an unlimited hard limit the target depends on the system, so the exact value is checked
  // only for a finite one.
  if (saved_.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved_.rlim_max);
  }

  // What the lowered limit refused now opens.
  std::vector<int> fds;
  // 200 is well above the lowered limit of 64, so these opens would fail had the limit not been
  // raised.
  for (int i = 0; i < 200; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), 200u);
  for (int fd : fds) close(fd);
}

TEST_F(OpenFileLimit, NeverLowersAndRepeats) {
  auto first = RaiseOpenFileLimit();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = RaiseOpenFileLimit();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*first, *second);
  EXPECT_GE(static_cast<uint64_t>(Now().rlim_cur), static_cast<uint64_t>(saved_.rlim_cur));
}

}  // namespace
}  // namespace luram::netx
