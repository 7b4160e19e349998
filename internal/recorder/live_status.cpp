/*
 * Turns the live answer into JSON for clients, the status calling on the account overload and that
 * on the lease overload, which nlohmann finds by argument type. The ordered type keeps keys in the
 * order assigned here.
 */
#include "internal/recorder/live_status.h"

#include <nlohmann/json.hpp>

namespace luram::recorder {

void to_json(nlohmann::ordered_json& j, const Lease& l) {
  j = nlohmann::ordered_json::object();
  j["holder"] = l.holder;
  j["channelKey"] = l.channel_key;
  if (!l.channel_name.empty()) j["channelName"] = l.channel_name;
  if (!l.recording_id.empty()) j["recordingId"] = l.recording_id;
  if (l.ends_at != 0) j["endsAt"] = l.ends_at;
}

void to_json(nlohmann::ordered_json& j, const AccountLive& a) {
  j = nlohmann::ordered_json::object();
  j["accountId"] = a.account_id;
  if (!a.account_name.empty()) j["accountName"] = a.account_name;
  j["maxSlots"] = a.max_slots;
  j["usedSlots"] = a.used_slots;
  // Set before the loop, so that an account without holders gives an empty array, not a missing
  // key.
  j["leases"] = nlohmann::ordered_json::array();
  for (const auto& l : a.leases) j["leases"].push_back(l);
}

void to_json(nlohmann::ordered_json& j, const LiveStatus& s) {
  j = nlohmann::ordered_json::object();
  j["accounts"] = nlohmann::ordered_json::array();
  for (const auto& a : s.accounts) j["accounts"].push_back(a);
  if (s.on_battery) j["onBattery"] = true;
  if (s.disk_full) j["diskFull"] = true;
}

}  // namespace luram::recorder
