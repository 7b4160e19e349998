// The Recorder's object, loop, step and state transitions, and boot recovery.
#include "internal/recorder/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/syserr.h"
#include "internal/events/hub.h"
#include "internal/events/hub_json.h"
#include "internal/logx/logx.h"
#include "internal/recorder/recorder_impl.h"
#include "internal/recorder/recording_json.h"
#include "internal/store/store.h"

namespace luram::recorder {

// Checks the two settings that have no fallback before building anything, so a Recorder that
// exists has a store and a way to ask for its folder. The other empty hooks are filled in by the
// Impl constructor or tested where they are used.
base::Result<std::unique_ptr<Recorder>> Recorder::New(Config cfg) {
  if (!cfg.store) return base::Fail(base::Errorf("recorder: no store"));
  if (!cfg.recordings_dir) return base::Fail(base::Errorf("recorder: no recordings folder"));
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  return std::unique_ptr<Recorder>(new Recorder(std::make_unique<Impl>(std::move(cfg))));
}

Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Every task is joined before the state goes: a task still running could
// otherwise reach members already destroyed.
Recorder::~Recorder() { impl_->Shutdown(); }

base::Error Recorder::Boot(const base::Context& ctx) { return impl_->Boot(ctx); }
void Recorder::Run(const base::Context& ctx) { impl_->Run(ctx); }
void Recorder::Kick() { impl_->Kick(); }
void Recorder::KickPlan() { impl_->KickPlan(); }
void Recorder::StopAll() { impl_->StopAll(); }
bool Recorder::StopRecording(const std::string& id) { return impl_->StopRecording(id); }
Mutated Recorder::Mutate(const base::Context& ctx, const std::string& id,
                         const std::function<bool(store::Recording&)>& fn) {
  return impl_->Mutate(ctx, id, fn);
}
void Recorder::LockRecordings(const std::function<void()>& fn) { impl_->LockRecordings(fn); }
base::Error Recorder::DeleteLibraryItem(const base::Context& ctx, const std::string& id) {
  return impl_->DeleteLibraryItem(ctx, id);
}
bool Recorder::IsRunning(const std::string& id) { return impl_->IsRunning(id); }
bool Recorder::DiskFull() { return impl_->DiskFull(); }
bool Recorder::DiskMissing() { return impl_->DiskMissing(); }
ActiveCounts Recorder::ActiveCount() { return impl_->ActiveCount(); }
bool Recorder::AccountActive(const std::string& account_id) { return impl_->AccountActive(account_id); }
std::optional<JobFigures> Recorder::JobLive(const std::string& id) { return impl_->JobLive(id); }
base::Result<PartList> Recorder::Parts(const base::Context& ctx, const std::string& id) {
  return impl_->Parts(ctx, id);
}
std::vector<ConflictGroup> Recorder::ConflictGroups(const base::Context& ctx) { return impl_->ConflictGroups(ctx); }
recorder::LiveStatus Recorder::LiveStatus(const base::Context& ctx) { return impl_->LiveStatus(ctx); }
std::vector<store::Incident> Recorder::PendingIncidents(const std::string& id) { return impl_->PendingIncidents(id); }
void Recorder::Reallocate(const base::Context& ctx) { impl_->Reallocate(ctx); }
void Recorder::PutViewing(const std::string& device_id, const std::string& account_id, const std::string& channel_key) {
  impl_->PutViewing(device_id, account_id, channel_key);
}
void Recorder::DeleteViewing(const std::string& device_id) { impl_->DeleteViewing(device_id); }
int Recorder::NoteForeignStream(const std::string& account_id) { return impl_->NoteForeignStream(account_id); }
Preview Recorder::PreviewWithFallback(const base::Context& ctx, store::Recording& rec) {
  return impl_->PreviewWithFallback(ctx, rec);
}
base::Result<ConflictGroup> Recorder::Resolve(const base::Context& ctx, const std::string& group_id,
                                              const std::vector<std::string>& keep) {
  return impl_->Resolve(ctx, group_id, keep);
}
void Recorder::Plan(const base::Context& ctx) { impl_->Plan(ctx); }
int Recorder::ExpandRuleNow(const base::Context& ctx, const store::Rule& rule) {
  return impl_->ExpandRuleNow(ctx, rule);
}
base::Result<Recorder::Relay> Recorder::OpenRelay(const std::string& id) { return impl_->OpenRelay(id); }

// ---- The state

Recorder::Impl::Impl(Config cfg) : cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : base::SystemClock()) {
  // Empty hooks receive their real functions here, so later code calls them without a test. The
  // hub and on_change stay optional and are tested at each use.
  if (!cfg_.start_ingest)
    cfg_.start_ingest = [](const base::Context& ctx, ingest::Account a, ingest::Channel c, ingest::Options o) {
      return ingest::Start(ctx, std::move(a), std::move(c), std::move(o));
    };
  if (!cfg_.stat) cfg_.stat = diskx::Stat;
  if (!cfg_.write_file) cfg_.write_file = [](int fd, const void* p, size_t n) { return ::write(fd, p, n); };
  if (!cfg_.sync_file) cfg_.sync_file = [](int fd) { return ::fsync(fd); };
  if (!cfg_.logf) cfg_.logf = logx::Tagged("rec").Func();
  if (!cfg_.monotonic) {
    // The server hands over the system clock itself; only a clock of a
    // test's own doubles as the monotonic one.
    if (cfg_.clock && cfg_.clock != &base::SystemClock()) {
      // Wall time and monotonic time then come from one clock and move together, so setting a
      // test's clock ahead is not taken for a jump by CheckClock.
      cfg_.monotonic = [c = cfg_.clock] { return c->Now().time_since_epoch(); };
    } else {
      cfg_.monotonic = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    }
  }
  // This context does not derive from the one given to Run, so Shutdown can end the start tasks
  // even when it is called from the destructor.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

// Runs at the end of Run and again from the destructor. The second pass finds the maps empty and
// sleep_rel_ null, so it has nothing left to stop or release.
void Recorder::Impl::Shutdown() {
  stop_();
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  // Start tasks still running end on stop_ctx_ or attach nothing more; wait
  // for them before collecting the jobs, so that none is missed.
  StopAll();
  // The handles are moved out under mu_ and stopped without it, so a task that needs mu_ in order
  // to end is not held up by this loop.
  std::vector<std::shared_ptr<Handle>> left;
  {
    std::scoped_lock lock(mu_);
    for (auto& [k, h] : ingests_) left.push_back(h);
    ingests_.clear();
  }
  for (auto& h : left) {
    if (h->ing) h->ing->Stop();
  }
  tasks_.Wait();
  // A start that was attaching while StopAll ran left its job behind.
  StopAll();
  tasks_.Wait();
  std::function<void()> rel;
  {
    std::scoped_lock lock(mu_);
    // The exchange lets the release function run at most once, and it is called after mu_ has been
    // let go.
    rel = std::exchange(sleep_rel_, nullptr);
  }
  if (rel) rel();
}

base::Time Recorder::Impl::Now() const { return clock_.Now(); }

void Recorder::Impl::Changed() {
  if (cfg_.on_change) cfg_.on_change();
}

void Recorder::Impl::Log(std::string_view line) const { cfg_.logf(line); }

void Recorder::Impl::Go(std::string name, std::function<void()> fn) { tasks_.Go(std::move(name), std::move(fn)); }

void Recorder::Impl::Kick() { kick_.Notify(); }
void Recorder::Impl::KickPlan() { plan_kick_.Notify(); }

// A caller that already knows the channel name passes it and saves the store lookup. When the
// lookup fails the event still goes out, with an empty name.
void Recorder::Impl::PublishRec(std::string_view kind, const std::optional<store::Recording>& row,
                                const std::string* channel_name) {
  if (!cfg_.hub || !row) return;
  std::string name;
  if (channel_name) {
    name = *channel_name;
  } else if (auto ch = cfg_.store->Channel(base::Context::Background(), row->channel_key)) {
    name = ch->name;
  }
  events::PublishJSON(*cfg_.hub, std::string(kind), ToJSON(*row, name));
}

// rec_mu_ is held from the read to the save, so no other change made through here can slip between
// them. The returned row carries whatever fn did to it, even when fn returned false or the save
// failed: check err before treating the row as stored, and use a flag set inside fn to learn
// whether it acted, as FailNow does.
Mutated Recorder::Impl::Mutate(const base::Context& ctx, const std::string& id,
                               const std::function<bool(store::Recording&)>& fn) {
  std::scoped_lock lock(rec_mu_);
  auto row = cfg_.store->Recording(ctx, id);
  if (!row) return {std::nullopt, row.error()};
  Mutated out{std::move(*row), {}};
  if (fn(*out.row)) out.err = cfg_.store->UpdateRecording(ctx, *out.row);
  return out;
}

void Recorder::Impl::LockRecordings(const std::function<void()>& fn) {
  std::scoped_lock lock(rec_mu_);
  fn();
}

bool Recorder::Impl::IsRunning(const std::string& id) {
  std::scoped_lock lock(mu_);
  return jobs_.contains(id);
}

bool Recorder::Impl::DiskFull() {
  std::scoped_lock lock(mu_);
  return disk_full_;
}

ActiveCounts Recorder::Impl::ActiveCount() {
  std::scoped_lock lock(mu_);
  return {static_cast<int>(jobs_.size()), static_cast<int>(ingests_.size())};
}

bool Recorder::Impl::AccountActive(const std::string& account_id) {
  std::scoped_lock lock(mu_);
  return std::any_of(ingests_.begin(), ingests_.end(), [&](auto& kv) { return kv.second->account_id == account_id; });
}

// Copies the shared handle under mu_ and asks for the figures without it. The copy keeps the
// handle alive should the job end in between.
std::optional<JobFigures> Recorder::Impl::JobLive(const std::string& id) {
  std::shared_ptr<Handle> h;
  {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second->h) return std::nullopt;
    h = it->second->h;
  }
  ingest::Stats st = h->ing->Stats();
  return JobFigures{st.state, st.reconnects, st.connections, st.longest_gap_sec, h->name, h->started};
}

