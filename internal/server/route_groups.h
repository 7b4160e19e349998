// Every route group of the HTTPS port together (App fills them in from the
// components it built), and the handlers of the HTTPS and ingress ports
// built from them.
//
// Thread-safety: mounted while the router is built, before it serves; the
// handlers may then serve any number of requests at once, as far as the
// components they call allow that.
#pragma once

#include "internal/api/admin_routes.h"
#include "internal/api/api_routes.h"
#include "internal/api/catalogue_routes.h"
#include "internal/api/live_routes.h"
#include "internal/api/p2p_routes.h"
#include "internal/api/push_routes.h"
#include "internal/api/recording_routes.h"
#include "internal/api/server_routes.h"
#include "internal/api/system_routes.h"
#include "internal/app/api.h"
#include "internal/webremote/web_routes.h"

namespace luram::app {
class FsHost;
}
namespace luram::webremote {
class WebRuntime;
}

namespace luram::server {

// Every group of the HTTPS port.
struct RouteGroups {
  api::ServerRoutesDeps server;
  api::CatalogueDeps catalogue;
  api::RecordingDeps recording;
  api::LiveDeps live;
  api::PushDeps push;
  api::AdminDeps admin;
  api::SystemDeps system;
  api::P2PDeps p2p;
  app::FsHost* fs = nullptr;
  webremote::WebDeps web;  // mounted when runtime is set
};

// Every route of the HTTPS port: the pairing routes and every group.
void MountAllRoutes(httpx::Router& router, app::APIHost& host, const RouteGroups& groups);

// The HTTPS port's handler with every group, as APIFrame frames
// it. Fails as that does.
base::Result<httpx::Handler> APIHandler(app::APIHost& host, const RouteGroups& groups);
// The ingress port's handler with the info route and, when web is given,
// the page, as IngressFrame frames them.
base::Result<httpx::Handler> IngressHandler(app::APIHost& host, const api::ServerRoutesDeps& info,
                                            webremote::WebRuntime* web = nullptr);

}  // namespace luram::server
