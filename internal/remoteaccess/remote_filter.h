// The filter of remote requests: which paths the API serves over direct
// access and through the relay, and the handlers of those two surfaces,
// which mark each request with the surface it came from and refuse the
// rest with 403 "forbidden_remote" before the API sees it.
//
// Thread-safety: pure functions; the handlers may run on any number of
// request tasks at once.
#pragma once

#include <string_view>

#include "internal/httpx/handler.h"

namespace luram::remoteaccess {

// True when the path must not be served over a remote surface: anything
// outside "/v1/", the pairing routes, the pairing window, the administrator
// routes. Exact comparisons on the cleaned path.
bool RemoteBlocked(std::string_view path);

// True when a relayed request must not reach the API: what RemoteBlocked
// names, except the pairing challenge and the inherit route, which a
// paired app uses to move to a new server key. path is the cleaned path.
bool RelayBlocked(std::string_view method, std::string_view path);

// The handler of requests over direct access: marks them as direct and
// refuses what RemoteBlocked names.
httpx::Handler DirectAccessHandler(httpx::Handler api);

// The handler of the relayed HTTPS server: marks every request as relayed
// and refuses what RelayBlocked names.
httpx::Handler RelayHandler(httpx::Handler api);

}  // namespace luram::remoteaccess
