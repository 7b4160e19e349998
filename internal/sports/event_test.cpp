/*
 * Exercises the event records from the answer body to the recording window, mostly with tables of
 * inputs and expected results that one loop walks through. The kickoff cases call ParseKickoff
 * directly, the conversion and sorting tests start from small raw events made by Raw, and the
 * decoding tests pass whole JSON bodies. Besides ordinary values they cover size limits, invalid
 * UTF-8 and very deep nesting, the last on a separate thread.
 */
#include "internal/sports/event.h"

#include <gtest/gtest.h>

namespace luram::sports {
namespace {

// Equals 20,615 days of 86,400 s. The cases add hours and offsets to it, so an expected value can
// be checked by eye.
constexpr int64_t k20260611 = 1781136000;  // 2026-06-11 00:00:00 UTC

// The last two members have defaults, so a row that expects no kickoff can end after nullopt.
struct KickoffCase {
  std::string timestamp, date, time;
  std::optional<int64_t> seconds;  // nullopt: no kickoff
  int32_t nanos = 0;
  bool known = false;
};

// Each row sets the three texts ParseKickoff reads and leaves the rest of the event empty. With a
// zone the expected seconds are already moved to UTC: 19:00 at +02:00 is 17 hours after midnight,
// and at -03:30 it is 22 hours and 1,800 s.
TEST(KickoffTest, FormsZonesAndUnknownTimes) {
  const KickoffCase cases[] = {
      // strTimestamp, in its four forms.
      {"2026-06-11T19:00:00+02:00", "", "", k20260611 + 17 * 3600, 0, true},
      {"2026-06-11T19:00:00Z", "", "", k20260611 + 19 * 3600, 0, true},
      {"2026-06-11T19:00:00-03:30", "", "", k20260611 + 22 * 3600 + 1800, 0, true},
      {"2026-06-11T19:00:00.25Z", "", "", k20260611 + 19 * 3600, 250'000'000, true},
      {"2026-06-11T19:00:00", "", "", k20260611 + 19 * 3600, 0, true},
      {"2026-06-11 19:00:00", "", "", k20260611 + 19 * 3600, 0, true},
      {"2026-06-11 19:00:00.123456789123", "", "", k20260611 + 19 * 3600, 123'456'789, true},
      {"2026-06-11T19:00", "", "", k20260611 + 19 * 3600, 0, true},
      {"  2026-06-11T19:00:00  ", "", "", k20260611 + 19 * 3600, 0, true},
      // Midnight means the day alone, whatever the zone says.
      {"2026-06-11T00:00:00", "", "", k20260611, 0, false},
      {"2026-06-11T00:00:00+02:00", "", "", k20260611 - 2 * 3600, 0, false},
      // The far ends of the calendar do not overflow.
      {"0001-01-01T00:00:01Z", "", "", -62135596799, 0, true},
      {"9999-12-31T23:59:59Z", "", "", 253402300799, 0, true},
      {"2024-02-29T12:00:00Z", "", "", 1709208000, 0, true},
      // Odd forms fall through to dateEvent, which is empty here.
      {"2026-02-30T19:00:00Z", "", "", std::nullopt},
      {"2025-02-29T19:00:00Z", "", "", std::nullopt},
      {"2026-06-11T24:00:00Z", "", "", std::nullopt},
      {"2026-06-11T19:60:00Z", "", "", std::nullopt},
      {"2026-06-11T19:00:00+2:00", "", "", std::nullopt},
      {"2026-06-11t19:00:00Z", "", "", std::nullopt},
      {"11/06/2026 19:00", "", "", std::nullopt},
      {"2026-6-11T19:00:00Z", "", "", std::nullopt},
      {"2026-06-11T19:00:00Zjunk", "", "", std::nullopt},
      {"1781204400", "", "", std::nullopt},
      // dateEvent with strTime, the zone cut off.
      {"", "2026-06-11", "19:00:00+00:00", k20260611 + 19 * 3600, 0, true},
      {"", "2026-06-11", "19:00:00+02:00", k20260611 + 19 * 3600, 0, true},
      {"", "2026-06-11", "19:00:00Z", k20260611 + 19 * 3600, 0, true},
      {"", "2026-06-11", "19:00", k20260611 + 19 * 3600, 0, true},
      {"", "2026-06-11", "00:00:00", k20260611, 0, false},
      {"", "2026-06-11", "00:00", k20260611, 0, false},
      {"", "2026-06-11", "00:30:00", k20260611 + 1800, 0, true},
      {"", "2026-06-11", "", k20260611, 0, false},
      {"", " 2026-06-11 ", "  ", k20260611, 0, false},
      {"garbage", "2026-06-11", "20:15:00", k20260611 + 20 * 3600 + 900, 0, true},
      // A time that fits no form leaves no kickoff: the date is not tried alone.
      {"", "2026-06-11", "TBD", std::nullopt},
      {"", "2026-06-11", "+02:00", std::nullopt},
      {"", "2026-06-31", "19:00:00", std::nullopt},
      {"", "2026-06-11", "24:00:00", std::nullopt},
      {"", "2026-06-11x", "", std::nullopt},
      {"", "", "19:00:00", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    RawEvent raw;
    raw.str_timestamp = c.timestamp;
    raw.date_event = c.date;
    raw.str_time = c.time;
    auto k = ParseKickoff(raw);
    // All rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE("timestamp=" + c.timestamp + " date=" + c.date + " time=" + c.time);
    if (!c.seconds) {
      EXPECT_FALSE(k.has_value());
      // Without a kickoff there is nothing more to compare, and the dereferences below would be
      // undefined.
      continue;
    }
    // Must be an ASSERT, because the following lines dereference k. A failure here ends the test,
    // so the remaining rows are not run.
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->at.seconds, *c.seconds);
    EXPECT_EQ(k->at.nanos, c.nanos);
    EXPECT_EQ(k->time_known, c.known);
  }
}

// Fills the least that ToEvent needs, an id and a timestamp. The empty status and postponed texts
// pass its filters, so a test sets just what it is about.
RawEvent Raw(std::string id, std::string ts) {
  RawEvent r;
  r.id_event = std::move(id);
  r.str_timestamp = std::move(ts);
  return r;
}

// The id and timestamp are good in every row, so the status and the postponed text alone decide.
// "PSTX" shows that the short codes are compared whole, and the mixed spellings that case does not
// matter.
TEST(ToEventTest, DropsPostponedCancelledAndUnreadable) {
  struct Case {
    std::string status, postponed;
    bool kept;
  } cases[] = {
      {"", "", true},
      {"Not Started", "no", true},
      {"Match Postponed", "", false},
      {"PST", "", false},
      {"pst", "", false},
      {"CANC", "", false},
      {"Cancelled", "", false},
      {"Match Canceled", "", false},
      {"", "Yes", false},
      {"", "YES", false},
      {"PSTX", "", true},
  };
  for (const auto& c : cases) {
    RawEvent r = Raw("1", "2026-06-11T19:00:00Z");
    r.str_status = c.status;
    r.str_postponed = c.postponed;
    EXPECT_EQ(ToEvent(r).has_value(), c.kept) << c.status << "/" << c.postponed;
  }
  // Here the status is empty and something else is lacking: first the id, then a readable
  // timestamp with no dateEvent to fall back on.
  EXPECT_FALSE(ToEvent(Raw("", "2026-06-11T19:00:00Z")));
  EXPECT_FALSE(ToEvent(Raw("1", "soon")));
}

// The event starts without a name of its own, so the first check sees the one built from the
// teams. The same raw event is then changed step by step, which works because ToEvent takes it by
// const reference and copies.
TEST(ToEventTest, CopiesFieldsAndNamesFromTheTeams) {
  RawEvent r = Raw("42", "2026-06-11T19:00:00Z");
  r.str_sport = "Soccer";
  r.id_league = "4328";
  r.str_league = "English Premier League";
  r.str_home_team = "Arsenal";
  r.str_away_team = "Chelsea";
  r.id_home_team = "133604";
  r.id_away_team = "133610";
  auto ev = ToEvent(r);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "Arsenal vs Chelsea");
  EXPECT_EQ(ev->league, "English Premier League");
  EXPECT_EQ(ev->league_id, "4328");
  EXPECT_EQ(ev->home_id, "133604");
  EXPECT_EQ(ev->away_id, "133610");
  EXPECT_TRUE(ev->time_known);
  // A name sent by the service wins over the built one.
  r.str_event = "Arsenal - Chelsea";
  EXPECT_EQ(ToEvent(r)->name, "Arsenal - Chelsea");
  // With no home team nothing is built, although the away team is still set, and the name stays
  // empty.
  r.str_event.clear();
  r.str_home_team.clear();
  EXPECT_EQ(ToEvent(r)->name, "");
}

// The list holds "c" twice, "d" without a readable time, "e" half a second after "c", and "a" and
// "b" at the same kickoff, where the id decides.
TEST(NormalizeTest, FirstOfEachIdSortedByKickoffThenId) {
  std::vector<RawEvent> raw = {
      Raw("b", "2026-06-12T19:00:00Z"), Raw("c", "2026-06-11T19:00:00Z"), Raw("a", "2026-06-12T19:00:00Z"),
      Raw("c", "2026-06-01T19:00:00Z"), Raw("d", "not a time"),           Raw("e", "2026-06-11T19:00:00.5Z"),
  };
  auto out = Normalize(raw);
  std::vector<std::string> ids;
  for (const auto& e : out) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "e", "a", "b"}));
  // The ids alone cannot show which "c" was kept, since the second one, from June 1, would sort
  // first as well. The kickoff tells them apart.
  EXPECT_EQ(out[0].kickoff.seconds, k20260611 + 19 * 3600);  // the first "c"
}

