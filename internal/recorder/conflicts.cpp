/*
 * Turns the planner's answers into JSON for clients, with keys in the order they are assigned; the
 * library finds these functions by the namespace of their argument.
 */
#include "internal/recorder/conflicts.h"

#include <nlohmann/json.hpp>

namespace luram::recorder {

void to_json(nlohmann::ordered_json& j, const ConflictGroup& g) {
  j = nlohmann::ordered_json::object();
  j["id"] = g.id;
  j["accountId"] = g.account_id;
  if (!g.account_name.empty()) j["accountName"] = g.account_name;
  j["from"] = g.from;
  j["to"] = g.to;
  j["availableSlots"] = g.available_slots;
  // Made before the loop so that a group without recordings still carries an empty array.
  j["recordings"] = nlohmann::ordered_json::array();
  for (const auto& r : g.recordings) j["recordings"].push_back(r);
}

void to_json(nlohmann::ordered_json& j, const FallbackInfo& f) {
  j = nlohmann::ordered_json::object();
  j["channelKey"] = f.channel_key;
  if (!f.channel_name.empty()) j["channelName"] = f.channel_name;
  j["accountId"] = f.account_id;
  if (!f.account_name.empty()) j["accountName"] = f.account_name;
  if (!f.from_account_id.empty()) j["fromAccountId"] = f.from_account_id;
  if (!f.from_account_name.empty()) j["fromAccountName"] = f.from_account_name;
}

}  // namespace luram::recorder
