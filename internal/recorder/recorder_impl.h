// The Recorder's state and steps, shared by the recorder's source files:
// recorder.cpp (the object, the loop, the step, the state changes and boot
// recovery), start.cpp (starting on shared ingests and slots), writer.cpp,
// library.cpp and disk.cpp (the part files, the disk and retention),
// planner.cpp and guide_plan.cpp (slot allocation and planning from the
// guide) and live.cpp (live relays and the live status). Not for other
// components.
//
// Thread-safety: two locks: the recordings lock (rec_mu_, around each
// read-modify-write of recording rows) and the state lock (mu_: the maps of
// jobs, ingests, leases, the disk flags and the byte budget). A start takes
// the state lock inside the recordings lock, so that no cancel or move slips
// between its last read of the row and its job; nothing takes them the other
// way round. Neither is held across folder, file or ingest work (a start's
// ingest launch aside, which only makes its threads), neither is held while
// publishing, and neither is re-entrant.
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
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/recorder/recorder.h"
#include "internal/recorder/recorder_internal.h"

namespace luram::recorder {

class Recorder::Impl {
 public:
  // Fills in the real clocks, ingest start, disk calls and logger where cfg
  // leaves them empty.
  explicit Impl(Config cfg);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The calls of the Recorder, which recorder.h describes.
  base::Error Boot(const base::Context& ctx);
  void Run(const base::Context& ctx);
  void Kick();
  void KickPlan();
  void StopAll();
  bool StopRecording(const std::string& id);
  Mutated Mutate(const base::Context& ctx, const std::string& id, const std::function<bool(store::Recording&)>& fn);
  void LockRecordings(const std::function<void()>& fn);
  base::Error DeleteLibraryItem(const base::Context& ctx, const std::string& id);
  bool IsRunning(const std::string& id);
  bool DiskFull();
  bool DiskMissing();
  ActiveCounts ActiveCount();
  bool AccountActive(const std::string& account_id);
  std::optional<JobFigures> JobLive(const std::string& id);
  base::Result<PartList> Parts(const base::Context& ctx, const std::string& id);
  std::vector<ConflictGroup> ConflictGroups(const base::Context& ctx);
  recorder::LiveStatus LiveStatus(const base::Context& ctx);
  std::vector<store::Incident> PendingIncidents(const std::string& id);
  void Reallocate(const base::Context& ctx);
  void PutViewing(const std::string& device_id, const std::string& account_id, const std::string& channel_key);
  void DeleteViewing(const std::string& device_id);
  int NoteForeignStream(const std::string& account_id);
  Preview PreviewWithFallback(const base::Context& ctx, store::Recording& rec);
  base::Result<ConflictGroup> Resolve(const base::Context& ctx, const std::string& group_id,
                                      const std::vector<std::string>& keep);
  void Plan(const base::Context& ctx);
  int ExpandRuleNow(const base::Context& ctx, const store::Rule& rule);
  base::Result<Recorder::Relay> OpenRelay(const std::string& id);
  // Stops and joins everything the recorder started; the Recorder's
  // destructor and the end of Run call it, and it may run twice.
  void Shutdown();

 private:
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
  // ErrDiskMissing when a part of the recording is found nowhere while the
  // disk is away, by its flag or by a look now (the flag may be a few
  // seconds old).
  base::Error PartsOnDiskAway(const base::Context& ctx, const std::string& id);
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
};

}  // namespace luram::recorder
