#include "internal/ingest/governor_state.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/syserr.h"
#include "internal/base/text.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;
using Json = nlohmann::ordered_json;

// Seconds of 0001-01-01T00:00:00Z from the Unix epoch.
constexpr int64_t kYearOneUnix = -62135596800;
// What a nanosecond count of system_clock spans: about 1677 to 2262.
constexpr int64_t kMaxUnixSeconds = 9'200'000'000;

// The largest file the governor could write, with room: some thousand hosts
// and a few busy portals' hour of departures.
constexpr size_t kMaxFileBytes = 16u << 20;
constexpr int kMaxDepth = 8;
constexpr size_t kMaxTimes = 100'000;
constexpr size_t kMaxKeyBytes = 2048;
constexpr size_t kMaxFingerprintBytes = 64;
// Times lie at most a few seconds ahead when written; an hour allows for a
// clock set back since. A silence is at most the cap on Retry-After (longer
// than every ladder step) ahead when set; anything later is not ours.
constexpr Duration kMaxTimeAhead = 1h;
constexpr Duration kMaxSilenceAhead = kMaxRetryAfter + kMaxTimeAhead;

constexpr std::array<std::string_view, 6> kReasons = {"", "429", "banned", "auth", "dns", "transport"};
constexpr std::array<std::string_view, 2> kClasses = {"playback", "background"};
// The only endpoint paths a portal is ever remembered under. A path from the
// file is appended to the portal's address, so anything else could send the
// portal's credentials to another host.
constexpr std::array<std::string_view, 4> kEndpointPaths = {"/stalker_portal/server/load.php", "/server/load.php",
                                                            "/portal.php", "/stb/server/load.php"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

using base::Digits;

bool CleanText(std::string_view s, size_t max) {
  if (s.size() > max) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

Json Times(const std::deque<Time>& times) {
  Json a = Json::array();
  for (Time t : times) a.push_back(FormatStateTime(t));
  return a;
}

// The decoder's walk. A value that fails its check is dropped (a field, a
// list entry, a host or an endpoint) and the rest is kept: one stale or
// damaged value must not cost every ban and ladder the file holds. Each
// drop is noted with its place.
class Decoder {
 public:
  Decoder(Time now, std::vector<std::string>* dropped) : now_(now), dropped_(dropped) {}

  base::Result<PersistedGov> File(const Json& root) {
    if (!root.is_object()) return base::Fail(base::Errorf("the file: want an object"));
    PersistedGov g;
    // Informative only: a fingerprint that is not text is left out.
    if (auto it = root.find("fingerprint"); it != root.end() && it->is_string()) {
      if (CleanText(it->get_ref<const std::string&>(), kMaxFingerprintBytes)) g.fingerprint = it->get<std::string>();
    }
    if (auto it = root.find("hosts"); it != root.end() && !it->is_null()) {
      if (!it->is_object()) {
        Drop("hosts", "an object");
      } else {
        for (const auto& [host, v] : it->items()) {
          std::string place = fmt::format("hosts[{}]", base::Quote(host));
          if (host.empty() || !CleanText(host, kMaxKeyBytes)) {
            Drop(place, "a host name");
            continue;
          }
          if (v.is_null()) continue;
          if (!v.is_object()) {
            Drop(place, "an object");
            continue;
          }
          g.hosts[host] = Host(place, v);
        }
      }
    }
    if (auto it = root.find("stalkerEndpoints"); it != root.end() && !it->is_null()) {
      if (!it->is_object()) {
        Drop("stalkerEndpoints", "an object");
      } else {
        for (const auto& [key, v] : it->items()) {
          std::string place = fmt::format("stalkerEndpoints[{}]", base::Quote(key));
          if (key.empty() || !CleanText(key, kMaxKeyBytes)) {
            Drop(place, "a portal key");
          } else if (!v.is_string() || !OneOf(kEndpointPaths, v.get_ref<const std::string&>())) {
            Drop(place, "a known endpoint path");
          } else {
            g.endpoints[key] = v.get<std::string>();
          }
        }
      }
    }
    return g;
  }

 private:
  PersistedHost Host(const std::string& place, const Json& v) {
    PersistedHost h;
    auto field = [&](const char* key) -> const Json* {
      auto it = v.find(key);
      return it == v.end() || it->is_null() ? nullptr : &*it;
    };
    auto at = [&](const char* key) { return place + "." + key; };
    if (const Json* f = field("blockedUntil")) {
      if (auto t = TimeField(at("blockedUntil"), *f, kMaxSilenceAhead)) h.blocked_until = *t;
    }
    if (const Json* f = field("blockReason")) {
      if (!f->is_string() || !OneOf(kReasons, f->get_ref<const std::string&>())) {
        Drop(at("blockReason"), "a known reason");
      } else {
        h.block_reason = f->get<std::string>();
      }
    }
    if (const Json* f = field("blockFingerprint")) {
      if (!f->is_string() || !CleanText(f->get_ref<const std::string&>(), kMaxFingerprintBytes)) {
        Drop(at("blockFingerprint"), "a fingerprint");
      } else {
        h.block_fingerprint = f->get<std::string>();
      }
    }
    if (const Json* f = field("strikes")) {
      if (auto n = Count(at("strikes"), *f)) h.strikes = *n;
    }
    if (const Json* f = field("lastStrikeAt")) {
      if (auto t = TimeField(at("lastStrikeAt"), *f, kMaxTimeAhead)) h.last_strike_at = *t;
    }
    if (const Json* f = field("penalty429")) {
      if (auto n = Count(at("penalty429"), *f)) h.penalty_429 = *n;
    }
    if (const Json* f = field("log")) h.log = TimeList(at("log"), *f);
    if (const Json* f = field("logByClass")) {
      if (!f->is_object()) {
        Drop(at("logByClass"), "an object");
      } else {
        for (const auto& [cls, list] : f->items()) {
          std::string where = fmt::format("{}[{}]", at("logByClass"), base::Quote(cls));
          if (!OneOf(kClasses, cls)) {
            Drop(where, "a request class");
            continue;
          }
          h.log_by_class[cls] = list.is_null() ? std::deque<Time>{} : TimeList(where, list);
        }
      }
    }
    return h;
  }

  std::optional<int> Count(const std::string& place, const Json& v) {
    if (!v.is_number_integer()) {
      Drop(place, "a whole number");
      return std::nullopt;
    }
    if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(kMaxGovCount)
                               : (v.get<int64_t>() < 0 || v.get<int64_t>() > kMaxGovCount)) {
      Drop(place, fmt::format("a number from 0 to {}", kMaxGovCount));
      return std::nullopt;
    }
    return static_cast<int>(v.get<int64_t>());
  }

  std::optional<Time> TimeField(const std::string& place, const Json& v, Duration ahead) {
    if (!v.is_string()) {
      Drop(place, "a time");
      return std::nullopt;
    }
    auto t = ParseStateTime(v.get_ref<const std::string&>());
    if (!t) {
      Note(fmt::format("{}: {}", place, t.error().Message()));
      return std::nullopt;
    }
    // A clock set back at boot (no RTC, no NTP yet) makes every time look
    // ahead; only this value goes.
    if (*t != Time{} && *t > now_ + ahead) {
      Note(fmt::format("{}: {} lies too far ahead", place, v.get<std::string>()));
      return std::nullopt;
    }
    return *t;
  }

  std::deque<Time> TimeList(const std::string& place, const Json& v) {
    std::deque<Time> out;
    if (!v.is_array()) {
      Drop(place, "a list of times");
      return out;
    }
    if (v.size() > kMaxTimes) {
      Drop(place, fmt::format("at most {} times", kMaxTimes));
      return out;
    }
    for (const Json& e : v) {
      if (auto t = TimeField(place, e, kMaxTimeAhead)) out.push_back(*t);
    }
    // The budgets cut expired entries off the front: keep them in order.
    std::sort(out.begin(), out.end());
    return out;
  }

  void Drop(const std::string& place, std::string_view want) { Note(fmt::format("{}: want {}", place, want)); }
  void Note(std::string text) {
    if (dropped_) dropped_->push_back(std::move(text));
  }

  Time now_;
  std::vector<std::string>* dropped_;
};

}  // namespace

