/*
 * Reads JSON replies without letting malformed input throw. Parse keeps an object tree behind a
 * shared pointer, and the typed getters search it through Find, each passing its own type test.
 * The two free functions work on the raw body instead: one re-encodes it indented, the other
 * rewrites chosen strings through a callback.
 */
#include "cmd/luram-server/reply_json.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace luram::cli {

struct ReplyObject::Members {
  // Keys stay in order of first appearance, which Find's "last match" relies on; a sorted map
  // would order differently cased spellings by byte.
  nlohmann::ordered_json object;
};

ReplyObject ReplyObject::Parse(std::string_view body) {
  ReplyObject r;
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) r.members_ = std::make_shared<const Members>(Members{std::move(parsed)});
  return r;
}

namespace {

// The last member whose key folds to key and whose value passes fits.
template <typename Fits>
const nlohmann::ordered_json* Find(const nlohmann::ordered_json& object, std::string_view key, Fits fits) {
  const nlohmann::ordered_json* found = nullptr;
  for (const auto& [k, v] : object.items()) {
    // The type test belongs to the match, so a later key of the wrong type cannot displace an
    // earlier usable one: with "UNTIL":17 then "until":1.5, Int yields 17.
    if (base::EqualFold(k, key) && fits(v)) found = &v;
  }
  return found;
}

}  // namespace

std::string ReplyObject::Text(std::string_view key) const {
  if (!members_) return "";
  auto* v = Find(members_->object, key, [](const auto& v) { return v.is_string(); });
  return v ? v->template get<std::string>() : "";
}

int64_t ReplyObject::Int(std::string_view key) const {
  if (!members_) return 0;
  auto* v = Find(members_->object, key, [](const auto& v) {
    // Must precede the general integer test, which also accepts unsigned values:
    // 9223372036854775808 would pass there and not fit int64_t.
    if (v.is_number_unsigned()) {
      return v.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
    return v.is_number_integer();
  });
  return v ? v->template get<int64_t>() : 0;
}

bool ReplyObject::Bool(std::string_view key) const {
  if (!members_) return false;
  auto* v = Find(members_->object, key, [](const auto& v) { return v.is_boolean(); });
  return v && v->template get<bool>();
}

std::string IndentSorted(std::string_view body) {
  // nlohmann::json keeps its objects in a std::map: keys in byte order, a
  // repeated key's last value kept. The parse lets only valid UTF-8 through.
  constexpr int kMaxDepth = 512;
  bool too_deep = false;
  auto j = nlohmann::json::parse(
      body,
      [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxDepth) too_deep = true;
        // Returning false would only drop the current element and let parsing go on, so excess
        // depth is recorded in the flag instead.
        return true;
      },
      /*allow_exceptions=*/false);
  if (j.is_discarded() || too_deep) return "null";
  return j.dump(2);
}

}  // namespace luram::cli

namespace luram::cli {
namespace {

void ReplaceTexts(nlohmann::json& j, std::string_view key, const std::function<std::string(const std::string&)>& text,
                  int depth) {
  if (depth > 512) return;
  if (j.is_array()) {
    for (auto& el : j) ReplaceTexts(el, key, text, depth + 1);
    return;
  }
  if (!j.is_object()) return;
  for (auto& [k, v] : j.items()) {
    if (k == key && v.is_string()) {
      v = text(v.get<std::string>());
    } else {
      ReplaceTexts(v, key, text, depth + 1);
    }
  }
}

}  // namespace

std::string WithTexts(std::string_view body, std::string_view key,
                      const std::function<std::string(const std::string&)>& text) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::string(body);
  ReplaceTexts(j, key, text, 0);
  // The callback may return invalid UTF-8, on which the default handler throws; this one
  // substitutes U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace luram::cli
