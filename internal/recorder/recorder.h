// The recorder owns the running recordings: it announces a recording shortly
// before it starts, starts it on time on a shared channel ingest within the
// account's slots, writes its bytes into MPEG-TS part files, stops it at its
// padded end, gives it its final state from the incidents it collected, and
// resumes or finishes what a restart interrupted. Every change of a
// recording row passes through Mutate under the recordings lock, which the
// application core shares through LockRecordings.
//
// Thread-safety: every public call may be made from any task, and none
// requires a lock of the caller. The recordings lock is held around each
// read-modify-write of recording rows; it is not re-entrant, so a function
// run by LockRecordings or by Mutate must not call back into the recorder.
// Run owns every task the recorder starts and returns only after all of
// them have ended, so the store and the hub may be closed once Run has
// returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/diskx/diskx.h"
#include "internal/ingest/governor.h"
#include "internal/recorder/conflicts.h"
#include "internal/recorder/live_status.h"
#include "internal/recorder/read_view.h"
#include "internal/store/records.h"

namespace luram::store {
class Store;
}
namespace luram::events {
class Hub;
}
namespace luram::ingest {
struct Account;
struct Channel;
struct Options;
class Ingest;
class Subscription;
}  // namespace luram::ingest

namespace luram::recorder {

// The recorder's part of the server's settings, read at each use.
struct Settings {
  int disk_low_percent = 10;          // below 1 means 10
  int delete_watched_after_days = 0;  // below 1: watched recordings are kept
};

// The waits of the recorder; tests shrink them.
struct Timings {
  base::Duration step = std::chrono::seconds(1);
  base::Duration disk = std::chrono::seconds(5);  // volume measure and lease expiry
  base::Duration plan = std::chrono::seconds(600);
  base::Duration housekeeping = std::chrono::seconds(3600);
  base::Duration flush = std::chrono::seconds(5);  // writer: sync and row update
  base::Duration blocked_retry = std::chrono::seconds(30);
  base::Duration release_window = std::chrono::seconds(10);  // providers free a slot late
  base::Duration preempt_window = std::chrono::seconds(12);
  base::Duration preempt_poll = std::chrono::milliseconds(200);
  base::Duration preempt_settle = std::chrono::seconds(4);
  base::Duration lease = std::chrono::seconds(70);
  int64_t soon_s = 120;       // "recording_soon" this long before the start
  int64_t late_start_s = 15;  // a first start later than this is a "gap"
  // The wall clock moving this much more or less than the monotonic clock
  // between two steps is a jump: NTP slews far less, and a step set by hand,
  // by NTP at boot or by a resume from suspend is always more.
  base::Duration clock_jump = std::chrono::seconds(5);
};

using StartIngestFunc = std::function<std::shared_ptr<ingest::Ingest>(
    const base::Context& ctx, ingest::Account account, ingest::Channel channel, ingest::Options options)>;
using StatFunc = std::function<base::Result<diskx::Usage>(std::string_view path)>;
// A monotonic instant, as the time since an arbitrary origin.
using MonoFunc = std::function<base::Duration()>;

// The default paddings of recordings made from rules and of schedule
// requests, where no setting gives them: (seconds before, seconds after).
inline std::pair<int64_t, int64_t> DefaultPads() { return {120, 300}; }

// What the recorder needs from the rest of the server.
struct Config {
  store::Store* store = nullptr;
  events::Hub* hub = nullptr;                   // nullptr: nothing is published
  std::string data_dir;                         // handed to every ingest; keeps the recordings folder last seen
  std::function<std::string()> recordings_dir;  // read at each use: settings change it
  ingest::Governor governor;
  std::function<Settings()> settings;  // may be empty
  // The default paddings of rule recordings without their own (seconds
  // before, seconds after), read at each use; empty: DefaultPads().
  std::function<std::pair<int64_t, int64_t>()> pads;
  std::function<void()> on_change;  // may be empty

  // Replaceable for tests; empty or null means the real one.
  const base::Clock* clock = nullptr;
  // The clock that windows and durations are measured by (leases, waits,
  // retries, a recording's duration) while the programme's start and end
  // stay wall-clock times. Empty: the steady clock, or with a fake clock its
  // own time, which then never jumps.
  MonoFunc monotonic;
  Timings timings{};
  StartIngestFunc start_ingest;  // ingest::Start
  StatFunc stat;                 // diskx::Stat
  int64_t reserve = -1;          // bytes kept free; below 0: 256 MiB, 0 under the test limit
  // The part writer's write(2) and fsync(2), to make a disk fail.
  std::function<ssize_t(int fd, const void* data, size_t n)> write_file;
  std::function<int(int fd)> sync_file;
  std::function<void(std::string_view line)> logf;  // the "rec" logger
};

// The result of Mutate: the row as read (and changed), when it was read, and
// the store's error of the read or the save.
struct Mutated {
  std::optional<store::Recording> row;
  base::Error err;
};

// "conflict group not found": Resolve was given the id of no current group
// (it may have been resolved meanwhile).
const base::Error& ErrGroupNotFound();

// "the recordings disk is not mounted": DeleteLibraryItem found a part of
// the recording nowhere while the recordings disk is away, so the files are
// on that disk; nothing was deleted.
const base::Error& ErrDiskMissing();

// Final states and the rule that picks one: no bytes is "failed"; a restart,
// a disk or engine stop, a provider failure (an incident that classifies as
// one) or any incident longer than 1 s is "partial"; else "done".
std::string FinalState(const store::Recording& row);

// The folder name of a recording: "<date> <title> [<id8>]", the date the
// programme start (else the padded start) in local time as "2006-01-02 1504",
// the title made safe for every file system and cut so the name stays within
// 255 bytes.
std::string FolderName(const store::Recording& row);
// The title as it may appear in a file name: reserved characters become
// "-", other control characters go, at most 80 code points.
std::string SanitizeTitle(std::string_view title);

// The store's account as an ingest is given it.
ingest::Account ToIngestAccount(const store::Account& a);

class Recorder final : public RecorderView {
 public:
  // Requires cfg.store and cfg.recordings_dir.
  static base::Result<std::unique_ptr<Recorder>> New(Config cfg);
  // Stops every job and joins every task still running (Run does so too).
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Resumes or finishes the recordings that a restart interrupted: cuts their
  // open part files to whole packets and adds "power_loss"; a part found
  // nowhere keeps its recorded size and is noted missing. Rows of parts found
  // only in the current recordings folder are pointed there first. Call
  // once, before Run; fails only when the recording rows cannot be read.
  base::Error Boot(const base::Context& ctx);

