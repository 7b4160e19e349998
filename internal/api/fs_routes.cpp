/*
 * Answers the /v1/fs requests that show the roots, list a folder, create one, and check whether
 * one can take the recordings. Each handler takes its input from the request, asks the host's
 * browser and writes one response, returning at once after an error. CheckFolder works apart from
 * HTTP and puts a failure inside its FsCheck, so CheckPath answers 200 even for a folder that is
 * refused. MountFsRoutes binds the handlers to their paths behind Auth.
 */
#include "internal/api/fs_routes.h"

#include "internal/api/api_routes.h"
#include "internal/app/api_json.h"
#include "internal/base/text.h"
#include "internal/fsbrowse/fsbrowse_json.h"
#include "internal/platform/platform.h"

namespace luram::api {
namespace {

const fsbrowse::Flavour& P() { return fsbrowse::Posix(); }

// An empty code or message is left out, so a client must treat both keys as optional.
app::OJ CheckJSON(const FsCheck& c) {
  app::OJ j;
  j["path"] = c.path;
  j["ok"] = c.ok;
  j["exists"] = c.exists;
  j["current"] = c.current;
  j["freeBytes"] = c.free_bytes;
  j["totalBytes"] = c.total_bytes;
  j["sameFilesystem"] = c.same_filesystem;
  j["moveCount"] = c.move_count;
  j["moveBytes"] = c.move_bytes;
  if (!c.code.empty()) j["code"] = c.code;
  if (!c.message.empty()) j["message"] = c.message;
  return j;
}

}  // namespace

FsOptions FsOptionsOf(app::FsHost& host) {
  // The values go in by position, so their order must follow FsOptions.
  return {platform::PlatformName(), host.RecordingsDir(), host.ConfiguredRecordingsDir(), host.DataDir()};
}

FsCheck CheckFolder(app::FsHost& host, const base::Context& ctx, std::string_view path, bool move_existing) {
  FsCheck c;
  FsOptions o = FsOptionsOf(host);
  auto t = host.Browser().Prepare(path, o.data_dir, false);
  if (!t) {
    // Without a prepared target, the answer echoes the path as the caller sent it.
    c.path = std::string(path);
    const auto* e = base::As<fsbrowse::Error>(t.error());
    // An error that is not an fsbrowse::Error is reported as "internal" with its own message.
    c.code = e ? e->code : "internal";
    c.message = e ? e->message : t.error().Message();
    return c;
  }
  c.path = t->path;
  c.exists = t->existed;
  c.free_bytes = t->free_bytes;
  c.total_bytes = t->total_bytes;
  c.current = fsbrowse::SameFolder(o.current, t->path);
  c.same_filesystem = host.Browser().SameVolume(o.current, t->path);
  // The plan is made even when move_existing is false, so the caller learns what a move would
  // involve before choosing one.
  mover::Plan plan = host.PlanMove(ctx, t->path);
  c.move_count = static_cast<int>(plan.ids.size());
  c.move_bytes = plan.bytes;
  c.ok = true;
  // The move counts towards the space verdict only when it crosses filesystems: with move_existing
  // set, the flag is false on the same volume and true on another.
  app::SpaceVerdict v = app::SpaceVerdictFor(c.free_bytes, move_existing && !c.same_filesystem, c.move_bytes);
  if (!v.code.empty()) {
    // A refusal withdraws ok but keeps the sizes and counts filled in above.
    c.ok = false;
    c.code = v.code;
    c.message = v.message;
  }
  return c;
}

void ListRoots(app::FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest&) {
  FsOptions o = FsOptionsOf(host);
  app::OJ j;
  j["platform"] = o.platform;
  j["current"] = o.current;
  j["default"] = o.default_dir;
  j["sandboxed"] = host.Browser().Sandboxed();
  j["separator"] = "/";
  j["roots"] = app::OJ::array();
  for (const auto& r : host.Browser().Roots(o.platform, o.current, o.default_dir, o.data_dir)) j["roots"].push_back(r);
  app::WriteJSON(w, 200, j);
}

void ListFolder(app::FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto l = host.Browser().List(r.Query("path"), host.RecordingsDir());
  if (!l) return app::WriteErr(w, app::FsErr(l.error()));
  app::WriteJSON(w, 200, app::OJ(*l));
}

void MakeFolder(app::FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  struct Body {
    std::string path, parent, name;
  } b;
  auto err = app::ReadJSON<Body>(r, b, kFsBody, [](app::FieldReader& f, Body& v) {
    f.Text("path", v.path).Text("parent", v.parent).Text("name", v.name);
  });
  if (err) return app::WriteErr(w, err);
  // A full path is split only when parent is empty: "/srv/rec/new" becomes parent "/srv/rec" and
  // name "new", replacing any name sent. If parent is given, path is ignored.
  if (b.parent.empty() && !b.path.empty()) {
    auto c = P().Clean(b.path);
    if (!c) return app::WriteErr(w, app::FsErr(c.error()));
    b.parent = P().Parent(*c);
    b.name = P().BaseName(*c);
  }
  auto e = host.Browser().Mkdir(b.parent, b.name);
  if (!e) return app::WriteErr(w, app::FsErr(e.error()));
  app::WriteJSON(w, 201, app::OJ(*e));
}

void CheckPath(app::FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  struct Body {
    std::string path;
    bool move_existing = false;
  } b;
  auto err = app::ReadJSON<Body>(r, b, kFsBody, [](app::FieldReader& f, Body& v) {
    f.Text("path", v.path).Bool("moveExisting", v.move_existing);
  });
  if (err) return app::WriteErr(w, err);
  app::WriteJSON(w, 200, CheckJSON(CheckFolder(host, r.context(), b.path, b.move_existing)));
}

// Each POST route gives Auth the same kFsBody that its handler passes to ReadJSON, so change them
// together.
void MountFsRoutes(httpx::Router& router, app::APIHost& api, app::FsHost& fs) {
  (void)router.Handle("GET /v1/fs/roots", Auth(api, 0, Bind(fs, ListRoots)));
  (void)router.Handle("GET /v1/fs/list", Auth(api, 0, Bind(fs, ListFolder)));
  (void)router.Handle("POST /v1/fs/mkdir", Auth(api, kFsBody, Bind(fs, MakeFolder)));
  (void)router.Handle("POST /v1/fs/check", Auth(api, kFsBody, Bind(fs, CheckPath)));
}

}  // namespace luram::api
