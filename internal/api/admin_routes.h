// The local administrator's routes (pairing window, status, stopping a
// recording, updates) and the companion app's update routes.
//
// Thread-safety: mounted before the router serves; the handlers may then
// serve any number of requests at once.
#pragma once

#include <functional>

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
class Scheduling;
class SettingsService;
class StateView;
class UpdateGate;
}  // namespace luram::app

namespace luram::api {

struct AdminDeps {
  app::APIHost* api = nullptr;
  store::DeviceStore* devices = nullptr;
  store::RecordingStore* recordings = nullptr;
  store::CatalogueStore* catalogue = nullptr;
  recorder::RecorderView* rec = nullptr;
  // Stops recordings.
  app::Scheduling* sched = nullptr;
  app::StateView* state = nullptr;
  app::SettingsService* settings = nullptr;
  app::UpdateControl* updates = nullptr;
  app::UpdateGate* gate = nullptr;
  const base::Clock* clock = nullptr;
  base::Time start_time{};
  app::RelayView relay;
  // The discovery service, or nullptr while it is absent.
  std::function<discovery::Service*()> discovery;
  base::Duration update_check_device{}, update_check_admin{};
};

void MountAdminRoutes(httpx::Router& router, const AdminDeps& deps);

}  // namespace luram::api
