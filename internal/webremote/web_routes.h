// The web page's routes on the HTTPS port: the access code's
// (/v1/web-access, /v1/admin/web-code), the web password record's
// (/v1/web-remote) and the page itself.
//
// Thread-safety: mounted before the router serves; the handlers may then
// serve any number of requests at once.
#pragma once

#include "internal/httpx/router.h"

namespace luram::app {
class APIHost;
}

namespace luram::webremote {

class WebAccess;
class WebRuntime;

struct WebDeps {
  app::APIHost* api = nullptr;
  WebAccess* access = nullptr;
  WebRuntime* runtime = nullptr;  // nothing is mounted without it
};

void MountWebRoutes(httpx::Router& router, const WebDeps& deps);

}  // namespace luram::webremote
