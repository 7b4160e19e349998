/*
 * Builds the JSON text of warnings. Both public functions convert through to_json, which nlohmann
 * finds by argument-dependent lookup, and print with Dump.
 */
#include "internal/teams/warning.h"

#include "internal/teams/warning_json.h"

namespace luram::teams {

namespace {

std::string Dump(const nlohmann::ordered_json& j) {
  // An indent of -1 gives one line; the default strict handler would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Warning& w) {
  j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so these assignments fix the key order.
  j["kind"] = w.kind;
  if (!w.rule_id.empty()) j["ruleId"] = w.rule_id;
  if (!w.sport_event_id.empty()) j["sportEventId"] = w.sport_event_id;
  if (!w.title.empty()) j["title"] = w.title;
  if (w.kickoff != 0) j["kickoff"] = w.kickoff;
  j["at"] = w.at;
}

std::string WarningJSON(const Warning& w) { return Dump(nlohmann::ordered_json(w)); }

std::string WarningsJSON(const std::vector<Warning>& ws) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& w : ws) j.push_back(w);
  return Dump(j);
}

}  // namespace luram::teams
