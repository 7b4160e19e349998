// The recordings-folder side of the server object: the four routes of the
// folder picker (GET /v1/fs/roots, GET /v1/fs/list, POST /v1/fs/mkdir, POST
// /v1/fs/check), the free-space rule they share with the settings update,
// and the settings update's check of a new recordings folder. The folder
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
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fsbrowse/fsbrowse.h"
#include "internal/httpx/handler.h"
#include "internal/httpx/router.h"
#include "internal/mover/mover.h"

namespace luram::app {

// What the folder routes need of the server object.
class FsHost {
 public:
  virtual ~FsHost() = default;
  // The current recordings folder (the setting, else the configured one).
  virtual std::string RecordingsDir() const = 0;
  // The configured default folder (Config.RecordingsDir).
  virtual std::string ConfiguredRecordingsDir() = 0;
  virtual std::string DataDir() = 0;
  virtual const fsbrowse::Browser& Browser() = 0;
  // The mover's plan for a move to target.
  virtual mover::Plan PlanMove(const base::Context& ctx, const std::string& target) = 0;
};

// 256 MiB stay free on the target volume beyond what a move brings.
inline constexpr uint64_t kSpaceReserve = uint64_t{256} << 20;
inline constexpr int64_t kFsBody = 8192;

struct FsOptions {
  std::string platform;  // the PlatformName hook
  std::string current;
  std::string default_dir;
  std::string data_dir;
};
FsOptions FsOptionsOf(FsHost& host);

// Both empty when the space suffices: always under the test disk limit;
// otherwise free must reach the reserve, plus bytes when the move crosses
// volumes. Else "insufficient_space", "not enough free space on this
// volume".
struct SpaceVerdict {
  std::string code;
  std::string message;
};
SpaceVerdict SpaceVerdictFor(uint64_t free, bool crossing, int64_t bytes);

// Whether two folder paths are the same after cleaning both (letter case
// counts on this system).
bool SamePath(std::string_view a, std::string_view b);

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
FsCheck CheckFolder(FsHost& host, const base::Context& ctx, std::string_view path, bool move_existing);

// A browser refusal in err's chain as the APIError with its status, code
// and message; any other error unchanged.
base::Error FsErr(const base::Error& err);

// The recordings-folder step of the settings update, up to the store write:
// the new folder checked and made (Prepare with creation), the move planned
// and the free space judged.
struct FolderChange {
  bool change = false;  // false: the same folder, nothing to write
  std::string path;     // the cleaned folder to store
  fsbrowse::Target target;
  std::optional<mover::Plan> plan;  // a move to start: moveExisting and at least one recording
};
// Errors: 409 "move_in_progress" while a move runs (before any check); the
// folder check's refusal; 507 "insufficient_space" after the folders the
// check made have been removed again.
base::Result<FolderChange> CheckFolderChange(FsHost& host, const base::Context& ctx, std::string_view requested,
                                             bool move_existing, bool move_running);

// The handlers, answering through WriteJSON and WriteErr.
void HFsRoots(FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r);
void HFsList(FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r);
void HFsMkdir(FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r);
void HFsCheck(FsHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r);

// The four routes behind the device-token check; bodies of at most 8192
// bytes.
void MountFsRoutes(httpx::Router& router, APIHost& api, FsHost& fs);

}  // namespace luram::app
