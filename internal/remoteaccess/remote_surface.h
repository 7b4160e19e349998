// Where remote access meets the API: the start-up settings of direct access
// and the relay endpoint read from the configuration and the environment,
// the path filter of remote surfaces, and the
// handler that requests over direct access pass through.
//
// Thread-safety: pure functions; the handlers may run on any number of
// request tasks at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config.h"
#include "internal/httpx/handler.h"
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

// True when the path must not be served over a remote surface: anything
// outside "/v1/", the pairing routes, the pairing window, the administrator
// routes. Exact comparisons on the cleaned path.
bool TunnelBlocked(std::string_view path);

// The handler of requests over direct access: marks them and refuses what
// TunnelBlocked names with 403 "forbidden_remote" before api sees them.
httpx::Handler TunnelHandler(httpx::Handler api);

}  // namespace luram::remoteaccess
