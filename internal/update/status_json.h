// The JSON form of the updater's Status: "current", "available",
// "checkedAt", "state", "canApply", "how", "auto", "error", always all eight.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "internal/update/updater.h"

namespace luram::update {

void to_json(nlohmann::ordered_json& j, const Status& s);

}  // namespace luram::update
