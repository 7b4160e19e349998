// The browser page's access: its access code (made when none is stored,
// kept sealed in the settings table with a generation that counts the
// codes made), the page's address on the home network, the start-up line
// that shows it, the LAN web port's handler and the code's routes.
//
// Thread-safety: every call may come from any task at once; reading and
// making the code are serialised, so that two first callers do not each
// make one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/handler.h"
#include "internal/httpx/router.h"
#include "internal/logx/logx.h"

namespace luram::store {
class Store;
}

namespace luram::app {
class APIHost;
}

namespace luram::webremote {

struct WebAccessDeps {
  store::Store* store = nullptr;
  // The bound ports of the HTTPS API and of the LAN web port (0: none or
  // not bound yet).
  std::function<int()> api_port, web_port;
  // The server's LAN addresses.
  std::function<std::vector<std::string>()> local_addresses;
  logx::Logger log = logx::Tagged("server");
};

class WebAccess {
 public:
  // Fails when the store is missing.
  static base::Result<std::unique_ptr<WebAccess>> New(WebAccessDeps deps);
  WebAccess(const WebAccess&) = delete;
  WebAccess& operator=(const WebAccess&) = delete;

  // The access code and its generation, made when none is stored.
  std::pair<std::string, int64_t> WebCode(const base::Context& ctx);
  // A new code in place of the stored one; fails, keeping the stored code,
  // when the new one could not be written.
  base::Result<std::pair<std::string, int64_t>> RotateWebCode(const base::Context& ctx);
  // The page's address: the LAN web port over HTTP when it runs, else the
  // API port over HTTPS, on the first IPv4 LAN address or localhost.
  std::string WebURL() const;
  // Makes the code if needed and logs "web management: URL".
  void LogWebAccess(const base::Context& ctx);
  const logx::Logger& log() const { return deps_.log; }

 private:
  explicit WebAccess(WebAccessDeps deps) : deps_(std::move(deps)) {}
  WebAccessDeps deps_;
  std::mutex mu_;  // around reading and making the code
};

// Whether a peer address (its host part) is loopback, private or
// link-local.
bool IsHomeNetwork(std::string_view remote);

// The LAN web port's handler: peers outside the home network get a plain
// 403 "forbidden"; the server info and every path outside /v1/ reach the
// router (api, the HTTPS port's handler); any other /v1/ path is 404: the
// API is only served over HTTPS.
// server_name tells a Host under which this server answers as itself (see
// WebRuntime::ServerName); under any other the server info is refused, so
// that another site's page rebound to this address cannot read it.
httpx::Handler LanWebHandler(httpx::Handler api, std::function<bool(std::string_view host)> server_name);

// GET /v1/web-access (device token): the page's address and the code; GET
// and POST /v1/admin/web-code (local administrators): the code, or a new
// one. access must outlive the router.
void MountWebCodeRoutes(httpx::Router& router, app::APIHost& host, WebAccess& access);

}  // namespace luram::webremote
