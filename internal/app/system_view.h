// What the administrator, update and system routes read of the server
// beyond its settings: the updater as those routes use it (a seam that
// tests fill with a fake), the running recordings in short, and the relay
// link's figures.
//
// Thread-safety: UpdateControl implementations may be called from any
// task at once; the records are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dvrlink/link.h"
#include "internal/store/views_fwd.h"
#include "internal/update/updater.h"

namespace luram::recorder {
class RecorderView;
}

namespace luram::app {

// The updater's operations behind the update routes.
class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  virtual update::Status Status(std::string_view lang) = 0;
  // One check of the feed; its outcome lands in the status.
  virtual void Check(const base::Context& ctx) = 0;
  // Starts an install, or one of the updater's four refusals.
  virtual base::Error Apply(const base::Context& ctx) = 0;
};

// The real updater behind the routes; u must outlive the result.
std::shared_ptr<UpdateControl> UpdaterControl(update::Updater& u);

// One running recording as the administrator status lists it.
struct InProgressSummary {
  std::string id, title, channel_name;
  int64_t started_at = 0, end_at = 0, bytes = 0, duration_s = 0;
  std::string stream;  // the ingest's state; omitted when no job runs
};

// Asks the updater for an install: nothing, or an APIError for its four
// refusals (409), or another error.
base::Error StartUpdate(UpdateControl& updates, const base::Context& ctx);

// The running recordings by start; empty when none or the list fails.
std::vector<InProgressSummary> InProgress(const base::Context& ctx, store::RecordingStore& recordings,
                                          store::CatalogueStore& catalogue, recorder::RecorderView& rec,
                                          const base::Clock& clock);

// A snapshot of the relay link.
using RelayLinkStatus = dvrlink::Status;

// The relay link's status (nullopt while none runs) and its endpoint as
// configured.
struct RelayView {
  std::function<std::optional<RelayLinkStatus>()> status;
  std::function<std::string()> endpoint;
};

}  // namespace luram::app
