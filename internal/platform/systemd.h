// The Linux service manager binding: start with the computer and service
// start and stop through systemctl where systemd runs and the package's
// unit is installed, and readiness through sd_notify. systemctl is started
// with an argument vector and --no-ask-password, so it neither runs a shell
// nor waits for a password prompt that nobody sees. Whether the unit is
// enabled is asked of systemd's manager over the system bus instead: every
// settings, state and status answer carries it, and a program started for
// each would cost far more than the answer.
//
// Thread-safety: Systemctl holds only its launcher and may be called from
// any task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/launch.h"
#include "internal/platform/platform.h"

namespace luram::platform::systemd {

inline constexpr std::string_view kUnit = "luram-server.service";

// Whether a unit file of this name is installed under root (in
// /etc/systemd/system, /usr/local/lib/systemd/system,
// /usr/lib/systemd/system or /lib/systemd/system; a link counts).
bool UnitFileInstalled(const std::string& root, std::string_view name);

// The data folder that the installed luram-server.service runs serve on:
// the --data of its ExecStart, drop-in files ("systemctl edit") included;
// "" when no unit is installed under root or it names no folder.
std::string InstalledDataDir(const std::string& root);

// Whether systemd runs on the system under root (/run/systemd/system).
bool Runs(const std::string& root);

// "not available on this platform: install Luram Server with its package
// (see the README)".
const base::Error& ErrInstallWithPackage();

// The state of the unit file named unit ("enabled", "disabled", "static",
// "masked"...) from systemd's manager on the system bus
// (GetUnitFileState of org.freedesktop.systemd1, within 2 s); "" when the
// manager answers with an error (no such unit); nullopt when the bus cannot
// be reached.
using UnitFileStateFunc = std::function<std::optional<std::string>(std::string_view unit)>;
std::optional<std::string> UnitFileStateOverBus(std::string_view unit);

class Systemctl {
 public:
  // is_root: whether this process may change the unit. unit_file_state:
  // how the unit's state is read, systemctl is-enabled where it gives
  // nullopt.
  Systemctl(std::shared_ptr<Launcher> launcher, std::function<bool()> is_root,
            UnitFileStateFunc unit_file_state = UnitFileStateOverBus)
      : launcher_(std::move(launcher)), is_root_(std::move(is_root)), unit_file_state_(std::move(unit_file_state)) {}
  // Enabled when the unit file's state is "enabled"; scope "boot", how
  // "autostart.how.linux", supported for root.
  AutostartState Autostart();
  base::Error SetAutostart(bool on);       // enable or disable
  base::Error ServiceControl(bool start);  // start or stop
  // Starts an enabled unit that is not active; silent.
  void EnsureServiceRunning();

 private:
  base::Result<Outcome> Call(std::initializer_list<std::string_view> args);
  base::Error Change(std::initializer_list<std::string_view> args);
  std::shared_ptr<Launcher> launcher_;
  std::function<bool()> is_root_;
  UnitFileStateFunc unit_file_state_;
};

// sd_notify of state; nothing when no service manager listens.
void Notify(std::string_view state);

// Binds Autostart, SetAutostart and ServiceControl to a Systemctl over
// launcher when systemd runs under root and the unit is installed there;
// false (and the hooks untouched) otherwise.
bool BindWhereInstalled(const std::string& root, std::shared_ptr<Launcher> launcher);

}  // namespace luram::platform::systemd
