#include "internal/base/syserr.h"

#include <cctype>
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

bool IsErrno(const Error& err, int errnum) {
  const SysError* se = As<SysError>(err);
  return se && se->errnum == errnum;
}

}  // namespace luram::base
