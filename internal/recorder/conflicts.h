// The planner's answers as clients see them: the groups of recordings that
// need more slots than their account has, and what adding a recording would
// do (the groups it would meet, where it would be moved).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/recorder/recording_json.h"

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

void to_json(nlohmann::ordered_json& j, const ConflictGroup& g);
void to_json(nlohmann::ordered_json& j, const FallbackInfo& f);

}  // namespace luram::recorder
