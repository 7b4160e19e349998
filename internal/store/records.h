// The records the Store reads and writes: one plain struct per table row
// (or per sealed JSON value), with the store's own encodings already
// applied (times are whole Unix seconds, booleans are bools, sealed columns
// are opened). Their JSON forms are in records_json.h.
//
// Thread-safety: plain values; a record is owned by whoever holds it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace luram::store {

using StringSet = std::unordered_set<std::string>;

// ---- Server row, devices, command log

// The single server row.
struct ServerRow {
  std::string sid;
  std::string name;
  std::string pairing_secret_enc;  // sealed, as stored; "" when NULL
  int64_t pairing_window_until = 0;
  int64_t created_at = 0;
};

// A paired client device. The bearer token is never part of it: the table
// keeps only the token's SHA-256, which callers compute.
struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::string icloud_user_hash;  // never written to JSON
  int64_t paired_at = 0;
  int64_t last_seen = 0;
  bool revoked = false;
  std::string via = "window";  // "window" or "inherit"
  bool operator==(const Device&) const = default;
};

// A stored API answer.
struct CommandResult {
  int status = 0;
  std::string body;
};

// ---- Accounts and channels

// An account's provider credentials, stored as sealed JSON.
struct Credentials {
  std::string base;
  std::string username;
  std::string password;
  std::string portal;
  std::string mac;
  std::string stb_type;
  std::string timezone;
  std::string url;
  bool operator==(const Credentials&) const = default;
};

struct Account {
  std::string id;
  std::string kind;  // "m3u", "xtream" or "stalker"
  std::string name;
  Credentials creds;
  int64_t max_slots = 1;
  std::string slots_source = "default";  // "default", "user_info" or "user_override"
  int64_t max_slots_override = 0;
  bool force_ipv4 = false;
  std::string user_agent;
  std::vector<std::string> mirrors;
  int64_t probed_at = 0;
  int64_t updated_at = 0;
  std::string pushed_by;
  // Read only: a sealed value of the row (credentials, mirrors) did not
  // open, so those fields read empty (a key file replaced, or damage).
  bool sealed_lost = false;
  bool operator==(const Account&) const = default;

  // The usable slot count: the override when above 0, else the provider's
  // maximum when above 0, else 1.
  int64_t EffectiveSlots() const {
    if (max_slots_override > 0) return max_slots_override;
    if (max_slots > 0) return max_slots;
    return 1;
  }
};

// A channel. Reads fill neither favorite nor folder_ids: those are written
// for the app's benefit only and never read back.
struct Channel {
  std::string stable_key;
  std::string account_id;
  std::string stream_ref;
  std::string name;
  std::string logo_url;
  std::string category;
  std::string country;
  std::string epg_id;
  bool favorite = false;
  std::vector<std::string> folder_ids;
  bool operator==(const Channel&) const = default;
};

// What the last complete channel push recorded.
struct ChannelGeneration {
  std::string generation;
  int64_t count = 0;
};

// ---- Guide

struct EPGSource {
  std::string id;
  std::string url;       // opened; "" when the sealed value does not open
  int64_t priority = 0;  // the lower number wins
  // The fetch state.
  int64_t last_fetch = 0;
  int64_t last_ok = 0;
  int64_t next_allowed = 0;
  std::string etag;
  std::string last_modified;
  std::string last_error;
  int64_t programmes = 0;
  std::string url_hash;
  bool sealed_lost = false;  // read only: the sealed URL did not open
  bool operator==(const EPGSource&) const = default;
};

struct Programme {
  std::string epg_id;
  int64_t start = 0;
  int64_t stop = 0;
  std::string title;
  std::string sub_title;
  std::string episode_num;
  std::string series_key;
  std::string category;
  std::string icon_url;
  std::string descr;
  std::string source_id;
  bool operator==(const Programme&) const = default;
};

// A programme with a channel that carries it. Filled: the programme's
// epg_id, start, stop, title, sub_title, episode_num, category, icon_url;
// the channel's stable_key, account_id, name, logo_url, category, epg_id.
struct ProgrammeHit {
  Programme programme;
  Channel channel;
};

// ---- Recordings, segments, rules

struct Incident {
  int64_t at = 0;
  std::string kind;
  double seconds = 0;
  std::string detail;
  bool operator==(const Incident&) const = default;
};

// One recording row, fields in column order.
struct Recording {
  std::string id;
  std::string profile_id;
  std::string rule_id;
  std::string channel_key;
  std::string account_id;
  std::string epg_id;
  int64_t prog_start = 0;
  int64_t prog_stop = 0;
  std::string title;
  std::string sub_title;
  std::string episode_num;
  std::string series_key;
  std::string icon_url;
  std::string sport_event_id;
  int64_t pad_before_s = 120;
  int64_t pad_after_s = 300;
  int64_t start_at = 0;
  int64_t end_at = 0;
  bool follow_epg = true;
  std::string state;
  int64_t priority = 0;
  std::string file_rel;
  int64_t bytes = 0;
  double duration_s = 0;
  std::vector<Incident> incidents;
  bool soon_notified = false;
  int64_t started_at = 0;
  int64_t watched_at = 0;
  std::string created_by;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const Recording&) const = default;
};

// The optional filters of ListRecordings; an empty filter lists every row.
struct RecordingFilter {
  std::vector<std::string> states;  // any of these; empty = any state
  std::string profile_id;
  int64_t updated_since = 0;  // updated_at at or after; 0 or less = any
  int64_t ended_since = 0;    // end_at at or after; 0 or less = any
  std::string account_id;
  std::string rule_id;
  std::string series_key;
  int64_t limit = 0;  // 0 or less = no limit
};

// One part file of a recording.
struct Segment {
  std::string recording_id;
  int64_t seq = 0;
  std::string file_rel;
  int64_t bytes = 0;
  int64_t started_at = 0;
  int64_t ended_at = 0;
  bool closed = false;
  bool operator==(const Segment&) const = default;
};

struct Rule {
  std::string id;
  std::string profile_id;
  std::string kind;  // "series" or "team"
  std::string series_key;
  std::string title;
  std::string channel_key;
  bool new_only = true;
  int64_t keep_last = 0;
  std::string team_id;
  std::string team_name;
  std::string sport;
  std::string league_id;
  std::string country;
  int64_t pad_before_s = -1;  // -1 = the default setting
  int64_t pad_after_s = -1;
  std::string created_by;
  int64_t created_at = 0;
  bool enabled = true;
  bool operator==(const Rule&) const = default;
};

}  // namespace luram::store
