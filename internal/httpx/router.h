// The request router: patterns of a method and a path, "{name}" for one
// segment, "{name...}" for the rest of the path, "{$}" for the exact path.
// The most specific pattern wins; GET also answers HEAD. A path that no
// pattern matches gets the plain 404, one that matches with another method
// the plain 405 with "Allow" — both before any handler (so before any access
// check) runs.
//
// Thread-safety: Handle is called while building, before serving; Serve may
// then run on any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpx/handler.h"

namespace luram::httpx {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // pattern: "[METHOD ]/path", such as "GET /v1/recordings/{id}",
  // "GET /web/{rel...}", "GET /{$}" or "/healthz" (any method). Fails on a
  // malformed pattern and on one that matches exactly the same requests as
  // an earlier one; the router also keeps the first such failure (Err).
  base::Error Handle(std::string_view pattern, Handler h);

  // The first Handle that failed (its pattern named), so that whoever
  // builds a router from many groups refuses to serve a partial one.
  const base::Error& Err() const { return err_; }

  // The patterns served, as given to Handle, in that order.
  std::vector<std::string> Patterns() const;

  // Routes one request on its cleaned path; sets its path values.
  void Serve(ResponseWriter& w, ServerRequest& r) const;

  // A handler that routes through this router (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Route;
  base::Error Add(std::string_view pattern, Handler h);

  std::vector<std::unique_ptr<Route>> routes_;
  base::Error err_;
};

}  // namespace luram::httpx
