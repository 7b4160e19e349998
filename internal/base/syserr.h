// Errors of system calls, in the words the program prints:
// "open /data/secret.key: permission denied".
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The whole content of a file. Fails past max_bytes ("read P: larger than N
// bytes"); with no_follow a symbolic link in the last place is refused.
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes = SIZE_MAX, bool no_follow = false);

// Replaces path with data in one rename: written to path + ".tmp" (a link
// there is not followed; the mode set explicitly, whatever the umask), then
// moved over path. No sync: for state files that may lose their last write
// in a power loss. After a failure the ".tmp" file is removed.
Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// Makes dir and its missing parents (std::filesystem::create_directories),
// then gives each folder it made the mode, whatever the umask; folders that
// were there keep their own. "mkdir P: reason" names the folder P that
// could not be made, or the file that stands where a folder should be.
Error MakeFolders(const std::string& dir, unsigned mode);

// True when err carries a SysError with this errno.
bool IsErrno(const Error& err, int errnum);

}  // namespace luram::base
