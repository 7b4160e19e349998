// What remote access reads from the configuration and the environment at
// start: the settings of direct access and the relay endpoint, and the
// endpoint's host as log lines show it.
//
// Thread-safety: pure functions of what they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config.h"
#include "internal/platform/platform.h"

namespace luram::remoteaccess {

// What the environment says about direct access at start.
struct P2PEnv {
  bool disabled = false;  // LURAM_P2P_DISABLE "1" or "true" in any case
  int port = 0;           // the configured port, or LURAM_P2P_PORT when that is 0
  // LURAM_P2P_STUN: nullopt for the built-in list, empty for none.
  std::optional<std::vector<std::string>> stun;
};
P2PEnv ReadP2PEnv(const platform::Getenv& getenv, int configured_port);

// The relay endpoint: the configured one, else LURAM_DVR_URL, else the
// built-in one ("off" switches the relay off).
std::string RelayURL(const app::Config& cfg, const platform::Getenv& getenv);

// The host part of a relay URL, or the whole text when it has none ("off").
std::string RelayDisplayHost(std::string_view url);

}  // namespace luram::remoteaccess
