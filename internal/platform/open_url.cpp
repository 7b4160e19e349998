#include "internal/platform/open_url.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "internal/base/syserr.h"
#include "internal/base/text.h"

extern char** environ;

namespace luram::platform {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? "" : path.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return base::Fail(base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name)));
}

// Writes the errno of a failed step to the parent and ends the child. Only
// async-signal-safe calls: the parent may run other threads.
[[noreturn]] void ReportAndExit(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

base::Error XdgOpen(const std::string& url) { return LaunchDetached({"xdg-open", url}); }

std::function<base::Error(const std::string& url)> OpenURL = XdgOpen;

base::Error LaunchDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Errorf("exec: no program");
  auto path = LookPath(argv[0]);
  if (!path) return path.error();
  // Everything the children use is made before the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::ErrnoError("open", "/dev/null", errno);
  // Closed by a successful exec; a failure sends its errno through it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return base::ErrnoError("pipe", "", e);
  }

  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(devnull);
    ::close(report[0]);
    ::close(report[1]);
    return base::ErrnoError("fork", "", e);
  }
  if (middle == 0) {
    // The middle child only forks and ends, so the helper is adopted by
    // init, which reaps it; the caller waits for this short step alone.
    ::close(report[0]);
    pid_t helper = ::fork();
    if (helper < 0) ReportAndExit(report[1], errno);
    if (helper > 0) ::_exit(0);
    ::setsid();
    // dup2 leaves the new descriptors open across exec.
    if (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) ReportAndExit(report[1], errno);
    ::execve(path->c_str(), cargs.data(), environ);
    ReportAndExit(report[1], errno);
  }

  ::close(report[1]);
  ::close(devnull);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) return base::ErrnoError("exec", *path, child_err);
  return {};
}

}  // namespace luram::platform
