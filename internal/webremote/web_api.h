// The browser page's JSON API under /api/. It is mounted on no listener:
// the web tunnel server hands it every request that arrives inside an open
// tunnel, with the tunnel's session in the request's context. A gate turns
// away requests without a session and keeps a setup session (signed in
// with the one-time setup secret) to reading the state and choosing the
// password; behind it fourteen routes show the server's state, search the
// channels and the guide, schedule, stop, extend and delete recordings,
// stream a recording's bytes, change the page password, start an update,
// open the pairing window, revoke a device, switch automatic start and
// remove the server from the remote page.
//
// Thread-safety: the handler keeps no state of its own beyond its router
// and may serve any number of requests at once, from one tunnel or many;
// the password and leave routes serialise their record changes on the web
// runtime's record lock, everything else relies on the components it calls.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/app/system_view.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpx/handler.h"
#include "internal/logx/logx.h"

namespace luram::store {
class Store;
}
namespace luram::recorder {
class Recorder;
}
namespace luram::pairing {
class Manager;
}

namespace luram::httpx {
class Router;
}  // namespace luram::httpx

namespace luram::app {
class ChangeSink;
class Scheduling;
class SettingsView;
class StateView;
}  // namespace luram::app

namespace luram::webremote {

class WebRuntime;

// What the page's API uses of the server; every pointer outlives the
// handler.
struct WebAPIDeps {
  store::Store* store = nullptr;
  recorder::Recorder* rec = nullptr;
  app::Scheduling* sched = nullptr;
  app::StateView* state = nullptr;  // the info record
  pairing::Manager* pairing = nullptr;
  // The web runtime whose tunnel server serves the handler (it makes the
  // handler once it exists).
  WebRuntime* web = nullptr;
  app::UpdateControl* updates = nullptr;  // nullptr: the server has no updater
  // The relay link's status; empty, or nullopt, while no relay link runs.
  std::function<std::optional<app::RelayLinkStatus>()> relay_status;
  // The folder recordings go to now (the settings', else the configured).
  const app::SettingsView* settings = nullptr;
  std::string fingerprint;             // of the server certificate
  app::ChangeSink* changes = nullptr;  // the server's change signal; may be nullptr
  const base::Clock* clock = &base::SystemClock();
  logx::Logger log = logx::Tagged("server");
};

// The gate in front of the page's routes, built once; extra routes (tests)
// are mounted behind the page's own. Fails, naming the pattern, when a route
// cannot be registered: a partial API is never served.
base::Result<httpx::Handler> WebAPIHandler(WebAPIDeps deps, const std::function<void(httpx::Router&)>& extra = {});

}  // namespace luram::webremote
