/*
 * Checks the exact arguments that the launching functions produce, with a fake launcher that
 * records starts. The cases centre on blanks, quotes and shell characters, which must not split or
 * alter an argument.
 */
#include "internal/tray/launching.h"

#include <gtest/gtest.h>

#include "internal/platform/fake_launcher_test.h"

namespace luram::tray {
namespace {

using Args = std::vector<std::string>;

TEST(TrayLaunchTest, ElevatedWindowsCommandKeepsEachArgumentWhole) {
  struct Case {
    Args args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"stop", "--data", R"(C:\Luram Data)", "--port", "48000"}, R"(stop --data "C:\Luram Data" --port 48000)"},
           {{"stop-recording", "rec 1 --apply"}, R"(stop-recording "rec 1 --apply")"},
           {{"stop-recording", R"(a"b\)"}, R"(stop-recording a\"b\)"},
           {{"stop-recording", ""}, R"(stop-recording "")"},
       }) {
    EXPECT_EQ(WindowsElevationParameters(c.args), c.want);
  }
}

TEST(TrayLaunchTest, PkexecGetsTheArgumentVectorAsIs) {
  auto launcher = std::make_shared<platform::FakeLauncher>();
  auto elevate = PkexecElevation(launcher, "/usr/bin/luram-server");
  Args args = {"stop-recording", "--data", "/srv/my data", "--port", "48000", "id; rm -rf /"};
  EXPECT_TRUE(elevate(args).ok());
  EXPECT_EQ(launcher->Lines(), (Args{"start pkexec /usr/bin/luram-server stop-recording --data "
                                     "/srv/my data --port 48000 id; rm -rf /"}));
  // The recorded line joins arguments with blanks and cannot show where one ends, so the last
  // element is compared by itself.
  ASSERT_EQ(launcher->calls.size(), 1u);
  EXPECT_EQ(launcher->calls[0].cmd.argv.back(), "id; rm -rf /");

  // A failed start must reach the caller as an error, and so must an empty program path.
  launcher->fail_first = 1;
  EXPECT_FALSE(elevate(args).ok());
  EXPECT_FALSE(PkexecElevation(launcher, "")(args).ok());
}

TEST(TrayLaunchTest, RelaunchKeepsTheTraysDataFolderAndPort) {
  auto cmd = RelaunchCommand("/opt/luram/luram-server", 4242, LocationArgs("/srv/luram", 48000));
  EXPECT_EQ(cmd.argv, (Args{"/opt/luram/luram-server", "tray", "--after-pid", "4242", "--data", "/srv/luram", "--port",
                            "48000"}));
  EXPECT_EQ(cmd.flags, 0x208u);
  EXPECT_EQ(LocationArgs("", 0), Args{});
}

}  // namespace
}  // namespace luram::tray
