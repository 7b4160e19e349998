// Folder names and the final-state rule.
#include <ctime>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/recorder/recorder.h"
#include "internal/recorder/recording_json.h"

namespace luram::recorder {
namespace {

// A folder name is one path element: most file systems allow 255 bytes.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxTitleRunes = 80;

bool Reserved(int32_t r) {
  switch (r) {
    case 0:
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

// s cut to at most max bytes, never inside a UTF-8 sequence (s is valid).
std::string CutBytes(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  s.resize(end);
  return s;
}

}  // namespace

std::string SanitizeTitle(std::string_view title) {
  std::string valid = base::ToValidUTF8(title);
  std::string out;
  size_t runes = 0;
  std::string_view rest = valid;
  while (!rest.empty() && runes < kMaxTitleRunes) {
    base::DecodedRune d = base::DecodeRune(rest);
    std::string_view one = rest.substr(0, d.size);
    rest.remove_prefix(d.size);
    if (Reserved(d.rune)) {
      out += '-';
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      continue;
    } else {
      out.append(one);
    }
    runes++;
  }
  return out;
}

std::string FolderName(const store::Recording& row) {
  int64_t when = row.prog_start >= 1 ? row.prog_start : row.start_at;
  std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string date = fmt::format("{:04d}-{:02d}-{:02d} {:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min);
  std::string title = SanitizeTitle(row.title.empty() ? std::string_view("Recording") : row.title);
  if (title.empty()) title = "Recording";
  // The id part is ours, but it is outside text as far as the file system
  // is concerned: it gets the same treatment as the title.
  std::string id = SanitizeTitle(std::string_view(row.id).substr(0, 8));
  size_t fixed = date.size() + 1 + 2 + id.size() + 1;
  title = CutBytes(std::move(title), kMaxNameBytes - fixed);
  return fmt::format("{} {} [{}]", date, title, id);
}

std::string FinalState(const store::Recording& row) {
  if (row.bytes == 0) return "failed";
  for (const auto& inc : row.incidents) {
    // A provider failure that the recording rode out still cost it content
    // (the minutes the provider refused or looped), however short the hole
    // the splicer measured.
    if (inc.kind == kIncidentDiskFull || inc.kind == kIncidentPowerLoss || inc.kind == kIncidentEngineUnavailable ||
        inc.seconds > 1 || IsProviderFailure(inc)) {
      return "partial";
    }
  }
  return "done";
}

}  // namespace luram::recorder
