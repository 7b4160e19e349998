// The recording routes: previewing and making recordings, listing,
// reading, changing, stopping and deleting them, their media, the rules and
// the slot conflicts, all behind the device token.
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

namespace luram::app {
class APIHost;
class ListCache;
class Scheduling;
}  // namespace luram::app

namespace luram::api {

struct RecordingDeps {
  app::APIHost* api = nullptr;
  store::RecordingStore* recordings = nullptr;
  // The channels' names beside the rows.
  store::CatalogueStore* catalogue = nullptr;
  // Resolves conflicts; every other change goes through the scheduling
  // service.
  recorder::Recorder* rec = nullptr;
  app::Scheduling* sched = nullptr;
  const base::Clock* clock = nullptr;
  // The list's encoded answers between store writes; nullptr encodes each.
  app::ListCache* lists = nullptr;
};

void MountRecordingRoutes(httpx::Router& router, const RecordingDeps& deps);

}  // namespace luram::api
