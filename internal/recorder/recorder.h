// The recorder owns the running recordings: it announces a recording shortly
// before it starts, starts it on time on a shared channel ingest within the
// account's slots, writes its bytes into MPEG-TS part files, stops it at its
// padded end, gives it its final state from the incidents it collected, and
// resumes or finishes what a restart interrupted. Every change of a
// recording row passes through Mutate under the recordings lock, which the
// application core shares through LockRecordings.
//
// Thread-safety: every public call may be made from any task. Two locks:
// the recordings lock (around each read-modify-write of recording rows) and
// the state lock (the maps of jobs, ingests, leases, the disk flags and the
// byte budget). A start takes the state lock inside the recordings lock, so
// that no cancel or move slips between its last read of the row and its job;
// nothing takes them the other way round. Neither is held across folder,
// file or ingest work (a start's ingest launch aside, which only makes its
// threads), neither is held while publishing, and neither is re-entrant: a
// function run by LockRecordings or by Mutate must not call back into the
// recorder. Run owns every task the
// recorder starts and returns only after all of them have ended, so the
// store and the hub may be closed once Run has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/diskx/diskx.h"
#include "internal/ingest/governor.h"
#include "internal/recorder/recorder_view.h"
#include "internal/recorder/views.h"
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
struct Incident;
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

class Recovery;
class StartAttempt;
class Writer;

class Recorder final : public RecorderView {
 public:
  // Requires cfg.store and cfg.recordings_dir.
  static base::Result<std::unique_ptr<Recorder>> New(Config cfg);
  // Stops every job and joins every task still running (Run does so too).
  ~Recorder();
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
  // deletion; files are removed whatever it says.
  base::Error DeleteLibraryItem(const base::Context& ctx, const std::string& id);

  // ---- RecorderView (recorder_view.h): the answers that change nothing.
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

 private:
  struct Job;
  struct Handle;

  explicit Recorder(Config cfg);
  // Boot's steps (recorder.cpp) and a start's (start.cpp).
  friend class Recovery;
  friend class StartAttempt;

  struct ViewLease {
    std::string device_id, account_id, channel_key;
    base::Duration expires{};  // monotonic
  };
  struct Release {
    std::string channel;
    base::Duration at{};  // monotonic
  };

