/*
 * Routes the bare root to the page's index and paths under /web/ to its assets; {$} keeps the
 * first pattern from matching other paths.
 */
#include "tests/page_routes.h"

#include "webui/serve.h"

namespace luram::pagetest {

httpx::Router PageRouter() {
  httpx::Router router;
  (void)router.Handle("GET /{$}",
                      [](httpx::ResponseWriter& w, httpx::ServerRequest& r) { webui::ServeIndex(w, r, ""); });
  (void)router.Handle("GET /web/{rel...}", [](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    webui::ServeAsset(w, r, r.PathValue("rel"), "");
  });
  return router;
}

}  // namespace luram::pagetest
