// Disk statistics: a volume's total and free bytes, and the size of a folder's
// files. A test mode ("LURAM_TEST_DISK_LIMIT_BYTES") makes Stat report a small
// disk whose use is the folder's own files, so that disk-full paths can be
// driven without filling a real disk.
//
// Thread-safety: every function may be called from any thread. The folder
// size cache is guarded by its own lock, which is never held during a walk.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace luram::diskx {

// The byte counts of one volume.
struct Usage {
  uint64_t total = 0;
  uint64_t free = 0;  // available to this process's user
  // free × 100 / total, or 100 when total is 0.
  double FreePercent() const;
};

// Under the test limit: total is the limit and free the limit less
// DirSize(path), at least 0, and it never fails. Otherwise StatRaw(path).
base::Result<Usage> Stat(std::string_view path);

// The real volume that holds path, whatever the test limit. Fails for a path
// that holds a NUL byte or that the system cannot stat (one that does not
// exist).
base::Result<Usage> StatRaw(std::string_view path);

// Whether files can be made in folder, or in its nearest existing parent
// when it does not exist yet: fails with "write P: read-only file system"
// for a read-only mount and with the system's reason when this process may
// not write there. Makes and changes nothing.
base::Error CheckWritable(std::string_view folder);

// "LURAM_TEST_DISK_LIMIT_BYTES" as a base-10 integer: 0 when unset or not a
// number, the nearest 64-bit extreme beyond that range. Above 0 the test mode
// is on and callers drop their free-space reserve.
int64_t TestLimit();

// The parse behind TestLimit.
int64_t ParseLimit(std::string_view text);

// The total size of the files below folder (a symbolic link counts with its
// own size and is not followed; unreadable entries are skipped), measured at
// most once every 2 seconds per folder. Never fails.
int64_t DirSize(std::string_view folder);

// The size walk itself, without the cache.
int64_t WalkSize(const std::string& folder);

// DirSize's cache, with the clock it judges freshness by.
class SizeCache {
 public:
  static constexpr base::Duration kFresh = std::chrono::seconds(2);

  explicit SizeCache(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  int64_t DirSize(std::string_view folder);

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::pair<base::Time, int64_t>, std::less<>> sizes_;
};

}  // namespace luram::diskx
