#include "internal/platform/systemd.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <vector>

#include "internal/base/text.h"

namespace luram::platform::systemd {
namespace {

std::string Under(const std::string& root, std::string_view path) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

}  // namespace

bool UnitFileInstalled(const std::string& root, std::string_view name) {
  for (std::string_view dir : {"/etc/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                               "/lib/systemd/system"}) {
    struct stat st {};
    std::string path = Under(root, dir) + "/" + std::string(name);
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

bool Runs(const std::string& root) {
  struct stat st {};
  std::string path = Under(root, "/run/systemd/system");
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const base::Error& ErrInstallWithPackage() {
  static const base::Error e =
      base::Error::New("not available on this platform: install Luram Server with its package (see the README)");
  return e;
}

base::Result<Outcome> Systemctl::Call(std::initializer_list<std::string_view> args) {
  Command cmd{{"systemctl"}};
  for (std::string_view a : args) cmd.argv.emplace_back(a);
  return launcher_->Run(cmd);
}

base::Error Systemctl::Change(std::initializer_list<std::string_view> args) {
  auto run = Call(args);
  base::Error err = run ? OutcomeError(*run) : run.error();
  if (!err) return {};
  std::string joined = "systemctl";
  for (std::string_view a : args) joined += " " + std::string(a);
  return base::Wrap(err, "{}", joined);
}

std::optional<std::string> UnitFileStateOverBus(std::string_view unit) {
  sd_bus* bus = nullptr;
  if (::sd_bus_open_system(&bus) < 0) return std::nullopt;
  // A manager that hangs must not hold a settings answer for sd-bus's
  // default of 25 s.
  (void)::sd_bus_set_method_call_timeout(bus, 2'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string name(unit);
  int r = ::sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", "GetUnitFileState", &error, &reply, "s",
                               name.c_str());
  std::optional<std::string> state;
  const char* answer = nullptr;
  if (r >= 0 && ::sd_bus_message_read(reply, "s", &answer) >= 0 && answer) {
    state = answer;
  } else if (r < 0 && ::sd_bus_error_is_set(&error) && !::sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY) &&
             !::sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) &&
             !::sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    state = "";  // the manager answered: no such unit, or not allowed
  }
  ::sd_bus_error_free(&error);
  ::sd_bus_message_unref(reply);
  ::sd_bus_flush_close_unref(bus);
  return state;
}

AutostartState Systemctl::Autostart() {
  AutostartState s;
  s.scope = "boot";
  s.how = "autostart.how.linux";
  s.supported = is_root_();
  std::optional<std::string> state = unit_file_state_ ? unit_file_state_(kUnit) : std::nullopt;
  if (!state) {
    auto run = Call({"is-enabled", kUnit});
    state = run ? std::string(base::TrimSpace(run->output)) : "";
  }
  s.enabled = *state == "enabled";
  return s;
}

base::Error Systemctl::SetAutostart(bool on) {
  return Change({"--no-ask-password", on ? "enable" : "disable", kUnit});
}

base::Error Systemctl::ServiceControl(bool start) {
  return Change({"--no-ask-password", start ? "start" : "stop", kUnit});
}

void Systemctl::EnsureServiceRunning() {
  auto enabled = Call({"is-enabled", kUnit});
  if (!enabled || base::TrimSpace(enabled->output) != "enabled") return;
  auto active = Call({"is-active", kUnit});
  if (!active || base::TrimSpace(active->output) == "active") return;
  (void)Call({"--no-ask-password", "start", kUnit});
}

void Notify(std::string_view state) { (void)::sd_notify(0, std::string(state).c_str()); }

bool BindWhereInstalled(const std::string& root, std::shared_ptr<Launcher> launcher) {
  if (!Runs(root) || !UnitFileInstalled(root, kUnit)) return false;
  auto ctl = std::make_shared<Systemctl>(std::move(launcher), [] { return ::geteuid() == 0; });
  Autostart = [ctl] { return ctl->Autostart(); };
  SetAutostart = [ctl](bool on) { return ctl->SetAutostart(on); };
  ServiceControl = [ctl](bool start) { return ctl->ServiceControl(start); };
  return true;
}

}  // namespace luram::platform::systemd
