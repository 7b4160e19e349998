// The settings service: the in-memory settings record (loaded from the
// settings table and the server row), the update that applies a request in
// its fixed order (switches, name, folder check, numbers, the folder row
// last, then the move), and the two components of the recordings folder
// that it owns: the folder browser and the recordings mover. It is the
// folder routes' host.
//
// Thread-safety: every call may come from any task once Attach returned.
// The record is guarded by mu_; PutSettings serialises whole updates
// through put_mu_, taken first and held across its store calls and folder
// I/O, so that two updates cannot both pass the move check and start two
// moves.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/app/fs_host.h"
#include "internal/app/handoffs.h"
#include "internal/app/settings.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logx/logx.h"
#include "internal/mover/mover.h"
#include "internal/platform/platform.h"

namespace luram::store {
class Store;
}
namespace luram::events {
class Hub;
}
namespace luram::recorder {
class Recorder;
}
namespace luram::update {
class Updater;
}

namespace luram::app {

// The recordings-folder step of the settings update, up to the store write:
// the new folder checked and made (Prepare with creation), the move planned
// and the free space judged.
struct FolderChange {
  bool change = false;  // false: the same folder, nothing to write
  std::string path;     // the cleaned folder to store
  fsbrowse::Target target;
  std::optional<mover::Plan> plan;  // a move to start: moveExisting and at least one recording
};
// Errors: 409 "move_in_progress" while a move runs (before any check); the
// folder check's refusal; 507 "insufficient_space" after the folders the
// check made have been removed again.
base::Result<FolderChange> CheckFolderChange(FsHost& host, const base::Context& ctx, std::string_view requested,
                                             bool move_existing, bool move_running);

struct SettingsDeps {
  store::Store* store = nullptr;
  events::Hub* hub = nullptr;
  const base::Clock* clock = &base::SystemClock();
  platform::Getenv getenv = platform::ProcessEnvironment();
  std::string config_name;  // the configured server name
  std::string default_dir;  // the configured recordings folder
  std::string data_dir;
  mover::FileOps mover_ops;  // tests make one block or fail
  logx::Logger log = logx::Tagged("server");
  // What an update tells the others: a change for the status loop, a new
  // name (the state view's kept identity, then discovery), the relay
  // endpoint's host for the log line, and the run context a move runs under.
  ChangeSink* changes = nullptr;
  // Switches direct access on or off (empty while it is not built).
  std::function<void(bool on)> p2p_switch;
  // Switches the relay link on or off (empty or doing nothing while no
  // relay runs).
  std::function<void(bool on)> relay_switch;
  std::function<void(const std::string&)> renamed;
  std::function<std::string()> relay_host;
  std::function<base::Context()> run_context;
};

class SettingsService final : public FsHost, public SettingsView {
 public:
  // Loads the record. Fails when the store is missing.
  static base::Result<std::unique_ptr<SettingsService>> New(const base::Context& ctx, SettingsDeps deps);
  ~SettingsService() override;
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  // The components built after the settings, which the update drives;
  // builds the mover. Called once, before any other call but the record's
  // readers.
  void Attach(recorder::Recorder* rec, update::Updater* upd);

  // SettingsView.
  Settings CurrentSettings() const override;
  // The current recordings folder (the setting, else the configured one).
  std::string RecordingsDir() const override;
  // The default paddings of the current settings (before, after).
  std::pair<int64_t, int64_t> Pads() const override;
  // The view for clients.
  Settings SettingsOut() const;
  // Applies a request in the fixed order; the new view or the first error
  // (an APIError or a store error). After a failure the record is read
  // again, as earlier steps may have written their rows.
  base::Result<Settings> PutSettings(const base::Context& ctx, const Settings& req);

  mover::Mover& Mover() { return *mv_; }
  // Ends a running move, interrupted; before the store and the recorder
  // close.
  void StopMover();

  // FsHost.
  std::string ConfiguredRecordingsDir() override { return deps_.default_dir; }
  std::string DataDir() override { return deps_.data_dir; }
  const fsbrowse::Browser& Browser() override { return *browser_; }
  mover::Plan PlanMove(const base::Context& ctx, const std::string& target) override;

 private:
  SettingsService(const base::Context& ctx, SettingsDeps deps);
  void Load(const base::Context& ctx);
  base::Result<Settings> Apply(const base::Context& ctx, const Settings& req);

  SettingsDeps deps_;
  recorder::Recorder* rec_ = nullptr;
  update::Updater* upd_ = nullptr;
  mutable std::mutex mu_;  // guards settings_
  Settings settings_;
  std::mutex put_mu_;
  std::unique_ptr<fsbrowse::Browser> browser_;
  std::unique_ptr<mover::Mover> mv_;
};

}  // namespace luram::app
