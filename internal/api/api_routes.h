// What the route groups of the API share: their waits and body limits, the
// administrator check and the binders of handlers. Each group's header
// declares its Deps: what it uses of the server and nothing more, the API's
// frame (the device-token and administrator checks, the status loop's
// wake-up), the views of the store tables it reads or writes and the
// components its handlers call. App fills these in from the components it
// built (internal/server/route_groups.h); a group keeps a copy for as long
// as its router lives, so every pointer in them must outlive the router.
//
// Thread-safety: mounted while the router is built, before it serves; the
// handlers may then serve any number of requests at once, as far as the
// components they call allow that.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/clock.h"
#include "internal/httpx/router.h"

namespace luram::app {
class APIHost;
}

namespace luram::api {

// The routes' waits and body limits; tests shrink them.
struct RouteOptions {
  // Live viewing and the event stream: the comment that keeps an idle
  // stream alive through proxies that cut silent connections.
  base::Duration event_keep_alive = std::chrono::seconds(25);
  // How long the update-check routes wait, the wait for a running check
  // included: the device's and the local administrator's.
  base::Duration update_check_device = std::chrono::seconds(20);
  base::Duration update_check_admin = std::chrono::seconds(8);
  // The channel push's limits, on the body as received and after gzip
  // inflation.
  int64_t channel_body_limit = int64_t{256} << 20;
  int64_t channel_inflated_limit = int64_t{1} << 30;
};

// An administrator route: checkAdmin first (403 "forbidden" "local
// administrators only"), and a refusal does nothing else; then the body
// limit and h.
httpx::Handler Admin(app::APIHost& api, int64_t body_limit, httpx::Handler h);

// A handler bound to the host it is written against, which outlives it.
template <typename Host>
httpx::Handler Bind(Host& host, void (*h)(Host&, httpx::ResponseWriter&, httpx::ServerRequest&)) {
  return [&host, h](httpx::ResponseWriter& w, httpx::ServerRequest& r) { h(host, w, r); };
}

// A group's handler bound to its deps, which the handler keeps alive.
template <typename Deps>
httpx::Handler Bind(std::shared_ptr<const Deps> deps,
                    void (*h)(const Deps&, httpx::ResponseWriter&, httpx::ServerRequest&)) {
  return [deps = std::move(deps), h](httpx::ResponseWriter& w, httpx::ServerRequest& r) { h(*deps, w, r); };
}

}  // namespace luram::api
