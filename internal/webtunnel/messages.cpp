/*
 * Turns JSON text from outside into typed messages in two steps: ParseObject accepts only a JSON
 * object, then the readers copy the known keys into a fresh struct. The readers are chained with
 * ||, so the first bad value ends the parse and the half-filled struct is dropped. Unknown keys
 * are ignored.
 */
#include "internal/webtunnel/messages.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace luram::webtunnel {
namespace {

using nlohmann::json;

std::optional<json> ParseObject(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Each reader leaves out untouched when the key is absent or null, and
// fails on a value of another type.
bool ReadText(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ReadInt(const json& j, const char* key, int64_t lo, int64_t hi, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // nlohmann keeps a parsed non-negative integer as unsigned, so 2^63 is compared with hi here
  // before a cast could turn it negative. lo needs no check, since the ranges passed in this file
  // start at 0 or below.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  // A float fails even when whole: 1.0 is refused, 1 is taken.
  if (!it->is_number_integer()) return false;
  int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

constexpr int64_t kS64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kS64Max = std::numeric_limits<int64_t>::max();

}  // namespace

std::optional<HandshakeMsg> ParseHandshakeMsg(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return std::nullopt;
  HandshakeMsg m;
  if (!ReadText(*j, "t", &m.t) || !ReadInt(*j, "v", kS64Min, kS64Max, &m.v) || !ReadText(*j, "mode", &m.mode) ||
      !ReadText(*j, "A", &m.A) || !ReadText(*j, "M1", &m.M1)) {
    return std::nullopt;
  }
  return m;
}

std::optional<ControlMsg> ParseControlMsg(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return std::nullopt;
  ControlMsg m;
  int64_t id = 0;
  if (!ReadText(*j, "t", &m.t) || !ReadInt(*j, "id", 0, 0xffffffffLL, &id) || !ReadText(*j, "m", &m.m) ||
      !ReadText(*j, "p", &m.p) || !ReadText(*j, "body", &m.body) || !ReadInt(*j, "n", kS64Min, kS64Max, &m.n)) {
    return std::nullopt;
  }
  // ReadInt has held id to 0..0xffffffff, so the cast loses nothing.
  m.id = static_cast<uint32_t>(id);
  auto h = j->find("h");
  if (h != j->end() && !h->is_null()) {
    if (!h->is_object()) return std::nullopt;
    // A nlohmann::json object is sorted by key, so h comes out in that order and not in the order
    // sent.
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return std::nullopt;
      m.h.emplace_back(name, value.get<std::string>());
    }
  }
  return m;
}

}  // namespace luram::webtunnel