// An events value that is missing or no list gives zero events, but a wrong item inside a list
// fails the whole answer. A number is an error in idEvent and harmless in an unknown member, which
// is not read. A null item counts as one event.
TEST(DecodeEventsTest, AnswersAndTheirFaults) {
  struct Case {
    std::string body;
    int events;  // -1: an error
  } cases[] = {
      {R"({"events":[{"idEvent":"1"},{"idEvent":"2","strEvent":null}]})", 2},
      {R"({"events":null})", 0},
      {R"({"events":{"idEvent":"1"}})", 0},
      {R"({"events":"none"})", 0},
      {R"({})", 0},
      {R"(null)", 0},
      {R"({"events":[null]})", 1},
      {R"({"events":[{"idEvent":1}]})", -1},
      {R"({"events":[{"idEvent":"1","strTimestamp":true}]})", -1},
      {R"({"events":[{"idEvent":"1","strSport":["x"]}]})", -1},
      {R"({"events":[1]})", -1},
      {R"({"events":[{"idEvent":"1","unknown":5}]})", 1},
      {R"([1,2])", -1},
      {R"("text")", -1},
      {"<html>busy</html>", -1},
      {"", -1},
      {R"({"events":[{"idEvent":"1"})", -1},
  };
  for (const auto& c : cases) {
    auto r = DecodeEvents(c.body);
    if (c.events < 0) {
      EXPECT_FALSE(r) << c.body;
    } else {
      // Stops before r->size() is reached on a failed result, and prints the cause together with
      // the body.
      ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
      EXPECT_EQ(r->size(), static_cast<size_t>(c.events)) << c.body;
    }
  }
}