// Handles that have no ingest yet are skipped and not counted. The ingests are told after mu_ is
// released; the copied pointers keep them alive until then.
int Recorder::Impl::NoteForeignStream(const std::string& account_id) {
  std::vector<std::shared_ptr<ingest::Ingest>> told;
  {
    std::scoped_lock lock(mu_);
    for (auto& [k, h] : ingests_) {
      if (h->account_id == account_id && h->ing) told.push_back(h->ing);
    }
  }
  for (auto& ing : told) ing->NoteForeignStream();
  return static_cast<int>(told.size());
}

void Recorder::Impl::PutViewing(const std::string& device_id, const std::string& account_id,
                                const std::string& channel_key) {
  {
    std::scoped_lock lock(mu_);
    // Keyed by device, so a new put replaces the device's earlier lease, whatever account it
    // named, and restarts its time: with the default of 70 s, a put at monotonic second 100
    // expires at 170.
    viewing_[device_id] = ViewLease{device_id, account_id, channel_key, Mono() + cfg_.timings.lease};
  }
  Changed();
}

void Recorder::Impl::DeleteViewing(const std::string& device_id) {
  bool existed;
  {
    std::scoped_lock lock(mu_);
    existed = viewing_.erase(device_id) > 0;
  }
  if (existed) Changed();
}

