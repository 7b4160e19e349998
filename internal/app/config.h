// What the serve command hands the server object, and the start-up chores
// that need nothing else running: the defaults of a configuration, the data
// and recordings folders, the admin key, the environment's switches, the
// relay endpoint's display form, and the masking of the accounts' secrets in the
// log.
//
// Thread-safety: plain values and functions; each function touches only
// what it is given (the folder, the store, the process log's secret list,
// which is locked).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace luram::store {
class Store;
}

namespace luram::app {

inline constexpr std::string_view kAdminKeyFile = "admin.key";

// What the serve command fills in; New applies the defaults to a copy.
struct Config {
  std::string data_dir;        // "": the DefaultDataDir hook
  std::string recordings_dir;  // "": the DefaultRecordingsDir hook
  int port = 47820;
  int udp_port = 47823;                    // negative: no discovery
  int ingress_port = 0;                    // 0 or less: none
  int web_port = 0;                        // 0 or less: none
  std::vector<std::string> ingress_allow;  // empty: the Home Assistant proxy and loopback
  std::string name;                        // "": the HostName hook
  std::string version;                     // "": ReleaseVersion()
  std::string listen_host;                 // "": every interface
  bool disable_discovery = false;
  int p2p_port = 0;       // negative: no direct access
  std::string relay_url;  // "": LURAM_DVR_URL, else the built-in endpoint
};

// Fills in what cfg leaves empty (folders, name, version, ingress
// allow-list) and makes both folders absolute and clean, once: the folder
// checks compare paths, and the working directory may not stay what it
// was.
void ApplyDefaults(Config& cfg);

// Creates dir and its missing parents, each new folder with the server's
// folder mode 0750 whatever the umask; the failing call's errno stays in
// the error.
base::Error MakeDirs(const std::string& dir);

// The content of admin.key in data_dir; a missing file or one shorter than
// 32 characters is replaced by a new random key (mode 0640).
base::Result<std::string> LoadOrCreateAdminKey(const std::string& data_dir);

// Registers the stored accounts' passwords, MACs and user names with the
// log's secret masking: boot writes log lines about their recordings.
void RegisterAccountSecrets(const base::Context& ctx, store::Store& st);

// The host part of a URL text, or the whole text when it has none.
std::string RelayDisplayHost(std::string_view url);

// Whether the variable is "1" or "true" in any letter case.
bool EnvSwitch(const platform::Getenv& getenv, std::string_view name);

// Makes a relative folder absolute against the working directory and
// cleans it, so that folder comparisons see one spelling.
std::string AbsolutePath(std::string_view path);

}  // namespace luram::app
