// The Windows bindings of the process shell's hooks, over the interfaces of
// windows.h: the service runner (status reports, stop and shutdown, its log
// file), start with the computer, service start and stop, and the installer
// and uninstaller with their service, firewall rules, tray start and folder
// removal. Paths are built with the System's separator; the file steps use
// the files of this computer.
//
// Thread-safety: as windows.h; an install or uninstall is one at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/windows.h"

namespace luram::platform::win {

inline constexpr std::string_view kServiceName = "LuramServer";
inline constexpr std::string_view kServiceDisplayName = "Luram Server";
inline constexpr std::string_view kServiceDescription = "Records TV for Luram Connect (iPhone, iPad, Apple TV, Mac).";
// Query, start, stop, pause and interrogate for the local system; full
// control for administrators; interactive users may query, start and
// interrogate; service log-on users may query and interrogate.
inline constexpr std::string_view kServiceAccessList =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
// A private file: the local system and administrators only, nothing
// inherited from the folder.
inline constexpr std::string_view kPrivateFileAccessList = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kRunValueName = "Luram Server";
inline constexpr uint32_t kRecoveryResetSeconds = 86400;

// The firewall rules; the names carry the default ports whatever is
// configured.
inline constexpr std::string_view kRuleTCP = "Luram Server (TCP 47820)";
inline constexpr std::string_view kRuleUDP = "Luram Server (UDP 47823)";
inline constexpr std::string_view kRuleMDNS = "Luram Server (mDNS)";
inline constexpr std::string_view kRuleRemote = "Luram Server (UDP 47824 remote access)";

// "administrator rights required: run from an elevated PowerShell
// (install.ps1 does this)".
const base::Error& ErrAdminRequired();

// Opens server.log in dir for the service: a file above 5 MiB first moves
// to server.log.1; then every line of the shared logger goes to standard
// error and to the file. False when the folder or the file cannot be
// opened: the log then stays on standard error.
bool OpenServiceLog(const std::string& dir, char sep);

// The service's arguments: "serve", "--data" D, "--recordings" R, then
// "--port" and "--udp-port" where they are not 0 or the defaults.
std::vector<std::string> ServeArgs(const InstallOptions& opts);

// Removes dir with everything in it, sparing keep and the folders on the
// way to it when keep lies inside. Refuses "", the root and a volume root
// ("refusing to purge %q"); a dir that does not exist is removed already.
base::Error PurgeData(const std::string& dir, const std::string& keep, char sep);

// The characters a folder given to cmd.exe must not hold: they would end
// its quoting or start a command of their own.
bool SafeForCmd(std::string_view path);

}  // namespace luram::platform::win
