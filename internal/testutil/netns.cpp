#include "internal/testutil/netns.h"

#include <unistd.h>

#include <cstdlib>

#include "internal/testutil/command.h"

namespace luram::testutil {
namespace {
constexpr const char* kMark = "LURAM_TEST_IN_NETNS";
}

bool InNetNamespace() {
  const char* v = std::getenv(kMark);
  return v && std::string(v) == "1";
}

NetNamespaceRun RerunInNetNamespace(int timeout_s) {
  NetNamespaceRun run;
  CommandResult probe = RunCommand("unshare -rn true");
  if (probe.status != 0) {
    run.skipped = true;
    run.output = "network namespaces cannot be made here (unshare -rn): " + probe.output;
    return run;
  }
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    run.output = "cannot find the test binary";
    return run;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // timeout with --kill-after: a hung child fails the test instead of hanging it.
  CommandResult r = RunCommand("timeout --kill-after=5 " + std::to_string(timeout_s) +
                               " unshare -rn env " + kMark + "=1 '" + std::string(exe, n) +
                               "' --gtest_filter='" + filter + "' --gtest_color=no");
  run.status = r.status;
  run.output = r.output;
  // A filter that matched nothing would pass silently.
  if (run.status == 0 && r.output.find("[       OK ] " + filter) == std::string::npos &&
      r.output.find("[  SKIPPED ] " + filter) == std::string::npos) {
    run.status = -1;
  }
  return run;
}

}  // namespace luram::testutil
