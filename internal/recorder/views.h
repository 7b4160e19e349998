// The planner's and the live views' answers as clients see them: conflict
// groups, where a previewed recording would move, and the per-account live
// status (slots, used slots and who holds them).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/recorder/recording_view.h"

namespace luram::recorder {

// One interval in which the recordings of one account need more slots than
// it has.
struct ConflictGroup {
  std::string id;  // 16 lower-case hex digits
  std::string account_id;
  std::string account_name;  // omitted when empty
  int64_t from = 0, to = 0;
  int64_t available_slots = 0;
  std::vector<RecordingJSON> recordings;  // ascending id order
};

// Where a previewed recording would be moved.
struct FallbackInfo {
  std::string channel_key, channel_name, account_id, account_name, from_account_id, from_account_name;
};

// What would happen if a recording were added; nothing is saved.
struct Preview {
  std::vector<ConflictGroup> groups;
  std::vector<std::string> warnings;  // "fallback", "slot_release_gap"
  std::optional<FallbackInfo> fallback;
};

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

void to_json(nlohmann::ordered_json& j, const ConflictGroup& g);
void to_json(nlohmann::ordered_json& j, const FallbackInfo& f);
void to_json(nlohmann::ordered_json& j, const Lease& l);
void to_json(nlohmann::ordered_json& j, const AccountLive& a);
void to_json(nlohmann::ordered_json& j, const LiveStatus& s);

// The default paddings of recordings made from rules and of schedule
// requests, where no setting gives them: (seconds before, seconds after).
inline std::pair<int64_t, int64_t> DefaultPads() { return {120, 300}; }

}  // namespace luram::recorder
