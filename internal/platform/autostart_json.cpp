/*
 * Converts AutostartState to and from JSON through one pair of templates, so both nlohmann types
 * follow the same rules. The library finds to_json and from_json by argument-dependent lookup, so
 * they must stay in the namespace of the state.
 */
#include "internal/platform/autostart_json.h"

#include <nlohmann/json.hpp>

namespace luram::platform {
namespace {

template <typename J>
void Encode(J& j, const AutostartState& s) {
  // Drops whatever j held before, so no old member survives.
  j = J::object();
  j["supported"] = s.supported;
  j["enabled"] = s.enabled;
  if (!s.scope.empty()) j["scope"] = s.scope;
  if (!s.how.empty()) j["how"] = s.how;
  if (!s.text.empty()) j["text"] = s.text;
}

template <typename J>
void Decode(const J& j, AutostartState& s) {
  // Starts afresh, so a member missing from j gets its default and not the earlier value of s.
  s = AutostartState();
  if (auto it = j.find("supported"); it != j.end()) s.supported = it->template get<bool>();
  if (auto it = j.find("enabled"); it != j.end()) s.enabled = it->template get<bool>();
  if (auto it = j.find("scope"); it != j.end()) s.scope = it->template get<std::string>();
  if (auto it = j.find("how"); it != j.end()) s.how = it->template get<std::string>();
  if (auto it = j.find("text"); it != j.end()) s.text = it->template get<std::string>();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AutostartState& s) { Encode(j, s); }
void to_json(nlohmann::json& j, const AutostartState& s) { Encode(j, s); }
void from_json(const nlohmann::json& j, AutostartState& s) { Decode(j, s); }
void from_json(const nlohmann::ordered_json& j, AutostartState& s) { Decode(j, s); }

}  // namespace luram::platform
