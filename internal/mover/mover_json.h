// The JSON form of MoveStatus: "state", "from", "to", "total", "moved",
// "skipped", "failed", "bytesTotal", "bytesDone", "current" (when set),
// "error" (when set), "startedAt", "finishedAt" (when not 0). Include only
// where JSON is written: it brings nlohmann's header.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/mover/mover.h"

namespace luram::mover {

void to_json(nlohmann::ordered_json& j, const MoveStatus& s);

}  // namespace luram::mover
