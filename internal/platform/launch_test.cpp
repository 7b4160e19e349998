// Programs run to their end: exit status and output, no shell.
#include "internal/platform/launch.h"

#include <gtest/gtest.h>

namespace luram::platform {
namespace {

TEST(LauncherRunTest, ExitStatusAndCombinedOutput) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output, error;
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2"}, 0, "out\nerr\n", ""},
      {{"/bin/sh", "-c", "printf 'Access denied'; exit 3"}, 3, "Access denied", "exit status 3: Access denied"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15, "", "exit status 143"},
      // One argument stays one, whatever it holds.
      {{"/bin/echo", "a b; rm -rf /tmp/x $(id)"}, 0, "a b; rm -rf /tmp/x $(id)\n", ""},
  };
  for (const Case& c : cases) {
    auto o = SystemLauncher()->Run(Command{c.argv});
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->exit_status, c.status) << c.argv.back();
    EXPECT_EQ(o->output, c.output) << c.argv.back();
    EXPECT_EQ(OutcomeError(*o).Message(), c.error) << c.argv.back();
  }
  auto missing = SystemLauncher()->Run(Command{{"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec /nonexistent/program: no such file or directory");
  EXPECT_FALSE(SystemLauncher()->Run(Command{}));
}

}  // namespace
}  // namespace luram::platform
