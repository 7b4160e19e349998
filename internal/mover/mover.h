// The recordings mover: when the recordings folder changes and the user asks
// for the existing recordings to come along, it carries every finished
// recording whose part files lie outside the new folder into it, one
// recording at a time, on a task of its own. On one volume a recording's
// folder moves by one rename (only when that folder holds this recording
// alone); otherwise its parts are copied into a fresh folder, each copy
// verified by length and SHA-256 before the store is repointed and the
// sources are deleted. Progress goes out as "status" events with data
// {"move": MoveStatus}, at most one a second besides the forced ones, and
// stays readable through Snapshot.
//
// A power cut may stop a move at any step. Before a recording's files are
// renamed or copied, an intent record ("move-intent.json" in the data
// folder) names them; every step is synced to disk before the next one
// relies on it, and Settle, run once at start, completes or undoes what the
// record names, so every recording plays from exactly one folder.
//
// Thread-safety: every method may be called from any task. One lock guards
// the status, the running flag and the time of the last event; it is never
// held across I/O, a store call or publishing. Store rows change only in the
// repoint step, inside the host's recordings lock, where the recorder is
// asked once more whether it writes the recording; a folder's rename runs
// inside that lock too, between that question and the repoint. The move
// task is owned by the Mover: Stop (and the destructor) cancel it and join
// it, so the owner closes the store only after that.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread.h"
#include "internal/diskx/diskx.h"

namespace luram::store {
class Store;
}
namespace luram::events {
class Hub;
}

namespace luram::mover {

inline constexpr size_t kCopyBuffer = 1 << 20;
inline constexpr int64_t kReserve = int64_t{256} << 20;
inline constexpr base::Duration kProgressEvery = std::chrono::seconds(1);

// The running or last move. JSON in mover_json.h.
struct MoveStatus {
  std::string state;  // "running", then "done", "partial" or "failed"
  std::string from;
  std::string to;
  int total = 0;
  int moved = 0;
  int skipped = 0;
  int failed = 0;
  int64_t bytes_total = 0;
  int64_t bytes_done = 0;
  std::string current;  // title of the recording being moved
  std::string error;    // "interrupted" or "insufficient_space"
  int64_t started_at = 0;
  int64_t finished_at = 0;
};

// The recordings a move would carry and their bytes.
struct Plan {
  std::vector<std::string> ids;
  int64_t bytes = 0;
};

// "insufficient space": the target volume lacks the reserve plus the bytes
// of the recording to copy. Compare with base::Is.
const base::Error& ErrInsufficientSpace();

// The file operations of a move, replaceable so that tests make one of them
// fail exactly. Empty members take the real ones.
struct FileOps {
  // Whether the nearest existing ancestors share a device.
  std::function<bool(const std::string& a, const std::string& b)> same_volume;
  std::function<base::Result<diskx::Usage>(std::string_view path)> stat;  // diskx::Stat
  // A rename that never replaces a name (RENAME_NOREPLACE): 0 or errno.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // read(2); verifying is set while the copy is read back.
  std::function<ssize_t(int fd, void* buf, size_t n, bool verifying)> read;
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;  // write(2)
  std::function<int(int fd)> sync;                                  // fsync(2), of files and folders
  // posix_fadvise(POSIX_FADV_DONTNEED): drops a synced copy's pages so that
  // verifying reads it back from the disk. 0 or errno.
  std::function<int(int fd)> drop_cache;
  // Called at each step after which a power cut leaves work for Settle:
  // "renamed", "copied", "repointed". True stops the move there, leaving
  // everything as a crash would (tests). Empty: never.
  std::function<bool(std::string_view step)> crash;
};

using RepointFunc =
    std::function<base::Error(const base::Context& ctx, const std::string& id, const std::string& file_rel,
                              const std::map<int64_t, std::string>& paths)>;

// What the mover needs of the server that owns it.
struct Host {
  store::Store* store = nullptr;  // required
  events::Hub* hub = nullptr;     // nullptr: nothing is published
  // Whether the recorder writes the recording now (never moved then).
  std::function<bool(const std::string& id)> is_recording;
  // Runs fn holding the recorder's recordings lock.
  std::function<void(const std::function<void()>& fn)> lock_recordings;
  std::function<void()> changed;               // the change signal; may be empty
  std::function<void(std::string_view)> logf;  // the server's logger; may be empty
  std::string default_dir;                     // the configured recordings folder
  std::string data_dir;
  const base::Clock* clock = nullptr;  // nullptr: the system clock
  FileOps ops;
  RepointFunc repoint_segments;  // empty: Store::RepointSegments
};

class Mover {
 public:
  explicit Mover(Host host);
  // Stop.
  ~Mover();
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  // The finished recordings that the recorder is not writing and that have
  // at least one existing part outside target, with those parts' bytes. A
  // read error of the list gives an empty plan.
  Plan PlanMove(const base::Context& ctx, const std::string& target);

