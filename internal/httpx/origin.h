// The check that a browser's request comes from a page of the site it asks:
// the Origin a browser sets on every WebSocket against the request's Host.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace luram::httpx {

// True when origin ("scheme://host[:port]", as a browser sends it) names the
// host and port that host_header names, the host compared without regard to
// letter case and a port left out standing for the scheme's default (80 for
// http and ws, 443 for https and wss). False for "null", for text that is not
// an origin (user information, a path other than "/", a query or a fragment
// included) and for a Host header that is not an authority.
bool SameOrigin(std::string_view origin, std::string_view host_header);

}  // namespace luram::httpx
