// The companion app's system routes: storage, the self-test, the state
// snapshot and the remote-access status (device token).
//
// Thread-safety: mounted before the router serves; the handlers may then
// serve any number of requests at once.
#pragma once

#include <functional>
#include <string>

#include "internal/app/system_view.h"
#include "internal/base/clock.h"
#include "internal/httpx/router.h"
#include "internal/store/views_fwd.h"

namespace luram::recorder {
class RecorderView;
}
namespace luram::discovery {
class Service;
}

namespace luram::app {
class APIHost;
class SettingsService;
class StateView;
}  // namespace luram::app

namespace luram::api {

struct SystemDeps {
  app::APIHost* api = nullptr;
  store::RecordingStore* recordings = nullptr;
  // The accounts whose providers the self-test dials.
  store::CatalogueStore* catalogue = nullptr;
  recorder::RecorderView* rec = nullptr;
  app::StateView* state = nullptr;
  app::SettingsService* settings = nullptr;
  const base::Clock* clock = nullptr;
  app::RelayView relay;
  std::function<discovery::Service*()> discovery;
  // Direct access's status as JSON with every field; "" while none runs.
  std::function<std::string()> p2p_status;
};

void MountSystemRoutes(httpx::Router& router, const SystemDeps& deps);

}  // namespace luram::api
