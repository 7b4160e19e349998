// The installer, the uninstaller and the shell calls of the Windows bindings.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/platform/open_url.h"
#include "internal/platform/windows.h"
#include "internal/platform/windows_shell.h"
#include "internal/platform/winpath.h"

namespace luram::platform::win {
namespace {

// A port equal to its default is left off the command lines built below, so the installed service
// then follows the default of the program itself.
constexpr int kDefaultPort = 47820;
constexpr int kDefaultUDPPort = 47823;
constexpr int kCopyAttempts = 10;
// CREATE_NO_WINDOW, for the console helpers that are waited for.
constexpr uint32_t kCreateNoWindow = 0x08000000;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // Device and file number are compared, so two spellings of one path still match. If either file
  // is missing the answer is no.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// With '/' as separator, "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string Parent(const std::string& path, char sep) {
  size_t at = path.find_last_of(sep);
  return at == std::string::npos ? "." : at == 0 ? path.substr(0, 1) : path.substr(0, at);
}

// One copy through target + ".new", renamed over the target.
base::Error CopyFile(const std::string& source, const std::string& target, unsigned mode, char sep) {
  // Happens when the installer runs from the installed program itself; there is nothing to copy
  // then.
  if (SameFile(source, target)) return {};
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::ErrnoError("open", source, errno);
  std::string tmp = target + ".new";
  // The error is built from errno before this runs, so the clean-up calls cannot overwrite it.
  // Pass -1 for out when the file is not open or is already closed.
  auto fail = [&](base::Error err, int out) {
    if (out >= 0) ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return err;
  };
  if (base::Error err = base::MakeFolders(Parent(target, sep), 0755)) return fail(err, -1);
  // The umask can take bits away from mode here, so the mode is set again on the open file.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return fail(base::ErrnoError("open", tmp, errno), -1);
  ::fchmod(out, mode);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::ErrnoError("read", source, errno), out);
    if (n == 0) break;
    // A write may take only part of the buffer, so the rest is offered again from off.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(base::ErrnoError("write", tmp, errno), out);
      off += w;
    }
  }
  // Some write errors are reported only at close, so its result decides whether the copy is
  // complete. The descriptor is gone either way, hence the -1.
  if (::close(out) != 0) return fail(base::ErrnoError("close", tmp, errno), -1);
  // Until this step the target keeps its old content, so a failed copy does not leave a
  // half-written program under its name.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(base::ErrnoError("rename", tmp, errno), -1);
  ::close(in);
  return {};
}

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Errorf("remove {}: {}", path, ec.message());
  return {};
}

}  // namespace

// One shared object, so callers can recognise this error by identity and not by its text.
const base::Error& ErrAdminRequired() {
  static const base::Error e =
      base::Error::New("administrator rights required: run from an elevated PowerShell (install.ps1 does this)");
  return e;
}

// Zero means not given and is left out like a default. A UDP port of -1 is neither, so it is
// passed on as "--udp-port -1".
std::vector<std::string> ServeArgs(const InstallOptions& opts) {
  std::vector<std::string> args = {"serve", "--data", opts.data_dir, "--recordings", opts.recordings_dir};
  if (opts.port != 0 && opts.port != kDefaultPort) {
    args.insert(args.end(), {"--port", std::to_string(opts.port)});
  }
  if (opts.udp_port != 0 && opts.udp_port != kDefaultUDPPort) {
    args.insert(args.end(), {"--udp-port", std::to_string(opts.udp_port)});
  }
  return args;
}

// The path is later put between double quotes in a cmd.exe line. A quote would end that string,
// and a percent sign is expanded even inside quotes.
bool SafeForCmd(std::string_view path) { return path.find_first_of("\"%&^|<>\r\n") == std::string_view::npos; }

