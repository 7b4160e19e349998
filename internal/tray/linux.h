// The tray on a Linux desktop: RunTray over the desktop module
// (luram-tray-gtk.so beside the program), a lock file that keeps one tray
// per session, and elevation through pkexec. The program itself links no
// toolkit: without a session, the module or its libraries, RunTray returns
// at once without an error.
//
// Thread-safety: RunTray blocks the calling thread, which runs the
// toolkit's loop; the other functions keep no state of their own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/platform.h"
#include "internal/tray/tray.h"

namespace luram::tray {

// The module's file name, looked for in the program's own folder.
inline constexpr const char* kModuleFile = "luram-tray-gtk.so";

// Where the tray keeps its lock and icon: $XDG_RUNTIME_DIR, else the folder
// "luram-server-<uid>" in temp_dir, made with mode 0700 and refused unless
// it is a directory of uid's own that nobody else may enter.
base::Result<std::string> RuntimeDir(const platform::Getenv& env, const std::string& temp_dir, uid_t uid);

// The single-instance lock: flock on the file at path. Null when another
// holder has it; a lock that cannot be taken for another reason does
// without one (a held lock of nothing), as the tray should still show.
std::unique_ptr<InstanceLock> LockFile(const std::string& path);

// RunTray of this system, with the module at module_path and the program's
// release version (for the hand-over check).
struct LinuxTray {
  platform::Getenv env = platform::ProcessEnvironment();
  std::string module_path;  // "": kModuleFile beside the running program
  std::string own_version = "dev";

  base::Error Run(const base::Context& ctx, const platform::TrayHooks& hooks) const;
};

// Binds platform::RunTray to a LinuxTray of the process environment.
void BindLinux(std::string own_version);

}  // namespace luram::tray
