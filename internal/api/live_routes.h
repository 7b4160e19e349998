// The live routes: the slot picture, a running recording's live relay,
// viewing leases, foreign-stream notices and the event stream, all behind
// the device token.
//
// Thread-safety: mounted before the router serves; the handlers may then
// serve any number of requests at once.
#pragma once

#include "internal/base/clock.h"
#include "internal/httpx/router.h"
#include "internal/store/views_fwd.h"

namespace luram::recorder {
class Recorder;
}
namespace luram::events {
class Hub;
}

namespace luram::app {
class APIHost;
}

namespace luram::api {

struct LiveDeps {
  app::APIHost* api = nullptr;
  // The account of a viewed channel.
  store::CatalogueStore* catalogue = nullptr;
  recorder::Recorder* rec = nullptr;
  events::Hub* hub = nullptr;
  const base::Clock* clock = nullptr;
  base::Duration keep_alive{};
};

void MountLiveRoutes(httpx::Router& router, const LiveDeps& deps);

}  // namespace luram::api
