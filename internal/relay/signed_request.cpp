/*
 * Turns the JSON text of a push into a dvrpush::Push, or into nothing at the first member of the
 * wrong shape. Required members are checked together before they are copied; optional ones may be
 * missing but not mistyped. The push is a local value returned only at the end, so a refusal
 * halfway leaves nothing partly filled.
 */
#include "internal/relay/signed_request.h"

#include <nlohmann/json.hpp>

namespace luram::relay {
namespace {

using json = nlohmann::json;

// The pointer reaches into j and is good only while j lives unchanged. Null stands for a missing
// member and for one that is not text.
const std::string* StringMember(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool ReadStrings(const json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return false;
  for (const json& v : j) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

}  // namespace

std::optional<dvrpush::Push> ParsePush(std::string_view push_json) {
  // With exceptions off, a parse error gives a discarded value, which is no object, so the next
  // check refuses it too.
  const json j = json::parse(push_json, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  dvrpush::Push p;
  const std::string* id = StringMember(j, "id");
  const std::string* title = StringMember(j, "titleKey");
  const std::string* body = StringMember(j, "bodyKey");
  auto targets = j.find("targets");
  if (!id || !title || !body || targets == j.end() || !targets->is_array() || targets->size() > kMaxTargets) {
    return std::nullopt;
  }
  p.id = *id;
  p.title_key = *title;
  p.body_key = *body;
  for (const json& t : *targets) {
    if (!t.is_object()) return std::nullopt;
    const std::string* token = StringMember(t, "token");
    const std::string* env = StringMember(t, "env");
    if (!token || !env || (*env != "sandbox" && *env != "production")) return std::nullopt;
    p.targets.push_back({*token, *env});
  }
  if (auto a = j.find("args"); a != j.end() && !ReadStrings(*a, p.args)) return std::nullopt;
  if (auto t = j.find("thread"); t != j.end()) {
    if (!t->is_string()) return std::nullopt;
    p.thread = t->get<std::string>();
  }
  if (auto d = j.find("data"); d != j.end()) {
    if (!d->is_object()) return std::nullopt;
    for (const auto& [k, v] : d->items()) {
      if (!v.is_string()) return std::nullopt;
      p.data[k] = v.get<std::string>();
    }
  }
  return p;
}

}  // namespace luram::relay
