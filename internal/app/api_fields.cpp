/*
 * Turns JSON members into typed fields, with one sticky flag, ok_, in place of an error per read.
 * Every read goes through Find, which gives nullptr for an absent or null member and after a
 * refusal, so reads can be chained unchecked. Fields filled before a refusal keep their new
 * values, so callers check Err() before using them.
 */
#include "internal/app/api_fields.h"

#include <limits>

#include "internal/app/api_error.h"

namespace luram::app {

base::Error InvalidJSONBody() { return APIErr(400, "bad_request", "invalid JSON body"); }

FieldReader::FieldReader(const nlohmann::json& object) : j_(object), ok_(object.is_object()) {}

base::Error FieldReader::Err() const { return ok_ ? base::Error() : InvalidJSONBody(); }

void FieldReader::Refuse() { ok_ = false; }

const nlohmann::json* FieldReader::Find(const char* key) {
  if (!ok_) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

FieldReader& FieldReader::Text(const char* key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return *this;
  if (v->is_string()) {
    out = v->get_ref<const std::string&>();
  } else {
    Refuse();
  }
  return *this;
}

FieldReader& FieldReader::Int(const char* key, std::optional<int64_t>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return *this;
  // Must come before is_number_integer(), which is also true for unsigned values:
  // 9223372036854775808 would pass there and turn negative.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Refuse();
      return *this;
    }
    out = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    // Even 1.0 ends here, since the parser holds it as a double.
    Refuse();
  }
  return *this;
}

FieldReader& FieldReader::Int(const char* key, int64_t& out) {
  std::optional<int64_t> v;
  Int(key, v);
  if (v) out = *v;
  return *this;
}

FieldReader& FieldReader::Bool(const char* key, std::optional<bool>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return *this;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    Refuse();
  }
  return *this;
}

FieldReader& FieldReader::Bool(const char* key, bool& out) {
  std::optional<bool> v;
  Bool(key, v);
  if (v) out = *v;
  return *this;
}

FieldReader& FieldReader::Texts(const char* key, std::vector<std::string>& out) {
  const nlohmann::json* v = Array(key);
  if (v == nullptr) return *this;
  // Filled aside so that a refusal leaves out untouched: ["a", 1] changes nothing, while []
  // empties it.
  std::vector<std::string> texts;
  texts.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) {
      Refuse();
      return *this;
    }
    texts.push_back(e.get_ref<const std::string&>());
  }
  out = std::move(texts);
  return *this;
}

const nlohmann::json* FieldReader::Object(const char* key) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_object()) return v;
  Refuse();
  return nullptr;
}

const nlohmann::json* FieldReader::Array(const char* key, Need need) {
  const nlohmann::json* v = Find(key);
  // With no member, an optional read returns the nullptr in v without refusing; a required one
  // falls through to Refuse().
  if (v != nullptr ? v->is_array() : need == Need::kOptional) return v;
  Refuse();
  return nullptr;
}

}  // namespace luram::app