// Run calls this on the disk period, not at the instant a lease ends, so with the defaults an
// expired lease can sit in the map for about 5 s more. Code that reads viewing_ has to compare
// expires itself if that matters.
void Recorder::Impl::ExpireViewing() {
  const base::Duration now = Mono();
  bool removed = false;
  {
    std::scoped_lock lock(mu_);
    for (auto it = viewing_.begin(); it != viewing_.end();) {
      if (it->second.expires <= now) {
        it = viewing_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  if (removed) Changed();
}

// ---- The loop and the step

void Recorder::Impl::Run(const base::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  const Timings& t = cfg_.timings;
  // These deadlines use the steady clock directly and not cfg_.monotonic, so the loop waits in
  // real time even under a replaced clock. Planning runs once before the loop; disk measuring and
  // housekeeping first come due one full period after the start.
  auto next_step = Clock::now() + t.step, next_disk = Clock::now() + t.disk;
  auto next_plan = Clock::now() + t.plan, next_house = Clock::now() + t.housekeeping;
  // The first step already sees the plan's states and guide changes.
  Plan(ctx);
  for (;;) {
    auto now = Clock::now();
    auto wake = std::min({next_step, next_disk, next_plan, next_house});
    // The result is the index of the notification that fired, 0 for kick_ and 1 for plan_kick_, or
    // another value for a timeout or an ended context. An overdue deadline gives a wait of zero,
    // so late work runs at once.
    int r = base::WaitAny(ctx, wake > now ? wake - now : base::Duration::zero(), {&kick_, &plan_kick_});
    if (r == base::kWaitDone) break;
    now = Clock::now();
    const bool plan = r == 1 || now >= next_plan;
    if (plan) {
      // A kicked pass also restarts the planning period, so the next regular pass comes a full
      // period after this one.
      next_plan = now + t.plan;
      Plan(ctx);
    }
    // A planning pass is followed by a step in the same turn, so rows it has just scheduled or
    // moved are acted on without waiting for the next period.
    if (plan || r == 0 || now >= next_step) {
      // A kick does not shift the regular step: with a 1 s period, a kick at 0.4 s steps at once
      // and the regular step still comes at 1.0 s.
      if (now >= next_step) next_step = now + t.step;
      Step(ctx);
    }
    if (now >= next_disk) {
      next_disk = now + t.disk;
      RefreshDisk();
      ExpireViewing();
    }
    if (now >= next_house) {
      next_house = now + t.housekeeping;
      ApplyRetention(ctx);
      (void)cfg_.store->PruneCommands(ctx, std::chrono::seconds(604'800));
    }
  }
  Shutdown();
}

void Recorder::Impl::Step(const base::Context& ctx) {
  // The clock is checked before any row is judged by the new time, and refused updates are retried
  // before the rows are listed, so a row saved just now is listed with its stored state.
  CheckClock(ctx);
  RetryUnsaved(ctx);
  // One instant serves every row of the step. When the rows cannot be listed, the step ends and
  // the next one tries again.
  const int64_t now = NowUnix();
  auto rows = cfg_.store->ListRecordings(ctx, InStates({"scheduled", "recording", "conflict"}));
  if (!rows) return;
  for (const auto& row : *rows) {
    // Tested between rows because StepRow can block for as long as a job takes to write its last
    // bytes.
    if (ctx.IsDone()) return;
    StepRow(ctx, row, now);
  }
}

// Decides on a snapshot: the job flags are copied under mu_, and the row is the one Step listed.
// StopJob, Mutate and TryStart run without mu_, so the row may have changed by then; the change
// functions below therefore test the state again under the recordings lock.
void Recorder::Impl::StepRow(const base::Context& ctx, const store::Recording& row, int64_t now) {
  bool has_job, starting, ending;
  std::optional<base::Duration> retry;
  {
    std::scoped_lock lock(mu_);
    has_job = jobs_.contains(row.id);
    starting = starting_.contains(row.id);
    // A row whose end the store refused is settled by RetryUnsaved.
    ending = ending_.contains(row.id) || unsaved_.contains(row.id);
    if (auto it = retry_at_.find(row.id); it != retry_at_.end()) retry = it->second;
  }
  if (has_job) {
    // The end is exclusive: a recording with end_at 4600 is stopped by the first step at 4600 or
    // later. StopJob returns only once the job is done and settled.
    if (now >= row.end_at) StopJob(row.id, "end");
    return;
  }
  // A stopping or settling job gives the row its state itself.
  if (ending) return;
  if (row.state == "conflict") {
    // A conflict row is never started from here. It waits for a planning pass to give it a slot,
    // and if its end comes first it fails with the reason in its incidents.
    if (now >= row.end_at) {
      Mutate(ctx, row.id, [&](store::Recording& r) {
        if (r.state != "conflict") return false;
        r.state = "failed";
        r.incidents.push_back({now, "refused", 0, "slot conflict"});
        return true;
      });
      Changed();
    }
    return;
  }
  if (now >= row.end_at) {
    // The end is tested before the start, so a row whose whole window has passed is settled and
    // not started late.
    SettleWithoutJob(ctx, row, now);
  } else if (now >= row.start_at && !starting && (!retry || Mono() > *retry)) {
    // Reached by scheduled rows and also by "recording" rows without a job, such as those a
    // restart left. Without an entry in retry_at_ the start is tried at once; with one, only after
    // that monotonic instant has passed.
    TryStart(ctx, row);
  } else if (row.state == "scheduled" && !row.soon_notified && now >= row.start_at - cfg_.timings.soon_s) {
    // With the default soon_s of 120, a recording that starts at 1000 is announced by the first
    // step at 880 or later.
    auto m = Mutate(ctx, row.id, [&](store::Recording& r) {
      if (r.soon_notified || r.state != "scheduled") return false;
      r.soon_notified = true;
      return true;
    });
    if (m.row && m.row->soon_notified && !row.soon_notified) PublishRec(events::kRecordingSoon, m.row);
  }
}

// Ends a row whose window closed while no job held it. A scheduled row has recorded nothing in
// this run and fails; a "recording" row may hold parts from before, so its incidents and bytes
// choose the state.
void Recorder::Impl::SettleWithoutJob(const base::Context& ctx, const store::Recording& row, int64_t now) {
  auto m = Mutate(ctx, row.id, [&](store::Recording& r) {
    if (r.state == "scheduled") {
      r.state = "failed";
      // An incident already on the row, such as a refused start or a clock jump, explains the
      // failure better and is kept as the only reason.
      if (r.incidents.empty()) r.incidents.push_back({now, "refused", 0, "not started"});
      return true;
    }
    if (r.state != "recording") return false;
    r.state = FinalState(r);
    return true;
  });
  if (m.row && IsFinal(m.row->state)) {
    PublishRec(m.row->state == "failed" ? events::kRecordingFailed : events::kRecordingDone, m.row);
  }
  Changed();
}

// Compares how far the wall clock and the monotonic clock moved since the previous step. Each step
// replaces the mark, so slow drift is not added up over many steps.
void Recorder::Impl::CheckClock(const base::Context& ctx) {
  const ClockMark mark{Now(), Mono()};
  const std::optional<ClockMark> last = std::exchange(clock_mark_, mark);
  if (!last) return;
  // Example: the wall clock advanced 61 s and the monotonic clock 1 s, so the skew is 60 s
  // forward. A negative skew means the wall clock was set back.
  const base::Duration skew = (mark.wall - last->wall) - (mark.mono - last->mono);
  // A skew of exactly clock_jump, either way, is still no jump.
  if (skew <= cfg_.timings.clock_jump && skew >= -cfg_.timings.clock_jump) return;
  // Rounds the size to a tenth of a second, 60.04 becoming 60; the words "forward" and "back"
  // carry the sign.
  const double secs = std::trunc(std::abs(base::SecondsOf(skew)) * 10 + 0.5) / 10;
  const bool forward = skew > base::Duration::zero();
  const std::string detail = fmt::format("system clock jumped {} {} s", forward ? "forward" : "back", secs);
  Logf("{}: marking running recordings and planning again", detail);
  const int64_t now = base::UnixSeconds(mark.wall);
  // The wall clock now stands where it would have stood skew later: a
  // step forward skips that stretch of every window it crosses, which is
  // what the recording misses; a step back skips nothing, and the
  // programme's guide times still say when it ends.
  const int64_t skipped_from = base::UnixSeconds(mark.wall - skew);
  // The overlap of the skipped stretch with the row's window, in seconds. With a jump from 1000 to
  // 1060 and a window of 1020 to 4600, it is 1060 - 1020 = 40; a window wholly outside the stretch
  // gives 0.
  auto skipped = [&](const store::Recording& r) -> double {
    if (!forward) return 0;
    return static_cast<double>(std::max<int64_t>(0, std::min(now, r.end_at) - std::max(skipped_from, r.start_at)));
  };
  // The running ids are copied first so that the store is read without mu_.
  std::set<std::string> running;
  {
    std::scoped_lock lock(mu_);
    for (auto& [id, job] : jobs_) running.insert(id);
  }
  auto rows = cfg_.store->ListRecordings(ctx, InStates({"scheduled", "recording"}));
  std::map<std::string, double> running_skipped;
  if (rows) {
    for (const auto& row : *rows) {
      if (running.contains(row.id)) running_skipped[row.id] = skipped(row);
    }
  }
  {
    std::scoped_lock lock(mu_);
    for (auto& [id, job] : jobs_) {
      // A job that began after the ids were copied, or any job when the rows could not be listed,
      // still gets the incident, with a length of 0.
      auto it = running_skipped.find(id);
      job->AddIncident({now, std::string(kIncidentClockJump), it == running_skipped.end() ? 0 : it->second, detail});
    }
  }
  // Rows still to start whose window the jump skipped, whole or in part:
  // they missed their start because of the clock, which their reason says.
  if (forward && rows) {
    for (const auto& row : *rows) {
      // Leaves out rows with a job, which were marked above, rows whose start is still ahead on
      // the new clock, and rows that had ended before the skipped stretch began.
      if (running.contains(row.id) || row.start_at > now || row.end_at <= skipped_from) continue;
      const store::Incident inc{now, std::string(kIncidentClockJump), skipped(row), detail};
      Mutate(ctx, row.id, [&](store::Recording& r) {
        if (IsFinal(r.state)) return false;
        r.incidents.push_back(inc);
        return true;
      });
    }
  }
  KickPlan();
}

// ---- Stops and final states

void Recorder::Impl::StopAll() {
  // The ids are copied because StopJob takes mu_ itself and erases from jobs_, which would break a
  // loop over the map. The jobs are stopped one after another, each waited for in turn.
  std::vector<std::string> ids;
  {
    std::scoped_lock lock(mu_);
    for (auto& [id, j] : jobs_) ids.push_back(id);
  }
  for (auto& id : ids) StopJob(id, "shutdown");
}

bool Recorder::Impl::StopRecording(const std::string& id) {
  if (StopJob(id, "user")) return true;
  // Another stop (the step's end, a failure) or a job ending by itself may
  // hold the job: the row is final only once it has settled.
  std::unique_lock lock(mu_);
  // Becomes true only if the id was seen in ending_, so the result tells a job that another path
  // was settling from no job at all, for which the wait returns at once.
  bool held = false;
  settled_.wait(lock, [&] {
    if (!ending_.contains(id)) return true;
    held = true;
    return false;
  });
  return held;
}

// Whatever puts an id into ending_ has to come here afterwards. Otherwise StopRecording would wait
// without end for it and StepRow would pass the row over for good.
void Recorder::Impl::Settled(const std::string& id) {
  {
    std::scoped_lock lock(mu_);
    ending_.erase(id);
  }
  settled_.notify_all();
}

// Taking the job out of jobs_ decides who settles it: of several callers, and JobEnded among them,
// only the one that finds the job there goes on.
bool Recorder::Impl::StopJob(const std::string& id, const std::string& reason) {
  std::shared_ptr<Job> job;
  {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    job = it->second;
    jobs_.erase(it);
    // Set in the same locked section as the erase, so the step never sees the row with neither a
    // job nor an ending mark and starts it a second time.
    ending_[id] = Ending::kStopping;
  }
  // Closing stop asks the job to finish, and done reports that it has. The wait holds no lock and
  // uses a background context, so a cancelled Run does not cut the last write short.
  job->stop.Close();
  job->done.Wait(base::Context::Background());
  {
    std::scoped_lock lock(mu_);
    // Done only after the job has finished, so its handle is not judged idle while the job may
    // still be reading from the ingest.
    job->h->jobs.erase(id);
    DetachIfIdleLocked(job->h);
    UpdateSleepLocked();
  }
  base::Context bg;
  // "shutdown" leaves the row for the next boot, "moved" for the next step.
  if (reason != "shutdown" && reason != "moved") Finalize(bg, id, job->rule_id);
  // Comes after Finalize, so a caller waiting in StopRecording wakes to a row that has already
  // been given its final state or kept for retry.
  Settled(id);
  return true;
}

// Like Mutate, but a change the store refuses is remembered in unsaved_ and applied again ahead of
// the next change to that row. Order is kept: an incident refused earlier is on the row before a
// later change computes the final state from it.
Mutated Recorder::Impl::MutateKept(const base::Context& ctx, const std::string& id, const RowChange& fn) {
  const auto gone = [](const base::Error& err) { return base::Is(err, store::ErrNotFound()); };
  std::vector<RowChange> earlier;
  {
    std::scoped_lock lock(mu_);
    if (auto it = unsaved_.find(id); it != unsaved_.end()) earlier = it->second.changes;
  }
  auto m = Mutate(ctx, id, [&](store::Recording& r) {
    bool changed = false;
    // f(r) stands on the left so that every kept change runs; with the operands swapped, the first
    // one returning true would keep the rest from being applied.
    for (auto& f : earlier) changed = f(r) || changed;
    return fn(r) || changed;
  });
  bool first = false;
  {
    std::scoped_lock lock(mu_);
    auto it = unsaved_.find(id);
    if (gone(m.err)) {  // a deleted row has nothing left to keep
      // An entry marked final is left for RetryUnsaved, which removes it when it too finds the row
      // gone.
      if (it != unsaved_.end() && !it->second.final) unsaved_.erase(it);
    } else if (!m.err) {
      if (it != unsaved_.end()) {
        auto& list = it->second.changes;
        // Only the changes applied in this call are dropped. If two were copied and a third was
        // added during the save, the list of three loses its first two; min covers a list that
        // became shorter meanwhile.
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(earlier.size(), list.size())));
        // The entry stays while a segment update or the final event is still owed; RetryUnsaved
        // finishes those.
        if (list.empty() && !it->second.final && !it->second.seg) unsaved_.erase(it);
      }
    } else {
      // Read before the next line creates the entry, so the refusal is logged once and not at each
      // retry.
      first = it == unsaved_.end();
      // fn outlives this call and may run in a much later step, so functions passed to MutateKept
      // must capture by value, not by reference to the caller's locals.
      unsaved_[id].changes.push_back(fn);
    }
  }
  if (first) Logf("recording {}: the store refused its update ({}); kept until it can be written", id, m.err.Message());
  return m;
}

// Called after MutateKept has failed and kept the state change. The flag records that the closing
// event and the keep-last pass are still due once the row is stored.
void Recorder::Impl::KeepFinal(const std::string& id, const std::string& rule_id) {
  std::scoped_lock lock(mu_);
  Unsaved& u = unsaved_[id];
  u.final = true;
  u.rule_id = rule_id;
}

void Recorder::Impl::RetryUnsaved(const base::Context& ctx) {
  // Works on a copy, since the store calls below must run without mu_.
  std::vector<std::pair<std::string, Unsaved>> list;
  {
    std::scoped_lock lock(mu_);
    for (auto& [id, u] : unsaved_) list.emplace_back(id, u);
  }
  for (auto& [id, u] : list) {
    // The segment goes before the row. Any error but "not found" leaves the entry whole for the
    // next step.
    if (u.seg) {
      base::Error err = cfg_.store->UpdateSegment(ctx, *u.seg);
      if (err && !base::Is(err, store::ErrNotFound())) continue;
    }
    // The function passed changes nothing: MutateKept itself applies the kept changes, and this
    // call only sets that off.
    auto m = MutateKept(ctx, id, [](store::Recording&) { return false; });
    if (m.err && !base::Is(m.err, store::ErrNotFound())) continue;
    {
      std::scoped_lock lock(mu_);
      auto it = unsaved_.find(id);
      // A change kept meanwhile waits for the next step.
      if (it == unsaved_.end() || (!m.err && !it->second.changes.empty())) continue;
      unsaved_.erase(it);
    }
    if (!m.row) continue;  // deleted meanwhile
    Logf("recording {}: saved as {} once the store took it", id, m.row->state);
    // The event held back when the store refused the row goes out now that the state is stored.
    if (u.final && IsFinal(m.row->state)) {
      PublishRec(m.row->state == "failed" ? events::kRecordingFailed : events::kRecordingDone, m.row);
      ApplyKeepLast(ctx, u.rule_id);
    }
    Changed();
  }
}

void Recorder::Impl::Finalize(const base::Context& ctx, const std::string& id, const std::string& rule_id) {
  auto m = MutateKept(ctx, id, [](store::Recording& r) {
    // A row that already has a final state, cancelled for instance, keeps it.
    if (IsFinal(r.state)) return false;
    r.state = FinalState(r);
    return true;
  });
  // While the store refuses the row, nothing is published and keep-last does not run; both follow
  // from RetryUnsaved.
  if (m.err && !base::Is(m.err, store::ErrNotFound())) {
    KeepFinal(id, rule_id);
  } else if (m.row) {
    PublishRec(m.row->state == "failed" ? events::kRecordingFailed : events::kRecordingDone, m.row);
    ApplyKeepLast(ctx, rule_id);
  }
  Changed();
}

// Forces "failed" whatever the incidents or bytes would give, and spares only a cancelled row. The
// pending retry time goes as well, since no further start is wanted.
void Recorder::Impl::FinalizeFailed(const base::Context& ctx, const std::string& id) {
  {
    std::scoped_lock lock(mu_);
    retry_at_.erase(id);
  }
  auto m = MutateKept(ctx, id, [](store::Recording& r) {
    if (r.state == "cancelled") return false;
    r.state = "failed";
    return true;
  });
  if (m.err && !base::Is(m.err, store::ErrNotFound())) {
    KeepFinal(id, {});
  } else if (m.row) {
    PublishRec(events::kRecordingFailed, m.row);
  }
  Changed();
}

void Recorder::Impl::FailNow(const base::Context& ctx, const std::string& id, const std::string& kind,
                             const std::string& detail) {
  const int64_t now = NowUnix();
  bool failed = false;
  auto m = Mutate(ctx, id, [&](store::Recording& r) {
    if (IsFinal(r.state)) return false;  // settled meanwhile: cancelled, say
    r.incidents.push_back({now, kind, 0, detail});
    // A row that never got under way fails outright. One already recording may have bytes worth
    // keeping, so FinalState decides, with the new incident already on the row.
    r.state = r.state == "scheduled" ? "failed" : FinalState(r);
    failed = true;
    return true;
  });
  if (failed && m.row && !m.err) PublishRec(events::kRecordingFailed, m.row);
  Changed();
}

// Only a scheduled row can move to conflict; a row that was started or settled meanwhile keeps its
// state.
void Recorder::Impl::ToConflict(const base::Context& ctx, const std::string& id) {
  auto m = Mutate(ctx, id, [](store::Recording& r) {
    if (r.state != "scheduled") return false;
    r.state = "conflict";
    return true;
  });
  if (m.row) PublishRec(events::kConflict, m.row);
  Changed();
}

// The counterpart of StopJob for a job that ends by itself. It takes the job out of jobs_ in the
// same way, then picks the outcome in order: disk stop, vanished part, window already over, and
// last a failed ingest.
void Recorder::Impl::JobEnded(const std::shared_ptr<Job>& job, bool disk_stop) {
  const std::string& id = job->rec_id;
  {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    // Compares the job and not just the id: if StopJob has taken it, or another job now runs under
    // the same id, this one is no longer ours to settle.
    if (it == jobs_.end() || it->second != job) return;
    jobs_.erase(it);
    job->h->jobs.erase(id);
    DetachIfIdleLocked(job->h);
    UpdateSleepLocked();
    // Until the row is final the step must not take it for startable.
    ending_[id] = Ending::kSettling;
  }
  // The destructor calls Settled on each return path below, after the row has been dealt with.
  struct Unmark {
    Impl* r;
    std::string id;
    ~Unmark() { r->Settled(id); }
  } unmark{this, id};
  base::Context bg;
  const int64_t now = NowUnix();
  if (disk_stop) {
    SettleDiskStop(job, now);
    return;
  }
  if (job->part_gone) {
    // The writer noted what its files still hold; that gives the state.
    Finalize(bg, id, job->rule_id);
    return;
  }
  base::Error ing_err = job->h->ing->Err();
  std::string reason = ing_err ? ing_err.Message() : "engine stopped";
  auto row = cfg_.store->Recording(bg, id);
  // The row is left as it is; with the ending mark gone, the next step takes it up as a row
  // without a job.
  if (!row) return;
  // An ingest that ends at or after the padded end has cut nothing off, so this is an ordinary
  // finish.
  if (now >= row->end_at) {
    Finalize(bg, id, job->rule_id);
    return;
  }
  // The reason is written first, because FinalizeFailed sets only the state.
  Mutate(bg, id, [&](store::Recording& r) {
    if (IsFinal(r.state)) return false;
    r.incidents.push_back({now, "refused", 0, reason});
    return true;
  });
  Logf("recording {}: ingest ended ({}), failed without retry", id, reason);
  FinalizeFailed(bg, id);
}

void Recorder::Impl::SettleDiskStop(const std::shared_ptr<Job>& job, int64_t now) {
  const std::string& id = job->rec_id;
  base::Context bg;
  const bool read_only = IsReadOnlyErrno(job->io_errno);
  const store::Incident inc{now, std::string(DiskStopKind(job->io_errno)), 0, job->stop_reason};
  // inc is captured by value because MutateKept may keep this function for a later step.
  auto m = MutateKept(bg, id, [inc](store::Recording& r) {
    if (IsFinal(r.state)) return false;
    r.incidents.push_back(inc);
    std::string s = FinalState(r);
    // The disk cut the recording short, so "done" is lowered to "partial"; "failed" stays as it
    // is.
    r.state = s == "done" ? "partial" : s;
    return true;
  });
  if (m.err && !base::Is(m.err, store::ErrNotFound())) {
    KeepFinal(id, {});
  } else if (cfg_.hub && m.row) {
    // A folder that cannot be written is not a full disk, so it gets the closing event but no
    // disk-full event.
    if (!read_only) {
      nlohmann::ordered_json data = {{"recordingId", id}};
      events::PublishJSON(*cfg_.hub, std::string(events::kDiskFull), ToJSON(*m.row, job->h->name), data);
    }
    PublishRec(m.row->state == "failed" ? events::kRecordingFailed : events::kRecordingDone, m.row, &job->h->name);
  }
  if (read_only) {
    Logf("recording {} stopped: recordings folder not writable ({})", id, job->stop_reason);
  } else {
    Logf("recording {} stopped: disk full", id);
  }
  Changed();
}

// ---- Boot recovery

// The steps of Boot, over one instant.
class Recovery {
 public:
  Recovery(Recorder::Impl& rec, const base::Context& ctx)
      : rec_(rec), ctx_(ctx), now_t_(rec.Now()), now_(base::UnixSeconds(now_t_)) {}

  // Only the first listing can make Boot fail. The later passes do what they can and leave the
  // rest for the running recorder.
  base::Error Run() {
    auto rows = rec_.cfg_.store->ListRecordings(ctx_, InStates({"recording"}));
    if (!rows) return rows.error();
    // Parts of a library restored or moved to other paths are where their
    // recordings now live: their rows follow them first, once.
    if (rec_.CheckDisk()) (void)rec_.RepointFound(ctx_);
    for (const auto& row : *rows) ResumeInterrupted(row);
    CloseUnmarkedParts();
    // Part files removed or cut while the server was down.
    if (rec_.PartsCheckable()) {
      if (auto finished = rec_.cfg_.store->ListRecordings(ctx_, InStates({"done", "partial", "failed"}))) {
        for (const auto& row : *finished) rec_.NoteMissingParts(ctx_, row.id);
      }
    }
    // Must come before WarnAboutFolder, which reads the free space and the missing-disk state.
    rec_.RefreshDisk();
    WarnAboutFolder();
    return {};
  }

 private:
  // What boot found of a recording's parts.
  struct PartsFound {
    int64_t total = 0;                 // bytes of the parts found, open ones cut to whole packets
    std::optional<base::Time> newest;  // the newest modification time of a part
    std::vector<int64_t> missing;      // parts found nowhere: they keep their recorded size
  };

  void ResumeInterrupted(const store::Recording& row) {
    PartsFound found = CloseParts(row);
    double down = 0;
    // The newest modification time among the parts stands for the moment writing stopped, so the
    // outage is now minus that, rounded to a tenth: 83.27 s becomes 83.3. With no part found it
    // stays 0.
    if (found.newest) {
      double s = std::chrono::duration<double>(now_t_ - *found.newest).count();
      down = std::trunc(s * 10 + 0.5) / 10;
    }
    auto note = MissingNote(found);
    const int64_t now = now_;
    rec_.Mutate(ctx_, row.id, [&](store::Recording& r) {
      if (r.state != "recording") return false;
      // Bytes and incidents are set before FinalState reads them. A row whose end is still ahead
      // stays "recording" without a job, and the first steps start it again.
      r.bytes = found.total;
      r.incidents.push_back({now, std::string(kIncidentPowerLoss), down, "server restarted"});
      if (note) r.incidents.push_back(*note);
      if (now >= r.end_at) r.state = FinalState(r);
      return true;
    });
  }

  // A kill between a job's attach and its row's mark leaves an open part
  // under a row that is still "scheduled"; its next start counts the part.
  void CloseUnmarkedParts() {
    auto pending = rec_.cfg_.store->ListRecordings(ctx_, InStates({"scheduled", "conflict"}));
    if (!pending) return;
    for (const auto& row : *pending) {
      auto segs = rec_.cfg_.store->Segments(ctx_, row.id);
      // A row without segments is skipped too, since all_of is true for an empty list.
      if (!segs || std::all_of(segs->begin(), segs->end(), [](auto& s) { return s.closed; })) continue;
      PartsFound found = CloseParts(row);
      rec_.Mutate(ctx_, row.id, [&](store::Recording& r) {
        if (r.state != "scheduled" && r.state != "conflict") return false;
        r.bytes = found.total;
        return true;
      });
    }
  }

  // Cuts the row's open parts to whole packets and closes them. A part the
  // server cannot see is never written down: it keeps what it recorded.
  PartsFound CloseParts(const store::Recording& row) {
    PartsFound found;
    auto segs = rec_.cfg_.store->Segments(ctx_, row.id);
    std::vector<store::Segment> list = segs ? *segs : std::vector<store::Segment>{};
    for (auto& seg : list) {
      auto part = rec_.FindPart(row, seg);
      // Must come before CloseOpen, which takes the end time of an open part from found.newest;
      // the part itself is thus already counted.
      if (part && (!found.newest || part->modified > *found.newest)) found.newest = part->modified;
      if (!seg.closed) CloseOpen(row, seg, part, found);
      if (part) {
        // Counts the smaller of the recorded size and the whole packets on disk. If kPacket is
        // 188, a part recorded as 1880 bytes whose file holds 1000 counts 1000 - 60 = 940. A part
        // longer than its record counts only what was recorded.
        found.total += std::min(seg.bytes, part->size - part->size % kPacket);
      } else {
        found.missing.push_back(seg.seq);
      }
    }
    return found;
  }

  void CloseOpen(const store::Recording& row, store::Segment& seg, const std::optional<FoundPart>& part,
                 const PartsFound& found) {
    if (part) {
      const int64_t whole = part->size - part->size % kPacket;
      // Cut only where the row says the part is: a copy found elsewhere
      // is read, not changed.
      if (!part->elsewhere && whole != part->size && ::truncate(part->path.c_str(), whole) != 0) {
        rec_.Logf("resume: cannot cut {}: {}", part->path, base::ErrnoText(errno));
      }
      // The row counts whole packets even where the file was left uncut, as with a copy found
      // elsewhere.
      seg.bytes = whole;
    }
    seg.closed = true;
    // An end time already recorded is kept; otherwise the newest part seen so far gives the best
    // estimate.
    if (seg.ended_at == 0 && found.newest) seg.ended_at = base::UnixSeconds(*found.newest);
    // Nothing tells when an unreadable part stopped: the boot is the
    // honest upper bound.
    if (seg.ended_at == 0) seg.ended_at = now_;
    (void)rec_.cfg_.store->UpdateSegment(ctx_, seg);
    if (part) {
      rec_.Logf("resume: segment {} of {} truncated to {} bytes", seg.seq, row.id, seg.bytes);
    } else {
      rec_.Logf("resume: segment {} of {} not found at {}: it keeps its {} bytes", seg.seq, row.id, seg.file_rel,
                seg.bytes);
    }
  }

  // The note of parts found nowhere; the missing-files pass takes it back
  // once they are whole again.
  std::optional<store::Incident> MissingNote(const PartsFound& found) const {
    // All missing parts share one incident, their numbers joined as in "2, 5".
    if (found.missing.empty()) return std::nullopt;
    std::string seqs;
    for (int64_t n : found.missing) seqs += (seqs.empty() ? "" : ", ") + std::to_string(n);
    return store::Incident{now_, std::string(kIncidentFilesMissing), 0,
                           fmt::format("part files missing or cut: part {} not found at boot", seqs)};
  }

  // Said at the start, not first at the next recording's failure.
  void WarnAboutFolder() {
    const std::string root = rec_.cfg_.recordings_dir();
    if (rec_.DiskMissing()) return;  // said once already, by the look at the disk
    if (base::Error err = diskx::CheckWritable(root)) {
      rec_.Logf("warning: recordings folder {} is not writable ({}): recordings will fail", root, err.Message());
      return;
    }
    int64_t free = 0;
    {
      std::scoped_lock lock(rec_.mu_);
      free = rec_.free_bytes_;
    }
    // A negative figure raises no warning. Free space equal to the reserve does, because nothing
    // above the reserve is left to record into.
    if (free >= 0 && free <= rec_.Reserve()) {
      rec_.Logf(
          "warning: recordings folder {} has {} MB free, not more than the {} MB kept free: recordings will not "
          "start",
          root, free >> 20, rec_.Reserve() >> 20);
    }
  }

  Recorder::Impl& rec_;
  const base::Context& ctx_;
  // Declared before now_, which is derived from it: members are initialised in declaration order,
  // so swapping the two would read an unset time.
  const base::Time now_t_;
  const int64_t now_;
};

base::Error Recorder::Impl::Boot(const base::Context& ctx) { return Recovery(*this, ctx).Run(); }

}  // namespace luram::recorder
