/*
 * Turns the store's records into JSON text and back. Writing goes through to_json overloads into
 * an ordered object, so members appear in the order they are assigned, and then through one shared
 * dump. Reading parses without exceptions, checks the type of each known member and ignores
 * unknown ones. Absent and null members keep the struct's defaults, which lets the writers leave
 * out many empty values. Bad input is an error for channels, credentials and text lists, but gives
 * an empty list for incidents.
 */
#include "internal/store/records_json.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace luram::store {

namespace {

using OJ = nlohmann::ordered_json;

// Compact output on one line. The replace handler turns invalid UTF-8 into U+FFFD; the library's
// default handler would throw on such text.
std::string Dump(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

// A double as JSON carries it in its shortest form: an integral value as an
// integer (3600, not 3600.0).
OJ Number(double v) {
  // 3.0 becomes the integer 3, while 0.25 stays a double.
  if (auto whole = base::WholeNumber(v)) return *whole;
  return v;
}

void PutIfNotEmpty(OJ& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Reads an optional text member: absent or null leaves out untouched.
template <typename J>
base::Error GetText(const J& j, const char* key, std::string& out) {
  // On a wrong type the error names the key, and out keeps its old value.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Error();
  if (!it->is_string()) return base::Errorf("{}: want a string", key);
  out = it->template get<std::string>();
  return base::Error();
}

// No member is required: an empty object gives a default Channel, so a caller that needs a key or
// an account must check for it.
template <typename J>
base::Result<Channel> ChannelFrom(const J& j) {
  if (!j.is_object()) return base::Fail(base::Errorf("channel: want an object"));
  Channel c;
  // Pairs each JSON key with the field it fills. A new text field needs an entry here and a line
  // in the channel's to_json, or it is lost in one direction.
  const std::pair<const char*, std::string*> texts[] = {
      {"stableKey", &c.stable_key}, {"accountId", &c.account_id}, {"streamRef", &c.stream_ref}, {"name", &c.name},
      {"logoURL", &c.logo_url},     {"category", &c.category},    {"country", &c.country},      {"epgId", &c.epg_id}};
  for (const auto& [key, field] : texts) {
    if (auto err = GetText(j, key, *field)) return base::Fail(base::Wrap(err, "channel"));
  }
  if (auto it = j.find("favorite"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(base::Errorf("channel: favorite: want a boolean"));
    c.favorite = it->template get<bool>();
  }
  if (auto it = j.find("folderIds"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::Errorf("channel: folderIds: want an array"));
    // A null list counts as absent, but a null inside the list is refused.
    for (const auto& f : *it) {
      if (!f.is_string()) return base::Fail(base::Errorf("channel: folderIds: want strings"));
      c.folder_ids.push_back(f.template get<std::string>());
    }
  }
  return c;
}

}  // namespace

// ---- Devices

void to_json(OJ& j, const Device& d) {
  j = OJ::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["platform"] = d.platform;
  j["pairedAt"] = d.paired_at;
  j["lastSeen"] = d.last_seen;
  if (d.revoked) j["revoked"] = true;
  j["via"] = d.via;
}

// OJ(d) finds the to_json overload by argument-dependent lookup, so the overload has to stay in
// the record's own namespace.
std::string DeviceJSON(const Device& d) { return Dump(OJ(d)); }

// ---- Channels

void to_json(OJ& j, const Channel& c) {
  j = OJ::object();
  j["stableKey"] = c.stable_key;
  j["accountId"] = c.account_id;
  j["streamRef"] = c.stream_ref;
  j["name"] = c.name;
  // The four members above are written even when empty; from here on, empty ones are left out and
  // read back as defaults.
  PutIfNotEmpty(j, "logoURL", c.logo_url);
  PutIfNotEmpty(j, "category", c.category);
  PutIfNotEmpty(j, "country", c.country);
  PutIfNotEmpty(j, "epgId", c.epg_id);
  if (c.favorite) j["favorite"] = true;
  if (!c.folder_ids.empty()) j["folderIds"] = c.folder_ids;
}

std::string ChannelJSON(const Channel& c) { return Dump(OJ(c)); }

base::Result<Channel> ChannelFromJSON(const nlohmann::json& j) { return ChannelFrom(j); }

base::Result<Channel> ParseChannel(std::string_view json) {
  // The last argument turns exceptions off, so bad text yields a discarded value that must be
  // checked before use.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Errorf("channel: invalid JSON"));
  return ChannelFrom(j);
}

// ---- Rules

void to_json(OJ& j, const Rule& r) {
  j = OJ::object();
  j["id"] = r.id;
  j["profileId"] = r.profile_id;
  j["kind"] = r.kind;
  PutIfNotEmpty(j, "seriesKey", r.series_key);
  PutIfNotEmpty(j, "title", r.title);
  PutIfNotEmpty(j, "channelKey", r.channel_key);
  j["newOnly"] = r.new_only;
  // 0 is the default and is left out; the pads below are written even at -1.
  if (r.keep_last != 0) j["keepLast"] = r.keep_last;
  PutIfNotEmpty(j, "teamId", r.team_id);
  PutIfNotEmpty(j, "teamName", r.team_name);
  PutIfNotEmpty(j, "sport", r.sport);
  PutIfNotEmpty(j, "leagueId", r.league_id);
  PutIfNotEmpty(j, "country", r.country);
  j["padBeforeS"] = r.pad_before_s;
  j["padAfterS"] = r.pad_after_s;
  PutIfNotEmpty(j, "createdBy", r.created_by);
  j["createdAt"] = r.created_at;
  j["enabled"] = r.enabled;
}

std::string RuleJSON(const Rule& r) { return Dump(OJ(r)); }

// ---- Incidents

void to_json(OJ& j, const Incident& inc) {
  j = OJ::object();
  j["at"] = inc.at;
  j["kind"] = inc.kind;
  // Goes through Number, so 3 seconds are stored as 3 and not 3.0.
  if (inc.seconds != 0) j["seconds"] = Number(inc.seconds);
  PutIfNotEmpty(j, "detail", inc.detail);
}

std::string IncidentsJSON(const std::vector<Incident>& list) {
  OJ arr = OJ::array();
  for (const auto& inc : list) arr.push_back(OJ(inc));
  return Dump(arr);
}

std::vector<Incident> ParseIncidents(std::string_view json) {
  // Nearly every row holds none: not worth a parser's start.
  if (json == "[]") return {};
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<Incident> out;
  for (const auto& e : j) {
    // One bad element empties the whole result, including the incidents already read, so a caller
    // gets the full list or none.
    if (!e.is_object()) return {};
    Incident inc;
    if (auto it = e.find("at"); it != e.end() && !it->is_null()) {
      // A number with a fraction part is refused here, even 7.0, which the parser holds as a
      // double.
      if (!it->is_number_integer()) return {};
      inc.at = it->get<int64_t>();
    }
    if (auto it = e.find("seconds"); it != e.end() && !it->is_null()) {
      // Accepts integers too, because whole seconds are written without a fraction.
      if (!it->is_number()) return {};
      inc.seconds = it->get<double>();
    }
    if (GetText(e, "kind", inc.kind) || GetText(e, "detail", inc.detail)) return {};
    out.push_back(std::move(inc));
  }
  return out;
}

// ---- Credentials and text lists

std::string CredentialsJSON(const Credentials& c) {
  // Just the fields that are set appear, so empty credentials give "{}".
  OJ j = OJ::object();
  PutIfNotEmpty(j, "base", c.base);
  PutIfNotEmpty(j, "username", c.username);
  PutIfNotEmpty(j, "password", c.password);
  PutIfNotEmpty(j, "portal", c.portal);
  PutIfNotEmpty(j, "mac", c.mac);
  PutIfNotEmpty(j, "stbType", c.stb_type);
  PutIfNotEmpty(j, "timezone", c.timezone);
  PutIfNotEmpty(j, "url", c.url);
  return Dump(j);
}

// Unlike ParseIncidents, this reports damage as an error, so a caller can tell unreadable
// credentials from empty ones.
base::Result<Credentials> ParseCredentials(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(base::Errorf("credentials: invalid JSON"));
  Credentials c;
  const std::pair<const char*, std::string*> texts[] = {
      {"base", &c.base}, {"username", &c.username}, {"password", &c.password}, {"portal", &c.portal},
      {"mac", &c.mac},   {"stbType", &c.stb_type},  {"timezone", &c.timezone}, {"url", &c.url}};
  for (const auto& [key, field] : texts) {
    if (auto err = GetText(j, key, *field)) return base::Fail(base::Wrap(err, "credentials"));
  }
  return c;
}

std::string StringsJSON(const std::vector<std::string>& list) {
  OJ arr = OJ::array();
  for (const auto& s : list) arr.push_back(s);
  return Dump(arr);
}

// A single element that is no string fails the whole list; "[]" is valid and gives an empty one.
base::Result<std::vector<std::string>> ParseStrings(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return base::Fail(base::Errorf("want a JSON array of strings"));
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return base::Fail(base::Errorf("want a JSON array of strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Gives other code the same number form that incidents use.
nlohmann::ordered_json JSONNumber(double v) { return Number(v); }

}  // namespace luram::store
