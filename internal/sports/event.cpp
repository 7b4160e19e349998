/*
 * Turns the body of a sports answer into unique, sorted event records. DecodeEvents moves the JSON
 * texts into RawEvent values, ToEvent drops the unusable ones and reads the kickoff through
 * ParseKickoff, and Normalize runs ToEvent over a list, removes repeated ids and sorts. The two
 * stages treat faults differently: one malformed event fails the whole decoding, while an event
 * that cannot be converted is left out. Window and the sport classes then work on the finished
 * records.
 */
#include "internal/sports/event.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/httpx/answer_json.h"

namespace luram::sports {

namespace {

using nlohmann::json;

// ---- Decoding --------------------------------------------------------------

struct Field {
  const char* key;
  std::string RawEvent::*member;
};

// Binds each JSON key to the member that receives it. EventsShape lists the same fourteen keys as
// paths, and a new field has to be added in both places, since the reader goes by the shape and
// DecodeOne by this table.
constexpr Field kFields[] = {
    {"idEvent", &RawEvent::id_event},          {"strEvent", &RawEvent::str_event},
    {"strSport", &RawEvent::str_sport},        {"idLeague", &RawEvent::id_league},
    {"strLeague", &RawEvent::str_league},      {"strHomeTeam", &RawEvent::str_home_team},
    {"strAwayTeam", &RawEvent::str_away_team}, {"idHomeTeam", &RawEvent::id_home_team},
    {"idAwayTeam", &RawEvent::id_away_team},   {"strTimestamp", &RawEvent::str_timestamp},
    {"dateEvent", &RawEvent::date_event},      {"strTime", &RawEvent::str_time},
    {"strStatus", &RawEvent::str_status},      {"strPostponed", &RawEvent::str_postponed},
};

// Takes the texts out of v.
base::Result<RawEvent> DecodeOne(json& v) {
  RawEvent out;
  // A null entry becomes a RawEvent with empty fields and still counts in the decoded list;
  // ToEvent drops it later because it has no id.
  if (v.is_null()) return out;
  if (!v.is_object()) return base::Fail(base::Errorf("event is not an object"));
  for (const Field& f : kFields) {
    auto it = v.find(f.key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(base::Errorf("field {} is not text", f.key));
    // Moving avoids a copy but leaves the text in v unspecified, so the document must not be read
    // for this field again.
    out.*f.member = std::move(it->get_ref<std::string&>());
  }
  return out;
}

// What an answer is read for: the fields of its events, and no more events
// than kMaxEvents.
const httpx::AnswerShape& EventsShape() {
  static const httpx::AnswerShape shape(
      {"events/[]/idEvent", "events/[]/strEvent", "events/[]/strSport", "events/[]/idLeague", "events/[]/strLeague",
       "events/[]/strHomeTeam", "events/[]/strAwayTeam", "events/[]/idHomeTeam", "events/[]/idAwayTeam",
       "events/[]/strTimestamp", "events/[]/dateEvent", "events/[]/strTime", "events/[]/strStatus",
       "events/[]/strPostponed"},
      kMaxEvents);
  return shape;
}

// ---- Kickoff forms ---------------------------------------------------------

// A reader over one text; every step answers whether it fitted.
class Scan {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit Scan(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  // Moves forward on a match alone, which lets Zone try one character after another at the same
  // place.
  bool Lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Reads exactly n digits within lo to hi. No caller passes a lo below 0, so a negative result
  // from Digits is refused as well. On refusal neither the position nor out changes.
  bool Num(size_t n, int64_t lo, int64_t hi, int64_t& out) {
    int64_t v = base::Digits(s_, pos_, n);
    if (v < lo || v > hi) return false;
    pos_ += n;
    out = v;
    return true;
  }
  // YYYY-MM-DD of the proleptic Gregorian calendar as days since 1970.
  bool Date(int64_t& days) {
    int64_t y, m, d;
    if (!Num(4, 0, 9999, y) || !Lit('-') || !Num(2, 1, 12, m) || !Lit('-') || !Num(2, 1, 31, d)) {
      return false;
    }
    std::chrono::year_month_day date{std::chrono::year(static_cast<int>(y)),
                                     std::chrono::month(static_cast<unsigned>(m)),
                                     std::chrono::day(static_cast<unsigned>(d))};
    // The range check lets day 31 through for every month; ok() refuses the days a month lacks, so
    // 2026-02-30 fails here and 2024-02-29 passes.
    if (!date.ok()) return false;
    days = std::chrono::sys_days(date).time_since_epoch().count();
    return true;
  }
  // HH:MM, then :SS with an optional fraction when with_seconds.
  bool Clock(bool with_seconds, int64_t& secs, int32_t& nanos) {
    int64_t h, m, s = 0;
    if (!Num(2, 0, 23, h) || !Lit(':') || !Num(2, 0, 59, m)) return false;
    nanos = 0;
    if (with_seconds) {
      if (!Lit(':') || !Num(2, 0, 59, s)) return false;
      // The separator is consumed only when a digit follows. In "19:00:00." the dot stays unread,
      // and the AtEnd check in ParseForm then refuses the text.
      if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == ',') && pos_ + 1 < s_.size() &&
          std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
        ++pos_;
        int digits = 0;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
          // Digits after the ninth are consumed but dropped, so .123456789123 gives 123456789 and
          // nanos stays within 32 bits.
          if (digits < 9) {
            nanos = nanos * 10 + (s_[pos_] - '0');
            ++digits;
          }
          ++pos_;
        }
        // Scales a short fraction up to nanoseconds: ".25" has given 25 after two digits, and
        // seven more factors of ten make it 250,000,000.
        for (; digits < 9; ++digits) nanos *= 10;
      }
    }
    secs = h * 3600 + m * 60 + s;
    return true;
  }
  // "Z" or ±HH:MM, as seconds east of UTC.
  bool Zone(int64_t& offset) {
    if (Lit('Z')) {
      offset = 0;
      return true;
    }
    int sign = Lit('+') ? 1 : (Lit('-') ? -1 : 0);
    int64_t h, m;
    if (sign == 0 || !Num(2, 0, 23, h) || !Lit(':') || !Num(2, 0, 59, m)) return false;
    // -03:30 gives -12,600. ParseForm subtracts the offset, so 19:00 in that zone becomes 22:30
    // UTC.
    offset = sign * (h * 3600 + m * 60);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

enum class Form { kRFC3339, kTNoZone, kSpace, kTMinutes, kSpaceMinutes };

// Reads date, separator, clock and, for kRFC3339 alone, a zone. Without a zone the offset stays 0,
// which makes the time UTC.
std::optional<Instant> ParseForm(std::string_view s, Form form) {
  Scan sc(s);
  int64_t days = 0, secs = 0, offset = 0;
  int32_t nanos = 0;
  const bool t_sep = form == Form::kRFC3339 || form == Form::kTNoZone || form == Form::kTMinutes;
  const bool seconds = form != Form::kTMinutes && form != Form::kSpaceMinutes;
  if (!sc.Date(days) || !sc.Lit(t_sep ? 'T' : ' ') || !sc.Clock(seconds, secs, nanos)) {
    return std::nullopt;
  }
  if (form == Form::kRFC3339 && !sc.Zone(offset)) return std::nullopt;
  // The whole text must be used up. This keeps the forms apart: a text ending in Z does not pass
  // as kTNoZone, because the Z is left over.
  if (!sc.AtEnd()) return std::nullopt;
  return Instant{days * 86400 + secs - offset, nanos};
}

// A text can fit at most one form, since they differ in separator, seconds or zone and each must
// use the whole text; the order of the list therefore does not change the result.
std::optional<Instant> FirstFit(std::string_view s, std::initializer_list<Form> forms) {
  for (Form f : forms) {
    if (auto at = ParseForm(s, f)) return at;
  }
  return std::nullopt;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

base::Result<std::vector<RawEvent>> DecodeEvents(std::string_view body) {
  auto doc = httpx::ReadAnswerJSON(body, EventsShape());
  if (!doc) return base::Fail(doc.error());
  std::vector<RawEvent> out;
  // A body that is the JSON value null counts as an answer without events, while an array or a
  // text is an error.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return base::Fail(base::Errorf("answer is not an object"));
  auto it = doc->find("events");
  if (it == doc->end() || !it->is_array()) return out;
  out.reserve(it->size());
  // Iterates by mutable reference because DecodeOne moves the texts out of the document, which is
  // discarded afterwards.
  for (json& v : *it) {
    auto raw = DecodeOne(v);
    if (!raw) return base::Fail(raw.error());
    out.push_back(std::move(*raw));
  }
  return out;
}

std::optional<Kickoff> ParseKickoff(const RawEvent& raw) {
  std::string_view ts = base::TrimSpace(raw.str_timestamp);
  if (!ts.empty()) {
    auto at = FirstFit(ts, {Form::kRFC3339, Form::kTNoZone, Form::kSpace, Form::kTMinutes});
    // Judges the text as written, not the instant: 2026-06-11T00:00:00+02:00 counts as a day
    // without a time although its instant is 22:00 UTC of the day before.
    if (at) return Kickoff{*at, !Contains(ts, "00:00:00")};
  }
  // Reached as well when a timestamp is present but fits no form, so an unreadable one does not
  // lose the event by itself.
  std::string_view date = base::TrimSpace(raw.date_event);
  if (date.empty()) return std::nullopt;
  std::string_view time = base::TrimSpace(raw.str_time);
  if (time.empty()) {
    Scan sc(date);
    int64_t days = 0;
    if (!sc.Date(days) || !sc.AtEnd()) return std::nullopt;
    return Kickoff{Instant{days * 86400, 0}, false};
  }
  // The zone is dropped, not applied: "19:00:00+02:00" is read as 19:00 UTC. A text that begins
  // with the zone is left whole and then fits no form.
  size_t cut = time.find_first_of("+Z");
  if (cut != std::string_view::npos && cut > 0) time = time.substr(0, cut);
  std::string joined = std::string(date) + " " + std::string(time);
  auto at = FirstFit(joined, {Form::kSpace, Form::kSpaceMinutes});
  if (!at) return std::nullopt;
  // Goes by hour and minute, so "00:00" and "00:00:00" both mean an unknown time, while "00:30:00"
  // is a real one.
  bool unknown = time.size() > 4 && time.starts_with("00:00");
  return Kickoff{*at, !unknown};
}

std::optional<Event> ToEvent(const RawEvent& raw) {
  if (raw.id_event.empty()) return std::nullopt;
  if (base::EqualFold(raw.str_postponed, "yes")) return std::nullopt;
  std::string status = base::Lower(raw.str_status);
  // The long words match anywhere in the status, so "cancel" covers both spellings of cancelled.
  // The short codes must be the whole status; "PSTX" does not drop the event.
  if (Contains(status, "postponed") || Contains(status, "cancel") || status == "pst" || status == "canc") {
    return std::nullopt;
  }
  auto kickoff = ParseKickoff(raw);
  if (!kickoff) return std::nullopt;
  Event ev;
  ev.id = raw.id_event;
  ev.name = raw.str_event;
  if (ev.name.empty() && !raw.str_home_team.empty()) {
    ev.name = raw.str_home_team + " vs " + raw.str_away_team;
  }
  ev.sport = raw.str_sport;
  ev.league_id = raw.id_league;
  ev.league = raw.str_league;
  ev.home_team = raw.str_home_team;
  ev.away_team = raw.str_away_team;
  ev.home_id = raw.id_home_team;
  ev.away_id = raw.id_away_team;
  ev.kickoff = kickoff->at;
  ev.time_known = kickoff->time_known;
  return ev;
}

std::vector<Event> Normalize(const std::vector<RawEvent>& raw) {
  std::vector<Event> out;
  std::set<std::string, std::less<>> seen;
  for (const RawEvent& r : raw) {
    auto ev = ToEvent(r);
    // The conversion is tested first, so an unreadable event does not claim its id and a later
    // readable one with the same id is still taken.
    if (!ev || !seen.insert(ev->id).second) continue;
    out.push_back(std::move(*ev));
  }
  // Ids are unique by now, so comparing them settles every tie. The kickoff comparison includes
  // the fraction, which puts 19:00:00.5 after 19:00:00.
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
    if (a.kickoff != b.kickoff) return a.kickoff < b.kickoff;
    return a.id < b.id;
  });
  return out;
}

// Looks for parts of words in the folded name, so "Boxing" is found through "box". An empty sport
// belongs to no class.
bool IsCombat(std::string_view sport) {
  std::string folded = sched::Fold(sport);
  for (std::string_view part : {"fight", "mma", "box", "wrestl", "kickbox", "ufc", "muay"}) {
    if (Contains(folded, part)) return true;
  }
  return false;
}

bool IsBaseball(std::string_view sport) { return Contains(sched::Fold(sport), "baseball"); }

// The sport class is asked before the guide entry, so a boxing match gets its long window from
// kickoff even when the entry is usable. Fractions of the kickoff second are ignored.
sched::Span Window(int64_t prog_start, int64_t prog_stop, const Event& ev) {
  const int64_t k = ev.kickoff.seconds;
  if (IsCombat(ev.sport)) return {k, k + 6 * 3600 + 1800};
  if (IsBaseball(ev.sport)) return {k, k + 3 * 3600 + 1800};
  // An entry of exactly 3,600 s is long enough and keeps its own times; one of 2,700 s is replaced
  // by kickoff plus 9,000 s.
  if (prog_start < 1 || prog_stop - prog_start < 3600) return {k, k + 2 * 3600 + 1800};
  return {prog_start, prog_stop};
}

}  // namespace luram::sports
