// The page API's request bodies: the reader of one JSON value with its
// limit, the typed bodies of the routes that take one, and the cut of a
// title the page sends. Kept apart from the routes so that the fuzz target
// reaches them; include only where nlohmann's header may go.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/api_fields.h"
#include "internal/base/error.h"

namespace luram::webremote {

// A body's JSON value must end within this many bytes.
inline constexpr size_t kWebBodyLimit = 65536;

// The first JSON value of text (at most kWebBodyLimit bytes of it are
// looked at; whatever follows the value is ignored), or the APIError 400
// "bad_request" "invalid JSON body" for an empty text, one that is not
// JSON, or a value that does not end within the limit.
base::Result<nlohmann::json> ParseWebBody(std::string_view text);

// ParseWebBody, then read over the value; null reads as {} so that it
// meets the route's own refusal. A value that is not an object, or a member
// of the wrong type, is "invalid JSON body".
template <typename T>
base::Error DecodeWebBody(std::string_view text, T& value, void (*read)(app::FieldReader&, T&)) {
  auto j = ParseWebBody(text);
  if (!j) return j.error();
  if (j->is_null()) *j = nlohmann::json::object();
  app::FieldReader f(*j);
  read(f, value);
  return f.Err();
}

struct WebScheduleBody {
  std::string channel_key, title, epg_id;
  int64_t start_at = 0, end_at = 0, prog_start = 0, prog_stop = 0;
};
void ReadWebSchedule(app::FieldReader& f, WebScheduleBody& b);

struct WebExtendBody {
  std::optional<int64_t> seconds;
};
void ReadWebExtend(app::FieldReader& f, WebExtendBody& b);

struct WebAutostartBody {
  std::optional<bool> on;
};
void ReadWebAutostart(app::FieldReader& f, WebAutostartBody& b);

// The first 200 bytes of a title, valid UTF-8 (each run of bytes that is
// not UTF-8, a character cut in two among them, becomes one U+FFFD) and
// trimmed of white space.
std::string WebTitle(std::string_view title);

}  // namespace luram::webremote
