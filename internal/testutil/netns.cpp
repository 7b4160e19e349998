#include "internal/testutil/netns.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/testutil/command.h"

namespace luram::testutil {
namespace {
constexpr const char* kMark = "LURAM_TEST_IN_NETNS";
constexpr const char* kMountMark = "LURAM_TEST_IN_MOUNTNS";

bool Marked(const char* mark) {
  const char* v = std::getenv(mark);
  return v && std::string(v) == "1";
}

// Runs the current test again, alone, under "unshare <flags>", with mark set
// to 1 in its environment.
NetNamespaceRun Rerun(const std::string& flags, const char* mark, const std::string& what, int timeout_s) {
  NetNamespaceRun run;
  CommandResult probe = RunCommand("unshare " + flags + " true");
  if (probe.status != 0) {
    run.skipped = true;
    run.output = what + " cannot be made here (unshare " + flags + "): " + probe.output;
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
  // The child runs this one test, whichever shard of the binary its parent is.
  CommandResult r = RunCommand("timeout --kill-after=5 " + std::to_string(timeout_s) + " unshare " + flags +
                               " env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " + mark + "=1 '" +
                               std::string(exe, n) + "' --gtest_filter='" + filter + "' --gtest_color=no");
  run.status = r.status;
  run.output = r.output;
  // A filter that matched nothing would pass silently.
  if (run.status == 0 && r.output.find("[       OK ] " + filter) == std::string::npos &&
      r.output.find("[  SKIPPED ] " + filter) == std::string::npos) {
    run.status = -1;
  }
  return run;
}

}  // namespace

bool InNetNamespace() { return Marked(kMark); }

NetNamespaceRun RerunInNetNamespace(int timeout_s) { return Rerun("-rn", kMark, "network namespaces", timeout_s); }

NetNamespaceRun RerunInNetAndMountNamespace(int timeout_s) {
  return Rerun("-rnm", kMark, "network and mount namespaces", timeout_s);
}

bool InMountNamespace() { return Marked(kMountMark); }

NetNamespaceRun RerunInMountNamespace(int timeout_s) { return Rerun("-m", kMountMark, "mount namespaces", timeout_s); }

bool MountReadOnly(const std::string& folder) {
  if (!InMountNamespace()) return false;  // never on the machine's own mounts
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

}  // namespace luram::testutil
