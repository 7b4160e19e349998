// The JSON side of the API's frame: the reply and error writers every route
// answers through, the body reader with its gzip support, the typed reader
// of request fields, and the idempotent-command wrapper. Include only in the
// files of route handlers and request decoders: it brings nlohmann's header.
//
// Thread-safety: stateless functions; a writer, a request and a field
// reader belong to the task running the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/api.h"
#include "internal/app/api_error.h"
#include "internal/app/api_fields.h"
#include "internal/httpx/handler.h"

namespace luram::app {

using OJ = nlohmann::ordered_json;

// "Content-Type: application/json; charset=utf-8", "Cache-Control:
// no-store", the status, then the value and one newline. Invalid UTF-8 in a
// text becomes U+FFFD.
void WriteJSON(httpx::ResponseWriter& w, int status, const OJ& value);
// The same reply around a value already encoded (without the newline).
void WriteEncodedJSON(httpx::ResponseWriter& w, int status, std::string text);
// The same reply around a value encoded with its newline, sent as it is.
void WriteEncodedJSONLine(httpx::ResponseWriter& w, int status, std::string_view line);

// The one error reply: an APIError in err's chain with its own status and
// {"code", "message"}; the store's not-found error as 404 "not_found" "not
// found"; anything else as 500 "internal" "internal error".
void WriteErr(httpx::ResponseWriter& w, const base::Error& err);

// Every 500 (of WriteErr, WriteInternal and ErrBody) logs its cause's
// chain, masked, under the tag "http": inside LogInternalCauses once per
// request, as "METHOD PATH failed: CAUSE" when the handler has returned,
// elsewhere at once as "internal error: CAUSE".

// 500 "internal" "internal error" whatever cause says, which is logged.
void WriteInternal(httpx::ResponseWriter& w, const base::Error& cause);

// h, with the cause of a 500 it answers logged in one line after it.
httpx::Handler LogInternalCauses(httpx::Handler h);

// The APIError an error answers with, as WriteErr chooses it.
APIError ReplyError(const base::Error& err);

// {"code", "message"} of an APIError.
OJ ErrorJSON(const APIError& e);

// The APIError of a body read that the body's pace or its connection ended
// (httpx::BodyCut): 408 "request_timeout" "request body too slow", or 400
// "bad_request" "request body cut short". No error for any other failure,
// which a route answers as it answers bad data.
base::Error BodyCutError(const base::Error& read_err);

// Reads one JSON value from the body, at most limit bytes (a negative limit
// counts as 0); a "Content-Encoding: gzip" body (all of its members) is
// inflated and cut after 8 x limit bytes. Fails with BodyCutError for a body
// that came too slowly or was cut short, with the APIError 400
// "bad_request" "invalid gzip body" when the gzip header does not read, or
// "invalid JSON body".
base::Result<nlohmann::json> ReadJSONValue(httpx::ServerRequest& r, int64_t limit);

// ReadJSONValue, then read(reader over the value, value): a value that is
// not an object, or a member the reader refuses, is "invalid JSON body".
template <typename T>
base::Error ReadJSON(httpx::ServerRequest& r, T& value, int64_t limit, void (*read)(FieldReader&, T&)) {
  auto j = ReadJSONValue(r, limit);
  if (!j) return j.error();
  FieldReader f(*j);
  read(f, value);
  return f.Err();
}

// The status and value of a wrapped operation's answer.
using Answer = std::pair<int, OJ>;

// An operation's error as an answer: an APIError (also wrapped) with its own
// status, anything else 500 "internal" "internal error".
Answer ErrBody(const base::Error& err);

// Runs a creating command once per device and "Idempotency-Key": a repeat
// is answered from the command log, byte for byte and with
// "Idempotent-Replay: true", without running op again. Answers below 500
// are stored. Call on a device-token route, after the body was decoded. A
// key longer than kMaxIdempotencyKey bytes is refused with 400.
inline constexpr size_t kMaxIdempotencyKey = 128;
void Idempotent(APIHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r, std::string_view kind,
                const std::function<Answer()>& op);

}  // namespace luram::app
