#include "internal/app/settings.h"

#include "internal/app/fs_routes.h"

#include <charconv>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/app/api_json.h"
#include "internal/app/server.h"
#include "internal/base/text.h"
#include "internal/mover/mover_json.h"
#include "internal/platform/autostart_json.h"
#include "internal/store/store.h"
#include "internal/update/updater.h"

namespace luram::app {
namespace {

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t start = text.front() == '+' ? 1 : 0;
  if (start == 1 && (text.size() == 1 || text[1] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data() + start, text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

void ApplyNumbers(const Settings& req, Settings& cur) {
  if (InRange(req.pad_before_s, 0, kMaxPadBefore)) cur.pad_before_s = req.pad_before_s;
  if (InRange(req.pad_after_s, 0, kMaxPadAfter)) cur.pad_after_s = req.pad_after_s;
  if (req.delete_watched_after_days >= 0) cur.delete_watched_after_days = req.delete_watched_after_days;
  if (InRange(req.disk_low_percent, kMinDiskLow, kMaxDiskLow)) cur.disk_low_percent = req.disk_low_percent;
}

std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    auto r = base::DecodeRune(s.substr(end));
    size_t n = r.size > 0 ? static_cast<size_t>(r.size) : 1;
    if (end + n > max) break;
    end += n;
  }
  return std::string(s.substr(0, end));
}

void to_json(OJ& j, const Settings& s) {
  j = OJ::object();
  j["name"] = s.name;
  j["recordingsPath"] = s.recordings_path;
  j["padBeforeS"] = s.pad_before_s;
  j["padAfterS"] = s.pad_after_s;
  j["deleteWatchedAfterDays"] = s.delete_watched_after_days;
  j["diskLowPercent"] = s.disk_low_percent;
  if (s.move_existing) j["moveExisting"] = true;
  if (!s.default_recordings_path.empty()) j["defaultRecordingsPath"] = s.default_recordings_path;
  if (s.autostart) j["autostart"] = *s.autostart;
  if (s.set_autostart) j["setAutostart"] = *s.set_autostart;
  if (s.move) j["move"] = *s.move;
  if (s.auto_update) j["autoUpdate"] = *s.auto_update;
  if (s.set_auto_update) j["setAutoUpdate"] = *s.set_auto_update;
  if (s.p2p_enabled) j["p2pEnabled"] = *s.p2p_enabled;
  if (s.set_p2p_enabled) j["setP2PEnabled"] = *s.set_p2p_enabled;
  if (s.remote_hub) j["remoteHub"] = *s.remote_hub;
  if (s.set_remote_hub) j["setRemoteHub"] = *s.set_remote_hub;
}

base::Error DecodeSettingsRequest(const nlohmann::json& j, Settings& req) {
  // Absent numbers keep the -1 the caller set, which means "unchanged".
  FieldReader f(j);
  req.move_existing = false;
  f.Text("name", req.name)
      .Text("recordingsPath", req.recordings_path)
      .Int("padBeforeS", req.pad_before_s)
      .Int("padAfterS", req.pad_after_s)
      .Int("deleteWatchedAfterDays", req.delete_watched_after_days)
      .Int("diskLowPercent", req.disk_low_percent)
      .Bool("moveExisting", req.move_existing)
      .Bool("setAutostart", req.set_autostart)
      .Bool("setAutoUpdate", req.set_auto_update)
      .Bool("setP2PEnabled", req.set_p2p_enabled)
      .Bool("setRemoteHub", req.set_remote_hub);
  return f.Err();
}

// ---- The App's settings

void App::LoadSettings(const base::Context& ctx) {
  Settings s;
  if (auto row = st_->Identity(ctx, cfg_.name)) s.name = row->name;
  s.recordings_path = st_->Setting(ctx, "recordings_path");
  s.pad_before_s = ParseStoredInt(st_->Setting(ctx, "pad_before_s"), kDefaultPadBefore);
  s.pad_after_s = ParseStoredInt(st_->Setting(ctx, "pad_after_s"), kDefaultPadAfter);
  s.delete_watched_after_days = ParseStoredInt(st_->Setting(ctx, "delete_watched_after_days"), 0);
  s.disk_low_percent = ParseStoredInt(st_->Setting(ctx, "disk_low_percent"), kDefaultDiskLow);
  s.auto_update = ParseStoredSwitch(st_->Setting(ctx, "auto_update"));
  s.p2p_enabled = ParseStoredSwitch(st_->Setting(ctx, "p2p_enabled"));
  s.remote_hub = ParseStoredSwitch(st_->Setting(ctx, "remote_hub"));
  std::scoped_lock lock(mu_);
  settings_ = std::move(s);
}

Settings App::CurrentSettings() const {
  std::scoped_lock lock(mu_);
  return settings_;
}

std::string App::RecordingsDir() const {
  std::scoped_lock lock(mu_);
  return settings_.recordings_path.empty() ? cfg_.recordings_dir : settings_.recordings_path;
}

std::pair<int64_t, int64_t> App::Pads() const {
  std::scoped_lock lock(mu_);
  return {settings_.pad_before_s, settings_.pad_after_s};
}

Settings App::SettingsOut() const {
  Settings s = CurrentSettings();
  if (s.recordings_path.empty()) s.recordings_path = cfg_.recordings_dir;
  s.move_existing = false;
  s.default_recordings_path = cfg_.recordings_dir;
  s.auto_update = s.auto_update.value_or(true);
  s.p2p_enabled = s.p2p_enabled.value_or(true);
  s.remote_hub = s.remote_hub.value_or(true);
  s.set_autostart.reset();
  s.set_auto_update.reset();
  s.set_p2p_enabled.reset();
  s.set_remote_hub.reset();
  s.move = mv_ ? mv_->Snapshot() : std::nullopt;
  platform::AutostartState a = platform::Autostart();
  if (a.supported || !a.how.empty()) {
    s.autostart = a;
  } else {
    s.autostart.reset();
  }
  return s;
}

base::Result<Settings> App::PutSettings(const base::Context& ctx, const Settings& req) {
  std::scoped_lock put(put_mu_);
  auto out = ApplySettings(ctx, req);
  // Earlier steps may have written their rows before the one that failed:
  // the record shows what is stored. The request's context may be what
  // ended, so the reload does not run under it.
  if (!out) LoadSettings(base::Context::Background());
  return out;
}

base::Result<Settings> App::ApplySettings(const base::Context& ctx, const Settings& req) {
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
  if (req.set_auto_update) {
    if (auto err = st_->SetSetting(ctx, "auto_update", sw(*req.set_auto_update))) return base::Fail(err);
    work.auto_update = *req.set_auto_update;
    upd_->SetAuto(*req.set_auto_update);
  }
  if (req.set_p2p_enabled) {
    if (auto err = st_->SetSetting(ctx, "p2p_enabled", sw(*req.set_p2p_enabled))) return base::Fail(err);
    work.p2p_enabled = *req.set_p2p_enabled;
    Changed();
  }
  if (req.set_remote_hub) {
    if (auto err = st_->SetSetting(ctx, "remote_hub", sw(*req.set_remote_hub))) return base::Fail(err);
    work.remote_hub = *req.set_remote_hub;
    std::string host = RelayDisplayHost(RelayURL());
    log_("relay: remote access through {} {}", host, *req.set_remote_hub ? "enabled" : "disabled");
    Changed();
  }

  std::string name(base::TrimSpace(req.name));
  if (!name.empty() && name != work.name) {
    name = CutUTF8(name, kMaxNameBytes);
    if (auto err = st_->SetServerName(ctx, name)) return base::Fail(err);
    RenameCachedIdentity(name);
    work.name = name;
    NudgeDiscovery();
  }

  // The folder row is the last write: an update that fails before it
  // leaves the old folder current, and one that gets past it has nothing
  // left that could fail before the recorder is told and the move starts.
  std::string old_dir = RecordingsDir();
  auto folder = CheckFolderChange(*this, ctx, req.recordings_path, req.move_existing, mv_->IsRunning());
  if (!folder) return base::Fail(folder.error());
  auto refuse = [&](base::Error err) {
    if (folder->change && !folder->target.existed) browser_->Undo(folder->target);
    return base::Fail(std::move(err));
  };

  ApplyNumbers(req, work);
  if (auto err = st_->SetSetting(ctx, "pad_before_s", std::to_string(work.pad_before_s))) return refuse(err);
  if (auto err = st_->SetSetting(ctx, "pad_after_s", std::to_string(work.pad_after_s))) return refuse(err);
  if (auto err = st_->SetSetting(ctx, "delete_watched_after_days", std::to_string(work.delete_watched_after_days))) {
    return refuse(err);
  }
  if (auto err = st_->SetSetting(ctx, "disk_low_percent", std::to_string(work.disk_low_percent))) {
    return refuse(err);
  }

  if (folder->change) {
    if (auto err = st_->SetSetting(ctx, "recordings_path", folder->path)) return refuse(err);
    work.recordings_path = folder->path;
    log_("recordings folder: {} → {} (move existing: {}, {} recordings)", old_dir, folder->path, req.move_existing,
         folder->plan ? folder->plan->ids.size() : 0);
  }
  {
    std::scoped_lock lock(mu_);
    settings_ = work;
  }
  if (folder->change) {
    rec_->Kick();
    Changed();
  }
  if (folder->plan) {
    base::Context run;
    {
      std::scoped_lock lock(start_mu_);
      run = run_ctx_;
    }
    (void)mv_->StartMove(run, old_dir, folder->path, std::move(*folder->plan));
  }
  return SettingsOut();
}

mover::Plan App::PlanMove(const base::Context& ctx, const std::string& target) { return mv_->PlanMove(ctx, target); }

void App::BuildMover() {
  fsbrowse::Hooks bh;
  bh.getenv = opts_.getenv;
  browser_ = std::make_unique<fsbrowse::Browser>(std::move(bh));
  mover::Host mh;
  mh.store = st_.get();
  mh.hub = hub_.get();
  mh.is_recording = [this](const std::string& id) { return rec_->IsRunning(id); };
  mh.lock_recordings = [this](const std::function<void()>& fn) { rec_->LockRecordings(fn); };
  mh.changed = [this] { Changed(); };
  mh.logf = log_.Func();
  mh.default_dir = cfg_.recordings_dir;
  mh.data_dir = cfg_.data_dir;
  mh.clock = opts_.clock;
  mh.ops = opts_.mover_ops;
  mv_ = std::make_unique<mover::Mover>(std::move(mh));
}

bool App::UpdateBlocked(const base::Context& ctx) {
  auto counts = rec_->ActiveCount();
  if (counts.recordings > 0 || counts.ingests > 0) return true;
  if (mv_ && mv_->IsRunning()) return true;
  store::RecordingFilter f;
  f.states = {"scheduled", "conflict", "recording"};
  auto rows = st_->ListRecordings(ctx, f);
  if (!rows) return false;
  int64_t now = base::UnixSeconds(opts_.clock->Now());
  for (const auto& r : *rows) {
    if (r.end_at > now && r.start_at <= now + 600) return true;
  }
  return false;
}

int64_t App::NextRecordingAt(const base::Context& ctx) {
  store::RecordingFilter f;
  f.states = {"scheduled"};
  auto rows = st_->ListRecordings(ctx, f);
  if (!rows) return 0;
  int64_t now = base::UnixSeconds(opts_.clock->Now()), best = 0;
  for (const auto& r : *rows) {
    if (r.end_at > now && (best == 0 || r.start_at < best)) best = r.start_at;
  }
  return best;
}

}  // namespace luram::app
