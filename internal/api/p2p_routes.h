// The direct-access route group: the offer route, through which a paired
// device opens a direct session. What surrounds direct access (its start-up
// settings, the path filter and handler of remote requests) is remote
// access's (internal/remoteaccess/remote_env.h, remote_filter.h).
//
// Thread-safety: the handlers may run on any number of request tasks at
// once.
#pragma once

#include <functional>

#include "internal/base/clock.h"
#include "internal/httpx/router.h"
#include "internal/store/views_fwd.h"

namespace luram::p2p {
class Service;
}

namespace luram::app {
class APIHost;
}

namespace luram::api {

struct P2PDeps {
  app::APIHost* api = nullptr;
  // The pairing secret that seals the offer's answer.
  store::DeviceStore* devices = nullptr;
  const base::Clock* clock = nullptr;
  // The running service, or nullptr while none runs.
  std::function<p2p::Service*()> service;
};

// POST /v1/p2p/offer (device token).
void MountP2PRoutes(httpx::Router& router, const P2PDeps& deps);

}  // namespace luram::api
