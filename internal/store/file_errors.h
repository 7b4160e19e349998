// The store's errors for files of the data folder that the server may not
// read or write: the system's own reason, kept as it is ("permission
// denied" stays "permission denied"), with the fix beside it. Internal to
// the store.
#pragma once

#include <cerrno>
#include <string>

#include "internal/base/error.h"
#include "internal/base/syserr.h"

namespace luram::store::detail {

// "op path: reason", and for a file the server's user may not use or a
// read-only file system what to do about it.
inline base::Error DataFileError(std::string op, const std::string& path, int errnum) {
  base::Error err = base::ErrnoError(std::move(op), path, errnum);
  if (errnum == EACCES || errnum == EPERM) {
    return base::WrapMsg(err,
                         err.Message() + " (give the data folder and its files back to the user the server runs as)");
  }
  if (errnum == EROFS) return base::WrapMsg(err, err.Message() + " (the data folder must be on a writable disk)");
  return err;
}

}  // namespace luram::store::detail
