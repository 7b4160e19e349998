/*
 * Builds the request handlers of the HTTPS and ingress ports by mounting route groups on a router.
 * APIHandler and IngressHandler each pass a mounting callback to a frame function, whose handler
 * or error they return unchanged. The ingress port gets the info route alone, plus the page when a
 * web runtime is given.
 */
#include "internal/server/route_groups.h"

#include "internal/api/fs_routes.h"
#include "internal/api/pairing_routes.h"
#include "internal/webremote/web_remote.h"

namespace luram::server {

void MountAllRoutes(httpx::Router& router, app::APIHost& host, const RouteGroups& groups) {
  api::MountPairingRoutes(router, host);
  MountServerRoutes(router, groups.server);
  MountCatalogueRoutes(router, groups.catalogue);
  MountRecordingRoutes(router, groups.recording);
  MountLiveRoutes(router, groups.live);
  MountPushRoutes(router, groups.push);
  MountAdminRoutes(router, groups.admin);
  MountSystemRoutes(router, groups.system);
  // An unset api leaves this group out, as a null fs does for the next one.
  if (groups.p2p.api) MountP2PRoutes(router, groups.p2p);
  if (groups.fs) api::MountFsRoutes(router, host, *groups.fs);
  MountWebRoutes(router, groups.web);
}

base::Result<httpx::Handler> APIHandler(app::APIHost& host, const RouteGroups& groups) {
  return app::APIFrame([&](httpx::Router& router) { MountAllRoutes(router, host, groups); });
}

base::Result<httpx::Handler> IngressHandler(app::APIHost& host, const api::ServerRoutesDeps& info,
                                            webremote::WebRuntime* web) {
  return IngressFrame(host, [&](httpx::Router& router) {
    MountInfoRoute(router, info);
    if (web) web->MountPage(router, true);
  });
}

}  // namespace luram::server
