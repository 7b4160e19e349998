// The JSON forms of the store's records: the wire forms of devices,
// channels and rules, the stored forms of incidents and credentials. Keys
// come in a fixed order, fields documented as "left out when empty" are
// left out, numbers are in their shortest form and invalid UTF-8 in a text
// becomes U+FFFD instead of failing.
//
// Only nlohmann's forward declarations are included here; the to_json
// overloads let callers place a record inside a larger ordered_json
// document (`doc["rule"] = rule;`).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/store/records.h"

namespace luram::store {

// {"id", "name", "platform", "pairedAt", "lastSeen", "revoked" (only when
// true), "via"}; the iCloud user hash is never written.
std::string DeviceJSON(const Device& d);
void to_json(nlohmann::ordered_json& j, const Device& d);

// {"stableKey", "accountId", "streamRef", "name", then "logoURL",
// "category", "country", "epgId", "favorite", "folderIds", each only when
// not empty (or true)}.
std::string ChannelJSON(const Channel& c);
void to_json(nlohmann::ordered_json& j, const Channel& c);
// A channel as a client sends it: the same keys, any of them absent or
// null; unknown keys are ignored; a key of the wrong type is an error.
base::Result<Channel> ParseChannel(std::string_view json);
base::Result<Channel> ChannelFromJSON(const nlohmann::json& j);

// The rule in the key order of the rule list; texts and keepLast are left
// out when empty or 0.
std::string RuleJSON(const Rule& r);
void to_json(nlohmann::ordered_json& j, const Rule& r);

// {"at", "kind", "seconds" (left out when 0), "detail" (left out when
// empty)}.
void to_json(nlohmann::ordered_json& j, const Incident& inc);
// The JSON array of incidents; "[]" for none, never null.
std::string IncidentsJSON(const std::vector<Incident>& list);
// The incidents of a stored array; a text that does not decode as an array
// of incidents gives an empty list.
std::vector<Incident> ParseIncidents(std::string_view json);

// The credentials object, every key left out when its value is empty.
std::string CredentialsJSON(const Credentials& c);
// Decodes what CredentialsJSON wrote; unknown keys are ignored.
base::Result<Credentials> ParseCredentials(std::string_view json);

// A double in its shortest JSON form: an integral value as an integer.
nlohmann::ordered_json JSONNumber(double v);

// A JSON array of texts, and its reading back.
std::string StringsJSON(const std::vector<std::string>& list);
base::Result<std::vector<std::string>> ParseStrings(std::string_view json);

}  // namespace luram::store
