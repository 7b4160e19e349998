// The data folder's lock: one serve per data folder. Two servers on one
// folder would recover each other's running recordings and write the same
// rows and part files, so serve takes an advisory lock on a file of its own
// before it opens or recovers anything, and holds it while it runs. The
// kernel drops the lock when the process ends, whatever the way, so a crash
// never leaves the folder locked.
//
// Thread-safety: a FolderLock belongs to its holder; Take may run on any
// task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace luram::store {

inline constexpr std::string_view kLockFile = "server.lock";

// The kind of the error of a folder that another process holds; its
// message names the folder and the holder's process id.
const base::Error& ErrFolderInUse();

class FolderLock {
 public:
  // Locks data_dir/server.lock (made with mode 640 when missing) without
  // waiting and writes this process's id into it. A folder another process
  // holds fails with ErrFolderInUse: "data folder D is in use by another
  // server (pid N)"; a file that cannot be made or locked with the system's
  // error naming it.
  static base::Result<std::unique_ptr<FolderLock>> Take(const std::string& data_dir);
  // Releases the lock.
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace luram::store
