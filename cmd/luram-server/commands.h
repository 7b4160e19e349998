// The console commands that work an installed or running server: pair,
// status, web-code, stop-recording and update over the administrator
// client; autostart, start and stop over the platform's start-up hooks;
// hello, the welcome text after installation. Their lines are in the
// user's language (i18n::SystemLang).
//
// Every line goes to the console's out stream, except "cli.need_admin" and
// the final error line, which go to err.
//
// Thread-safety: the commands run on the caller's task and read the
// platform hooks, which must not change meanwhile.
#pragma once

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/luram-server/admin_client.h"
#include "cmd/luram-server/cli.h"
#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace luram::cli {

struct Console {
  std::ostream& out;
  std::ostream& err;
};

base::Error CmdPair(Console& io, const std::string& data_dir, int port, bool reset,
                    const AdminLimits& limits = AdminLimits());
base::Error CmdStatus(Console& io, const std::string& data_dir, int port, const AdminLimits& limits = AdminLimits());
base::Error CmdWebCode(Console& io, const std::string& data_dir, int port, bool renew,
                       const AdminLimits& limits = AdminLimits());
base::Error CmdStopRecording(Console& io, const std::string& data_dir, int port, std::string_view id_or_prefix,
                             const AdminLimits& limits = AdminLimits());
// apply: install the latest version now; otherwise check, asking the
// release feed itself when the server cannot answer.
base::Error CmdUpdate(Console& io, const std::string& data_dir, int port, bool apply,
                      const AdminLimits& limits = AdminLimits());
base::Error CmdAutostart(Console& io, const std::vector<std::string>& args);
base::Error CmdServiceControl(Console& io, bool start);
void CmdHello(Console& io, const std::string& uninstall_command);

// A command line to run with administrator rights, as shown to the user:
// on Windows followed by where to get them, elsewhere after "sudo ".
std::string ElevatedCommand(std::string_view command_line);

// Runs one of the console commands above ("pair", "status", "web-code",
// "stop-recording", "update", "autostart", "start", "stop", "hello") or
// "install" and "uninstall" (over the platform's hooks) with
// the arguments after its name: parses its flags, runs it and gives the
// process's exit status (0; 1 after printing "error: " and the error; 2 for
// a flag or usage error).
// root: where the installed unit is looked for (tests stage one).
int RunConsoleCommand(Console& io, const std::string& name, const std::vector<std::string>& args,
                      const platform::Getenv& env = platform::ProcessEnvironment(), const std::string& root = "/");

// The data folder of the server the console works without --data:
// LURAM_DATA, else the folder of the service installed under root (its
// unit's serve --data), else DefaultDataDir.
std::string ConsoleDataDir(const platform::Getenv& env, const std::string& root = "/");

// --data and --port of the commands that work a running server (pair,
// status, web-code, stop-recording, update, tray): --data's default is
// ConsoleDataDir, --port's from LURAM_PORT.
struct ClientFlags {
  std::string data;
  int port = 0;
};
void AddClientFlags(FlagSet& fs, const platform::Getenv& env, const std::string& root = "/");
inline constexpr PortFlag kClientPort{"port", 0, "LURAM_PORT"};

// Parses args into fs, flags before or after the positional arguments, and
// checks its ports: nullopt to go on; 0 after the list asked for with -h;
// 2 after a flag error (a port out of range among them) or more than
// max_args positional arguments, which is printed with the list.
std::optional<int> ParseFlags(Console& io, FlagSet& fs, const std::vector<std::string>& args,
                              std::initializer_list<PortFlag> ports = {}, size_t max_args = 0);

// The client flags of a flag set that ParseFlags accepted with kClientPort.
ClientFlags ReadClientFlags(const FlagSet& fs);

// The install command's flags as the installer's options; executable is the
// running program ("" when it cannot be found). Its ports are the ones
// ParseFlags accepted.
platform::InstallOptions InstallOptionsFrom(const FlagSet& fs, std::string executable);

// Whether RunConsoleCommand knows the command.
bool IsConsoleCommand(std::string_view name);

}  // namespace luram::cli
