#include "internal/platform/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"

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

pid_t WaitPid(pid_t pid, int* status) {
  pid_t r;
  while ((r = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return r;
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Everything a child uses is made before it is spawned.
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

// A started program begins as a program of its own, not as a thread of
// ours: serve blocks its stop signals in every thread and ignores SIGPIPE,
// and a child that kept that mask or those dispositions could not be
// stopped or would not see a closed pipe. It also runs in a session of its
// own, so that a stop aimed at the console's process group stays ours.
// posix_spawn starts it without copying the server's address space.
class SpawnAttr {
 public:
  SpawnAttr() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return ok_ ? &attr_ : nullptr; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool Open(int fd, int flags) {
    return ok_ && ::posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0) == 0;
  }
  bool Dup(int from, int to) { return ok_ && ::posix_spawn_file_actions_adddup2(&fa_, from, to) == 0; }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

// The pid of the started program, or the errno of the step that failed (an
// exec failure included: posix_spawn reports it).
base::Result<pid_t> Spawn(const Prepared& p, const FileActions& fa) {
  SpawnAttr attr;
  if (!attr.get()) return base::Fail(base::ErrnoError("posix_spawnattr_init", "", ENOMEM));
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, p.path.c_str(), fa.get(), attr.get(), p.cargs.data(), environ);
  if (err != 0) return base::Fail(base::ErrnoError("exec", p.path, err));
  return pid;
}

// Reaps the programs that Start left running, so that none of them stays a
// zombie however long the caller lives (the tray lives for days). Its task
// runs only while there is a child to wait for, watching each through a
// process descriptor, and only ever waits for those children: a caller's
// own waitpid of another child is not disturbed.
class Reaper {
 public:
  Reaper() { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Reaper() {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    Wake();
    task_.Join();
    for (const Child& c : children_) ::close(c.fd);
    if (wake_ >= 0) ::close(wake_);
  }

  void Add(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 || wake_ < 0) {
      // No way to watch it: it ends ours as a zombie only if the system
      // lacks process descriptors (before Linux 5.3).
      if (fd >= 0) ::close(fd);
      return;
    }
    std::scoped_lock lock(mu_);
    children_.push_back({pid, fd});
    if (running_) {
      Wake();
      return;
    }
    task_.Join();  // a task that found nothing left has ended or is ending
    running_ = true;
    task_ = base::Thread("reaper", [this] { Loop(); });
  }

 private:
  struct Child {
    pid_t pid;
    int fd;
  };

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
  }

  void Loop() {
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::scoped_lock lock(mu_);
        if (stop_ || children_.empty()) {
          running_ = false;
          return;
        }
        fds.push_back({wake_, POLLIN, 0});
        for (const Child& c : children_) fds.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        std::scoped_lock lock(mu_);
        running_ = false;
        return;
      }
      uint64_t drained;
      while (::read(wake_, &drained, sizeof drained) > 0) {
      }
      std::scoped_lock lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it = std::find_if(children_.begin(), children_.end(), [&](const Child& c) { return c.fd == fds[i].fd; });
        if (it == children_.end()) continue;
        int status;
        pid_t r;
        while ((r = ::waitpid(it->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r == 0) continue;  // not ended after all
        ::close(it->fd);
        children_.erase(it);
      }
    }
  }

  std::mutex mu_;
  std::vector<Child> children_;
  bool running_ = false;
  bool stop_ = false;
  int wake_ = -1;
  base::Thread task_;
};

class PosixLauncher final : public Launcher {
 public:
  base::Error Start(const Command& cmd) override {
    auto prep = Prepare(cmd);
    if (!prep) return prep.error();
    FileActions fa;
    if (!fa.Open(0, O_RDONLY) || !fa.Open(1, O_WRONLY) || !fa.Open(2, O_WRONLY)) {
      return base::ErrnoError("posix_spawn_file_actions", "", ENOMEM);
    }
    auto pid = Spawn(*prep, fa);
    if (!pid) return pid.error();
    reaper_.Add(*pid);
    return {};
  }

  base::Result<Outcome> Run(const Command& cmd) override {
    auto prep = Prepare(cmd);
    if (!prep) return base::Fail(prep.error());
    int out[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
    FileActions fa;
    if (!fa.Open(0, O_RDONLY) || !fa.Dup(out[1], 1) || !fa.Dup(out[1], 2)) {
      CloseAll({out[0], out[1]});
      return base::Fail(base::ErrnoError("posix_spawn_file_actions", "", ENOMEM));
    }
    auto child = Spawn(*prep, fa);
    ::close(out[1]);
    if (!child) {
      ::close(out[0]);
      return base::Fail(child.error());
    }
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
    WaitPid(*child, &status);
    o.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

 private:
  Reaper reaper_;
};

}  // namespace

std::shared_ptr<Launcher> SystemLauncher() {
  static const std::shared_ptr<Launcher> l = std::make_shared<PosixLauncher>();
  return l;
}

std::string OwnExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : "";
}

base::Error OutcomeError(const Outcome& o) {
  if (o.exit_status == 0) return {};
  std::string out(base::TrimSpace(o.output));
  if (out.empty()) return base::Errorf("exit status {}", o.exit_status);
  return base::Errorf("exit status {}: {}", o.exit_status, out);
}

}  // namespace luram::platform
