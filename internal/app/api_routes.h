// The route groups of the API, each mounted with what it uses of the
// server and nothing more: the API's frame (the device-token and
// administrator checks, the status loop's wake-up) and the components the
// group's handlers call. The server object fills these in; a group keeps a
// copy for as long as its router lives, so every pointer in them must
// outlive the router.
//
// Thread-safety: mounted while the router is built, before it serves; the
// handlers may then serve any number of requests at once, as far as the
// components they call allow that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/api.h"
#include "internal/app/p2p_routes.h"
#include "internal/app/system_view.h"
#include "internal/base/clock.h"
#include "internal/httpx/router.h"

namespace luram::store {
class Store;
}
namespace luram::recorder {
class Recorder;
}
namespace luram::epg {
class Fetcher;
}
namespace luram::events {
class Hub;
}
namespace luram::discovery {
class Service;
}

namespace luram::app {

class Alerts;
class FsHost;
class ListCache;
class Scheduling;
class SettingsService;
class SlotProber;
class StateView;
class UpdateGate;
class WebAccess;
class WebRuntime;

// The routes' waits and body limits; tests shrink them.
struct RouteOptions {
  // Live viewing and the event stream: the comment that keeps an idle
  // stream alive through proxies that cut silent connections.
  base::Duration event_keep_alive = std::chrono::seconds(25);
  // How long the update-check routes wait, the wait for a running check
  // included: the device's and the local administrator's.
  base::Duration update_check_device = std::chrono::seconds(20);
  base::Duration update_check_admin = std::chrono::seconds(8);
  // The channel push's limits, on the body as received and after gzip
  // inflation.
  int64_t channel_body_limit = int64_t{256} << 20;
  int64_t channel_inflated_limit = int64_t{1} << 30;
};

// GET /v1/info, GET and PUT /v1/settings.
struct ServerRoutesDeps {
  APIHost* api = nullptr;
  StateView* state = nullptr;
  SettingsService* settings = nullptr;
};

// Sources, channels and guide sources.
struct CatalogueDeps {
  APIHost* api = nullptr;
  store::Store* store = nullptr;
  recorder::Recorder* rec = nullptr;
  epg::Fetcher* guide = nullptr;
  SlotProber* prober = nullptr;
  std::string data_dir;
  int64_t channel_body_limit = 0, channel_inflated_limit = 0;
};

// Recordings, their media, rules and conflicts.
struct RecordingDeps {
  APIHost* api = nullptr;
  store::Store* store = nullptr;
  recorder::Recorder* rec = nullptr;
  Scheduling* sched = nullptr;
  const base::Clock* clock = nullptr;
  // The list's encoded answers between store writes; nullptr encodes each.
  ListCache* lists = nullptr;
};

// Live relays, viewing leases and the event stream.
struct LiveDeps {
  APIHost* api = nullptr;
  store::Store* store = nullptr;
  recorder::Recorder* rec = nullptr;
  events::Hub* hub = nullptr;
  const base::Clock* clock = nullptr;
  base::Duration keep_alive{};
};

// Push registration of the calling device.
struct PushDeps {
  APIHost* api = nullptr;
  store::Store* store = nullptr;
  Alerts* alerts = nullptr;
  const base::Clock* clock = nullptr;
};

// The relay link's status (nullopt while none runs) and its endpoint as
// configured.
struct RelayView {
  std::function<std::optional<RelayLinkStatus>()> status;
  std::function<std::string()> endpoint;
};

// The local administrator's routes and the update routes.
struct AdminDeps {
  APIHost* api = nullptr;
  store::Store* store = nullptr;
  recorder::Recorder* rec = nullptr;
  Scheduling* sched = nullptr;
  StateView* state = nullptr;
  SettingsService* settings = nullptr;
  UpdateControl* updates = nullptr;
  UpdateGate* gate = nullptr;
  const base::Clock* clock = nullptr;
  base::Time start_time{};
  RelayView relay;
  // The discovery service, or nullptr while it is absent.
  std::function<discovery::Service*()> discovery;
  base::Duration update_check_device{}, update_check_admin{};
};

// Storage, self-test, state and remote status.
struct SystemDeps {
  APIHost* api = nullptr;
  store::Store* store = nullptr;
  recorder::Recorder* rec = nullptr;
  StateView* state = nullptr;
  SettingsService* settings = nullptr;
  const base::Clock* clock = nullptr;
  RelayView relay;
  std::function<discovery::Service*()> discovery;
  // Direct access's status as JSON with every field; "" while none runs.
  std::function<std::string()> p2p_status;
};

// The access code's routes, the web password record's and the page's.
struct WebDeps {
  APIHost* api = nullptr;
  WebAccess* access = nullptr;
  WebRuntime* runtime = nullptr;
};

// Every group of the HTTPS port.
struct RouteGroups {
  ServerRoutesDeps server;
  CatalogueDeps catalogue;
  RecordingDeps recording;
  LiveDeps live;
  PushDeps push;
  AdminDeps admin;
  SystemDeps system;
  P2PDeps p2p;
  FsHost* fs = nullptr;
  WebDeps web;  // mounted when runtime is set
};

// POST /v1/pair, GET /v1/pair/challenge, POST /v1/pair/inherit (open);
// POST /v1/pairing-window, GET /v1/devices, DELETE /v1/devices/{deviceId}
// (device token).
void MountPairingRoutes(httpx::Router& router, APIHost& host);

// GET /v1/info (open).
void MountInfoRoute(httpx::Router& router, const ServerRoutesDeps& deps);
// GET /v1/info, and GET and PUT /v1/settings (device token).
void MountServerRoutes(httpx::Router& router, const ServerRoutesDeps& deps);
void MountCatalogueRoutes(httpx::Router& router, const CatalogueDeps& deps);
void MountRecordingRoutes(httpx::Router& router, const RecordingDeps& deps);
void MountLiveRoutes(httpx::Router& router, const LiveDeps& deps);
void MountPushRoutes(httpx::Router& router, const PushDeps& deps);
void MountAdminRoutes(httpx::Router& router, const AdminDeps& deps);
void MountSystemRoutes(httpx::Router& router, const SystemDeps& deps);

// Every route of the HTTPS port: the pairing routes and every group.
void MountAllRoutes(httpx::Router& router, APIHost& host, const RouteGroups& groups);

// The HTTPS port's handler with every group, as APIHandler(host) frames
// it. Fails as that does.
base::Result<httpx::Handler> APIHandler(APIHost& host, const RouteGroups& groups);
// The ingress port's handler with the info route and, when web is given,
// the page, as IngressHandler(host).
base::Result<httpx::Handler> IngressHandler(APIHost& host, const ServerRoutesDeps& info,
                                            WebRuntime* web = nullptr);

// An administrator route: checkAdmin first (403 "forbidden" "local
// administrators only"), and a refusal does nothing else; then the body
// limit and h.
httpx::Handler Admin(APIHost& api, int64_t body_limit, httpx::Handler h);

// A handler bound to the host it is written against, which outlives it.
template <typename Host>
httpx::Handler Bind(Host& host, void (*h)(Host&, httpx::ResponseWriter&, httpx::ServerRequest&)) {
  return [&host, h](httpx::ResponseWriter& w, httpx::ServerRequest& r) { h(host, w, r); };
}

// A group's handler bound to its deps, which the handler keeps alive.
template <typename Deps>
httpx::Handler Bind(std::shared_ptr<const Deps> deps,
                    void (*h)(const Deps&, httpx::ResponseWriter&, httpx::ServerRequest&)) {
  return [deps = std::move(deps), h](httpx::ResponseWriter& w, httpx::ServerRequest& r) { h(*deps, w, r); };
}

}  // namespace luram::app
