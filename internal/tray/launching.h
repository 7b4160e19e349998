// How the tray starts programs: its elevated console commands and the
// relaunch of the installed tray. Arguments stay a vector up to the system's
// own call, so a recording id or a folder with spaces is always one argument.
//
// Thread-safety: the functions are pure; the returned functions may be
// called from any task (each start is its own process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/launch.h"

namespace luram::tray {

// "--data", dir, "--port", port: where the tray's elevated commands and its
// relaunch look, so that they work the server this tray watches. Nothing
// when both are the defaults (empty dir, port 0).
std::vector<std::string> LocationArgs(const std::string& data_dir, int port);

// The parameter text of the shell's elevation verb on Windows.
std::string WindowsElevationParameters(const std::vector<std::string>& args);

// The Linux elevation: pkexec of the program with the argument vector as is.
platform::Command PkexecCommand(const std::string& self, const std::vector<std::string>& args);
std::function<base::Error(const std::vector<std::string>&)> PkexecElevation(
    std::shared_ptr<platform::Launcher> launcher, std::string self);

// The installed tray, started detached to take over once this process (pid)
// ended, watching the same data folder and port.
platform::Command RelaunchCommand(const std::string& installed, uint32_t pid,
                                  const std::vector<std::string>& location_args);

}  // namespace luram::tray
