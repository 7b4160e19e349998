/*
 * Holds the platform layer as a set of replaceable functions. They begin with portable defaults,
 * BindLinux swaps part of them for Linux versions, and UsePortableDefaults puts the defaults back.
 * The variables are plain globals without a lock, so binding has to be over before other tasks
 * call them. The settings bound by BindLinux are read from the environment at each call, not at
 * bind time. The tray's text line and the path joining stand apart from this and work on their
 * arguments alone.
 */
#include "internal/platform/platform.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "internal/i18n/i18n.h"
#include "internal/platform/launch.h"
#include "internal/platform/open_url.h"
#include "internal/platform/systemd.h"

namespace luram::platform {

// Built on first use, so it is ready even for code that runs during static initialisation.
const base::Error& ErrStartupManaged() {
  static const base::Error e = base::Error::New("start-up is managed outside the server on this platform");
  return e;
}

namespace {

// A title longer than this many characters is cut with "…": the menu is as
// wide as its widest line.
constexpr size_t kTrayTitleChars = 80;

}  // namespace

// One line of at most kTrayTitleChars characters: control characters (line
// breaks among them) become spaces, and a cut never splits a UTF-8 sequence.
std::string OneMenuLine(std::string_view text) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a UTF-8 byte of 0x80 or more held in a signed char would be negative and
    // pass for a control character below.
    auto c = static_cast<unsigned char>(text[i]);
    bool starts_char = (c & 0xC0) != 0x80;
    // Continuation bytes are copied without being counted, so the cut falls at the first byte of
    // character 81, when the 80 before it are complete. A text of exactly 80 characters stays
    // whole.
    if (starts_char && ++chars > kTrayTitleChars) {
      out += "\u2026";
      break;
    }
    out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  }
  return out;
}

// Only the name is shortened; duration and size are added after the cut and so stay visible. A
// negative duration counts as 0. For example, 65 s gives 1:05, 3599 s gives 59:59 and 3600 s gives
// 1:00:00. Sizes are decimal, so 1,500,000,000 bytes give 1.5 GB.
std::string TrayRecording::Line() const {
  std::string name = title;
  if (!channel_name.empty() && channel_name != title) name += " (" + channel_name + ")";
  int64_t d = duration_s < 0 ? 0 : duration_s;
  std::string duration =
      d < 3600 ? fmt::format("{}:{:02}", d / 60, d % 60) : fmt::format("{}:{:02}:{:02}", d / 3600, d / 60 % 60, d % 60);
  std::string size = bytes < 1'000'000'000 ? fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1e6)
                                           : fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
  return "\u25CF " + OneMenuLine(name) + " \u00B7 " + duration + " \u00B7 " + size;
}

namespace {

std::string PortableDataDir() { return "./data"; }
std::string PortableRecordingsDir() { return "./recordings"; }
std::string PortableHostName() { return "Luram Server"; }
std::string PortablePlatformName() { return "linux"; }
// Returns a callable that does nothing rather than an empty function, so the caller can invoke the
// release without testing it.
ReleaseFunc PortableInhibitSleep(std::string_view) {
  return [] {};
}
bool Never() { return false; }
void PortableWaitProcessExit(uint32_t, base::Duration) {}
AutostartState PortableAutostart() {
  AutostartState s;
  s.how = "autostart.how.linux";
  return s;
}
base::Error Managed(bool) { return ErrStartupManaged(); }
base::Error NothingToInstall(const InstallOptions&) { return {}; }
base::Error NothingToUninstall(bool) { return {}; }
// Blocks until ctx is done even though there is no tray, so a caller sees the same lifetime as
// with a tray that runs until it is stopped.
base::Error PortableRunTray(const base::Context& ctx, const TrayHooks&) {
  ctx.WaitDone();
  return {};
}
std::pair<bool, base::Error> NoServiceManager(ServeFunc) { return {false, {}}; }
void NobodyToNotify(std::string_view) {}
base::Error ModeSuffices(const std::string&) { return {}; }

}  // namespace

