// The nlohmann form of the warning records, for encoders that embed them
// (the state snapshot, event data). Kept apart from warning.h so that its
// readers do not compile nlohmann.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/teams/warning.h"

namespace luram::teams {

void to_json(nlohmann::ordered_json& j, const Warning& w);

}  // namespace luram::teams
