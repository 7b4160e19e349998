/*
 * Answers disk-space questions from statvfs, or from a pretend disk when the test limit is above
 * 0. Stat reads the limit on each call, then either hands over to StatRaw or subtracts the
 * folder's size from the limit. That size comes through one process-wide SizeCache, which calls
 * WalkSize when its entry is missing or has reached 2 seconds of age. CheckWritable stands apart:
 * it looks at mount flags and access rights, not at byte counts.
 */
#include "internal/diskx/diskx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/platform/platform.h"

namespace luram::diskx {

double Usage::FreePercent() const {
  if (total == 0) return 100;
  return static_cast<double>(free) * 100 / static_cast<double>(total);
}

base::Result<Usage> StatRaw(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    // The system call cannot even be asked: the answer it would give.
    return base::Fail(base::ErrnoError("statvfs", base::Quote(path), EINVAL));
  }
  std::string p(path);
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(p.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::ErrnoError("statvfs", p, errno));
  Usage u;
  u.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  // f_bavail leaves out the blocks reserved for the superuser; both counts are in units of
  // f_frsize.
  u.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return u;
}

base::Error CheckWritable(std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return base::ErrnoError("write", base::Quote(folder), EINVAL);
  std::string p(folder.empty() ? "." : folder);
  // The folder may not be there yet: what decides is where it would be made.
  struct stat st {};
  // Any stat failure moves one level up: "a/b/c" becomes "a/b", then "a", then ".", while "/x"
  // becomes "/". The break below ends the climb at those two even if they cannot be examined.
  while (::stat(p.c_str(), &st) != 0) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
      p = ".";
    } else if (slash == 0) {
      p = "/";
    } else {
      p.resize(slash);
    }
    if (p == "/" || p == ".") break;
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) return base::ErrnoError("write", p, EROFS);
  if (::access(p.c_str(), W_OK) != 0) return base::ErrnoError("write", p, errno);
  return {};
}

base::Result<Usage> Stat(std::string_view path) {
  int64_t limit = TestLimit();
  if (limit <= 0) return StatRaw(path);
  int64_t used = DirSize(path);
  Usage u;
  u.total = static_cast<uint64_t>(limit);
  // Compared before subtracting, since a negative difference would turn into a huge unsigned
  // number.
  u.free = used >= limit ? 0 : static_cast<uint64_t>(limit - used);
  return u;
}

int64_t ParseLimit(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate below zero: the negative range is one larger.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    // At v = -922337203685477580 a digit 8 just fits and a 9 overflows. The scan goes on after an
    // overflow because a later non-digit must still give 0.
    if (!overflow && (v < kMin / 10 || v * 10 < kMin + d)) overflow = true;
    if (!overflow) v = v * 10 - d;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return v;
  return v == kMin ? std::numeric_limits<int64_t>::max() : -v;
}

int64_t TestLimit() { return ParseLimit(platform::ProcessEnvironment()("LURAM_TEST_DISK_LIMIT_BYTES")); }

int64_t WalkSize(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return 0;
  struct stat st {};
  // The folder itself may be a link to the real one; links below it are not
  // followed.
  if (::stat(folder.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_size;
  int64_t total = 0;
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    // O_NOFOLLOW refuses a subfolder that was replaced by a link after it was listed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir == folder ? 0 : O_NOFOLLOW);
    int fd = ::open(dir.c_str(), flags);
    if (fd < 0) continue;
    // On success d owns fd and closedir closes it; on failure fd still has to be closed here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat est {};
      if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(est.st_mode)) {
        pending.push_back(dir + "/" + e->d_name);
      } else {
        total += est.st_size;
      }
    }
    ::closedir(d);
  }
  return total;
}

int64_t SizeCache::DirSize(std::string_view folder) {
  {
    std::scoped_lock lock(mu_);
    auto it = sizes_.find(folder);
    if (it != sizes_.end() && clock_.Now() - it->second.first < kFresh) return it->second.second;
  }
  // The walk runs unlocked, so two callers may measure the same folder at once. The later one to
  // finish sets the entry, stamped with the time after its walk.
  int64_t total = WalkSize(std::string(folder));
  std::scoped_lock lock(mu_);
  sizes_.insert_or_assign(std::string(folder), std::make_pair(clock_.Now(), total));
  return total;
}

int64_t DirSize(std::string_view folder) {
  static SizeCache* cache = new SizeCache();  // outlives every caller at exit
  return cache->DirSize(folder);
}

}  // namespace luram::diskx