// These are filled during static initialisation, so static objects in other source files must not
// rely on them in their constructors.
std::function<std::string()> DefaultDataDir = PortableDataDir;
std::function<std::string()> DefaultRecordingsDir = PortableRecordingsDir;
std::function<std::string()> HostName = PortableHostName;
std::function<std::string()> PlatformName = PortablePlatformName;
std::function<ReleaseFunc(std::string_view)> InhibitSleep = PortableInhibitSleep;
std::function<bool()> OnBattery = Never;
std::function<bool()> IsService = Never;
std::function<void(uint32_t, base::Duration)> WaitProcessExit = PortableWaitProcessExit;
std::function<AutostartState()> Autostart = PortableAutostart;
std::function<base::Error(bool)> SetAutostart = Managed;
std::function<base::Error(bool)> ServiceControl = Managed;
std::function<base::Error(const InstallOptions&)> Install = NothingToInstall;
std::function<base::Error(bool)> Uninstall = NothingToUninstall;
std::function<base::Error(const base::Context&, const TrayHooks&)> RunTray = PortableRunTray;
std::function<std::pair<bool, base::Error>(ServeFunc)> RunAsServiceIfNeeded = NoServiceManager;
std::function<void(std::string_view)> NotifyServiceManager = NobodyToNotify;
std::function<base::Error(const std::string&)> ProtectPrivateFile = ModeSuffices;

// Repeats the initial bindings above and also resets hooks defined elsewhere for opening and
// locale. A hook added above needs a line here too, or an earlier binding would survive the reset.
void UsePortableDefaults() {
  DefaultDataDir = PortableDataDir;
  DefaultRecordingsDir = PortableRecordingsDir;
  HostName = PortableHostName;
  PlatformName = PortablePlatformName;
  InhibitSleep = PortableInhibitSleep;
  OnBattery = Never;
  IsService = Never;
  WaitProcessExit = PortableWaitProcessExit;
  Autostart = PortableAutostart;
  SetAutostart = Managed;
  ServiceControl = Managed;
  Install = NothingToInstall;
  Uninstall = NothingToUninstall;
  RunTray = PortableRunTray;
  RunAsServiceIfNeeded = NoServiceManager;
  NotifyServiceManager = NobodyToNotify;
  ProtectPrivateFile = ModeSuffices;
  OpenURL = XdgOpen;
  OpenPath = XdgOpenPath;
  i18n::LocaleName = [] { return std::string(); };
}

// The name is copied because getenv needs a terminated string, which a string_view does not
// promise. An unset variable and an empty one both come out as "".
Getenv ProcessEnvironment() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
}

// A value of blanks alone counts as not set, and so does an empty env function. The trimmed view
// is copied before the string it points into goes away.
std::string Override(const Getenv& env, std::string_view name) {
  return env ? std::string(base::TrimSpace(env(name))) : std::string();
}

// Unlike Override this does not trim: "1" and "TRUE" switch on, while " 1" and "yes" do not.
bool EnvSwitch(const Getenv& env, std::string_view name) {
  if (!env) return false;
  const std::string v = env(name);
  return v == "1" || base::EqualFold(v, "true");
}

void LinuxWaitProcessExit(uint32_t pid, base::Duration timeout) {
  // A process descriptor becomes readable when the process ends, and cannot
  // follow a reused number the way a polled pid would.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // gone already (or not ours to watch)
  // Fixed once before the loop, so that waits interrupted by signals do not add up to more than
  // the timeout.
  auto deadline = base::SteadyDeadline(timeout);
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms still waits 1 ms instead of polling with 0. The
    // cap below keeps the value within an int; a wait that reaches it, after about 12 days, ends
    // there.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(base::SteadyRemaining(deadline)).count();
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    // Exit, timeout and a failed poll all end here, and the caller is not told which it was.
    break;
  }
  close(fd);
}

// True only when a Mains supply exists and no supply other than a battery reports itself online.
// Mains at "0" beside a battery gives true; a USB supply at "1" as well gives false. Without a
// Mains entry, or without the directory, the answer is false.
bool LinuxOnBattery(const std::string& root) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(root) / "sys/class/power_supply";
  bool mains = false;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string supply = it->path().string();
    auto type = base::ReadWholeFile(supply + "/type", 64);
    if (!type) continue;
    std::string_view kind = base::TrimSpace(*type);
    if (kind == "Battery") continue;  // a battery has no "online": it is what runs on
    if (kind == "Mains") mains = true;
    auto online = base::ReadWholeFile(supply + "/online", 64);
    if (!online) {
      // An adapter whose state cannot be read is taken as supplying power.
      if (kind == "Mains") return false;
      continue;  // a USB port without the attribute says nothing
    }
    if (base::TrimSpace(*online) != "0") return false;
  }
  return mains;
}

