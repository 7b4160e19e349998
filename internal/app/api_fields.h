// The typed reader of request fields: how every request decoder reads the
// members of a JSON body, with error values for what does not decode. The
// API's frame (api_json.h) includes it; decoders that need nothing else of
// the frame include only this. It brings nlohmann's header.
//
// Thread-safety: a reader belongs to the task that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace luram::app {

// The APIError 400 "bad_request" "invalid JSON body": a body that is not
// JSON, or whose value does not have the request's shape.
base::Error InvalidJSONBody();

// Reads the members of one JSON object the way a typed decoder does, for
// every route's request body. An absent or null member leaves its field as
// it was. A member of another type is refused, and so is a number that is
// not a whole number within the signed 64-bit range (a fraction, or one the
// parser could only hold as a double), so that no such value reaches time
// or slot arithmetic. Over a value that is not an object every read is
// refused. The first refusal is kept and the reads after it do nothing;
// Err() gives it.
class FieldReader {
 public:
  enum class Need { kOptional, kRequired };

  // object must outlive the reader.
  explicit FieldReader(const nlohmann::json& object);
  explicit FieldReader(nlohmann::json&&) = delete;

  FieldReader& Text(const char* key, std::string& out);
  FieldReader& Int(const char* key, int64_t& out);
  FieldReader& Int(const char* key, std::optional<int64_t>& out);
  FieldReader& Bool(const char* key, bool& out);
  FieldReader& Bool(const char* key, std::optional<bool>& out);
  // An array of texts, which replaces out; an element of another type (null
  // included) is refused.
  FieldReader& Texts(const char* key, std::vector<std::string>& out);

  // An object member; nullptr when it is absent or null, or was refused.
  const nlohmann::json* Object(const char* key);
  // An array member; nullptr when it is absent or null, or was refused. A
  // required one that is absent or null is refused.
  const nlohmann::json* Array(const char* key, Need need = Need::kOptional);

  bool ok() const { return ok_; }
  // InvalidJSONBody() after a refusal; empty otherwise.
  base::Error Err() const;

 private:
  // The member to read: nullptr when absent or null, or after a refusal.
  const nlohmann::json* Find(const char* key);
  void Refuse();

  const nlohmann::json& j_;
  bool ok_;
};

}  // namespace luram::app
