#include "internal/platform/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

pid_t WaitPid(pid_t pid, int* status) {
  pid_t r;
  while ((r = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return r;
}

// The errno a failed exec sent through the report pipe, 0 after an exec.
int ReadReport(int fd) {
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(fd, &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof child_err) ? child_err : 0;
}

// Everything a child uses is made before the fork.
struct Prepared {
  std::string path;
  std::vector<std::string> args;
  std::vector<char*> cargs;
};

base::Result<Prepared> Prepare(const Command& cmd) {
  if (cmd.argv.empty()) return base::Fail(base::Errorf("exec: no program"));
  auto path = LookPath(cmd.argv[0]);
  if (!path) return base::Fail(path.error());
  Prepared p{*path, cmd.argv, {}};
  for (auto& a : p.args) p.cargs.push_back(a.data());
  p.cargs.push_back(nullptr);
  return p;
}

class PosixLauncher final : public Launcher {
 public:
  base::Error Start(const Command& cmd) override {
    auto prep = Prepare(cmd);
    if (!prep) return prep.error();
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
      CloseAll({devnull, report[0], report[1]});
      return base::ErrnoError("fork", "", e);
    }
    if (middle == 0) {
      // The middle child only forks and ends, so the program is adopted by
      // init, which reaps it; the caller waits for this short step alone.
      ::close(report[0]);
      pid_t helper = ::fork();
      if (helper < 0) ReportAndExit(report[1], errno);
      if (helper > 0) ::_exit(0);
      ::setsid();
      // dup2 leaves the new descriptors open across exec.
      if (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) {
        ReportAndExit(report[1], errno);
      }
      ::execve(prep->path.c_str(), prep->cargs.data(), environ);
      ReportAndExit(report[1], errno);
    }
    CloseAll({report[1], devnull});
    int status = 0;
    WaitPid(middle, &status);
    int child_err = ReadReport(report[0]);
    ::close(report[0]);
    if (child_err) return base::ErrnoError("exec", prep->path, child_err);
    return {};
  }

  base::Result<Outcome> Run(const Command& cmd) override {
    auto prep = Prepare(cmd);
    if (!prep) return base::Fail(prep.error());
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) return base::Fail(base::ErrnoError("open", "/dev/null", errno));
    int report[2] = {-1, -1}, out[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      int e = errno;
      CloseAll({devnull, report[0], report[1], out[0], out[1]});
      return base::Fail(base::ErrnoError("pipe", "", e));
    }
    pid_t child = ::fork();
    if (child < 0) {
      int e = errno;
      CloseAll({devnull, report[0], report[1], out[0], out[1]});
      return base::Fail(base::ErrnoError("fork", "", e));
    }
    if (child == 0) {
      ::close(report[0]);
      if (::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) {
        ReportAndExit(report[1], errno);
      }
      ::execve(prep->path.c_str(), prep->cargs.data(), environ);
      ReportAndExit(report[1], errno);
    }
    CloseAll({report[1], out[1], devnull});
    Outcome o;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      o.output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    WaitPid(child, &status);
    int child_err = ReadReport(report[0]);
    ::close(report[0]);
    if (child_err) return base::Fail(base::ErrnoError("exec", prep->path, child_err));
    o.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }
};

}  // namespace

std::shared_ptr<Launcher> SystemLauncher() {
  static const std::shared_ptr<Launcher> l = std::make_shared<PosixLauncher>();
  return l;
}

base::Error OutcomeError(const Outcome& o) {
  if (o.exit_status == 0) return {};
  std::string out(base::TrimSpace(o.output));
  if (out.empty()) return base::Errorf("exit status {}", o.exit_status);
  return base::Errorf("exit status {}: {}", o.exit_status, out);
}

}  // namespace luram::platform