  base::Time Now() const;
  base::Duration Mono() const { return cfg_.monotonic(); }
  // Compares the wall clock's progress with the monotonic clock's since the
  // last step; a jump is logged with its size, marked on every running
  // recording and on the rows whose window it skipped, and wakes planning.
  void CheckClock(const base::Context& ctx);
  int64_t NowUnix() const { return base::UnixSeconds(Now()); }
  void Changed();
  void Log(std::string_view line) const;
  template <typename... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(fmt::format(f, std::forward<Args>(args)...));
  }
  // A task owned by the recorder, joined by Run's end or the destructor.
  void Go(std::string name, std::function<void()> fn);
  void PublishRec(std::string_view kind, const std::optional<store::Recording>& row,
                  const std::string* channel_name = nullptr);

  // The lifecycle.
  void Step(const base::Context& ctx);
  void StepRow(const base::Context& ctx, const store::Recording& row, int64_t now);
  // A row past its window with no job: what it recorded, if anything,
  // gives its final state.
  void SettleWithoutJob(const base::Context& ctx, const store::Recording& row, int64_t now);
  // False when no job ran for the id.
  bool StopJob(const std::string& id, const std::string& reason);
  void Finalize(const base::Context& ctx, const std::string& id, const std::string& rule_id);
  // Mutate, after the row's earlier changes that the store refused; when
  // this one is refused too it is kept with them (logged once per row),
  // for the next change of the row or the next step.
  using RowChange = std::function<bool(store::Recording&)>;
  Mutated MutateKept(const base::Context& ctx, const std::string& id, const RowChange& fn);
  // A final outcome the store refused: the step writes it once it can,
  // then publishes it and applies the rule's keep-last.
  void KeepFinal(const std::string& id, const std::string& rule_id);
  void RetryUnsaved(const base::Context& ctx);
  void FinalizeFailed(const base::Context& ctx, const std::string& id);
  void FailNow(const base::Context& ctx, const std::string& id, const std::string& kind, const std::string& detail);
  void ToConflict(const base::Context& ctx, const std::string& id);
  void JobEnded(const std::shared_ptr<Job>& job, bool disk_stop);
  // A job its disk stopped: the row ends with the disk's incident.
  void SettleDiskStop(const std::shared_ptr<Job>& job, int64_t now);
  void MarkRecording(const std::shared_ptr<Job>& job, int64_t start_at, const std::string& folder);

  // Starting (shared ingests and slots).
  void TryStart(const base::Context& ctx, const store::Recording& row);
  void NoteBlocked(const base::Context& ctx, const std::string& id, const std::string& kind, const std::string& detail);
  base::Error Start(const base::Context& ctx, const std::string& id);
  // What became of an attempt to put a job on the row.
  enum class Begun { kStarted, kAgain, kGone };
  struct NewPart;
  // The row's next part file and its folder, made without any lock. On
  // failure, *failure is the incident's detail and *err_no the cause.
  base::Result<NewPart> PreparePart(const store::Recording& row, std::string* failure, int* err_no);
  void DiscardPart(NewPart& part);
  // Reads the row again under the recordings lock and, when it still asks
  // for this channel, attaches a job to the channel's ingest (launching it
  // when it has none and the account has a slot, or when forced). kAgain:
  // the row moved or the slot went meanwhile.
  std::pair<Begun, base::Error> Begin(const base::Context& ctx, const store::Recording& row,
                                      const store::Channel& channel, const store::Account& account, bool force);
  std::optional<std::pair<store::Channel, store::Account>> StartFallback(const base::Context& ctx,
                                                                         const store::Recording& row,
                                                                         const store::Channel& channel);
  void PublishPreempt(const store::Recording& row, const store::Channel& channel, const store::Account& account,
                      const std::vector<ViewLease>& leases);
  // A job for the row on the channel's ingest, reading from its oldest
  // byte into the part.
  std::shared_ptr<Job> AttachLocked(const std::string& id, const std::string& rule_id, const std::shared_ptr<Handle>& h,
                                    NewPart& part);
  // Takes back an attach whose segment could not be saved.
  void DetachLocked(const std::shared_ptr<Job>& job);
  std::shared_ptr<Handle> LaunchLocked(const store::Channel& channel, const store::Account& account, base::Error* err);
  void DetachIfIdleLocked(const std::shared_ptr<Handle>& h);
  void OnIngestDone(const std::shared_ptr<Handle>& h);
  void OnIncident(const std::weak_ptr<Handle>& h, const ingest::Incident& inc);
  // The provider refused the ingest's first connection for its connection
  // limit (another viewer in the house holds the slot): each recording on
  // it moves to the same channel on an account with a free slot, as a
  // start on a full account does; one with nowhere to go gets the incident
  // and waits for the ingest's next attempt.
  void FallBackFromRefusal(const std::shared_ptr<Handle>& h, const store::Incident& inc);
  int UsedLocked(const std::string& account_id) const;
  std::vector<ViewLease> ViewingOnLocked(const std::string& account_id) const;
  base::Duration ReleaseWaitLocked(const std::string& account_id, const std::string& channel_key, int used, int slots);
  std::shared_ptr<ingest::Ingest> SafeStart(const base::Context& ctx, ingest::Account account, ingest::Channel channel,
                                            ingest::Options options, base::Error* err);

  // Writing and the disk.
  // Each job's part writer (writer.h) works on the job, the byte budget,
  // the disk flag and the rows.
  friend class Writer;
  int64_t Reserve() const;
  void RefreshDisk();
  void UpdateSleepLocked();
  void ApplyRetention(const base::Context& ctx);
  // Brings the row's closed parts down to what their files still hold; when
  // any byte is gone, or detail is given, the row gets an incident of kind
  // (by default "files_missing"), its bytes from the files, and a final
  // "done" row becomes "partial" ("failed" with nothing left). A row that
  // was brought down and whose parts are whole again gets their bytes and
  // its state from its other incidents back. Logged once per finding.
  void NoteMissingParts(const base::Context& ctx, const std::string& id, std::string_view detail = {},
                        std::string_view kind = {});
  // Whether the recordings folder holds anything to check parts against.
  bool PartsCheckable();
  // Where a part file is now: at its stored path, else in the current
  // recordings folder under the recording's folder name and the part's own
  // name (a library restored or moved to other paths). nullopt when it is
  // at neither.
  struct FoundPart {
    std::string path;
    int64_t size = 0;
    base::Time modified{};
    bool elsewhere = false;  // not at the stored path
  };
  std::optional<FoundPart> FindPart(const store::Recording& row, const store::Segment& seg) const;
  // Points the segment rows of parts found whole only in the recordings
  // folder at where they are; how many rows moved.
  int RepointFound(const base::Context& ctx);
  // The recordings disk: whether the recordings folder is the one recorded
  // into before. It is known by a marker file the recorder keeps in the
  // folder and by the folder it last saw the marker in (remembered in the
  // data folder): that folder without its marker is a disk not mounted, or
  // an empty mount point. A folder new to the recorder (a first start, a
  // folder chosen in the settings, a library from an older version) gets
  // the marker. Updates the flag, logs a change once; true when present.
  bool CheckDisk();
  // Looks again now, without changing the flag: true when away.
  bool DiskAway() const;
  void ApplyKeepLast(const base::Context& ctx, const std::string& rule_id);
  void ExpireViewing();

  // Planning from the guide. ExpandRule holds the recordings lock from its
  // read of the existing recordings to its last insert.
  void FollowEPG(const base::Context& ctx);
  void PlanRules(const base::Context& ctx);
  int ExpandRule(const base::Context& ctx, int64_t now, const store::Rule& rule);
  void CloseRelaysLocked(const std::shared_ptr<Handle>& h);
  std::pair<std::string, std::string> RecDir(const store::Recording& row) const;

  Config cfg_;
  const base::Clock& clock_;

  std::mutex rec_mu_;  // the recordings lock
  std::mutex mu_;      // the state lock
  std::map<std::string, std::shared_ptr<Handle>> ingests_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  // Rows that the step must not start. A start task holds its row in
  // starting_ from TryStart to its end; the step may still announce such a
  // row. A stop, or the settling of a job that ended by itself, holds the
  // row in ending_ from taking its job until the row is final. A start that
  // has attached its job still finishes that attach when a stop may take
  // the job, so a row can be in both at once, and each mark is lifted only
  // by the task that set it.
  std::set<std::string> starting_;
  enum class Ending { kStopping, kSettling };
  std::map<std::string, Ending> ending_;
  std::condition_variable settled_;  // a row left ending_
  void Settled(const std::string& id);
  std::map<std::string, ViewLease> viewing_;
  std::map<std::string, std::vector<Release>> releases_;
  std::map<std::string, base::Duration> retry_at_;  // monotonic
  struct ClockMark {
    base::Time wall{};
    base::Duration mono{};
  };
  std::optional<ClockMark> clock_mark_;  // the loop's last look at both clocks
  // Row changes of finishing recordings that the store refused, by id.
  struct Unsaved {
    std::vector<RowChange> changes;
    std::optional<store::Segment> seg;  // the closed part's row, when refused too
    bool final = false;
    std::string rule_id;
  };
  std::map<std::string, Unsaved> unsaved_;
  std::set<std::string> short_parts_logged_;  // recordings served short, logged once
  std::function<void()> sleep_rel_;
  bool disk_full_ = false;
  bool disk_missing_ = false;
  bool disk_low_sent_ = false;
  int64_t free_bytes_ = -1;

  bool stopping_ = false;  // no new job attaches

  base::Signal kick_;
  base::Signal plan_kick_;
  // Ends the waits of start tasks (release waits, pre-emption polls) when
  // the recorder stops.
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  // Every task the recorder starts; finished ones are joined as new ones
  // start, so a server that runs for months holds no dead threads.
  base::TaskGroup tasks_;
  void Shutdown();
};

}  // namespace luram::recorder
