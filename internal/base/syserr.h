// Errors of system calls, in the words the program prints:
// "open /data/secret.key: permission denied".
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace luram::base {

// The typed detail of a failed system call on a path; test the cause with
// As<SysError>(err)->errnum.
struct SysError {
  std::string op;
  std::string path;  // may be empty
  int errnum = 0;
  std::string Message() const;
};

// "op path: reason" (or "op: reason" without a path), the reason being the
// system's text with its first letter in lower case.
Error ErrnoError(std::string op, std::string path, int errnum);

// The system's text for errnum, first letter in lower case.
std::string ErrnoText(int errnum);

// True when err carries a SysError with this errno.
bool IsErrno(const Error& err, int errnum);

}  // namespace luram::base
