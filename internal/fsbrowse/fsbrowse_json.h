// The JSON forms of the browser's records, keys in the order clients read
// them. Include only where JSON is written: it brings nlohmann's header.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/fsbrowse/fsbrowse.h"

namespace luram::fsbrowse {

// "name", "path", "kind", "freeBytes", "totalBytes", "writable",
// "available", then "reason" and "current" when set.
void to_json(nlohmann::ordered_json& j, const Root& r);
void to_json(nlohmann::ordered_json& j, const Crumb& c);
void to_json(nlohmann::ordered_json& j, const Entry& e);
void to_json(nlohmann::ordered_json& j, const TSSummary& s);
// "path", "name", "parent" (when set), "breadcrumb", "writable",
// "current", "freeBytes", "totalBytes", "dirs" (never null), "truncated",
// "recordings".
void to_json(nlohmann::ordered_json& j, const Listing& l);

}  // namespace luram::fsbrowse
