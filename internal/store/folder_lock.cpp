#include "internal/store/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/base/syserr.h"
#include "internal/base/text.h"

namespace luram::store {
namespace {

// The holder writes its id right after it took the lock; a reader that
// comes in between finds the file empty for a moment.
std::string HolderPid(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buf[32];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      std::string text(base::TrimSpace(std::string_view(buf, static_cast<size_t>(n))));
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "unknown";
}

}  // namespace

const base::Error& ErrFolderInUse() {
  static const base::Error e = base::Error::New("data folder in use");
  return e;
}

base::Result<std::unique_ptr<FolderLock>> FolderLock::Take(const std::string& data_dir) {
  std::string path = data_dir + "/" + std::string(kLockFile);
  // Close-on-exec: a program the server starts must not keep the folder
  // locked after the server has gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      std::string pid = HolderPid(fd);
      ::close(fd);
      return base::Fail(base::WrapMsg(
          ErrFolderInUse(), fmt::format("data folder {} is in use by another server (pid {})", data_dir, pid)));
    }
    ::close(fd);
    return base::Fail(base::ErrnoError("lock", path, e));
  }
  std::unique_ptr<FolderLock> lock(new FolderLock(fd));
  ::fchmod(fd, 0640);
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return base::Fail(base::ErrnoError("write", path, errno));
  }
  return lock;
}

FolderLock::~FolderLock() { ::close(fd_); }

}  // namespace luram::store
