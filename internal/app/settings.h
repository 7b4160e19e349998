// The server's user settings: the record that SettingsService keeps in
// memory (loaded from the settings table and the server row), its JSON form
// for the two settings routes, and the pure rules behind an update (bounds,
// the name's byte limit, folder comparison). SettingsService::PutSettings
// applies an update in its fixed order (settings_service.h).
//
// Thread-safety: plain values and pure functions; SettingsService guards
// its record with its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/mover/mover.h"
#include "internal/platform/platform.h"

namespace luram::app {

// The settings record; in requests the numbers start at -1 (not given) and
// the switches are changed only through the set_* fields.
struct Settings {
  std::string name;
  std::string recordings_path;
  int64_t pad_before_s = 120;
  int64_t pad_after_s = 300;
  int64_t delete_watched_after_days = 0;
  int64_t disk_low_percent = 10;
  bool move_existing = false;
  std::string default_recordings_path;
  std::optional<platform::AutostartState> autostart;
  std::optional<bool> set_autostart;
  std::optional<mover::MoveStatus> move;  // replies only: the running or last move
  std::optional<bool> auto_update, set_auto_update;
  std::optional<bool> p2p_enabled, set_p2p_enabled;
  std::optional<bool> remote_hub, set_remote_hub;
};

// Defaults and accepted ranges of the four numbers.
inline constexpr int64_t kDefaultPadBefore = 120, kMaxPadBefore = 3600;
inline constexpr int64_t kDefaultPadAfter = 300, kMaxPadAfter = 14400;
inline constexpr int64_t kDefaultDiskLow = 10, kMinDiskLow = 1, kMaxDiskLow = 89;
// The display name's limit in bytes.
inline constexpr size_t kMaxNameBytes = 60;

// A decimal integer with an optional sign that fits 64 bits; nullopt for
// any other text.
std::optional<int64_t> ParseDecimal(std::string_view text);
// A stored number: ParseDecimal, else the default. No bounds apply to
// stored values.
inline int64_t ParseStoredInt(std::string_view text, int64_t def) { return ParseDecimal(text).value_or(def); }
// A stored switch: off only for exactly "0".
inline bool ParseStoredSwitch(std::string_view text) { return text != "0"; }

// The requested numbers taken into current where they lie within bounds.
void ApplyNumbers(const Settings& request, Settings& current);

// The name cut to at most max bytes without splitting a UTF-8 character.
std::string CutUTF8(std::string_view s, size_t max);

// The reply form: keys in the order clients know, optional ones left out.
void to_json(nlohmann::ordered_json& j, const Settings& s);

// Decodes a PUT body over req (whose numbers the caller set to -1). A number
// that is not a whole number within 64 bits fails with 400 "bad_request"
// (such a value would overflow the time arithmetic that uses it); any other
// field of the wrong type is "invalid JSON body".
base::Error DecodeSettingsRequest(const nlohmann::json& j, Settings& req);

}  // namespace luram::app
