// How a recording is shown to clients: the failure reason derived from its
// incidents (a short code that clients translate) and RecordingJSON, the one
// JSON view of a recording that the API, the event stream, the page, the
// state snapshot and the push alerts all send.
//
// The classifier reads the incident kinds and detail phrases of
// internal/ingest/incidents.h and those the recorder writes itself.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/store/records.h"

namespace luram::recorder {

// Failure reasons.
inline constexpr std::string_view kReasonProviderError = "provider_error";
inline constexpr std::string_view kReasonProviderUnreachable = "provider_unreachable";
inline constexpr std::string_view kReasonChannelUnavailable = "channel_unavailable";
inline constexpr std::string_view kReasonProviderRefused = "provider_refused";
inline constexpr std::string_view kReasonConnectionLimit = "connection_limit";
inline constexpr std::string_view kReasonAccountRejected = "account_rejected";
inline constexpr std::string_view kReasonServerError = "server_error";
inline constexpr std::string_view kReasonDiskFull = "disk_full";
inline constexpr std::string_view kReasonServerRestarted = "server_restarted";
inline constexpr std::string_view kReasonDiskReadOnly = "disk_read_only";
inline constexpr std::string_view kReasonFilesMissing = "files_missing";
inline constexpr std::string_view kReasonClockJumped = "clock_jumped";
inline constexpr std::string_view kReasonDiskMissing = "disk_missing";

// Kinds of the incidents the recorder records itself.
inline constexpr std::string_view kIncidentDiskFull = "disk_full";
inline constexpr std::string_view kIncidentPowerLoss = "power_loss";
inline constexpr std::string_view kIncidentEngineUnavailable = "engine_unavailable";
inline constexpr std::string_view kIncidentPreemptedViewing = "preempted_viewing";
inline constexpr std::string_view kIncidentAccountFallback = "account_fallback";
// The recordings folder refused writing (a read-only mount, no permission).
inline constexpr std::string_view kIncidentDiskReadOnly = "disk_read_only";
// Part files that the row counted are gone or shorter.
inline constexpr std::string_view kIncidentFilesMissing = "files_missing";
// The wall clock moved against the monotonic one (the detail says how
// far); seconds = the part of the recording's window it skipped.
inline constexpr std::string_view kIncidentClockJump = "clock_jump";
// The recordings folder is not the one recorded into before: its disk is
// not mounted, or was detached while recording.
inline constexpr std::string_view kIncidentDiskMissing = "disk_missing";
// The detail of a start that waits for the recordings disk.
inline constexpr std::string_view kDetailDiskMissing = "the recordings disk is not mounted";

// The "refused" detail of a start on an account whose credentials do not
// open: the server's own loss, so it reads as a server error.
inline constexpr std::string_view kDetailCredentialsUnreadable =
    "account credentials unreadable (sealed with another secret.key): restore it or enter the account again";

struct Classification {
  std::string reason;  // "" when the incident is no failure
  int status = 0;      // the HTTP status the detail names, where it counts
};

// The failure reason an incident stands for.
Classification ClassifyIncident(const store::Incident& inc);
// Whether the incident ends a recording for good.
inline bool IsProviderFailure(const store::Incident& inc) { return !ClassifyIncident(inc).reason.empty(); }

struct Failure {
  std::string reason;
  int status = 0;  // omitted when 0
  int64_t at = 0;
};

// The failure of the newest incident that classifies; nullopt when none does.
std::optional<Failure> FailureOf(const store::Recording& row);

// The JSON view of a recording; keys in this order.
struct RecordingJSON {
  std::string id, profile_id, rule_id, channel_key, channel_name, account_id, epg_id, title, sub_title, episode_num,
      icon_url, sport_event_id;
  int64_t prog_start = 0, prog_stop = 0, start_at = 0, end_at = 0, pad_before_s = 0, pad_after_s = 0;
  bool follow_epg = false;
  std::string state;
  int64_t priority = 0, bytes = 0;
  double duration_s = 0;
  std::vector<store::Incident> incidents;
  bool watched = false;
  int64_t started_at = 0;
  std::string created_by;
  int64_t created_at = 0, updated_at = 0;
  int64_t segments = 0;  // set by callers that count the parts
  std::optional<Failure> failure;
};

// The row's view with this channel name; segments left 0.
RecordingJSON ToJSON(const store::Recording& row, std::string_view channel_name);

void to_json(nlohmann::ordered_json& j, const Failure& f);
void to_json(nlohmann::ordered_json& j, const RecordingJSON& r);
// The encoded view; invalid UTF-8 in texts becomes U+FFFD.
std::string EncodeJSON(const RecordingJSON& r);
// Appends the encoded view of the row with this channel name, the bytes
// EncodeJSON(ToJSON(row, channel_name)) gives, written straight from the
// row: a list of thousands is encoded without a view or a JSON tree per row.
void AppendJSON(std::string& out, const store::Recording& row, std::string_view channel_name);

}  // namespace luram::recorder