std::string FormatStateTime(Time t) {
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  int64_t ns = base::UnixNanos(t);
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  long offset = 0;
  if (localtime_r(&tt, &tm) != nullptr) {
    offset = tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    long a = offset < 0 ? -offset : offset;
    // Offsets with seconds exist only in history books; RFC 3339 has none.
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

base::Result<Time> ParseStateTime(std::string_view s) {
  auto bad = [&] { return base::Fail(base::Errorf("not a time: {}", base::Quote(s))); };
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  int64_t year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  int64_t hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0) return bad();
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    nanos = Digits(s, start, n);
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const std::chrono::sys_seconds midnight{std::chrono::sys_days{date}};
  int64_t secs = midnight.time_since_epoch().count() + hour * 3600 + minute * 60 + second - offset;
  if (secs == kYearOneUnix && nanos == 0) return Time{};
  if (secs > kMaxUnixSeconds || secs < -kMaxUnixSeconds) {
    return base::Fail(base::Errorf("time out of range: {}", base::Quote(s)));
  }
  Time t = base::FromUnix(secs) + std::chrono::nanoseconds(nanos);
  // The zero Time stands for "none"; an instant that lands on it is not one
  // the governor wrote.
  if (t == Time{}) return bad();
  return t;
}

std::string EncodeGovState(const PersistedGov& g) {
  Json root = Json::object();
  root["version"] = 1;
  if (!g.fingerprint.empty()) root["fingerprint"] = g.fingerprint;
  Json hosts = Json::object();
  for (const auto& [name, h] : g.hosts) {
    Json o = Json::object();
    o["blockedUntil"] = FormatStateTime(h.blocked_until);
    if (!h.block_reason.empty()) o["blockReason"] = h.block_reason;
    if (!h.block_fingerprint.empty()) o["blockFingerprint"] = h.block_fingerprint;
    if (h.strikes != 0) o["strikes"] = h.strikes;
    o["lastStrikeAt"] = FormatStateTime(h.last_strike_at);
    if (h.penalty_429 != 0) o["penalty429"] = h.penalty_429;
    if (!h.log.empty()) o["log"] = Times(h.log);
    if (!h.log_by_class.empty()) {
      Json by = Json::object();
      for (const auto& [cls, times] : h.log_by_class) by[cls] = Times(times);
      o["logByClass"] = std::move(by);
    }
    hosts[name] = std::move(o);
  }
  root["hosts"] = std::move(hosts);
  if (!g.endpoints.empty()) {
    Json e = Json::object();
    for (const auto& [key, path] : g.endpoints) e[key] = path;
    root["stalkerEndpoints"] = std::move(e);
  }
  return root.dump(1, ' ', false, Json::error_handler_t::replace);
}

base::Result<PersistedGov> DecodeGovState(std::string_view text, Time now, std::vector<std::string>* dropped) {
  if (text.size() > kMaxFileBytes) return base::Fail(base::Errorf("larger than {} bytes", kMaxFileBytes));
  bool too_deep = false;
  Json::parser_callback_t depth_guard = [&](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  Json root = Json::parse(text.begin(), text.end(), depth_guard, /*allow_exceptions=*/false);
  if (too_deep) return base::Fail(base::Errorf("nested deeper than {} levels", kMaxDepth));
  if (root.is_discarded()) return base::Fail(base::Errorf("not valid JSON"));
  try {
    return Decoder(now, dropped).File(root);
  } catch (const std::exception& e) {
    // The checks above test every type before reading it; this is a guard.
    return base::Fail(base::Errorf("unreadable: {}", e.what()));
  }
}

base::Error WriteGovStateFile(const std::string& dir, std::string_view data) {
  // Governors of one process share the ".tmp" name when they share a data
  // directory (an engine's private one beside the server's): two writes into
  // one temporary file would interleave.
  static std::mutex write_mu;
  std::scoped_lock lock(write_mu);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    bool made = std::filesystem::create_directories(dir, ec);
    if (ec) return base::ErrnoError("mkdir", dir, ec.value());
    if (made) ::chmod(dir.c_str(), 0750);
  }
  std::string path = dir + "/" + std::string(kGovStateFile);
  return base::ReplaceFile(path, data, 0600);
}

base::Result<std::string> ReadGovStateFile(const std::string& dir) {
  return base::ReadWholeFile(dir + "/" + std::string(kGovStateFile), kMaxFileBytes, /*no_follow=*/true);
}

}  // namespace luram::ingest
