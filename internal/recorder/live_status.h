// The live view's answer as clients see it: per account its slots, how
// many are used and who holds them.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace luram::recorder {

// One holder of a slot.
struct Lease {
  std::string holder;  // "recording:<id>", "relay:<id>" or "viewing:<device>"
  std::string channel_key;
  std::string channel_name;  // omitted when empty
  std::string recording_id;  // omitted when empty
  int64_t ends_at = 0;       // omitted when 0
};

struct AccountLive {
  std::string account_id, account_name;
  int64_t max_slots = 0, used_slots = 0;
  std::vector<Lease> leases;  // by holder
};

struct LiveStatus {
  std::vector<AccountLive> accounts;  // by account id
  bool on_battery = false;            // omitted when false
  bool disk_full = false;             // omitted when false
};

void to_json(nlohmann::ordered_json& j, const Lease& l);
void to_json(nlohmann::ordered_json& j, const AccountLive& a);
void to_json(nlohmann::ordered_json& j, const LiveStatus& s);

}  // namespace luram::recorder
