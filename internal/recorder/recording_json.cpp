/*
 * Turns a stored recording into the JSON that clients read, and works out why it failed from the
 * incidents it holds. An incident's kind picks a branch, then phrases and an HTTP status found in
 * its detail refine the reason; FailureOf walks the incidents backwards to find the one that
 * decides. The JSON is produced in two ways that have to agree byte for byte: to_json fills an
 * ordered tree, while Encode appends text straight to a string. A key added, moved or made
 * optional in one needs the same change in the other, and in ToJSON where the view is filled.
 */
#include "internal/recorder/recording_json.h"
#include "internal/base/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "internal/ingest/incidents.h"
#include "internal/store/records_json.h"

namespace luram::recorder {
namespace {

using OJ = nlohmann::ordered_json;

// The first "HTTP ddd" of the detail, case-sensitive as providers' status
// lines are; 0 when there is none.
int StatusOf(std::string_view detail) {
  const std::string_view p = ingest::kStatusPrefix;
  // A prefix without three digits behind it does not end the search: in "HTTP error, then HTTP
  // 503" the first match fails the digit test and the second gives 503.
  for (size_t at = detail.find(p); at != std::string_view::npos; at = detail.find(p, at + 1)) {
    size_t d = at + p.size();
    // The length test comes first so that the three digit reads stay inside the detail; the casts
    // are needed because isdigit is undefined for negative char values.
    if (d + 3 <= detail.size() && std::isdigit(static_cast<unsigned char>(detail[d])) &&
        std::isdigit(static_cast<unsigned char>(detail[d + 1])) &&
        std::isdigit(static_cast<unsigned char>(detail[d + 2]))) {
      return (detail[d] - '0') * 100 + (detail[d + 1] - '0') * 10 + (detail[d + 2] - '0');
    }
  }
  return 0;
}

using base::Lower;

// Plain substring search, case-sensitive. Callers pass the lower-cased detail, so a phrase has to
// be written in lower case to match.
bool HasAny(const std::string& text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

Classification Of(std::string_view reason, int status = 0) { return {std::string(reason), status}; }

// Sorts a refused start. A status in the detail decides before the wording does; the phrases
// further down are consulted only when status is 0. The order of the tests matters, since the
// first match returns.
Classification Refused(int status, const std::string& text) {
  if (status == 429) return Of(kReasonConnectionLimit, 429);
  if (status == 401 || status == 403) {
    // Some refusals with 401 or 403 are really about a busy slot. The phrase turns them into
    // connection_limit, and the original status is kept, so clients may see that reason with 403
    // as well as with 429.
    if (HasAny(text, {ingest::kPhraseSlotInUse})) return Of(kReasonConnectionLimit, status);
    return Of(kReasonProviderRefused, status);
  }
  if (status == 404 || status == 410) return Of(kReasonChannelUnavailable, status);
  // The remaining statuses, 503 for example, blame the provider whatever the text says.
  if (status > 0) return Of(kReasonProviderError, status);
  if (HasAny(text, {"rejected the account", "expired", "banned"})) return Of(kReasonAccountRejected);
  if (HasAny(text, {ingest::kPhraseEveryConnection, "active stream", "slot conflict", "saturated"})) {
    return Of(kReasonConnectionLimit);
  }
  if (HasAny(text, {"no longer in the index", "unavailable on this portal", "no playable url", "empty stream"})) {
    return Of(kReasonChannelUnavailable);
  }
  // Without this test the phrase would fall through to server_error below, as it holds none of the
  // network words.
  if (HasAny(text, {"account no longer configured"})) return Of(kReasonAccountRejected);
  // The default is server_error: the provider counts as unreachable only when a network word
  // appears. "dial: connection refused" gives provider_unreachable, while
  // kDetailCredentialsUnreadable matches nothing and stays a server error.
  if (!HasAny(text, {"transport", "no such host", "timeout", "connection refused", "tls"})) {
    return Of(kReasonServerError);
  }
  return Of(kReasonProviderUnreachable);
}

void PutText(OJ& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(OJ& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

// The status is read from the detail as written, the phrases from a lower-cased copy. Branches
// that pass no status on drop it on purpose of the result: the reason there does not rest on an
// HTTP answer.
Classification ClassifyIncident(const store::Incident& inc) {
  const int status = StatusOf(inc.detail);
  const std::string text = Lower(inc.detail);
  const std::string_view kind = inc.kind;
  if (kind == ingest::kIncidentGap) {
    // For a gap the first phrase found wins, so a detail that names both a provider error and
    // reconnections keeps the status of the error.
    if (HasAny(text, {ingest::kPhraseProviderError})) return Of(kReasonProviderError, status);
    if (HasAny(text, {ingest::kPhraseProviderUnreachable})) return Of(kReasonProviderUnreachable);
    if (HasAny(text, {ingest::kPhraseWithoutAByte})) return Of(kReasonChannelUnavailable);
    if (HasAny(text, {ingest::kPhraseReconnections})) return Of(kReasonProviderError);
    // Sending too slowly on an open connection is the provider's fault as a
    // frozen source is: it answered, the programme did not come.
    if (HasAny(text, {ingest::kPhraseSlowerThanRealTime})) return Of(kReasonProviderError);
    // A gap whose detail has none of these phrases is no failure; the empty reason makes FailureOf
    // go on to older incidents.
    return {};
  }
  if (kind == ingest::kIncidentBanned) return Of(kReasonProviderRefused, status);
  if (kind == ingest::kIncidentOffAir) return Of(kReasonChannelUnavailable, status);
  if (kind == ingest::kIncidentRefused) return Refused(status, text);
  if (kind == kIncidentDiskFull) return Of(kReasonDiskFull);
  if (kind == kIncidentPowerLoss) return Of(kReasonServerRestarted);
  if (kind == ingest::kIncidentAuthFailed) return Of(kReasonAccountRejected, status);
  if (kind == ingest::kIncidentRateLimited) {
    // Catches a detail that has the number without the prefix StatusOf looks for: "got 429" has
    // status 0 but is reported with 429. A status that was found is never replaced.
    if (status == 0 && text.find("429") != std::string::npos) return Of(kReasonConnectionLimit, 429);
    return Of(kReasonConnectionLimit, status);
  }
  if (kind == ingest::kIncidentFrozenSource) return Of(kReasonProviderError);
  if (kind == kIncidentEngineUnavailable) return Of(kReasonServerError);
  if (kind == kIncidentDiskReadOnly) return Of(kReasonDiskReadOnly);
  if (kind == kIncidentFilesMissing) return Of(kReasonFilesMissing);
  // A step that skipped none of the window cost the recording nothing.
  if (kind == kIncidentClockJump) return inc.seconds > 0 ? Of(kReasonClockJumped) : Classification{};
  if (kind == kIncidentDiskMissing) return Of(kReasonDiskMissing);
  // Kinds without a branch, such as preempted_viewing and account_fallback, end here as no
  // failure.
  return {};
}

std::optional<Failure> FailureOf(const store::Recording& row) {
  // Relies on incidents being stored oldest first. Later incidents that are no failure do not hide
  // an earlier one: disk_full at 100 followed by account_fallback at 200 gives disk_full with at =
  // 100.
  for (auto it = row.incidents.rbegin(); it != row.incidents.rend(); ++it) {
    Classification c = ClassifyIncident(*it);
    if (!c.reason.empty()) return Failure{c.reason, c.status, it->at};
  }
  return std::nullopt;
}

// Most fields are copied as they are; watched and failure are derived here, and AppendJSON derives
// them the same way to give equal output.
RecordingJSON ToJSON(const store::Recording& row, std::string_view channel_name) {
  RecordingJSON v;
  v.id = row.id;
  v.profile_id = row.profile_id;
  v.rule_id = row.rule_id;
  v.channel_key = row.channel_key;
  v.channel_name = std::string(channel_name);
  v.account_id = row.account_id;
  v.epg_id = row.epg_id;
  v.title = row.title;
  v.sub_title = row.sub_title;
  v.episode_num = row.episode_num;
  v.icon_url = row.icon_url;
  v.sport_event_id = row.sport_event_id;
  v.prog_start = row.prog_start;
  v.prog_stop = row.prog_stop;
  v.start_at = row.start_at;
  v.end_at = row.end_at;
  v.pad_before_s = row.pad_before_s;
  v.pad_after_s = row.pad_after_s;
  v.follow_epg = row.follow_epg;
  v.state = row.state;
  v.priority = row.priority;
  v.bytes = row.bytes;
  v.duration_s = row.duration_s;
  v.incidents = row.incidents;
  v.watched = row.watched_at > 0;
  v.started_at = row.started_at;
  v.created_by = row.created_by;
  v.created_at = row.created_at;
  v.updated_at = row.updated_at;
  v.failure = FailureOf(row);
  return v;
}

void to_json(OJ& j, const Failure& f) {
  j = OJ::object();
  j["reason"] = f.reason;
  if (f.status != 0) j["status"] = f.status;
  j["at"] = f.at;
}

// The ordered tree keeps keys in the order of first assignment, so the order of these lines is the
// order clients receive. Keys set through PutText and PutInt are absent when empty or 0; the
// others are present even at their zero value.
void to_json(OJ& j, const RecordingJSON& r) {
  j = OJ::object();
  j["id"] = r.id;
  j["profileId"] = r.profile_id;
  PutText(j, "ruleId", r.rule_id);
  j["channelKey"] = r.channel_key;
  PutText(j, "channelName", r.channel_name);
  j["accountId"] = r.account_id;
  PutText(j, "epgId", r.epg_id);
  PutText(j, "title", r.title);
  PutText(j, "subTitle", r.sub_title);
  PutText(j, "episodeNum", r.episode_num);
  PutText(j, "iconURL", r.icon_url);
  PutText(j, "sportEventId", r.sport_event_id);
  PutInt(j, "progStart", r.prog_start);
  PutInt(j, "progStop", r.prog_stop);
  j["startAt"] = r.start_at;
  j["endAt"] = r.end_at;
  j["padBeforeS"] = r.pad_before_s;
  j["padAfterS"] = r.pad_after_s;
  j["followEPG"] = r.follow_epg;
  j["state"] = r.state;
  j["priority"] = r.priority;
  j["bytes"] = r.bytes;
  j["durationS"] = store::JSONNumber(r.duration_s);
  // Starting from an array, not a null value, makes a recording without incidents send [] rather
  // than null.
  OJ incidents = OJ::array();
  for (const auto& inc : r.incidents) incidents.push_back(inc);
  j["incidents"] = std::move(incidents);
  j["watched"] = r.watched;
  PutInt(j, "startedAt", r.started_at);
  PutText(j, "createdBy", r.created_by);
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  PutInt(j, "segments", r.segments);
  if (r.failure) j["failure"] = *r.failure;
}

namespace {

// The encoder below writes what nlohmann's dump of the same tree writes:
// texts without anything to escape are copied, the rest is left to
// nlohmann's own escaping and replacement of invalid UTF-8.
bool Plain(std::string_view v) {
  // Tracks whether a byte of 0x80 or above was seen, so that pure ASCII skips the UTF-8 check.
  bool ascii = true;
  for (unsigned char ch : v) {
    if (ch < 0x20 || ch == '"' || ch == '\\') return false;
    ascii = ascii && ch < 0x80;
  }
  return ascii || base::ValidUTF8(v);
}

void Text(std::string& out, std::string_view v) {
  if (!Plain(v)) {
    // The dump brings its own quotes. Non-ASCII characters stay unescaped, as in the copied
    // branch, and the replace handler is needed because the default one throws on invalid UTF-8.
    out += OJ(std::string(v)).dump(-1, ' ', false, OJ::error_handler_t::replace);
    return;
  }
  out += '"';
  out += v;
  out += '"';
}

void Int(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
  // out of room. to_chars writes no terminating zero, hence the append by range.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void Number(std::string& out, double v) {
  // Whole values go out as integers: nlohmann would dump the double 12 as 12.0. This has to match
  // what store::JSONNumber puts in the tree for durationS.
  if (auto whole = base::WholeNumber(v)) return Int(out, *whole);
  out += OJ(v).dump();
}

// Each key below is written with its comma, quotes and colon as one
// literal (",\"key\":"): a list of thousands of rows writes some thirty
// keys a row, and one append each instead of three shows in its cost.
void Put(std::string& out, std::string_view key, std::string_view v) {
  out += key;
  Text(out, v);
}
void Put(std::string& out, std::string_view key, int64_t v) {
  out += key;
  Int(out, v);
}
// Has its own name because a bool given to Put would convert to int64_t and come out as 1 or 0.
void PutBool(std::string& out, std::string_view key, bool v) {
  out += key;
  out += v ? "true" : "false";
}
// Left out when empty or 0.
void PutText(std::string& out, std::string_view key, std::string_view v) {
  if (!v.empty()) Put(out, key, v);
}
void PutInt(std::string& out, std::string_view key, int64_t v) {
  if (v != 0) Put(out, key, v);
}

// Has to give the same bytes as the to_json of store::Incident that the tree uses. "at" is written
// unconditionally, so the later keys can all carry a leading comma.
void PutIncident(std::string& out, const store::Incident& inc) {
  out += "{\"at\":";
  Int(out, inc.at);
  Put(out, ",\"kind\":", inc.kind);
  if (inc.seconds != 0) {
    out += ",\"seconds\":";
    Number(out, inc.seconds);
  }
  PutText(out, ",\"detail\":", inc.detail);
  out += '}';
}

// The keys of to_json(RecordingJSON) in their order; V is the view or the
// row itself, which name their shared fields alike.
template <typename V>
void Encode(std::string& out, const V& v, std::string_view channel_name, bool watched, int64_t segments,
            const std::optional<Failure>& failure) {
  // The id is never left out, which is what lets each key after it start with a comma even when
  // optional ones between them are skipped.
  out += "{\"id\":";
  Text(out, v.id);
  Put(out, ",\"profileId\":", v.profile_id);
  PutText(out, ",\"ruleId\":", v.rule_id);
  Put(out, ",\"channelKey\":", v.channel_key);
  PutText(out, ",\"channelName\":", channel_name);
  Put(out, ",\"accountId\":", v.account_id);
  PutText(out, ",\"epgId\":", v.epg_id);
  PutText(out, ",\"title\":", v.title);
  PutText(out, ",\"subTitle\":", v.sub_title);
  PutText(out, ",\"episodeNum\":", v.episode_num);
  PutText(out, ",\"iconURL\":", v.icon_url);
  PutText(out, ",\"sportEventId\":", v.sport_event_id);
  PutInt(out, ",\"progStart\":", v.prog_start);
  PutInt(out, ",\"progStop\":", v.prog_stop);
  Put(out, ",\"startAt\":", v.start_at);
  Put(out, ",\"endAt\":", v.end_at);
  Put(out, ",\"padBeforeS\":", v.pad_before_s);
  Put(out, ",\"padAfterS\":", v.pad_after_s);
  PutBool(out, ",\"followEPG\":", v.follow_epg);
  Put(out, ",\"state\":", v.state);
  Put(out, ",\"priority\":", v.priority);
  Put(out, ",\"bytes\":", v.bytes);
  out += ",\"durationS\":";
  Number(out, v.duration_s);
  out += ",\"incidents\":[";
  for (size_t i = 0; i < v.incidents.size(); ++i) {
    if (i) out += ',';
    PutIncident(out, v.incidents[i]);
  }
  out += ']';
  PutBool(out, ",\"watched\":", watched);
  PutInt(out, ",\"startedAt\":", v.started_at);
  PutText(out, ",\"createdBy\":", v.created_by);
  Put(out, ",\"createdAt\":", v.created_at);
  Put(out, ",\"updatedAt\":", v.updated_at);
  PutInt(out, ",\"segments\":", segments);
  // Mirrors to_json(Failure): status is left out at 0, reason and at are always there.
  if (failure) {
    out += ",\"failure\":{\"reason\":";
    Text(out, failure->reason);
    PutInt(out, ",\"status\":", failure->status);
    Put(out, ",\"at\":", failure->at);
    out += '}';
  }
  out += '}';
}

}  // namespace

std::string EncodeJSON(const RecordingJSON& r) {
  std::string out;
  Encode(out, r, r.channel_name, r.watched, r.segments, r.failure);
  return out;
}

void AppendJSON(std::string& out, const store::Recording& row, std::string_view channel_name) {
  // Appends without clearing, so a caller can build a list in one string and add its own
  // separators. The 0 for segments leaves that key out, as in a view fresh from ToJSON.
  Encode(out, row, channel_name, row.watched_at > 0, 0, FailureOf(row));
}

}  // namespace luram::recorder
