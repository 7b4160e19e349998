// The JSON side of the API's frame: the reply and error writers every route
// answers through, the body reader with its gzip support, and the
// idempotent-command wrapper. Include only in the files of route handlers:
// it brings nlohmann's header.
//
// Thread-safety: stateless functions; a writer and request belong to the
// task running the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/api.h"
#include "internal/app/api_error.h"
#include "internal/httpx/handler.h"

namespace luram::app {

using OJ = nlohmann::ordered_json;

// "Content-Type: application/json; charset=utf-8", "Cache-Control:
// no-store", the status, then the value and one newline. Invalid UTF-8 in a
// text becomes U+FFFD.
void WriteJSON(httpx::ResponseWriter& w, int status, const OJ& value);

// The one error reply: an APIError in err's chain with its own status and
// {"code", "message"}; the store's not-found error as 404 "not_found" "not
// found"; anything else as 500 "internal" "internal error".
void WriteErr(httpx::ResponseWriter& w, const base::Error& err);

// {"code", "message"} of an APIError.
OJ ErrorJSON(const APIError& e);

// Reads one JSON value from the body, at most limit bytes (a negative limit
// counts as 0); a "Content-Encoding: gzip" body is inflated and cut after 8 x
// limit bytes. Fails with the APIError 400 "bad_request" "invalid gzip body"
// or "invalid JSON body".
base::Result<nlohmann::json> ReadJSONValue(httpx::ServerRequest& r, int64_t limit);

// ReadJSONValue, then from(json, value), which may throw nlohmann's
// exceptions for a value of the wrong shape: those too are "invalid JSON
// body".
template <typename T>
base::Error ReadJSON(httpx::ServerRequest& r, T& value, int64_t limit,
                     const std::function<void(const nlohmann::json&, T&)>& from) {
  auto j = ReadJSONValue(r, limit);
  if (!j) return j.error();
  try {
    from(*j, value);
  } catch (const nlohmann::json::exception&) {
    return APIErr(400, "bad_request", "invalid JSON body");
  }
  return base::Error();
}

// A text field of a JSON object: "" when absent or null; throws for another
// type, as a typed decoder would refuse it.
std::string StringField(const nlohmann::json& j, const char* key);

// The status and value of a wrapped operation's answer.
using Answer = std::pair<int, OJ>;

// An operation's error as an answer: an APIError (also wrapped) with its own
// status, anything else 500 "internal" "internal error".
Answer ErrBody(const base::Error& err);

// Runs a creating command once per device and "Idempotency-Key": a repeat
// is answered from the command log, byte for byte and with
// "Idempotent-Replay: true", without running op again. Answers below 500
// are stored. Call on a device-token route, after the body was decoded.
void Idempotent(APIHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r, std::string_view kind,
                const std::function<Answer()>& op);

}  // namespace luram::app