  // Runs the step, disk, planning and housekeeping loop until ctx ends;
  // returns after every writer, start task and ingest it started has ended.
  void Run(const base::Context& ctx);

  // Wake the step loop (and the planning pass) without waiting.
  void Kick();
  void KickPlan();

  // Stops every running job with reason "shutdown": rows stay "recording",
  // for the next Boot. Blocks until each writer has flushed.
  void StopAll();
  // Stops the recording's job and finalises it; false when none runs.
  // Returns after the final flush, with the row already final.
  bool StopRecording(const std::string& id);

  // Under the recordings lock: reads the row, calls fn, saves it when fn
  // returns true.
  Mutated Mutate(const base::Context& ctx, const std::string& id, const std::function<bool(store::Recording&)>& fn);
  // Runs fn holding the recordings lock.
  void LockRecordings(const std::function<void()>& fn);

  // Deletes the row, its segments and its part files, and the recording's
  // folder when nothing else is left in it. The store's error of the
  // deletion; files are removed whatever it says. While the recordings disk
  // is away, a recording with a part found nowhere is left whole and
  // ErrDiskMissing returned: its files are on the disk, and a row deleted
  // now would leave them there with nothing naming them.
  base::Error DeleteLibraryItem(const base::Context& ctx, const std::string& id);

  // ---- RecorderView (read_view.h): the answers that change nothing.
  bool IsRunning(const std::string& id) override;
  bool DiskFull() override;
  bool DiskMissing() override;
  ActiveCounts ActiveCount() override;
  bool AccountActive(const std::string& account_id) override;
  std::optional<JobFigures> JobLive(const std::string& id) override;
  base::Result<PartList> Parts(const base::Context& ctx, const std::string& id) override;
  std::vector<ConflictGroup> ConflictGroups(const base::Context& ctx) override;
  recorder::LiveStatus LiveStatus(const base::Context& ctx) override;
  std::vector<store::Incident> PendingIncidents(const std::string& id) override;

  // One slot allocation pass under the recordings lock: every upcoming row
  // becomes "scheduled" or "conflict", moving to the same channel on another
  // account where that gives it a slot; running rows are never touched.
  // Publishes "conflict" for rows that newly enter it, then wakes the step.
  // A row that cannot be read or saved waits for the next pass.
  void Reallocate(const base::Context& ctx);

  // The app's viewing leases: each device holds at most one, for the lease
  // time from its last put; an unexpired lease takes a slot of its account.
  void PutViewing(const std::string& device_id, const std::string& account_id, const std::string& channel_key);
  void DeleteViewing(const std::string& device_id);
  // Tells every running ingest of the account that another client holds one
  // of its connections; how many were told.
  int NoteForeignStream(const std::string& account_id);

  // The planner. PreviewWithFallback, like ConflictGroups, takes no lock
  // and saves nothing; Resolve raises the kept members of a current group
  // above the others, reallocates, and answers the group's members as they
  // are now; it fails with "conflict group not found".
  // Sets rec's id to "preview" when empty and its creation time when 0.
  Preview PreviewWithFallback(const base::Context& ctx, store::Recording& rec);
  base::Result<ConflictGroup> Resolve(const base::Context& ctx, const std::string& group_id,
                                      const std::vector<std::string>& keep);
  // One planning pass: recordings that follow the guide move with their
  // programme, every enabled series rule is expanded over the next seven
  // days, then Reallocate. Run makes one at start, every plan period and on
  // KickPlan.
  void Plan(const base::Context& ctx);
  // Expands one rule now, then reallocates; how many recordings it made.
  // Safe beside a pass expanding the same rule: no airing is planned twice.
  int ExpandRuleNow(const base::Context& ctx, const store::Rule& rule);

  // A lossy live reader of a running recording's ingest; close ends it
  // (once). Fails with "recording not in progress".
  struct Relay {
    std::shared_ptr<ingest::Subscription> sub;
    std::function<void()> close;
  };
  // The relay reads the channel's shared ingest from its newest point where
  // playback can begin, costs no slot, and is dropped by the fan-out 16 MiB
  // behind; it ends when the ingest is released, whichever recording it was
  // opened for.
  base::Result<Relay> OpenRelay(const std::string& id);

  // The state and the steps behind these calls, which the recorder's own
  // files share (recorder_impl.h).
  class Impl;

 private:
  explicit Recorder(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace luram::recorder