// Hooks not assigned here keep the binding they had. The lambdas hold their own copies of env and
// root, so neither argument has to outlive the call.
void BindLinux(Getenv env, const std::string& root) {
  DefaultDataDir = [env] {
    std::string v = Override(env, "LURAM_DATA");
    return v.empty() ? PortableDataDir() : v;
  };
  // The more specific variable wins. With only LURAM_DATA=/srv/luram set, the result is
  // /srv/luram/recordings; with neither set it is ./recordings.
  DefaultRecordingsDir = [env] {
    if (std::string v = Override(env, "LURAM_RECORDINGS"); !v.empty()) return v;
    if (std::string data = Override(env, "LURAM_DATA"); !data.empty()) {
      return JoinPath('/', {data, "recordings"});
    }
    return PortableRecordingsDir();
  };
  HostName = [env] {
    std::string v = Override(env, "LURAM_NAME");
    return v.empty() ? PortableHostName() : v;
  };
  PlatformName = [env] {
    std::string v = Override(env, "LURAM_PLATFORM");
    return v.empty() ? PortablePlatformName() : v;
  };
  // Replaces defaults that report success without doing anything, so that an install or uninstall
  // request gets an error here.
  Install = [](const InstallOptions&) { return systemd::ErrInstallWithPackage(); };
  Uninstall = [](bool) { return systemd::ErrInstallWithPackage(); };
  NotifyServiceManager = systemd::Notify;
  WaitProcessExit = LinuxWaitProcessExit;
  OnBattery = [root] { return LinuxOnBattery(root); };
  // Runs last, so the assignments above cannot overwrite what it binds.
  systemd::BindWhereInstalled(root, SystemLauncher());
}

// Works on the text alone and never looks at the disk, so "a/link/.." becomes "a" even where link
// points elsewhere. Empty parts are skipped, and if nothing is left the result is "", not ".". A
// later part with a leading separator does not start afresh: "/a" and "/b" give "/a/b".
std::string JoinPath(char sep, std::span<const std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += sep;
    joined += p;
  }
  if (joined.empty()) return joined;
  const bool windows = sep == '\\';
  if (windows) {
    for (char& c : joined) {
      if (c == '/') c = '\\';
    }
  }
  // The volume ("C:" or "\\host\share") is kept as written.
  std::string volume;
  // Length of the volume prefix: 2 for "C:\x", 12 for "\\host\share\x", and the whole string when
  // no separator follows the share.
  size_t at = 0;
  if (windows && joined.size() >= 2 && joined[1] == ':' &&
      ((joined[0] >= 'A' && joined[0] <= 'Z') || (joined[0] >= 'a' && joined[0] <= 'z'))) {
    at = 2;
  } else if (windows && joined.size() > 2 && joined[0] == '\\' && joined[1] == '\\' && joined[2] != '\\') {
    size_t host_end = joined.find('\\', 2);
    size_t share_end = host_end == std::string::npos ? std::string::npos : joined.find('\\', host_end + 1);
    at = share_end == std::string::npos ? joined.size() : share_end;
  }
  volume = joined.substr(0, at);
  // "C:x" has a volume but no root, so it stays relative to the drive's current folder.
  const bool rooted = at < joined.size() && joined[at] == sep;
  // The segments are views into joined, which must not change until out has been built.
  std::vector<std::string_view> segs;
  std::string_view rest(joined);
  rest.remove_prefix(at);
  while (!rest.empty()) {
    size_t end = rest.find(sep);
    std::string_view seg = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the segment before it unless that is itself a kept "..". With nothing to
      // remove it is dropped at a root and kept otherwise: "/../x" gives "/x", "a/../.." gives
      // "..".
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out += sep;
    out += segs[i];
  }
  // Reached by a relative path that cancels itself out, such as "a/..".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace luram::platform