// Deletes dir but spares keep when it lies inside. An empty path or a root is refused before
// anything is touched.
base::Error PurgeData(const std::string& dir, const std::string& keep, char sep) {
  if (dir.empty() || IsRootPath(dir, sep)) return base::Errorf("refusing to purge {}", base::Quote(dir));
  if (!IsWithin(keep, dir, sep)) return RemoveAll(dir);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A folder that does not exist has nothing to purge, so that counts as success.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return base::Errorf("read {}: {}", dir, ec.message());
  }
  base::Error first;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string entry = dir + sep + it->path().filename().string();
    // The top-level entry that contains keep is spared as a whole, with whatever else is in it.
    if (IsWithin(keep, entry, sep)) continue;
    base::Error err = RemoveAll(entry);
    // One entry that cannot be removed does not stop the others; the first error is the one
    // reported.
    if (err && !first) first = err;
  }
  // A failing increment turns the iterator into the end, so the loop just stops and the error has
  // to be picked up here.
  if (ec && !first) first = base::Errorf("read {}: {}", dir, ec.message());
  return first;
}

base::Result<InstallOptions> Bindings::Normalized(InstallOptions opts) {
  if (opts.binary_path.empty()) {
    auto exe = sys_.session->Executable();
    if (!exe) return base::Fail(base::Wrap(exe.error(), "binary path"));
    opts.binary_path = *exe;
  }
  std::error_code ec;
  // If the path cannot be resolved it stays as given, and the copy later reports what is wrong
  // with it.
  if (auto resolved = std::filesystem::canonical(opts.binary_path, ec); !ec) opts.binary_path = resolved.string();
  if (opts.data_dir.empty()) opts.data_dir = DataDir();
  if (opts.recordings_dir.empty()) opts.recordings_dir = RecordingsDir();
  // Only zero is replaced. A UDP port of -1 survives, and AddFirewallRules relies on it to leave
  // that port closed.
  if (opts.port == 0) opts.port = kDefaultPort;
  if (opts.udp_port == 0) opts.udp_port = kDefaultUDPPort;
  return opts;
}

std::vector<std::string> Bindings::TrayArgs(const InstallOptions& opts) {
  std::vector<std::string> args = {"tray"};
  // The tray finds its server by these; a default one needs neither.
  std::string data = JoinPath(sys_.sep, {opts.data_dir});
  std::string def = JoinPath(sys_.sep, {DataDir()});
  // Paths with backslashes are compared without regard to case, as Windows does. Both sides went
  // through JoinPath, so they are in the same form.
  bool same = sys_.sep == '\\' ? base::EqualFold(data, def) : data == def;
  if (!same) args.insert(args.end(), {"--data", opts.data_dir});
  if (opts.port != 0 && opts.port != kDefaultPort) args.insert(args.end(), {"--port", std::to_string(opts.port)});
  return args;
}

namespace {

base::Error Netsh(Launcher* launcher, const std::vector<std::string>& args) {
  Command cmd{{"netsh", "advfirewall", "firewall"}, kCreateNoWindow, ""};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto run = launcher->Run(cmd);
  // The output is emptied for OutcomeError because it is appended below, and would otherwise stand
  // in the message twice.
  base::Error err = run ? OutcomeError(Outcome{run->exit_status, ""}) : run.error();
  if (!err) return {};
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return base::Errorf("netsh {}: {}: {}", joined, err.Message(), run ? base::TrimSpace(run->output) : "");
}

// The rule lets traffic in only for this program, on this port and from the given remote
// addresses, on every network profile.
std::vector<std::string> AddRule(std::string_view name, std::string_view protocol, int port, std::string_view remote,
                                 const std::string& exe) {
  return {"add",
          "rule",
          fmt::format("name={}", name),
          fmt::format("protocol={}", protocol),
          fmt::format("localport={}", port),
          "dir=in",
          "action=allow",
          "profile=any",
          fmt::format("remoteip={}", remote),
          "program=" + exe,
          "enable=yes"};
}

// Results are ignored because netsh also fails when no rule has the name, which is normal on a
// first installation.
void DeleteRules(Launcher* launcher) {
  for (std::string_view name : {kRuleTCP, kRuleUDP, kRuleMDNS, kRuleRemote}) {
    (void)Netsh(launcher, {"delete", "rule", fmt::format("name={}", name)});
  }
}

}  // namespace

