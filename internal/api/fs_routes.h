// The folder picker's route group: GET /v1/fs/roots, GET /v1/fs/list, POST
// /v1/fs/mkdir and POST /v1/fs/check over the folder host (internal/app/fs_host.h). The folder
// logic itself is the browser's (internal/fsbrowse); this is which folders
// it is given and how its answers reach the client.
//
// Thread-safety: the functions keep no state; the handlers may serve any
// number of requests at once, as far as the host's calls allow that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/api.h"
#include "internal/app/fs_host.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fsbrowse/fsbrowse.h"
#include "internal/httpx/handler.h"
#include "internal/httpx/router.h"
#include "internal/mover/mover.h"

namespace luram::api {

inline constexpr int64_t kFsBody = 8192;

struct FsOptions {
  std::string platform;  // the PlatformName hook
  std::string current;
  std::string default_dir;
  std::string data_dir;
};
FsOptions FsOptionsOf(app::FsHost& host);

// The answer of the folder check.
struct FsCheck {
  std::string path;
  bool ok = false;
  bool exists = false;
  bool current = false;
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  bool same_filesystem = false;
  int move_count = 0;
  int64_t move_bytes = 0;
  std::string code;
  std::string message;
};
// The dry run of a folder change: creates nothing; a refused folder gives
// ok false with the refusal and the path as sent.
FsCheck CheckFolder(app::FsHost& host, const base::Context& ctx, std::string_view path, bool move_existing);

// The handlers, answering through WriteJSON and WriteErr.
void ListRoots(app::FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r);
void ListFolder(app::FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r);
void MakeFolder(app::FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r);
void CheckPath(app::FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r);

// The four routes behind the device-token check; bodies of at most 8192
// bytes.
void MountFsRoutes(httpx::Router& router, app::APIHost& api, app::FsHost& fs);

}  // namespace luram::api
