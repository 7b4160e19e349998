// The tray command: its hooks work the server of a data folder and port
// through the administrator client, falling back to the public info route
// for a user who cannot read the administrator key.
//
// Thread-safety: the hooks keep no state; each call makes its own client.
#pragma once

#include <string>
#include <vector>

#include "cmd/luram-server/admin_client.h"
#include "cmd/luram-server/cli.h"
#include "cmd/luram-server/commands.h"
#include "internal/platform/platform.h"

namespace luram::cli {

// How long and how much of the public info reply the fallback waits for.
inline constexpr AdminLimits kInfoLimits{std::chrono::seconds(4), 64 * 1024};

platform::TrayHooks TrayHooks(const std::string& data_dir, int port, const AdminLimits& limits = AdminLimits(),
                              const AdminLimits& info_limits = kInfoLimits);

// The tray command with the arguments after its name: waits for the process
// of --after-pid (at most 15 s), then shows the tray; the exit status (0,
// or 2 after a flag error).
int RunTrayCommand(Console& io, const std::vector<std::string>& args,
                   const platform::Getenv& env = platform::ProcessEnvironment(), const std::string& root = "/");

}  // namespace luram::cli
