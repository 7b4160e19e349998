/*
 * Reads the process's open-file limits, works out the highest soft limit to ask for, and writes it
 * back only when it exceeds the present one.
 */
#include "internal/netx/limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include "internal/base/syserr.h"

namespace luram::netx {

namespace {

// An unlimited hard limit cannot be the soft one: the kernel refuses more
// than fs.nr_open.
rlim_t Ceiling(rlim_t hard) {
  if (hard != RLIM_INFINITY) return hard;
  std::ifstream f("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (f >> n && n > 0) return static_cast<rlim_t>(n);
  // Reached when the /proc file cannot be read or holds no positive number.
  return 1024 * 1024;
}

}  // namespace

base::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Fail(base::ErrnoError("getrlimit", "RLIMIT_NOFILE", errno));
  }
  rlim_t want = Ceiling(lim.rlim_max);
  // With a soft limit of 1,024 and a hard one of 4,096, want is 4,096 and only the soft value
  // changes.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return base::Fail(base::ErrnoError("setrlimit", "RLIMIT_NOFILE", errno));
    }
    lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace luram::netx
