// Everything that differs between operating systems and installations, as
// replaceable hook values. Each hook starts with a portable default that lets
// the server run anywhere (folders under the current directory, no sleep
// control, no service manager); at program start, before any other component
// runs, the binding for the system in use (BindLinux here, win::BindWindows
// on Windows) replaces them.
//
// Thread-safety: hooks are assigned once at start, before other tasks exist,
// and only called afterwards; every default and binding may then be called
// from any thread. Assigning a hook while others may call it is a data race.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace luram::platform {

// Whether and how the server starts automatically (the settings and status
// answers carry it; JSON in autostart_json.h).
struct AutostartState {
  bool supported = false;  // this process may change automatic start
  bool enabled = false;    // the server starts automatically
  std::string scope;       // when it starts: "boot" on Windows
  std::string how;         // translation key of the how-to text
  std::string text;        // that text, filled by the caller in the request's language
};

// "start-up is managed outside the server on this platform". Compare with
// base::Is: it is told apart by identity, not by text.
const base::Error& ErrStartupManaged();

// What the install command passes to Install.
struct InstallOptions {
  std::string binary_path;  // the running program, copied into place
  std::string data_dir;
  std::string recordings_dir;
  int port = 47820;
  int udp_port = 47823;
  std::optional<bool> autostart;  // unset: keep what an earlier install chose
  bool update = false;            // replacing an installed copy
};

// Text from the server as one menu line: control characters (line breaks
// among them) become spaces, and more than 80 characters are cut with "…".
std::string OneMenuLine(std::string_view text);

// One running recording as the tray lists it (the status reply's
// "inProgress" entries).
struct TrayRecording {
  std::string id{};
  std::string title{};
  std::string channel_name{};
  int64_t started_at = 0;  // Unix seconds
  int64_t end_at = 0;      // Unix seconds
  int64_t bytes = 0;
  int64_t duration_s = 0;

  // The menu text: "● title (channel) · 1:02:03 · 12 MB", on one line.
  std::string Line() const;
};

// What the tray shows. The zero value shows the server as not running.
struct TrayStatus {
  std::string name;
  int64_t recording = 0;  // recordings in progress
  bool autostart = false;
  bool running = false;
  std::string version;
  std::string update_available;  // the newer version, "" for none
  bool update_can_apply = false;
  std::string update_state;  // the updater's state ("downloading", "installing"...)
  std::vector<TrayRecording> in_progress;
  // Where the server writes its recordings, when the administrator status
  // said; "" otherwise (the folder item then opens the default folder).
  std::string recordings_dir;
};

// What the tray may ask of the running server; built by the process shell.
// Every member may be empty: the tray then does without it (no poll keeps
// the last status, absent actions are retried elevated where they can be).
struct TrayHooks {
  std::function<base::Error()> check_update;
  std::function<base::Error()> apply_update;
  std::function<TrayStatus()> poll;  // never fails: the zero status at worst
  std::function<base::Error()> open_pairing;
  std::function<base::Error()> open_folder;
  std::function<base::Error(const std::string& recording_id)> stop_recording;
  std::function<base::Error()> open_web;
  // Where the watched server keeps its data and listens ("" and 0: the
  // defaults); the elevated commands and a hand-over pass them on.
  std::string data_dir{};
  int port = 0;
};

// Ends a sleep inhibition; acts on its first call only.
using ReleaseFunc = std::function<void()>;

// The hooks. Defaults in the comments.
extern std::function<std::string()> DefaultDataDir;        // "./data"
extern std::function<std::string()> DefaultRecordingsDir;  // "./recordings"
extern std::function<std::string()> HostName;              // "Luram Server"
extern std::function<std::string()> PlatformName;          // "linux"
// Keeps the computer awake until the returned function is called. Default:
// a release that does nothing.
extern std::function<ReleaseFunc(std::string_view reason)> InhibitSleep;
extern std::function<bool()> OnBattery;  // false
extern std::function<bool()> IsService;  // false: started by a service manager
// Waits at most `timeout` for the process to end; default returns at once.
extern std::function<void(uint32_t pid, base::Duration timeout)> WaitProcessExit;
// Default: not supported, not enabled, how "autostart.how.linux".
extern std::function<AutostartState()> Autostart;
extern std::function<base::Error(bool on)> SetAutostart;           // ErrStartupManaged
extern std::function<base::Error(bool start)> ServiceControl;      // ErrStartupManaged
extern std::function<base::Error(const InstallOptions&)> Install;  // nothing, no error
extern std::function<base::Error(bool purge)> Uninstall;           // nothing, no error
// Shows the tray until ctx ends; default waits for ctx and returns no error.
extern std::function<base::Error(const base::Context& ctx, const TrayHooks&)> RunTray;
// Runs `run` as the service when a service manager started the process
// that waits for it: (true, the service's error) once the service ended.
// Default: (false, no error), the process goes on as a console program.
using ServeFunc = std::function<base::Error(const base::Context&)>;
extern std::function<std::pair<bool, base::Error>(ServeFunc run)> RunAsServiceIfNeeded;
// Tells a service manager how the server is doing ("READY=1",
// "STOPPING=1"); default: nobody to tell.
extern std::function<void(std::string_view state)> NotifyServiceManager;
// Limits a file that only this server may read (its keys) to the system
// and the administrators, where file modes do not: called on a file
// written with no group or other bits. Default: nothing, the mode does it.
extern std::function<base::Error(const std::string& path)> ProtectPrivateFile;

// Puts every hook back to its portable default, i18n::LocaleName included
// (at shutdown, and for tests of code that replaces them).
void UsePortableDefaults();

// Environment lookups: the value, "" when unset. Replaced in tests.
using Getenv = std::function<std::string(std::string_view name)>;
Getenv ProcessEnvironment();

// An environment override: the variable's value trimmed of white space; ""
// counts as unset.
std::string Override(const Getenv& env, std::string_view name);

// Whether the variable is "1" or "true" in any letter case.
bool EnvSwitch(const Getenv& env, std::string_view name);

// The Linux binding: the portable answers under the overrides "LURAM_DATA",
// "LURAM_RECORDINGS" (else "recordings" below "LURAM_DATA" when that is set),
// "LURAM_NAME" and "LURAM_PLATFORM", read at every call; Install and
// Uninstall point to the package; the service manager hears from serve
// through sd_notify. Start-up and service control go through systemctl where
// systemd runs under root and the unit is installed there (systemd.h);
// elsewhere they keep the portable defaults. RunTray is the desktop tray's
// to bind (tray::BindLinux).
void BindLinux(Getenv env = ProcessEnvironment(), const std::string& root = "/");

// OnBattery of the Linux binding, from the power supplies under root's
// /sys/class/power_supply: true when a "Mains" supply exists and no supply
// reports itself online (a supply whose state cannot be read counts as
// online: no alarm on a guess).
bool LinuxOnBattery(const std::string& root);

// WaitProcessExit of the Linux binding: through a process descriptor.
void LinuxWaitProcessExit(uint32_t pid, base::Duration timeout);

// Joins path elements with sep and cleans the result as a path of a system
// with that separator ('\\' also accepts '/'): repeated separators, "." and
// resolvable ".." go; a trailing separator goes unless it is the root.
std::string JoinPath(char sep, std::span<const std::string_view> parts);
inline std::string JoinPath(char sep, std::initializer_list<std::string_view> parts) {
  return JoinPath(sep, std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace luram::platform
