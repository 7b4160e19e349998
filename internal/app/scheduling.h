// The scheduling service: how clients create, preview, change, stop, cancel
// and delete recordings and add and remove recording rules. It turns a
// request into a recording row filled from the channel index and the guide,
// merges a repeated request into the active recording it matches, and keeps
// the recorder informed so that slots are reallocated at once. The request
// and answer types of these operations and their JSON forms live here too,
// since the routes decode their bodies with them.
//
// Every error is an APIError (api_error.h) or a store or recorder error
// passed on unchanged.
//
// Thread-safety: the service keeps no state of its own; every operation may
// run from any number of request tasks at once. Inserts and edits of
// recording rows take the recorder's recordings lock (LockRecordings,
// Mutate); no operation holds it while calling back into the recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/recorder/conflicts.h"
#include "internal/recorder/recording_json.h"
#include "internal/store/records.h"

namespace luram::store {
class Store;
}
namespace luram::recorder {
class Recorder;
}

namespace luram::app {

class ChangeSink;
class SettingsView;

// ---- Requests and answers

// The guide entry a schedule request names.
struct ProgrammeRequest {
  std::string epg_id;
  int64_t start = 0, stop = 0;  // Unix seconds
  std::string title, sub_title, episode_num, icon_url;
};

// The body of scheduling and of the schedule preview.
struct ScheduleRequest {
  std::string profile_id;  // "" means "default"
  std::string channel_key;
  // The channel itself, for a channel the index does not hold yet.
  std::optional<store::Channel> channel;
  std::optional<ProgrammeRequest> programme;
  int64_t duration_s = 0;  // without programme: a recording that starts now
  // Absent or negative: the current settings.
  std::optional<int64_t> pad_before_s, pad_after_s;
  std::optional<bool> follow_epg;  // absent: true
  std::string sport_event_id;
  int64_t priority = 0;
};

// What scheduling a recording would give; nothing is stored.
struct SchedulePreview {
  bool ok = true;  // no conflict group
  std::vector<recorder::ConflictGroup> conflicts;
  std::vector<std::string> warnings;
  std::optional<recorder::FallbackInfo> fallback;
};

// A change of a recording; every field optional.
struct PatchRequest {
  std::optional<int64_t> pad_before_s, pad_after_s, extend_s, priority;
  std::optional<bool> watched;
};

// The body of a new rule.
struct RuleRequest {
  std::string kind;  // "series" or "team"
  std::string profile_id, series_key, title, channel_key;
  std::optional<bool> new_only;  // absent: true
  int64_t keep_last = 0;
  std::string team_id, team_name, sport, league_id, country;
  std::optional<int64_t> pad_before_s, pad_after_s;  // absent: -1, the default pads
};

// The outcome of a stop: result is "nothing_to_cancel", "cancelled",
// "stopped" or "already_finished".
struct StopResult {
  std::string id, title, state;  // each omitted when empty
  std::string result;
};

// One id of a bulk delete: result is "not_found", "error",
// "recording_in_progress", "cancelled" or "deleted".
struct DeleteItemResult {
  std::string id;
  std::string result;
};

// Decoders of the request bodies: unknown keys are ignored, absent and null
// keys are left at their defaults, a key of the wrong JSON type (an integer
// given as text, a fraction, a number beyond 64 bits) fails with 400
// "bad_request" "invalid JSON body", like any body that does not decode.
base::Result<ScheduleRequest> ScheduleRequestFromJSON(const nlohmann::json& j);
base::Result<PatchRequest> PatchRequestFromJSON(const nlohmann::json& j);
base::Result<RuleRequest> RuleRequestFromJSON(const nlohmann::json& j);
// The same from the body's text.
base::Result<ScheduleRequest> ParseScheduleRequest(std::string_view body);
base::Result<PatchRequest> ParsePatchRequest(std::string_view body);
base::Result<RuleRequest> ParseRuleRequest(std::string_view body);

// {"ok", "conflicts", "warnings", "fallback" (omitted when none)}; the lists
// are arrays, never null.
void to_json(nlohmann::ordered_json& j, const SchedulePreview& p);
void to_json(nlohmann::ordered_json& j, const StopResult& r);
void to_json(nlohmann::ordered_json& j, const DeleteItemResult& r);

// ---- The service

// What the team-rule planner answers for one rule: recordings created,
// warning codes ("sports_unavailable", "no_channel_for_match") and the
// error of fetching the team's events. The same fields as the planner's own
// result, kept here so that the service builds without the sports client.
struct TeamRulePlan {
  int created = 0;
  std::vector<std::string> warnings;
  base::Error err;
};

// What the service is built with: the components it calls and the
// handoffs (handoffs.h) of those built before it.
struct SchedulingDeps {
  store::Store* store = nullptr;           // required
  recorder::Recorder* recorder = nullptr;  // required
  const base::Clock* clock = nullptr;      // nullptr: the system clock
  // The current settings, whose pads are read at each build. nullptr: the
  // recorder's DefaultPads.
  const SettingsView* settings = nullptr;
  // The server's non-blocking change signal; may be nullptr.
  ChangeSink* changes = nullptr;
  // Plans one team rule now (force: bypass the events cache). Empty: team
  // rules are refused with 400.
  std::function<TeamRulePlan(const base::Context& ctx, bool force, const store::Rule& rule)> plan_team_rule;
};

// A recording built from a request, not stored, with the build's warnings.
struct BuiltRecording {
  store::Recording row;
  std::vector<std::string> warnings;
};

struct Scheduled {
  recorder::RecordingJSON recording;
  bool created = false;  // false: the active recording it matched
};

struct StopOutcome {
  StopResult result;
  base::Error err;
};

struct DeleteOutcome {
  std::vector<DeleteItemResult> results;  // one per distinct id
  base::Error err;                        // the first met
};

struct RuleAdded {
  store::Rule rule;
  SchedulePreview preview;
};
// {"rule", "preview"}.
void to_json(nlohmann::ordered_json& j, const RuleAdded& r);

class Scheduling {
 public:
  // Fails when the store or the recorder is missing.
  static base::Result<std::unique_ptr<Scheduling>> New(SchedulingDeps deps);

