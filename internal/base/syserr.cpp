#include "internal/base/syserr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace luram::base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof(buf));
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

}  // namespace luram::base
