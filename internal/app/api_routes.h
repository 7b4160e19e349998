// The route groups of the API, each mounted by MountAPIRoutes; one function
// per group, so that groups built in separate files join the one router.
//
// Thread-safety: called while the router is built, before it serves.
#pragma once

#include "internal/app/api.h"
#include "internal/httpx/router.h"

namespace luram::app {

// POST /v1/pair, GET /v1/pair/challenge, POST /v1/pair/inherit (open);
// POST /v1/pairing-window, GET /v1/devices, DELETE /v1/devices/{deviceId}
// (device token).
void MountPairingRoutes(httpx::Router& router, APIHost& host);

// GET /v1/info (open).
void MountInfoRoute(httpx::Router& router, App& app);
// GET /v1/info, and GET and PUT /v1/settings (device token), then every
// group below.
void MountServerRoutes(httpx::Router& router, App& app);

// Sources, channels and guide sources (catalogue_routes.cpp).
void MountCatalogueRoutes(httpx::Router& router, App& app);
// Recordings, their media, rules and conflicts (recording_routes.cpp).
void MountRecordingRoutes(httpx::Router& router, App& app);
// Live relays, viewing leases and the event stream (live_routes.cpp).
void MountLiveRoutes(httpx::Router& router, App& app);
// Push registration of the calling device (push_routes.cpp).
void MountPushRoutes(httpx::Router& router, App& app);
// The local administrator's routes and the update routes
// (admin_routes.cpp).
void MountAdminRoutes(httpx::Router& router, App& app);
// Storage, self-test, state and remote status (system_routes.cpp).
void MountSystemRoutes(httpx::Router& router, App& app);

// A group's handler bound to what it serves: the App, or the narrower host
// a group is written against.
template <typename Host>
httpx::Handler Bind(Host& host, void (*h)(Host&, httpx::ResponseWriter&, httpx::ServerRequest&)) {
  return [&host, h](httpx::ResponseWriter& w, httpx::ServerRequest& r) { h(host, w, r); };
}

}  // namespace luram::app