  // The recording the request describes, with the recorder's view of its
  // slots (conflicts, warnings, a move to another account). Stores nothing
  // but a channel the request carries.
  base::Result<SchedulePreview> Preview(const base::Context& ctx, const ScheduleRequest& req);

  // Stores the recording, or answers the active recording of the same
  // channel, programme start and profile (created false). creator is
  // "device:" + device id, or "web".
  base::Result<Scheduled> Schedule(const base::Context& ctx, const ScheduleRequest& req, const std::string& creator);

  // Changes paddings (recomputing the window), priority and watched time;
  // 404 "not_found" "recording not found" for an unknown id.
  base::Result<recorder::RecordingJSON> Patch(const base::Context& ctx, const std::string& id, const PatchRequest& req);

  // A pending recording becomes "cancelled"; a running one is stopped and
  // its end cut to now; a finished one is removed with its files. Blocks
  // until a running recording's writer has flushed.
  base::Error Delete(const base::Context& ctx, const std::string& id);

  // Delete, answered as a StopResult; an unknown id is "nothing_to_cancel"
  // without error.
  StopOutcome StopOrCancel(const base::Context& ctx, const std::string& id);

  // Ids are trimmed; blank and repeated ids are skipped. Running recordings
  // are left alone.
  DeleteOutcome DeleteRecordings(const base::Context& ctx, const std::vector<std::string>& ids);

  // Stores the rule and plans it at once; the preview holds the conflicts of
  // the recordings it made.
  base::Result<RuleAdded> AddRule(const base::Context& ctx, const RuleRequest& req, const std::string& creator);

  // Deletes the rule and its pending recordings; its running and finished
  // ones too unless keep is set. 404 "not_found" "rule not found".
  base::Error RemoveRule(const base::Context& ctx, const std::string& id, bool keep);

  // The recording a request describes, not stored, and its warnings
  // ("no_epg").
  base::Result<BuiltRecording> BuildRecording(const base::Context& ctx, const ScheduleRequest& req,
                                              const std::string& creator);

 private:
  explicit Scheduling(SchedulingDeps deps);
  int64_t NowUnix() const;
  std::pair<int64_t, int64_t> Pads() const;
  void Changed() const;
  recorder::RecordingJSON View(const base::Context& ctx, const store::Recording& row) const;
  // Under the recordings lock, cancels the row when it is still pending;
  // state: the row's state as found there ("" when it could not be read).
  base::Error CancelPending(const base::Context& ctx, const std::string& id, std::string& state);

  SchedulingDeps deps_;
};

}  // namespace luram::app
