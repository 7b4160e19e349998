/*
 * Wraps an API handler for the two remote surfaces, direct access and the relay. Both wrappers
 * share Filtered and differ only in the mark they set and the rule they apply. The relay rule
 * starts from the direct one and reopens two pairing requests.
 */
#include "internal/remoteaccess/remote_filter.h"

#include <functional>

#include "internal/app/api_json.h"
#include "internal/netx/conn.h"

namespace luram::remoteaccess {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

using Blocked = std::function<bool(const httpx::ServerRequest&)>;

// api behind a surface: every request carries the surface's marks, and what
// blocked names never reaches api.
httpx::Handler Filtered(httpx::Handler api, netx::Marks marks, Blocked blocked) {
  return
      [api = std::move(api), marks, blocked = std::move(blocked)](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
        // The mark is set before the handler is called, so api finds it in the request's context.
        r.set_context(netx::WithMarks(r.context(), marks));
        if (blocked(r)) {
          return app::WriteErr(w, app::APIErr(403, "forbidden_remote", "not available through the remote connection"));
        }
        api(w, r);
      };
}

}  // namespace

bool RemoteBlocked(std::string_view path) {
  if (!StartsWith(path, "/v1/")) return true;
  // Pairing is matched as the exact path plus the prefix with a slash, so "/v1/pairs" is not
  // caught by "/v1/pair".
  return path == "/v1/pair" || StartsWith(path, "/v1/pair/") || path == "/v1/pairing-window" ||
         StartsWith(path, "/v1/admin/");
}

bool RelayBlocked(std::string_view method, std::string_view path) {
  if (!RemoteBlocked(path)) return false;
  // Both exceptions need the method as well as the path: a POST to the challenge falls through to
  // the final true.
  if (method == "GET" && path == "/v1/pair/challenge") return false;
  if (method == "POST" && path == "/v1/pair/inherit") return false;
  return true;
}

httpx::Handler DirectAccessHandler(httpx::Handler api) {
  return Filtered(std::move(api), netx::Marks{.direct = true},
                  [](const httpx::ServerRequest& r) { return RemoteBlocked(r.path()); });
}

httpx::Handler RelayHandler(httpx::Handler api) {
  return Filtered(std::move(api), netx::Marks{.relayed = true},
                  [](const httpx::ServerRequest& r) { return RelayBlocked(r.method(), r.path()); });
}

}  // namespace luram::remoteaccess