base::Error Bindings::AddFirewallRules(int port, int udp_port) {
  Launcher* l = sys_.launcher;
  const std::string exe = InstalledBinaryPath();
  // netsh adds a second rule instead of replacing one with the same name. Deleting first avoids
  // duplicates and closes the old port when the number has changed.
  DeleteRules(l);
  if (base::Error err = Netsh(l, AddRule(kRuleTCP, "TCP", port, "localsubnet", exe))) return err;
  // Discovery switched off (-1) opens no port for it.
  if (udp_port >= 0) {
    if (base::Error err = Netsh(l, AddRule(kRuleUDP, "UDP", udp_port, "localsubnet", exe))) return err;
  }
  if (base::Error err = Netsh(l, AddRule(kRuleMDNS, "UDP", 5353, "localsubnet", exe))) return err;
  // The only rule open to any address; the others accept the local subnet alone.
  return Netsh(l, AddRule(kRuleRemote, "UDP", 47824, "any", exe));
}

base::Error Bindings::SetTrayAutostart(const std::vector<std::string>& tray_args) {
  auto key = sys_.run_key->Open();
  if (!key) return base::Wrap(key.error(), "Run key");
  // The program path is quoted because it may contain spaces, and an unquoted command line would
  // be split at the first one.
  std::string value = "\"" + InstalledBinaryPath() + "\" " + QuoteArgs(tray_args);
  base::Error err = sys_.run_key->SetString(*key, std::string(kRunValueName), value);
  // The key is closed whether or not the value could be written, and the write's error is returned
  // afterwards.
  sys_.run_key->Close(*key);
  return err;
}

void Bindings::StartTrayDetached(const std::vector<std::string>& tray_args) {
  uint32_t session = sys_.session->ActiveConsoleSessionId();
  // Session 0 belongs to the services and has no desktop for a user, and without a console session
  // nobody could see the tray.
  if (session == 0 || session == kNoConsoleSession) return;
  Command cmd{{InstalledBinaryPath()}, kDetachedNoWindow, ""};
  cmd.argv.insert(cmd.argv.end(), tray_args.begin(), tray_args.end());
  (void)sys_.launcher->Start(cmd);
}

// The filter spares this process, which may carry the same image name. The pause afterwards gives
// the ended processes time to let go of their files, which matters to the copy or removal that
// follows.
void Bindings::KillOtherInstances() {
  (void)sys_.launcher->Run(
      Command{{"taskkill", "/F", "/IM", "luram-server.exe", "/FI", fmt::format("PID ne {}", sys_.session->ProcessId())},
              kCreateNoWindow,
              ""});
  sys_.timing.clock->Sleep(base::Context(), sys_.timing.kill_pause);
}

// After each failed try but the last, the existing target is moved aside and the next try comes
// after a pause, so ten tries mean at most nine pauses.
base::Error Bindings::CopyFileRetry(const std::string& source, const std::string& target) {
  base::Error err;
  for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
    err = CopyFile(source, target, 0755, sys_.sep);
    if (!err) return {};
    if (attempt == kCopyAttempts) break;
    // Windows lets a running program be renamed, which frees its name.
    (void)::rename(target.c_str(), (target + ".old").c_str());
    sys_.timing.clock->Sleep(base::Context(), sys_.timing.copy_retry_pause);
  }
  return err;
}

