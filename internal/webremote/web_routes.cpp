/*
 * Mounts the access code's routes, the record's and the page, or nothing without a runtime; with
 * one, api and access must be set too.
 */
#include "internal/webremote/web_routes.h"

#include "internal/webremote/web_access.h"
#include "internal/webremote/web_remote.h"

namespace luram::webremote {

void MountWebRoutes(httpx::Router& router, const WebDeps& deps) {
  if (!deps.runtime) return;
  MountWebCodeRoutes(router, *deps.api, *deps.access);
  deps.runtime->MountRecordRoutes(router, *deps.api);
  deps.runtime->MountPage(router, false);
}

}  // namespace luram::webremote
