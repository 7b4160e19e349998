/*
 * Ties the start-up hooks to systemd when it runs under the given root and the server's unit is
 * installed there. The hooks then share one Systemctl, which makes changes by running systemctl
 * and reads the enabled state over the system bus, with systemctl as the fallback. Apart from
 * that, the unit file and its drop-ins are parsed as text to find the data folder the service was
 * given. Lookups that fail give an empty or false answer, while failed changes return an error.
 */
#include "internal/platform/systemd.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "internal/base/syserr.h"
#include "internal/base/text.h"

namespace luram::platform::systemd {
namespace {

// Trailing slashes of root go first, so "/" becomes "" and "/etc" stays "/etc", while "/tmp/r/"
// gives "/tmp/r/etc". The path must begin with a slash.
std::string Under(const std::string& root, std::string_view path) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

}  // namespace

namespace {

constexpr std::string_view kUnitDirs[] = {"/etc/systemd/system", "/usr/local/lib/systemd/system",
                                          "/usr/lib/systemd/system", "/lib/systemd/system"};

// The unit file that systemd reads for name: the first of its folders, in
// their order of precedence, that holds it.
std::string UnitFilePath(const std::string& root, std::string_view name) {
  for (std::string_view dir : kUnitDirs) {
    struct stat st {};
    std::string path = Under(root, dir) + "/" + std::string(name);
    // stat follows links, so a link to a regular file counts and a dangling one does not.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return "";
}

// The --data of the serve command an ExecStart line runs; "" for none.
std::string DataFlagOf(std::string_view exec) {
  std::vector<std::string> words;
  for (size_t i = 0; i < exec.size();) {
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    size_t end = i;
    while (end < exec.size() && exec[end] != ' ' && exec[end] != '\t') ++end;
    // Trailing blanks leave an empty word here, which is skipped; i is then at the end of the line
    // and the loop stops.
    if (end > i) {
      std::string w(exec.substr(i, end - i));
      // A lone quote is both first and last character of its word; the length check leaves it as
      // it is.
      if (w.size() >= 2 && (w.front() == '"' || w.front() == '\'') && w.back() == w.front()) {
        w = w.substr(1, w.size() - 2);
      }
      words.push_back(std::move(w));
    }
    i = end;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    for (std::string_view flag : {"--data", "-data"}) {
      if (words[i] == flag && i + 1 < words.size()) return words[i + 1];
      // "--data /srv/luram" and "--data=/srv/luram" both give "/srv/luram". The "=" in the prefix
      // keeps longer flags that merely begin the same way from matching, and a flag that is the
      // last word has no value and is passed over.
      if (words[i].starts_with(std::string(flag) + "=")) return words[i].substr(flag.size() + 1);
    }
  }
  return "";
}

// The data folder of the last ExecStart in text, what an earlier file gave
// when text has none; an empty "ExecStart=" clears it.
void ReadExecStart(std::string_view text, std::string& data) {
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    // A last line without a line break runs to the end of the text, and setting the position to
    // text.size() ends the loop.
    std::string_view line = base::TrimSpace(text.substr(at, nl == std::string_view::npos ? nl : nl - at));
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.starts_with("ExecStart=")) continue;
    std::string_view exec = base::TrimSpace(line.substr(10));
    // Replaces the earlier value even when this line has no data flag. "ExecStart=" followed by
    // "ExecStart=x --data /b" leaves "/b".
    data = DataFlagOf(exec);
  }
}

}  // namespace

bool UnitFileInstalled(const std::string& root, std::string_view name) { return !UnitFilePath(root, name).empty(); }