// The order matters: the service is stopped before its program is replaced, and it is started only
// when its configuration, the firewall rules and the tray entry are in place. Once the manager is
// connected, errors leave through fail, which closes it.
base::Error Bindings::Install(const InstallOptions& given) {
  if (!sys_.session->Elevated()) return ErrAdminRequired();
  auto opts = Normalized(given);
  if (!opts) return opts.error();
  ServiceManager* m = sys_.services;
  auto scm = m->Connect(kScManagerAllAccess);
  if (!scm) return base::Wrap(scm.error(), "service manager");
  bool existed = false;
  if (auto svc = m->Open(*scm, std::string(kServiceName), kServiceAllAccess)) {
    existed = true;
    (void)StopService(*svc);
    m->Close(*svc);
  }
  // A failed update leaves the earlier installation running.
  auto fail = [&](base::Error err) {
    // The handle used for stopping is already closed, so the service is opened again. Only one
    // that existed at the beginning is restarted, and scm must not be used after this call.
    if (existed) {
      if (auto svc = m->Open(*scm, std::string(kServiceName), kServiceAllAccess)) {
        (void)m->Start(*svc);
        m->Close(*svc);
      }
    }
    m->Close(*scm);
    return err;
  };
  if (!opts->update) KillOtherInstances();
  // A program moved aside by an earlier copy may still lie here. It is removed now if possible, so
  // that CopyFileRetry can use the name again.
  const std::string exe = InstalledBinaryPath();
  (void)::unlink((exe + ".old").c_str());
  if (base::Error err = CopyFileRetry(opts->binary_path, exe)) return fail(base::Wrap(err, "copy to {}", exe));
  for (const std::string& dir : {opts->data_dir, opts->recordings_dir}) {
    if (base::Error err = base::MakeFolders(dir, 0755)) return fail(base::Wrap(err, "create {}", dir));
  }
  std::vector<std::string> command = {exe};
  for (auto& a : ServeArgs(*opts)) command.push_back(a);

  ServiceManager::Handle svc;
  // Failing to open the service is taken to mean that it is not installed, so it is created.
  // Otherwise its configuration is changed in place.
  if (auto open = m->Open(*scm, std::string(kServiceName), kServiceAllAccess); !open) {
    ServiceConfig cfg;
    cfg.service_type = kServiceWin32OwnProcess;
    // With no choice given, a new service starts with the system.
    cfg.start_type = opts->autostart.value_or(true) ? kServiceAutoStart : kServiceDemandStart;
    cfg.error_control = kServiceErrorNormal;
    cfg.binary_path_name = QuoteArgs(command);
    cfg.display_name = std::string(kServiceDisplayName);
    cfg.description = std::string(kServiceDescription);
    auto made = m->Create(*scm, std::string(kServiceName), cfg);
    if (!made) return fail(base::Wrap(made.error(), "create service"));
    svc = *made;
  } else {
    svc = *open;
    ServiceConfig cfg;
    uint32_t start = opts->autostart.value_or(true) ? kServiceAutoStart : kServiceDemandStart;
    // Settings an administrator may have changed, such as the account and the dependencies, are
    // carried over. With no choice given, a service set to manual start stays manual; an explicit
    // autostart of true overrides that.
    if (auto old = m->QueryConfig(svc)) {
      cfg.service_type = old->service_type;
      cfg.load_order_group = old->load_order_group;
      cfg.dependencies = old->dependencies;
      cfg.service_start_name = old->service_start_name;
      if (!opts->autostart && old->start_type == kServiceDemandStart) start = kServiceDemandStart;
    }
    // Still zero when the old configuration could not be read.
    if (cfg.service_type == 0) cfg.service_type = kServiceWin32OwnProcess;
    cfg.start_type = start;
    cfg.error_control = kServiceErrorNormal;
    cfg.binary_path_name = QuoteArgs(command);
    cfg.display_name = std::string(kServiceDisplayName);
    cfg.description = std::string(kServiceDescription);
    if (base::Error err = m->ChangeConfig(svc, cfg)) {
      // fail opens and closes its own handle, so this one has to be closed first.
      m->Close(svc);
      return fail(base::Wrap(err, "update service"));
    }
  }
  // Neither this step nor the recovery settings after it can stop the installation.
  AllowUsersToStartService(svc);
  (void)m->SetRecovery(svc, kRecoveryResetSeconds,
                       {{kRecoveryRestart, 5000}, {kRecoveryRestart, 15000}, {kRecoveryRestart, 60000}});
  // From here on svc is open as well, so errors must leave through this function and not through
  // fail alone.
  auto close_fail = [&](base::Error err) {
    m->Close(svc);
    return fail(err);
  };
  if (base::Error err = AddFirewallRules(opts->port, opts->udp_port)) return close_fail(err);
  const std::vector<std::string> tray = TrayArgs(*opts);
  if (base::Error err = SetTrayAutostart(tray)) return close_fail(err);
  // A service that is already running is what was wanted, so that error counts as success.
  if (base::Error err = m->Start(svc); err && !IsWinError(err, kErrorServiceAlreadyRunning)) {
    return close_fail(base::Wrap(err, "start service"));
  }
  m->Close(svc);
  m->Close(*scm);
  // A tray started from the LocalSystem account would not belong to the user, so it is left to the
  // Run entry, as it is after an update.
  if (!opts->update && !IsLocalSystem()) StartTrayDetached(tray);
  return {};
}

