// The page's routes as the tests serve them until the server mounts its
// own: GET / and GET /web/{rel...} through webui's functions, with empty
// connection sources, as the page routes pass them.
//
// Thread-safety: the router is built once; its handler may then run on any
// number of tasks at once.
#pragma once

#include "internal/httpx/router.h"

namespace luram::pagetest {

httpx::Router PageRouter();

}  // namespace luram::pagetest
