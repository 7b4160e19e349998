// The recordings folder as the folder routes and the settings update see it:
// the host that answers for it (SettingsService, which owns the folder
// browser and the mover), the free-space rule both apply, and how a browser
// refusal becomes an API error.
//
// Thread-safety: the functions keep no state; a host's calls may come from
// any number of tasks at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fsbrowse/fsbrowse.h"
#include "internal/mover/mover.h"

namespace luram::app {

// What the folder routes need of the recordings folder's owner.
class FsHost {
 public:
  virtual ~FsHost() = default;
  // The current recordings folder (the setting, else the configured one).
  virtual std::string RecordingsDir() const = 0;
  // The configured default folder (Config::recordings_dir).
  virtual std::string ConfiguredRecordingsDir() = 0;
  virtual std::string DataDir() = 0;
  virtual const fsbrowse::Browser& Browser() = 0;
  // The mover's plan for a move to target.
  virtual mover::Plan PlanMove(const base::Context& ctx, const std::string& target) = 0;
};

// 256 MiB stay free on the target volume beyond what a move brings.
inline constexpr uint64_t kSpaceReserve = uint64_t{256} << 20;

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

// A browser refusal in err's chain as the APIError with its status, code
// and message; any other error unchanged.
base::Error FsErr(const base::Error& err);

}  // namespace luram::app
