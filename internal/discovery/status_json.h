// The JSON object of discovery's Status, for replies that embed it: "mdns",
// "mdnsVerified", "udp", "udpPort", then "lastError" when not empty.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "internal/discovery/discovery.h"

namespace luram::discovery {

void to_json(nlohmann::ordered_json& j, const Status& s);

}  // namespace luram::discovery