std::string InstalledDataDir(const std::string& root) {
  std::string unit = UnitFilePath(root, kUnit);
  if (unit.empty()) return "";
  auto text = base::ReadWholeFile(unit, 1 << 20);
  if (!text) return "";
  std::string data;
  ReadExecStart(*text, data);
  // What "systemctl edit" wrote over the package's unit, in systemd's
  // order: by file name, wherever the folder is.
  std::vector<std::filesystem::path> dropins;
  for (std::string_view dir : kUnitDirs) {
    std::error_code ec;
    // With an error code the iterator does not throw: a missing drop-in folder, the usual case,
    // simply yields no entries.
    for (const auto& e : std::filesystem::directory_iterator(Under(root, dir) + "/" + std::string(kUnit) + ".d", ec)) {
      if (e.path().extension() == ".conf") dropins.push_back(e.path());
    }
  }
  // Only the file name counts: 10-a.conf below /usr/lib is read before 20-b.conf below /etc, and
  // the last ExecStart read decides.
  std::sort(dropins.begin(), dropins.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  for (const auto& d : dropins) {
    // A drop-in that cannot be read leaves the folder found so far.
    if (auto more = base::ReadWholeFile(d.string(), 1 << 20)) ReadExecStart(*more, data);
  }
  return data;
}

bool Runs(const std::string& root) {
  struct stat st {};
  std::string path = Under(root, "/run/systemd/system");
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const base::Error& ErrInstallWithPackage() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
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
  // Joins two kinds of failure: the launcher gave no outcome, or the outcome itself stands for an
  // error.
  base::Error err = run ? OutcomeError(*run) : run.error();
  if (!err) return {};
  // Names the command in the error, for example "systemctl --no-ask-password enable
  // luram-server.service".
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
  // The bus call needs a string that ends in a zero byte, which a string_view does not promise.
  const std::string name(unit);
  int r =
      ::sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", "GetUnitFileState", &error, &reply, "s", name.c_str());
  // Stays nullopt when nobody answered for the manager, which sends Autostart to systemctl. Any
  // other error reported by the bus counts as an answer and becomes "", so no program is started
  // for it.
  std::optional<std::string> state;
  const char* answer = nullptr;
  if (r >= 0 && ::sd_bus_message_read(reply, "s", &answer) >= 0 && answer) {
    // The text belongs to reply, so it is copied before reply is released below.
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
    // Only the output is read, not the outcome: is-enabled also exits with a failure status for a
    // unit that is merely disabled. If the command cannot be run, the state is "" and counts as
    // not enabled.
    state = run ? std::string(base::TrimSpace(run->output)) : "";
  }
  // An exact match, so states such as "static" or "enabled-runtime" count as not enabled.
  s.enabled = *state == "enabled";
  return s;
}

// Without --now, enable and disable change only what happens at the next start of the system; the
// running service stays as it is.
base::Error Systemctl::SetAutostart(bool on) { return Change({"--no-ask-password", on ? "enable" : "disable", kUnit}); }

base::Error Systemctl::ServiceControl(bool start) {
  return Change({"--no-ask-password", start ? "start" : "stop", kUnit});
}

void Systemctl::EnsureServiceRunning() {
  auto enabled = Call({"is-enabled", kUnit});
  // A unit that is not enabled is left alone, so a start-up that was switched off stays off.
  if (!enabled || base::TrimSpace(enabled->output) != "enabled") return;
  auto active = Call({"is-active", kUnit});
  // When the state cannot be asked, nothing is started. Any answer but "active", such as
  // "inactive" or "failed", leads to a start.
  if (!active || base::TrimSpace(active->output) == "active") return;
  (void)Call({"--no-ask-password", "start", kUnit});
}

// The 0 keeps the notification socket in the environment, so a later "STOPPING=1" still gets
// through after "READY=1".
void Notify(std::string_view state) { (void)::sd_notify(0, std::string(state).c_str()); }

bool BindWhereInstalled(const std::string& root, std::shared_ptr<Launcher> launcher) {
  if (!Runs(root) || !UnitFileInstalled(root, kUnit)) return false;
  // The three hooks share ownership, so the object lives until the last of them is replaced. The
  // user id is asked at each call, not stored here.
  auto ctl = std::make_shared<Systemctl>(std::move(launcher), [] { return ::geteuid() == 0; });
  Autostart = [ctl] { return ctl->Autostart(); };
  SetAutostart = [ctl](bool on) { return ctl->SetAutostart(on); };
  ServiceControl = [ctl](bool start) { return ctl->ServiceControl(start); };
  return true;
}

}  // namespace luram::platform::systemd
