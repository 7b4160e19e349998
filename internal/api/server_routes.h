// The routes of the server object itself: GET /v1/info (open), and GET and
// PUT /v1/settings (device token).
//
// Thread-safety: mounted before the router serves; the handlers may then
// serve any number of requests at once.
#pragma once

#include "internal/httpx/router.h"

namespace luram::app {
class APIHost;
class SettingsService;
class StateView;
}  // namespace luram::app

namespace luram::api {

struct ServerRoutesDeps {
  app::APIHost* api = nullptr;
  app::StateView* state = nullptr;
  app::SettingsService* settings = nullptr;
};

// GET /v1/info (open).
void MountInfoRoute(httpx::Router& router, const ServerRoutesDeps& deps);
// GET /v1/info, and GET and PUT /v1/settings (device token).
void MountServerRoutes(httpx::Router& router, const ServerRoutesDeps& deps);

}  // namespace luram::api