TEST(DecodeEventsTest, AnswersWithinTheCapStayBounded) {
  // 4 MiB of empty events: only the first kMaxEvents are read.
  std::string body = R"({"events":[{})";
  while (body.size() < (4 << 20) - 8) body += ",{}";
  body += "]}";
  auto r = DecodeEvents(body);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), kMaxEvents);
  // The events' own members that are no event field are not read either.
  auto one = DecodeEvents(R"({"events":[{"idEvent":"1","strResult":{"deep":[[[[1]]]]}}],"extra":[[]]})");
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id_event, "1");
  // All 40 brackets are closed, so the text is valid JSON and the depth alone makes it fail. The
  // exact message is compared to make sure of that cause.
  auto deep = DecodeEvents(R"({"events":[)" + std::string(40, '[') + std::string(40, ']') + "]}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "answer nested deeper than 32 levels");
}

TEST(DecodeEventsTest, InvalidUTF8BecomesReplacementCharacter) {
  // The byte E7 announces a longer UTF-8 sequence, but a plain "a" follows, so it is invalid. The
  // literal is split after it because a hex escape would otherwise take the "a" as another digit;
  // the expected text is split for the same reason.
  auto r = DecodeEvents(
      "{\"events\":[{\"idEvent\":\"1\",\"strEvent\":\"Bar\xe7"
      "a - Real\"}]}");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].str_event,
            "Bar\xEF\xBF\xBD"
            "a - Real");
}

