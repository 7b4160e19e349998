#include "internal/tray/linux.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/i18n/i18n.h"
#include "internal/logx/logx.h"
#include "internal/platform/launch.h"
#include "internal/platform/open_url.h"
#include "internal/platform/tray_icon.h"
#include "internal/tray/launching.h"

namespace luram::tray {

namespace {

const logx::Logger& Log() {
  static const logx::Logger log = logx::Tagged("tray");
  return log;
}

class HeldFile final : public InstanceLock {
 public:
  explicit HeldFile(int fd) : fd_(fd) {}
  ~HeldFile() override {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }

 private:
  int fd_;
};

// The module's facility, or nullptr (with the reason logged) when the
// desktop cannot be shown.
Facility* OpenModule(const std::string& path, const std::string& icon_dir) {
  // The module stays loaded: a toolkit once set up cannot be unloaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    Log()("no desktop module: {}", ::dlerror());
    return nullptr;
  }
  auto open = reinterpret_cast<ModuleOpenFunc>(::dlsym(handle, kModuleEntry));
  if (!open) {
    Log()("{} is not a desktop module of this program", path);
    return nullptr;
  }
  Facility* f = open(kModuleAbi, icon_dir.c_str());
  if (!f) Log()("the desktop session cannot be reached");
  return f;
}

}  // namespace

base::Result<std::string> RuntimeDir(const platform::Getenv& env, const std::string& temp_dir, uid_t uid) {
  if (std::string dir = platform::Override(env, "XDG_RUNTIME_DIR"); !dir.empty()) return dir;
  std::string dir = platform::JoinPath('/', {temp_dir, "luram-server-" + std::to_string(uid)});
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("cannot make {}: {}", dir, std::strerror(errno)));
  }
  // The temporary folder is everyone's: a folder someone else made there
  // first, or one others may write into, would let them plant the lock or
  // swap the icon for a link.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("cannot read {}: {}", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf("{} is not a private folder of this user", dir));
  }
  return dir;
}

std::unique_ptr<InstanceLock> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Log()("no single-instance lock at {}: {}", path, std::strerror(errno));
    return std::make_unique<HeldFile>(-1);
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    Log()("no single-instance lock at {}: {}", path, std::strerror(err));
    return std::make_unique<HeldFile>(-1);
  }
  return std::make_unique<HeldFile>(fd);
}

base::Error LinuxTray::Run(const base::Context& ctx, const platform::TrayHooks& hooks) const {
  if (platform::Override(env, "DISPLAY").empty() && platform::Override(env, "WAYLAND_DISPLAY").empty()) {
    return {};  // no desktop session: nothing to show
  }
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (ec) temp = "/tmp";
  auto dir = RuntimeDir(env, temp, ::getuid());
  if (!dir) {
    Log()("the tray is not shown: {}", dir.error().Message());
    return {};
  }
  std::unique_ptr<InstanceLock> lock = LockFile(*dir + "/luram-server-tray.lock");
  if (!lock) return {};  // this session shows a tray already

  const std::string self = platform::OwnExecutable();
  std::string module = module_path;
  if (module.empty()) {
    if (self.empty()) return {};
    module = std::filesystem::path(self).parent_path() / kModuleFile;
  }
  std::unique_ptr<Facility> facility(OpenModule(module, *dir));
  if (!facility) return {};
  // The icon waits for a panel that may come later (an extension switched
  // on, a panel restarted); the log says once why nothing shows meanwhile.
  facility->WatchHost([said = false](bool present) mutable {
    if (present || said) return;
    said = true;
    Log()(
        "no notification area answers (a StatusNotifier host; on GNOME the AppIndicator extension): "
        "the icon shows once one does");
  });

  Deps deps;
  deps.facility = facility.get();
  deps.lang = i18n::SystemLang();
  auto logo = platform::internal::Logo32();
  deps.icon.assign(logo.begin(), logo.end());
  deps.own_version = own_version;
  deps.elevate = PkexecElevation(platform::SystemLauncher(), self);
  // The service is systemd's to start and restart; the tray only shows
  // what it does. Hand-over is Windows': a package replaces the program
  // in place.
  deps.open_path = [](const std::string& p) { return platform::OpenPath(p); };
  deps.default_recordings_dir = [] { return platform::DefaultRecordingsDir(); };
  deps.autostart_key = "tray.autostart_computer";
  tray::Run(ctx, hooks, std::move(deps));
  return {};
}

void BindLinux(std::string own_version) {
  platform::RunTray = [tray = LinuxTray{.module_path = "", .own_version = std::move(own_version)}](
                          const base::Context& ctx, const platform::TrayHooks& hooks) { return tray.Run(ctx, hooks); };
}

}  // namespace luram::tray
