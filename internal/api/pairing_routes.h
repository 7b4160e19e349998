// The pairing routes: pairing a device, its challenge and inheritance
// (open), the pairing window and the paired devices (device token).
//
// Thread-safety: mounted before the router serves; the handlers may then
// serve any number of requests at once.
#pragma once

#include "internal/httpx/router.h"

namespace luram::app {
class APIHost;
}

namespace luram::api {

// POST /v1/pair, GET /v1/pair/challenge, POST /v1/pair/inherit (open);
// POST /v1/pairing-window, GET /v1/devices, DELETE /v1/devices/{deviceId}
// (device token).
void MountPairingRoutes(httpx::Router& router, app::APIHost& host);

}  // namespace luram::api
