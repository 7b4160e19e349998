/*
 * Holds the current settings in settings_ and carries out updates to them. New loads the record
 * from the store, and Attach must then supply the recorder, the updater, the folder browser and
 * the mover before an update can run. PutSettings lets one update through at a time: Apply changes
 * a working copy, writes the rows and publishes the copy once the writes have succeeded. When
 * Apply fails, Load rebuilds the record from the store. Readers take mu_ briefly and get copies.
 */
#include "internal/app/settings_service.h"

#include "internal/app/api_error.h"
#include "internal/base/text.h"
#include "internal/fsbrowse/paths.h"
#include "internal/recorder/recorder.h"
#include "internal/store/store.h"
#include "internal/update/updater.h"

namespace luram::app {

// Decides in stages whether the requested folder replaces the current one, and may create it on
// the way. The caller must undo that creation if a later step of its own fails. PlanMove is asked
// for the move's contents, but nothing is moved here.
base::Result<FolderChange> CheckFolderChange(FsHost& host, const base::Context& ctx, std::string_view requested,
                                             bool move_existing, bool move_running) {
  FolderChange out;
  std::string want(base::TrimSpace(requested));
  std::string current = host.RecordingsDir();
  // An empty request means unchanged. This test precedes the running-move refusal, so a client
  // that sends the current folder back with other settings is not turned away during a move.
  if (want.empty() || SamePath(want, current)) return out;
  if (move_running) {
    return base::Fail(APIErr(409, "move_in_progress", "recordings are being moved to another folder"));
  }
  auto t = host.Browser().Prepare(want, host.DataDir(), true);
  if (!t) return base::Fail(FsErr(t.error()));
  // The check resolved the path: the current folder under another name is
  // no change, or a move would carry it into itself.
  if (fsbrowse::SameFolder(t->path, current)) return out;
  mover::Plan plan;
  bool crossing = false;
  // Without moveExisting the plan stays empty and crossing stays false, so the space verdict
  // counts no bytes to be copied.
  if (move_existing) {
    plan = host.PlanMove(ctx, t->path);
    crossing = !host.Browser().SameVolume(current, t->path);
  }
  SpaceVerdict v = SpaceVerdictFor(t->free_bytes, crossing, plan.bytes);
  if (!v.code.empty()) {
    // A folder that was there before the check is kept; one that Prepare made is removed again.
    if (!t->existed) host.Browser().Undo(*t);
    return base::Fail(APIErr(507, v.code, v.message));
  }
  out.change = true;
  out.path = t->path;
  out.target = *t;
  // With nothing to move, the folder still changes but plan stays unset, so the caller starts no
  // move.
  if (move_existing && !plan.ids.empty()) out.plan = std::move(plan);
  return out;
}

base::Result<std::unique_ptr<SettingsService>> SettingsService::New(const base::Context& ctx, SettingsDeps deps) {
  // The constructor's Load dereferences the store, so it must be checked before construction.
  if (!deps.store) return base::Fail(base::Errorf("settings: no store"));
  return std::unique_ptr<SettingsService>(new SettingsService(ctx, std::move(deps)));
}

// The defaults in SettingsDeps don't cover a caller that sets clock or getenv to null or empty, so
// both are filled in again before use.
SettingsService::SettingsService(const base::Context& ctx, SettingsDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &base::SystemClock();
  if (!deps_.getenv) deps_.getenv = platform::ProcessEnvironment();
  Load(ctx);
}

SettingsService::~SettingsService() { StopMover(); }

// The mover's callbacks keep the raw rec pointer, so the recorder must outlive the mover's use of
// it; StopMover ends that use. mv_ is null until this has run, which StopMover and SettingsOut
// allow for but Apply does not.
void SettingsService::Attach(recorder::Recorder* rec, update::Updater* upd) {
  rec_ = rec;
  upd_ = upd;
  fsbrowse::Hooks bh;
  bh.getenv = deps_.getenv;
  browser_ = std::make_unique<fsbrowse::Browser>(std::move(bh));
  mover::Host mh;
  mh.store = deps_.store;
  mh.hub = deps_.hub;
  mh.is_recording = [rec](const std::string& id) { return rec->IsRunning(id); };
  mh.lock_recordings = [rec](const std::function<void()>& fn) { rec->LockRecordings(fn); };
  mh.changed = [changes = deps_.changes] { changes->Changed(); };
  mh.logf = deps_.log.Func();
  mh.default_dir = deps_.default_dir;
  mh.data_dir = deps_.data_dir;
  mh.clock = deps_.clock;
  mh.ops = deps_.mover_ops;
  mv_ = std::make_unique<mover::Mover>(std::move(mh));
}

void SettingsService::StopMover() {
  if (mv_) mv_->Stop();
}

// Builds a whole new record and takes mu_ just to swap it in, so readers don't wait for the store
// and never see a half-loaded record. Text that is no decimal number gives the default, and switch
// text other than "0" reads as on.
void SettingsService::Load(const base::Context& ctx) {
  store::Store& st = *deps_.store;
  Settings s;
  if (auto row = st.Identity(ctx, deps_.config_name)) s.name = row->name;
  s.recordings_path = st.Setting(ctx, "recordings_path");
  s.pad_before_s = ParseStoredInt(st.Setting(ctx, "pad_before_s"), kDefaultPadBefore);
  s.pad_after_s = ParseStoredInt(st.Setting(ctx, "pad_after_s"), kDefaultPadAfter);
  s.delete_watched_after_days = ParseStoredInt(st.Setting(ctx, "delete_watched_after_days"), 0);
  s.disk_low_percent = ParseStoredInt(st.Setting(ctx, "disk_low_percent"), kDefaultDiskLow);
  s.auto_update = ParseStoredSwitch(st.Setting(ctx, "auto_update"));
  s.p2p_enabled = ParseStoredSwitch(st.Setting(ctx, "p2p_enabled"));
  s.remote_hub = ParseStoredSwitch(st.Setting(ctx, "remote_hub"));
  std::scoped_lock lock(mu_);
  settings_ = std::move(s);
}

Settings SettingsService::CurrentSettings() const {
  std::scoped_lock lock(mu_);
  return settings_;
}

// Takes mu_, which is not recursive, so it must not be called with that lock held.
std::string SettingsService::RecordingsDir() const {
  std::scoped_lock lock(mu_);
  return settings_.recordings_path.empty() ? deps_.default_dir : settings_.recordings_path;
}

std::pair<int64_t, int64_t> SettingsService::Pads() const {
  std::scoped_lock lock(mu_);
  return {settings_.pad_before_s, settings_.pad_after_s};
}

// Works on a copy, so filling in the default folder here does not turn it into a stored choice.
// The request-only fields are cleared, and the move and autostart states are read afresh at each
// call.
Settings SettingsService::SettingsOut() const {
  Settings s = CurrentSettings();
  if (s.recordings_path.empty()) s.recordings_path = deps_.default_dir;
  s.move_existing = false;
  s.default_recordings_path = deps_.default_dir;
  s.auto_update = s.auto_update.value_or(true);
  s.p2p_enabled = s.p2p_enabled.value_or(true);
  s.remote_hub = s.remote_hub.value_or(true);
  s.set_autostart.reset();
  s.set_auto_update.reset();
  s.set_p2p_enabled.reset();
  s.set_remote_hub.reset();
  s.move = mv_ ? mv_->Snapshot() : std::nullopt;
  platform::AutostartState a = platform::Autostart();
  // An unsupported autostart is still shown when the platform gives a text in how; with neither,
  // the field is left out.
  if (a.supported || !a.how.empty()) {
    s.autostart = a;
  } else {
    s.autostart.reset();
  }
  return s;
}

base::Result<Settings> SettingsService::PutSettings(const base::Context& ctx, const Settings& req) {
  std::scoped_lock put(put_mu_);
  auto out = Apply(ctx, req);
  // Earlier steps may have written their rows before the one that failed:
  // the record shows what is stored. The request's context may be what
  // ended, so the reload does not run under it.
  if (!out) Load(base::Context::Background());
  return out;
}

// All changes gather in work, and settings_ is untouched until the end. The request switches come
// first and take effect at once, so a later failure does not turn them back. Runs under put_mu_,
// taken by PutSettings.
base::Result<Settings> SettingsService::Apply(const base::Context& ctx, const Settings& req) {
  store::Store& st = *deps_.store;
  Settings work = CurrentSettings();
  auto sw = [](bool on) { return on ? "1" : "0"; };

  if (req.set_autostart) {
    if (auto err = platform::SetAutostart(*req.set_autostart)) {
      if (base::Is(err, platform::ErrStartupManaged())) {
        return base::Fail(APIErr(409, "autostart_unsupported", err.Message()));
      }
      return base::Fail(APIErr(403, "autostart_denied", err.Message()));
    }
  }
  // The row is written before the updater is told, so a failed write leaves the updater as it was.
  // The two switches below keep the same order.
  if (req.set_auto_update) {
    if (auto err = st.SetSetting(ctx, "auto_update", sw(*req.set_auto_update))) return base::Fail(err);
    work.auto_update = *req.set_auto_update;
    upd_->SetAuto(*req.set_auto_update);
  }
  if (req.set_p2p_enabled) {
    if (auto err = st.SetSetting(ctx, "p2p_enabled", sw(*req.set_p2p_enabled))) return base::Fail(err);
    work.p2p_enabled = *req.set_p2p_enabled;
    if (deps_.p2p_switch) deps_.p2p_switch(*req.set_p2p_enabled);
    deps_.changes->Changed();
  }
  if (req.set_remote_hub) {
    if (auto err = st.SetSetting(ctx, "remote_hub", sw(*req.set_remote_hub))) return base::Fail(err);
    work.remote_hub = *req.set_remote_hub;
    if (deps_.relay_switch) deps_.relay_switch(*req.set_remote_hub);
    deps_.log("relay: remote access through {} {}", deps_.relay_host(), *req.set_remote_hub ? "enabled" : "disabled");
    deps_.changes->Changed();
  }

  std::string name(base::TrimSpace(req.name));
  if (!name.empty() && name != work.name) {
    name = CutUTF8(name, kMaxNameBytes);
    if (auto err = st.SetServerName(ctx, name)) return base::Fail(err);
    work.name = name;
    deps_.renamed(name);
  }

  // The folder row is the last write: an update that fails before it
  // leaves the old folder current, and one that gets past it has nothing
  // left that could fail before the recorder is told and the move starts.
  std::string old_dir = RecordingsDir();
  // old_dir was read before the new record is published; afterwards RecordingsDir would return the
  // new folder, and the move would lose its source.
  auto folder = CheckFolderChange(*this, ctx, req.recordings_path, req.move_existing, mv_->IsRunning());
  if (!folder) return base::Fail(folder.error());
  // Used for failures after the folder check: it removes a folder made for this request before
  // passing the error on. Without a change, target was not filled in and there is nothing to undo.
  auto refuse = [&](base::Error err) {
    if (folder->change && !folder->target.existed) browser_->Undo(folder->target);
    return base::Fail(std::move(err));
  };

  // The rows are written from work, not req, so the -1 of an absent number is not stored in place
  // of the current value.
  ApplyNumbers(req, work);
  if (auto err = st.SetSetting(ctx, "pad_before_s", std::to_string(work.pad_before_s))) return refuse(err);
  if (auto err = st.SetSetting(ctx, "pad_after_s", std::to_string(work.pad_after_s))) return refuse(err);
  if (auto err = st.SetSetting(ctx, "delete_watched_after_days", std::to_string(work.delete_watched_after_days))) {
    return refuse(err);
  }
  if (auto err = st.SetSetting(ctx, "disk_low_percent", std::to_string(work.disk_low_percent))) {
    return refuse(err);
  }

  if (folder->change) {
    if (auto err = st.SetSetting(ctx, "recordings_path", folder->path)) return refuse(err);
    work.recordings_path = folder->path;
    deps_.log("recordings folder: {} → {} (move existing: {}, {} recordings)", old_dir, folder->path, req.move_existing,
              folder->plan ? folder->plan->ids.size() : 0);
  }
  {
    // The block ends the lock before SettingsOut takes mu_ again, which would otherwise deadlock.
    // Publishing before Kick means that whoever reads the record in response finds the new folder.
    std::scoped_lock lock(mu_);
    settings_ = work;
  }
  if (folder->change) {
    rec_->Kick();
    deps_.changes->Changed();
  }
  // The move gets the run context because it outlasts this request, whose own context may end
  // sooner.
  if (folder->plan) (void)mv_->StartMove(deps_.run_context(), old_dir, folder->path, std::move(*folder->plan));
  return SettingsOut();
}

mover::Plan SettingsService::PlanMove(const base::Context& ctx, const std::string& target) {
  return mv_->PlanMove(ctx, target);
}

}  // namespace luram::app