  // Starts moving the plan's recordings from `from` (the recordings folder
  // before the change) to `to`, on a task that ends when run_ctx ends (the
  // move then ends "interrupted"). False, starting nothing, while a move
  // runs.
  bool StartMove(const base::Context& run_ctx, std::string from, std::string to, Plan plan);

  bool IsRunning();
  // A copy of the status; nullopt before the first move.
  std::optional<MoveStatus> Snapshot();

  // Completes or undoes the recording move that a crash interrupted, as its
  // intent record says: a rename whose rows still name the old folder gets
  // its repoint, a copy not repointed loses its copies, a repointed copy
  // loses its sources. Called once at start, before the recorder runs; a
  // record that cannot be settled now (a store error) stays for the next
  // start.
  void Settle(const base::Context& ctx);

  // Cancels a running move and joins its task. Safe to call repeatedly.
  void Stop();
  // Joins the move task without cancelling it (tests).
  void Wait();

  // Copies source to a new file destination (mode 644, created
  // exclusively) through one 1 MiB buffer, hashing it, syncs it, reads it
  // back and compares length and SHA-256: "verification failed for %s"
  // when they differ. Stops with ctx's error when ctx ends. Removes nothing.
  base::Error CopyVerify(const base::Context& ctx, const std::string& source, const std::string& destination);

 private:
  enum class Outcome { kMoved, kSkipped };
  struct Result {
    Outcome outcome = Outcome::kSkipped;
    base::Error err;
    bool halt = false;  // a crash point stopped the move
  };
  struct Intent;

  void RunMove(const base::Context& ctx, const std::string& from, const std::string& to,
               const std::vector<std::string>& ids);
  Result MoveOne(const base::Context& ctx, const std::string& id, const std::string& target, const std::string& from);
  // Runs fn holding the host's recordings lock.
  void WithRecordingsLock(const std::function<void()>& fn);
  // With the recordings lock held: refuses (ErrWriting) a recording that is
  // being written, else rewrites its rows.
  base::Error RepointLocked(const base::Context& ctx, const std::string& id, const std::string& folder,
                            const std::map<int64_t, std::string>& paths);
  base::Error Repoint(const base::Context& ctx, const std::string& id, const std::string& folder,
                      const std::map<int64_t, std::string>& paths);
  Result MoveByRename(const base::Context& ctx, const std::string& id, const std::string& src, std::string dest,
                      const std::string& target, const std::string& name, const std::string& from,
                      const std::map<int64_t, std::string>& sources, int64_t bytes, bool* copy_instead);
  // The intent record; no record is kept without a data folder.
  std::string IntentPath() const;
  base::Error SaveIntent(const Intent& in);
  void ClearIntent();
  base::Error SyncPath(const std::string& path);
  bool Crash(std::string_view step);
  base::Result<std::string> UniqueDir(const std::string& parent, const std::string& name);
  // The folder holds this recording alone: no subfolder and no part file
  // (".ts") of another, and it is no shared folder.
  bool MayRename(const std::string& folder, const std::string& from, const std::set<std::string>& parts);
  // Neither the old nor the configured recordings folder, nor the data
  // folder: folders that other recordings or the server itself live in.
  bool SharedFolder(const std::string& folder, const std::string& from);
  base::Error Copy(const base::Context& ctx, const std::string& source, const std::string& destination, bool* created);
  void AddMoveBytes(int64_t n);
  void PublishMove(bool force);
  void Log(std::string_view line);
  base::Time Now() const;

  Host host_;
  FileOps ops_;
  const base::Clock& clock_;

  std::mutex mu_;  // guards status_, running_, last_pub_
  std::optional<MoveStatus> status_;
  bool running_ = false;
  std::optional<base::Time> last_pub_;

  std::mutex task_mu_;  // guards task_ and cancel_; never taken under mu_
  base::Thread task_;
  base::CancelFunc cancel_;
};

}  // namespace luram::mover