base::Error Bindings::ScheduleInstallDirRemoval() {
  // The folder comes from the system, not from variables any process may
  // set, as this step runs elevated.
  auto files = sys_.info->KnownFolderProgramFiles();
  if (!files || files->empty()) return base::Errorf("refusing to remove the program folder: Program Files is unknown");
  const std::string dir = JoinPath(sys_.sep, {*files, "Luram Server"});
  // A folder that is already gone counts as removed, so a repeated uninstall succeeds.
  if (!Exists(dir)) return {};
  if (!SafeForCmd(dir)) return base::Errorf("refusing to remove {}", base::Quote(dir));
  // The pause lets this process, which may run from the folder, end first.
  std::string text = "ping -n 4 127.0.0.1 >nul & rmdir /S /Q \"" + dir + "\"";
  // cmd.exe reads its line by its own quoting rules, so the full line is given ready-made besides
  // the argument list. Four pings are about a second apart, which makes a pause of some three
  // seconds. Success means only that the helper was started.
  return sys_.launcher->Start(Command{{"cmd.exe", "/C", text}, kDetachedNoWindow, "cmd.exe /C " + text});
}

base::Error Bindings::Uninstall(bool purge) {
  if (!sys_.session->Elevated()) return ErrAdminRequired();
  ServiceManager* m = sys_.services;
  // A missing service or an unreachable manager is passed over, so a half-removed installation can
  // still be cleaned up. A service that cannot be deleted ends the uninstall before anything else
  // is removed.
  if (auto scm = m->Connect(kScManagerAllAccess)) {
    if (auto svc = m->Open(*scm, std::string(kServiceName), kServiceAllAccess)) {
      (void)StopService(*svc);
      // Windows drops a deleted service only when its last handle is closed, so the close has to
      // follow in either case.
      base::Error err = m->Delete(*svc);
      m->Close(*svc);
      if (err) {
        m->Close(*scm);
        return base::Wrap(err, "delete service");
      }
    }
    m->Close(*scm);
  }
  DeleteRules(sys_.launcher);
  if (auto key = sys_.run_key->Open()) {
    (void)sys_.run_key->DeleteValue(*key, std::string(kRunValueName));
    sys_.run_key->Close(*key);
  }
  // Comes after the service and the Run entry are gone, and before files are deleted, because
  // Windows does not delete a program that is running.
  KillOtherInstances();
  if (purge) {
    // The path is built from the system's folder and not from DataDir(), so data kept in a folder
    // chosen at installation stays where it is. An error here also leaves the program folder in
    // place, as its removal comes later.
    auto known = sys_.info->KnownFolderProgramData();
    if (!known || known->empty()) return base::Errorf("refusing to purge: the program data folder is unknown");
    const std::string data = JoinPath(sys_.sep, {*known, "Luram Server", "data"});
    const std::string suffix = fmt::format("{0}Luram Server{0}data", sys_.sep);
    if (!EndsWithFold(data, suffix)) return base::Errorf("refusing to purge {}", base::Quote(data));
    // Recordings lies beside data and not in it, so here the whole data folder goes and the
    // recordings stay.
    if (base::Error err = PurgeData(data, JoinPath(sys_.sep, {*known, "Luram Server", "Recordings"}), sys_.sep)) {
      return err;
    }
  }
  return ScheduleInstallDirRemoval();
}

base::Error Bindings::OpenPath(const std::string& path) {
  // The path is checked before explorer.exe sees it, and an error from the check means that
  // nothing is started.
  if (base::Error err = FolderToOpen(path, sys_.sep)) return err;
  return sys_.launcher->Start(Command{{"explorer.exe", path}});
}

base::Error Bindings::OpenURL(const std::string& url) {
  // The address is an argument of its own and no command shell reads it, so an & in a query
  // remains part of it.
  return sys_.launcher->Start(Command{{"rundll32.exe", "url.dll,FileProtocolHandler", url}});
}

// Windows decides by access lists where other systems use mode bits, so one fixed list is applied
// to the file, whoever calls this.
base::Error Bindings::ProtectPrivateFile(const std::string& path) {
  return sys_.files->SetAccessList(path, std::string(kPrivateFileAccessList));
}

}  // namespace luram::platform::win
