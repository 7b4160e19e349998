// Opening an address or a folder with the user's default handler (the
// browser, the file manager), for the pairing command and the tray. The
// hooks start a helper and do not wait for it: the tray that calls them
// lives for days, so the helper must neither hold the caller up nor stay
// behind as a zombie.
//
// Thread-safety: the hooks are assigned once at start (tests replace them)
// and may then be called from any task; each call starts its own process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace luram::platform {

// Opens url; only a failure to start the helper is reported. Default:
// XdgOpen.
extern std::function<base::Error(const std::string& url)> OpenURL;

// Shows a folder in the file manager. Only an absolute path to an existing
// folder is opened: the recordings folder is a setting a device can change,
// and the handler would open anything else it is given. Default: XdgOpenPath.
extern std::function<base::Error(const std::string& path)> OpenPath;

// LaunchDetached of "xdg-open" with the address as its one argument.
base::Error XdgOpen(const std::string& url);
// The same for a folder that FolderToOpen accepts.
base::Error XdgOpenPath(const std::string& path);

// The error when path is no absolute path of an existing folder ("not a
// folder: ..."); sep is the system's separator.
base::Error FolderToOpen(const std::string& path, char sep = '/');

// Starts argv through the system launcher, detached: no shell, its standard
// streams on /dev/null, nothing left to wait for. The error when the program
// cannot be found or executed.
base::Error LaunchDetached(const std::vector<std::string>& argv);

}  // namespace luram::platform
