// The catalogue routes: the provider accounts (GET and PUT /v1/sources),
// the channel index (GET and PUT /v1/channels, GET /v1/channels/search) and
// the guide sources (GET and PUT /v1/epg/config), all behind the device
// token.
//
// Thread-safety: mounted before the router serves; the handlers may then
// serve any number of requests at once.
#pragma once

#include <cstdint>
#include <string>

#include "internal/httpx/router.h"
#include "internal/store/views_fwd.h"

namespace luram::recorder {
class Recorder;
}
namespace luram::epg {
class Fetcher;
}

namespace luram::app {
class APIHost;
class SlotProber;
}  // namespace luram::app

namespace luram::api {

struct CatalogueDeps {
  app::APIHost* api = nullptr;
  store::CatalogueStore* catalogue = nullptr;
  // Woken after each push: the slot allocation and the planning pass.
  recorder::Recorder* rec = nullptr;
  epg::Fetcher* guide = nullptr;
  app::SlotProber* prober = nullptr;
  std::string data_dir;
  int64_t channel_body_limit = 0, channel_inflated_limit = 0;
};

void MountCatalogueRoutes(httpx::Router& router, const CatalogueDeps& deps);

}  // namespace luram::api
