/*
 * Turns settings text and JSON into checked values and back. A PUT body goes through
 * DecodeSettingsRequest into a request record, and ApplyNumbers then merges its numbers into a
 * current one, leaving out those beyond their limits without an error. ParseDecimal reads numbers
 * kept as text, and to_json builds the reply. The functions share no state.
 */
#include "internal/app/settings.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/app/api_error.h"
#include "internal/app/api_fields.h"
#include "internal/base/text.h"
#include "internal/mover/mover_json.h"
#include "internal/platform/autostart_json.h"

namespace luram::app {
namespace {

using OJ = nlohmann::ordered_json;

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

// from_chars takes a leading minus but no plus, so a plus is skipped by hand: "+5" gives 5. "+-5"
// is refused first, as it would otherwise read as -5. Overflow, spaces and trailing characters
// ("12a") give nullopt.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t start = text.front() == '+' ? 1 : 0;
  if (start == 1 && (text.size() == 1 || text[1] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data() + start, text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The -1 of an absent number fails each test, so the current value stays. So does a
// disk_low_percent of 90, just past its limit of 89.
void ApplyNumbers(const Settings& req, Settings& cur) {
  if (InRange(req.pad_before_s, 0, kMaxPadBefore)) cur.pad_before_s = req.pad_before_s;
  if (InRange(req.pad_after_s, 0, kMaxPadAfter)) cur.pad_after_s = req.pad_after_s;
  if (req.delete_watched_after_days >= 0) cur.delete_watched_after_days = req.delete_watched_after_days;
  if (InRange(req.disk_low_percent, kMinDiskLow, kMaxDiskLow)) cur.disk_low_percent = req.disk_low_percent;
}

// With max 60, 59 ASCII bytes followed by a two-byte character are cut to 59, since 61 would
// exceed the limit.
std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    auto r = base::DecodeRune(s.substr(end));
    // A size of zero still counts as one byte, or the loop would not advance.
    size_t n = r.size > 0 ? static_cast<size_t>(r.size) : 1;
    if (end + n > max) break;
    end += n;
  }
  return std::string(s.substr(0, end));
}

void to_json(OJ& j, const Settings& s) {
  j = OJ::object();
  j["name"] = s.name;
  j["recordingsPath"] = s.recordings_path;
  j["padBeforeS"] = s.pad_before_s;
  j["padAfterS"] = s.pad_after_s;
  j["deleteWatchedAfterDays"] = s.delete_watched_after_days;
  j["diskLowPercent"] = s.disk_low_percent;
  if (s.move_existing) j["moveExisting"] = true;
  if (!s.default_recordings_path.empty()) j["defaultRecordingsPath"] = s.default_recordings_path;
  if (s.autostart) j["autostart"] = *s.autostart;
  if (s.set_autostart) j["setAutostart"] = *s.set_autostart;
  if (s.move) j["move"] = *s.move;
  if (s.auto_update) j["autoUpdate"] = *s.auto_update;
  if (s.set_auto_update) j["setAutoUpdate"] = *s.set_auto_update;
  if (s.p2p_enabled) j["p2pEnabled"] = *s.p2p_enabled;
  if (s.set_p2p_enabled) j["setP2PEnabled"] = *s.set_p2p_enabled;
  if (s.remote_hub) j["remoteHub"] = *s.remote_hub;
  if (s.set_remote_hub) j["setRemoteHub"] = *s.set_remote_hub;
}

base::Error DecodeSettingsRequest(const nlohmann::json& j, Settings& req) {
  // Absent numbers keep the -1 the caller set, which means "unchanged".
  FieldReader f(j);
  // Unlike the numbers, an absent moveExisting means false, whatever req held before.
  req.move_existing = false;
  f.Text("name", req.name)
      .Text("recordingsPath", req.recordings_path)
      .Int("padBeforeS", req.pad_before_s)
      .Int("padAfterS", req.pad_after_s)
      .Int("deleteWatchedAfterDays", req.delete_watched_after_days)
      .Int("diskLowPercent", req.disk_low_percent)
      .Bool("moveExisting", req.move_existing)
      .Bool("setAutostart", req.set_autostart)
      .Bool("setAutoUpdate", req.set_auto_update)
      .Bool("setP2PEnabled", req.set_p2p_enabled)
      .Bool("setRemoteHub", req.set_remote_hub);
  return f.Err();
}

}  // namespace luram::app
