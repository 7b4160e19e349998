// The JSON forms of Info and Status, kept here so nlohmann stays out of the
// header.
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/discovery/discovery.h"
#include "internal/discovery/status_json.h"

namespace luram::discovery {
namespace {

using ordered = nlohmann::ordered_json;

// The indent of -1 puts everything on one line, and false leaves non-ASCII text as UTF-8 instead
// of escaping it.
std::string Dump(const ordered& j) {
  // Names are outside text: invalid UTF-8 is replaced, never thrown on.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing or null key counts as success and leaves *out as it was, so the caller's default
// stands. Only a value of another type fails.
bool GetString(const nlohmann::json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool GetInt(const nlohmann::json& j, const char* key, int* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Has to be asked first, because is_number_integer is also true for unsigned values. Read as
  // int64_t, 18446744073709551615 would turn into -1 and pass the range check.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    *out = static_cast<int>(v);
    return true;
  }
  // Refuses fractions and also 1.0, which the parser stores as a float.
  if (!it->is_number_integer()) return false;
  auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

std::string InfoJSON(const Info& info) {
  ordered j;
  j["sid"] = info.sid;
  j["name"] = info.name;
  j["v"] = info.v;
  j["pair"] = info.pair;
  j["fp"] = info.fp;
  j["port"] = info.port;
  // ordered_json writes keys in the order they were first assigned, so moving these lines changes
  // the output.
  if (!info.platform.empty()) j["platform"] = info.platform;
  if (!info.version.empty()) j["version"] = info.version;
  if (!info.cert_sha256.empty()) j["certSHA256"] = info.cert_sha256;
  return Dump(j);
}

std::optional<Info> ParseInfoJSON(std::string_view text) {
  // Without exceptions, broken text gives a discarded value, which is not an object and is refused
  // by the next line.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  Info info;
  info.v = 0;  // what the sender says, not our default
  if (!GetString(j, "sid", &info.sid) || !GetString(j, "name", &info.name) || !GetInt(j, "v", &info.v) ||
      !GetString(j, "fp", &info.fp) || !GetInt(j, "port", &info.port) || !GetString(j, "platform", &info.platform) ||
      !GetString(j, "version", &info.version) || !GetString(j, "certSHA256", &info.cert_sha256)) {
    return std::nullopt;
  }
  if (auto it = j.find("pair"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    info.pair = it->get<bool>();
  }
  return info;
}

// nlohmann finds this by argument-dependent lookup when StatusJSON converts a Status, so it must
// stay in the namespace of Status.
void to_json(ordered& j, const Status& s) {
  j = ordered::object();
  j["mdns"] = s.mdns;
  j["mdnsVerified"] = s.mdns_verified;
  j["udp"] = s.udp;
  j["udpPort"] = s.udp_port;
  if (!s.last_error.empty()) j["lastError"] = s.last_error;
}

std::string StatusJSON(const Status& s) { return Dump(ordered(s)); }

}  // namespace luram::discovery
