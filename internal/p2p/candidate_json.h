// The JSON object of a Candidate: "addr", "port", "kind", in that order.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "internal/p2p/candidates.h"

namespace luram::p2p {

void to_json(nlohmann::ordered_json& j, const Candidate& c);
// Absent and null keys keep their zero value; a key of the wrong type (a port that
// is not a whole number included) throws nlohmann's type_error, which the
// reader of the whole request turns into its error.
void from_json(const nlohmann::json& j, Candidate& c);

}  // namespace luram::p2p