// The spans are 23,400 s for combat sports, 12,600 s for baseball and 9,000 s for the fallback.
// The Boxing and Baseball rows with an entry of 8,200 s show that the sport goes before the guide.
// The row starting at -5 is longer than an hour and still falls back, because its start is below
// 1.
TEST(WindowTest, BySportAndGuideEntry) {
  Event ev;
  ev.kickoff.seconds = 1'000'000;
  struct Case {
    std::string sport;
    int64_t start, stop;
    sched::Span want;
  } cases[] = {
      {"Boxing", 999'000, 1'007'200, {1'000'000, 1'000'000 + 23'400}},
      {"Fighting", 0, 0, {1'000'000, 1'000'000 + 23'400}},
      {"MMA", 0, 0, {1'000'000, 1'000'000 + 23'400}},
      {"Baseball", 999'000, 1'007'200, {1'000'000, 1'000'000 + 12'600}},
      {"Soccer", 1'000'000, 1'002'700, {1'000'000, 1'009'000}},  // 45-minute entry
      {"Soccer", 999'000, 1'006'200, {999'000, 1'006'200}},      // 2-hour entry
      {"Soccer", 1'000'000, 1'003'600, {1'000'000, 1'003'600}},  // exactly an hour
      {"Soccer", 0, 0, {1'000'000, 1'009'000}},
      {"Soccer", -5, 7200, {1'000'000, 1'009'000}},
  };
  for (const auto& c : cases) {
    // The event is shared by all rows; the kickoff stays and the sport alone changes.
    ev.sport = c.sport;
    EXPECT_EQ(Window(c.start, c.stop, ev), c.want) << c.sport << " " << c.start;
  }
}

// Both questions are asked for every sport, so a name that slipped into the wrong class or into
// both would show.
TEST(SportClassTest, CombatAndBaseball) {
  struct Case {
    std::string sport;
    bool combat, baseball;
  } cases[] = {
      {"Boxing", true, false},     {"Fighting", true, false},    {"MMA", true, false},       {"Wrestling", true, false},
      {"Kickboxing", true, false}, {"UFC", true, false},         {"Muay Thai", true, false}, {"Baseball", false, true},
      {"Soccer", false, false},    {"Ice Hockey", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCombat(c.sport), c.combat) << c.sport;
    EXPECT_EQ(IsBaseball(c.sport), c.baseball) << c.sport;
  }
}

}  // namespace
}  // namespace luram::sports

#include "internal/base/thread.h"

namespace luram::sports {
namespace {

TEST(DecodeEventsTest, DeepNestingOnATaskStack) {
  // Answers are read on the planner's task, whose stack is small.
  const size_t depth = 1 << 17;  // far past what recursion on 256 KiB survives
  std::string open_only(depth, '[');
  // The first text is never closed and nests at the top; this one is balanced and nests inside the
  // events list, so both places are tried.
  std::string nested = R"({"events":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}";
  // Start with the value that fails the test, so the expectations hold only if the thread ran and
  // both calls reported an error.
  bool first = true, second = true;
  base::Thread t("decode", [&] {
    first = DecodeEvents(open_only).has_value();
    second = DecodeEvents(nested).has_value();
  });
  // The thread writes to locals of this function by reference, so it must be joined before they
  // are read or go out of scope.
  t.Join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace luram::sports
