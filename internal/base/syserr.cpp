/*
 * Turns failed system calls into typed errors and builds folder creation, bounded reading and file
 * replacement on them. Failed calls go through ErrnoError, which keeps the operation, path and
 * errno in a SysError that IsErrno can find again. Cleanup calls may overwrite errno, so it is
 * saved before they run.
 */
#include "internal/base/syserr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace luram::base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof(buf));
  // The cast matters because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SysError::Message() const {
  if (path.empty()) return fmt::format("{}: {}", op, ErrnoText(errnum));
  return fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
}

Error ErrnoError(std::string op, std::string path, int errnum) {
  return Make(SysError{std::move(op), std::move(path), errnum});
}

Error MakeFolders(const std::string& dir, unsigned mode) {
  namespace fs = std::filesystem;
  fs::path path(dir);
  if (!path.has_filename()) path = path.parent_path();  // "a/b/" is "a/b"
  if (path.empty()) return ErrnoError("mkdir", dir, ENOENT);
  // What is missing now is what create_directories makes, innermost first.
  std::error_code ec;
  std::vector<fs::path> missing;
  fs::path there = path;
  // With only "a" present, "a/b/c" leaves missing as a/b/c, a/b and stops at "a". A relative path
  // with nothing present ends empty.
  for (; !there.empty() && !fs::exists(there, ec); there = there.parent_path()) {
    missing.push_back(there);
    // The root is its own parent, so without this the walk would not end.
    if (there == there.parent_path()) break;
  }
  // The error names the folder that could not be made, or the file in its
  // place.
  if (!there.empty() && fs::exists(there, ec) && !fs::is_directory(there, ec)) {
    return ErrnoError("mkdir", there.string(), ENOTDIR);
  }
  fs::create_directories(path, ec);
  if (ec) {
    // Walks outermost first, so the first entry that is no folder is where creation stopped.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      std::error_code made;
      if (!fs::is_directory(*it, made)) return ErrnoError("mkdir", it->string(), ec.value());
    }
    return ErrnoError("mkdir", dir, ec.value());
  }
  if (!fs::is_directory(path, ec)) return ErrnoError("mkdir", path.string(), ENOTDIR);
  // Goes innermost first, so a mode without search permission on a parent cannot bar the way to
  // its children.
  for (const fs::path& p : missing) {
    if (::chmod(p.c_str(), mode) != 0) return ErrnoError("chmod", p.string(), errno);
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes, bool no_follow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so exactly max_bytes passes and the string exceeds the limit by at
    // most one buffer. This error is not built from an errno.
    if (out.size() > max_bytes) {
      ::close(fd);
      return Fail(Errorf("read {}: larger than {} bytes", path, max_bytes));
    }
  }
  ::close(fd);
  return out;
}

bool IsErrno(const Error& err, int errnum) {
  const SysError* se = As<SysError>(err);
  return se && se->errnum == errnum;
}

Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  // errnum is passed by value, so the caller's errno is read before close and unlink can change
  // it.
  auto fail = [&](const char* op, int errnum) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoError(op, tmp, errnum);
  };
  // A file left by an older run may carry other bits; O_CREAT's mode only
  // applies to new files and passes through the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write may take only part: if 4 of 10 bytes went out, the next call starts at offset 4 with
    // 6 left.
    off += static_cast<size_t>(n);
  }
  int rc = ::close(fd);
  // Cleared before rc is tested, so fail does not close the same number twice.
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace luram::base
