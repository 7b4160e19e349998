// The calling device's push registration: PUT and DELETE
// /v1/devices/me/push (device token).
//
// Thread-safety: mounted before the router serves; the handlers may then
// serve any number of requests at once.
#pragma once

#include "internal/base/clock.h"
#include "internal/httpx/router.h"
#include "internal/store/views_fwd.h"

namespace luram::app {
class Alerts;
class APIHost;
}  // namespace luram::app

namespace luram::api {

struct PushDeps {
  app::APIHost* api = nullptr;
  // The registration's own settings row.
  store::SettingStore* settings = nullptr;
  app::Alerts* alerts = nullptr;
  const base::Clock* clock = nullptr;
};

void MountPushRoutes(httpx::Router& router, const PushDeps& deps);

}  // namespace luram::api
