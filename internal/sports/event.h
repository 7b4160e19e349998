// The sports-events service's answers made into clean records: decoding of an
// answer body, the conversion of its raw events (with the kickoff read from
// the forms the service writes), the normalised and sorted list, and the
// small sport rules that team-rule planning needs (combat sports, baseball,
// the recording window of a match).
//
// Thread-safety: pure functions of their arguments; the records are plain
// values owned by whoever holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sched/sched.h"

namespace luram::sports {

// A point in time as Unix seconds and the fraction of the second, so that
// every year from 0001 to 9999 fits without overflow.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;  // 0 to 999,999,999
  auto operator<=>(const Instant&) const = default;
};

// One event as the service sends it; every field is a JSON text (null reads
// as empty).
struct RawEvent {
  std::string id_event;
  std::string str_event;
  std::string str_sport;
  std::string id_league;
  std::string str_league;
  std::string str_home_team;
  std::string str_away_team;
  std::string id_home_team;
  std::string id_away_team;
  std::string str_timestamp;
  std::string date_event;
  std::string str_time;
  std::string str_status;
  std::string str_postponed;
};

// The normalised event.
struct Event {
  std::string id;
  std::string name;
  std::string sport;
  std::string league_id;
  std::string league;
  std::string home_team;
  std::string away_team;
  std::string home_id;
  std::string away_id;
  Instant kickoff;          // UTC
  bool time_known = false;  // false when only the day is known
  bool operator==(const Event&) const = default;
};

// More events than a team's or a league's next ones ever are; an answer's
// events past these are left unread, so that an answer of empty events
// costs no more than this many.
inline constexpr size_t kMaxEvents = 1000;

// The raw events of an answer body: a JSON object whose "events" holds a
// list of event objects; any other value there (null, an object, nothing)
// means none. Invalid UTF-8 in texts is kept as U+FFFD. Only the first
// kMaxEvents events are read, and only their fields. Fails when the body is
// no JSON object (or nested deeper than 32 levels), the list holds
// something other than objects, or a field is neither text nor null; the
// error is the bare cause, which the caller wraps with the path.
base::Result<std::vector<RawEvent>> DecodeEvents(std::string_view body);

struct Kickoff {
  Instant at;
  bool time_known = false;
};

// The kickoff of a raw event: strTimestamp in one of its forms (RFC 3339
// with a zone; date "T" time without zone; date, space, time; date "T"
// hours:minutes), else dateEvent with strTime (its zone cut off), else
// dateEvent alone at midnight. Forms without a zone are UTC. nullopt when no
// form fits; dates and times that do not exist (February 30, hour 24) fit
// none.
std::optional<Kickoff> ParseKickoff(const RawEvent& raw);

// The event of a raw one; nullopt for an event without id, postponed or
// cancelled, or without a readable kickoff.
std::optional<Event> ToEvent(const RawEvent& raw);

// Every convertible event once (the first of each id), by kickoff, equal
// kickoffs by id in byte order.
std::vector<Event> Normalize(const std::vector<RawEvent>& raw);

// Sport classes by the folded sport name.
bool IsCombat(std::string_view sport);
bool IsBaseball(std::string_view sport);

// The recording window of a match, Unix seconds: from kickoff for 6 h 30 min
// (combat sports) or 3 h 30 min (baseball); for 2 h 30 min when the guide
// entry is unknown (start below 1) or shorter than an hour; else the guide
// entry's own times.
sched::Span Window(int64_t prog_start, int64_t prog_stop, const Event& ev);

}  // namespace luram::sports
