// The warning the planner raises about a team rule (a match near kickoff that
// no channel shows), as clients read it: the state snapshot lists it and the
// "status" event carries it. The JSON form is in warning_json.h.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace luram::teams {

inline constexpr std::string_view kNoChannelForMatch = "no_channel_for_match";

struct Warning {
  std::string kind{kNoChannelForMatch};
  std::string rule_id;
  std::string sport_event_id;
  std::string title;    // the event's name, as the service gave it
  int64_t kickoff = 0;  // Unix seconds; 0 = unknown
  int64_t at = 0;       // when it was raised, Unix seconds
  bool operator==(const Warning&) const = default;
};

// The JSON text of a warning and of a list of them ("[]" when empty):
// keys kind, ruleId, sportEventId, title, kickoff, at, the texts left out
// when empty and kickoff when 0; invalid UTF-8 becomes U+FFFD.
std::string WarningJSON(const Warning& w);
std::string WarningsJSON(const std::vector<Warning>& ws);

}  // namespace luram::teams
