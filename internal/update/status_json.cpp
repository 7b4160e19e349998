/*
 * Fills an ordered object, so the keys come out in the order they are set here; earlier content of
 * j is discarded.
 */
#include "internal/update/status_json.h"

#include <nlohmann/json.hpp>

namespace luram::update {

void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json::object();
  j["current"] = s.current;
  j["available"] = s.available;
  j["checkedAt"] = s.checked_at;
  j["state"] = s.state;
  j["canApply"] = s.can_apply;
  j["how"] = s.how;
  j["auto"] = s.auto_update;
  j["error"] = s.error;
}

}  // namespace luram::update
