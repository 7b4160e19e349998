// The recorder's per-recording and per-channel state and its pure helpers,
// shared by its source files and its tests. Not for other components.
//
// Thread-safety: Job fields belong to the job's writer task except the
// pending incidents (guarded by Job::mu) and the signals; Handle fields are
// guarded by the recorder's state lock, the ingest pointer is set before the
// handle is registered and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/ingest/engine.h"
#include "internal/recorder/recorder.h"
#include "internal/recorder/recording_json.h"

namespace luram::recorder {

inline constexpr int64_t kPacket = 188;

inline bool IsFinal(std::string_view state) {
  return state == "done" || state == "partial" || state == "failed" || state == "cancelled";
}

// The rows in these states (of this rule when one is given).
inline store::RecordingFilter InStates(std::vector<std::string> states, std::string rule_id = {}) {
  store::RecordingFilter f;
  f.states = std::move(states);
  f.rule_id = std::move(rule_id);
  return f;
}
inline constexpr size_t kWriteBuffer = 256 * 1024;

struct Handle;

// One recording being written: its reader on the channel's ingest and its
// open part.
struct Job {
  std::string rec_id, rule_id;
  std::shared_ptr<Handle> h;
  std::unique_ptr<ingest::Subscription> sub;
  base::Event stop;
  base::Event done;
  store::Segment seg;
  int fd = -1;
  std::vector<uint8_t> buf;  // the write buffer, kWriteBuffer at most
  int64_t base_bytes = 0;
  int64_t seg_bytes = 0;        // whole packets accepted for this part
  int64_t on_disk = 0;          // bytes the file has taken
  base::Duration mono_start{};  // when the job attached, monotonic
  double duration_base = 0;     // the row's duration at the attach (a resume counts its downtime)
  base::Error io_err;           // the first failed write, flush or sync
  int io_errno = 0;             // its errno
  bool part_gone = false;       // the part file is no longer at its path
  bool part_unlinked = false;   // and no longer anywhere: it was removed
  std::string stop_reason;

  std::mutex mu;
  std::vector<store::Incident> incidents;

  void AddIncident(store::Incident inc) {
    std::scoped_lock lock(mu);
    incidents.push_back(std::move(inc));
  }
  std::vector<store::Incident> TakeIncidents() {
    std::scoped_lock lock(mu);
    return std::exchange(incidents, {});
  }
};

// An errno that says the folder refuses writing (read-only mount, no
// permission) rather than that the disk is full or failing.
bool IsReadOnlyErrno(int err_no);

// The incident kind of a writer stopped by its disk, given the errno.
inline std::string_view DiskStopKind(int io_errno) {
  return IsReadOnlyErrno(io_errno) ? kIncidentDiskReadOnly : kIncidentDiskFull;
}

// A part file made for a job, not yet written.
struct NewPart {
  std::string dir, name, path;
  int fd = -1;
  int64_t seq = 0, base_bytes = 0;
  bool made_dir = false;  // the recording's folder was made for it
};

// Where a part file was found.
struct FoundPart {
  std::string path;
  int64_t size = 0;
  base::Time modified{};
  bool elsewhere = false;  // not at the stored path
};

// One live reader of a channel's ingest, opened for a running recording. It
// belongs to the ingest, not to the recording: it lasts until its reader
// closes it or the ingest is released.
struct LiveRelay {
  std::string id, recording_id, channel_key;
  std::shared_ptr<ingest::Subscription> sub;
  std::once_flag once;
  void Close() {
    std::call_once(once, [this] { sub->Close(); });
  }
};

// A channel's shared ingest and the jobs and relays reading it.
struct Handle {
  std::string key, account_id, name;
  std::shared_ptr<ingest::Ingest> ing;
  std::map<std::string, std::shared_ptr<Job>> jobs;
  std::map<std::string, std::shared_ptr<LiveRelay>> relays;
  base::Time started{};
  bool falling_back = false;  // a refusal's fallback task runs for it
};

// The store's recordings in an active state whose window has not ended by
// now, in the store's order.
base::Result<std::vector<store::Recording>> ActiveRows(const base::Context& ctx, store::Store& st, int64_t now);
// Every account by id; empty when they cannot be read.
std::map<std::string, store::Account> SlotsFor(const base::Context& ctx, store::Store& st);
// The conflict groups of these rows, account by account in byte order.
std::vector<ConflictGroup> GroupsOf(const base::Context& ctx, store::Store& st,
                                    const std::vector<store::Recording>& rows,
                                    const std::map<std::string, store::Account>& accounts);
// "<16 hex digits>": the first half of the SHA-1 of the account id followed
// by the member ids joined with ","; the interval does not enter it, so a
// group keeps its id while its edges move.
std::string GroupID(std::string_view account_id, const std::vector<std::string>& ids);

// Same-channel candidates on other accounts, best first.
std::vector<store::Channel> FallbackChannels(const base::Context& ctx, store::Store& st, const store::Channel& ch,
                                             const std::map<std::string, store::Account>& accounts);
// Moves the row to the channel (of another account), with the
// "account_fallback" incident at `at`.
void ApplyMove(store::Recording& row, const store::Account* from, const store::Account* to, int64_t at,
               const store::Channel& ch);

// The highest "part-NNNN.ts" number in the folder; 0 when none.
int64_t HighestPartOnDisk(const std::string& dir);

}  // namespace luram::recorder
