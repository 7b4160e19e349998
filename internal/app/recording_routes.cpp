#include "internal/app/api_routes.h"

namespace luram::app {

// The routes of this group join the router as they are built.
void MountRecordingRoutes(httpx::Router&, App&) {}

}  // namespace luram::app
