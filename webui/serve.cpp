/*
 * Turns a request path into a lookup in the embedded tree and writes the file found. ServeAsset
 * cleans the path, strips the leading slash that tree names lack and looks the rest up, while
 * ServeIndex goes straight to index.html. Both finish the lookup before setting a header, so a
 * refusal carries none of the page's own. Both end in WriteWholeFile, which sends the status and
 * therefore comes after every other header.
 */
#include "webui/serve.h"

#include <array>
#include <utility>

#include "webui/tree.h"

namespace luram::webui {

namespace {

// Ends inside connect-src, trailing space included; the tail opens with the semicolon that closes
// it. A semicolon within the sources would start a new directive.
constexpr std::string_view kPagePolicyHead =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob: https: http:; media-src 'self' blob:; connect-src ";
constexpr std::string_view kPagePolicyTail =
    "; worker-src 'self' blob:; frame-ancestors 'self'; base-uri 'none'; form-action 'none'";
constexpr std::string_view kPageConnectSources = "'self' ws: wss:";

// A fixed table rather than the host's MIME database, so that every build
// serves the same types.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPageTypes = {{
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".woff2", "font/woff2"},
    {".css", "text/css; charset=utf-8"},
    {".png", "image/png"},
    {".txt", "text/plain; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".svg", "image/svg+xml"},
}};

// The whole file; its length is set here so that HEAD, which writes no
// body, tells it too.
void WriteWholeFile(httpx::ResponseWriter& w, const httpx::ServerRequest& r, const File& f) {
  w.header().Set("Content-Length", std::to_string(f.bytes.size()));
  w.WriteHeader(200);
  if (r.method() != "HEAD") (void)w.Write(f.bytes);
}

}  // namespace

void SecurityHeaders(httpx::ResponseWriter& w, std::string_view connect_sources) {
  if (connect_sources.empty()) connect_sources = kPageConnectSources;
  std::string policy(kPagePolicyHead);
  policy += connect_sources;
  policy += kPagePolicyTail;
  w.header().Set("Content-Security-Policy", std::move(policy));
  w.header().Set("Referrer-Policy", "no-referrer");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

void ServeIndex(httpx::ResponseWriter& w, const httpx::ServerRequest& r, std::string_view connect_sources) {
  const File* f = FindFile("index.html");
  if (!f) return httpx::NotFound(w);
  SecurityHeaders(w, connect_sources);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  WriteWholeFile(w, r, *f);
}

void ServeAsset(httpx::ResponseWriter& w, const httpx::ServerRequest& r, std::string_view rel,
                std::string_view connect_sources) {
  // The slash in front roots rel, so "../../app.js" becomes "/app.js" once cleaned.
  std::string clean = CleanPath("/" + std::string(rel));
  std::string_view below = std::string_view(clean).substr(1);
  // Tested on the cleaned name, so "i18n/../index.html" is refused too. The dot test sees only the
  // first character: "fonts/.x" passes it and is left to the lookup.
  if (below.empty() || below == "index.html" || below.front() == '.') return httpx::NotFound(w);
  const File* f = FindFile(below);
  if (!f) return httpx::NotFound(w);
  SecurityHeaders(w, connect_sources);
  w.header().Set("Content-Type", std::string(ContentType(below)));
  if (below == "sw.js") {
    // The page registers the worker with a scope below /web/.
    w.header().Set("Service-Worker-Allowed", "/");
    // The browser may keep a copy but has to ask again before using it, so a changed worker is
    // noticed.
    w.header().Set("Cache-Control", "no-cache");
  } else {
    w.header().Set("Cache-Control", "public, max-age=300");
  }
  WriteWholeFile(w, r, *f);
}

std::string CleanPath(std::string_view path) {
  std::string out = httpx::CleanPath(path);
  // The size test keeps "/" whole; emptied, it would make substr(1) in ServeAsset throw.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string_view ContentType(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole path.
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension keeps its dot, as the table's keys do, and is compared exactly:
    // "archive.tar.gz" gives ".gz", finds no row and falls through to the default.
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kPageTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace luram::webui
