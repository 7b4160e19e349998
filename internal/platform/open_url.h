// Opening an address with the user's default handler (the browser), for the
// pairing command and the tray. The hook starts a helper and does not wait
// for it: the tray that calls it lives for days, so the helper must neither
// hold the caller up nor stay behind as a zombie.
//
// Thread-safety: the hook is assigned once at start (tests replace it) and
// may then be called from any task; each call starts its own process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace luram::platform {

// Opens url; only a failure to start the helper is reported. Default:
// XdgOpen.
extern std::function<base::Error(const std::string& url)> OpenURL;

// LaunchDetached of "xdg-open" with the address as its one argument.
base::Error XdgOpen(const std::string& url);

// Starts argv[0] (looked up in PATH when it holds no "/") with the given
// arguments and no shell, its standard streams on /dev/null, in a
// grandchild that the system reaps, so nothing is left to wait for. The
// error when the program cannot be found or executed.
base::Error LaunchDetached(const std::vector<std::string>& argv);

}  // namespace luram::platform
