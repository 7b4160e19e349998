/*
 * Turns the text of a page request's body into typed fields. ParseWebBody makes the JSON value,
 * and the header's DecodeWebBody passes it through a FieldReader to one of the ReadWeb functions,
 * which name the members and leave type errors in the reader. WebTitle works on its own and keeps
 * no state.
 */
#include "internal/webremote/web_api_json.h"

#include <algorithm>

#include "internal/base/text.h"

namespace luram::webremote {

base::Result<nlohmann::json> ParseWebBody(std::string_view text) {
  // The cut is the whole limit check: a value of 65537 bytes loses its last byte here and then
  // fails to parse as unfinished.
  text = text.substr(0, std::min(text.size(), kWebBodyLimit));
  nlohmann::json out;
  // Not strict: the parse ends with the first value, whatever follows it.
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(out, false);
  if (!nlohmann::json::sax_parse(text, &dom, nlohmann::json::input_format_t::json, false) || out.is_discarded()) {
    return base::Fail(app::InvalidJSONBody());
  }
  return out;
}

void ReadWebSchedule(app::FieldReader& f, WebScheduleBody& b) {
  f.Text("channelKey", b.channel_key)
      .Int("startAt", b.start_at)
      .Int("endAt", b.end_at)
      .Text("title", b.title)
      .Text("epgId", b.epg_id)
      .Int("progStart", b.prog_start)
      .Int("progStop", b.prog_stop);
}

void ReadWebExtend(app::FieldReader& f, WebExtendBody& b) { f.Int("seconds", b.seconds); }

void ReadWebAutostart(app::FieldReader& f, WebAutostartBody& b) { f.Bool("on", b.on); }

std::string WebTitle(std::string_view title) {
  constexpr size_t kTitleBytes = 200;
  title = title.substr(0, std::min(title.size(), kTitleBytes));
  std::string out;
  out.reserve(title.size() + 3);
  bool bad_run = false;
  while (!title.empty()) {
    base::DecodedRune d = base::DecodeRune(title);
    if (d.rune < 0) {
      // Writes one mark per run, so two bad bytes in a row give a single U+FFFD.
      if (!bad_run) base::AppendRune(out, 0xFFFD);
      bad_run = true;
      title.remove_prefix(1);
      continue;
    }
    bad_run = false;
    out.append(title.substr(0, static_cast<size_t>(d.size)));
    title.remove_prefix(static_cast<size_t>(d.size));
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace luram::webremote
