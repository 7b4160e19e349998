// The JSON form of AutostartState: "supported", "enabled", then "scope",
// "how" and "text", each left out when empty.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/platform.h"

namespace luram::platform {

void to_json(nlohmann::ordered_json& j, const AutostartState& s);
void to_json(nlohmann::json& j, const AutostartState& s);
// Missing members keep their defaults; a member of the wrong type throws
// nlohmann's type_error, as for any other record.
void from_json(const nlohmann::json& j, AutostartState& s);
void from_json(const nlohmann::ordered_json& j, AutostartState& s);

}  // namespace luram::platform
