/*
 * Exercises the store's recordings, part files and rules against a real database through the
 * fixture's store `s`, its call context `ctx` and its settable clock `now`. Small builders make
 * rows that the tests insert, change and read back, comparing whole structs so that one wrong
 * column fails the test. Where the typed calls cannot produce a state, raw SQL writes it or reads
 * the stored text. Each test inserts the rows it needs, but steps inside a test build on each
 * other, and table-driven cases may share rows.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/store/records_json.h"
#include "internal/store/store_fixture_test.h"

namespace luram::store {
namespace {

using RecordingStoreTest = StoreFixture;
using SegmentStoreTest = StoreFixture;
using RuleStoreTest = StoreFixture;

// Every field different from its default and from every other field, so a
// field written to or read from the wrong column shows.
store::Recording FullRecording(const std::string& id) {
  // The strings and numbers can be told apart by value, so two swapped columns of the same type
  // fail the comparison. created_at is set here, which an insert keeps, while updated_at is
  // replaced by the clock on insert and on update.
  store::Recording r;
  r.id = id;
  r.profile_id = "profile";
  r.rule_id = "rule";
  r.channel_key = "channel";
  r.account_id = "account";
  r.epg_id = "epg";
  r.prog_start = 1001;
  r.prog_stop = 1002;
  r.title = "title";
  r.sub_title = "sub";
  r.episode_num = "S01E02";
  r.series_key = "series";
  r.icon_url = "http://icon";
  r.sport_event_id = "event";
  r.pad_before_s = 1003;
  r.pad_after_s = 1004;
  r.start_at = 1005;
  r.end_at = 1006;
  // The default is true, so false is the value that shows the column was really written and read.
  r.follow_epg = false;
  r.state = "done";
  r.priority = 1007;
  r.file_rel = "folder";
  r.bytes = 1008;
  r.duration_s = 1009.5;
  // The second incident has zero seconds and no detail, so the stored JSON must leave both members
  // out and reading must restore the defaults.
  r.incidents = {{1010, "reconnect", 2.5, "upstream closed"}, {1011, "power_loss", 0, ""}};
  r.soon_notified = true;
  r.started_at = 1012;
  r.watched_at = 1013;
  r.created_by = "device:d1";
  r.created_at = 1014;
  r.updated_at = 1015;
  return r;
}

// All four parameters are strings, so the compiler cannot catch a swapped order: key, account,
// stream reference, name.
store::Channel ChannelRow(const std::string& key, const std::string& account, const std::string& ref,
                          const std::string& name) {
  store::Channel c;
  c.stable_key = key;
  c.account_id = account;
  c.stream_ref = ref;
  c.name = name;
  return c;
}

// The end lies one hour after the start, which the ended_since cases rely on: a start at 300 ends
// at 3900. An empty id asks the insert to make one.
store::Recording Planned(const std::string& id, int64_t start_at, const std::string& state = "scheduled") {
  store::Recording r;
  r.id = id;
  r.profile_id = "p";
  r.channel_key = "c";
  r.account_id = "a";
  r.state = state;
  r.start_at = start_at;
  r.end_at = start_at + 3600;
  return r;
}

TEST_F(RecordingStoreTest, EveryColumnRoundTrips) {
  store::Recording r = FullRecording("r1");
  ASSERT_FALSE(s->InsertRecording(ctx, r));
  // The insert stamps the caller's struct as well as the row. Without that, the whole-struct
  // comparison below would fail, because r still held 1015.
  EXPECT_EQ(r.updated_at, kStart) << "written back";
  auto got = s->Recording(ctx, "r1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, r);
  // Compares the stored text itself, since a round trip alone would not notice a changed format
  // that both directions agree on. The second incident shows the omitted members.
  EXPECT_EQ(
      RawText("SELECT incidents FROM recording"),
      R"([{"at":1010,"kind":"reconnect","seconds":2.5,"detail":"upstream closed"},{"at":1011,"kind":"power_loss"}])");
  EXPECT_TRUE(base::Is(s->Recording(ctx, "missing").error(), ErrNotFound()));
}

TEST_F(RecordingStoreTest, InsertFillsIdAndTimes) {
  // Both the id and created_at are unset here, so the insert has to supply them and write them
  // back into the struct.
  store::Recording fresh = Planned("", 100);
  ASSERT_FALSE(s->InsertRecording(ctx, fresh));
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.created_at, kStart);
  EXPECT_EQ(fresh.updated_at, fresh.created_at);

  store::Recording dated = Planned("given", 100);
  // A creation time that is already set survives the insert; just the zero value is replaced by
  // the clock.
  dated.created_at = 5;
  ASSERT_FALSE(s->InsertRecording(ctx, dated));
  EXPECT_EQ(s->Recording(ctx, "given")->created_at, 5);
  EXPECT_TRUE(s->InsertRecording(ctx, dated)) << "an existing id fails";
}

TEST_F(RecordingStoreTest, IncidentsColumn) {
  store::Recording r = Planned("r", 1);
  ASSERT_FALSE(s->InsertRecording(ctx, r));
  EXPECT_EQ(RawText("SELECT incidents FROM recording"), "[]");
  EXPECT_TRUE(s->Recording(ctx, "r")->incidents.empty());

  // Each text fails a different check in ParseIncidents: no JSON at all, an object instead of an
  // array, an element that is no object, a text where `at` wants an integer, and a bare null. The
  // row must still read, with an empty list, unlike a row with an unreadable number.
  for (const char* stored : {"not json", "{}", "[1]", R"([{"at":"x"}])", "null"}) {
    Raw("UPDATE recording SET incidents = ?", stored);
    auto got = s->Recording(ctx, "r");
    ASSERT_TRUE(got) << stored;
    EXPECT_TRUE(got->incidents.empty()) << stored;
  }
}

TEST_F(RecordingStoreTest, IncidentJSONShortestNumbersAndOmissions) {
  EXPECT_EQ(IncidentsJSON({}), "[]");
  // Seconds of 3.0 print as 3, and the lone byte FF, which is not valid UTF-8, becomes U+FFFD, the
  // bytes EF BF BD. The expected text is split because escapes are not processed inside a raw
  // literal.
  EXPECT_EQ(IncidentsJSON({{7, "hole", 3, "gap \xff"}}), R"([{"at":7,"kind":"hole","seconds":3,"detail":"gap )"
                                                         "\xEF\xBF\xBD"
                                                         R"("}])");
  EXPECT_EQ(IncidentsJSON({{7, "hole", 0.25, ""}}), R"([{"at":7,"kind":"hole","seconds":0.25}])");
  // The second incident loses seconds and detail when written, and gets the same 0 and empty text
  // back as defaults, so the list compares equal.
  std::vector<Incident> list = {{1, "a", 1.5, "x"}, {2, "b", 0, ""}};
  EXPECT_EQ(ParseIncidents(IncidentsJSON(list)), list);
}

TEST_F(RecordingStoreTest, UpdateKeepsIdentityColumns) {
  store::Recording r = FullRecording("r1");
  ASSERT_FALSE(s->InsertRecording(ctx, r));
  // Moving the clock makes the update's stamp differ from the insert's; otherwise a missing stamp
  // would go unnoticed.
  now += 60;
  store::Recording changed = FullRecording("r1");
  changed.profile_id = "other profile";
  changed.sport_event_id = "other event";
  changed.created_by = "web";
  changed.created_at = 1;
  changed.state = "failed";
  changed.bytes = 77;
  changed.incidents.clear();
  ASSERT_FALSE(s->UpdateRecording(ctx, changed));
  EXPECT_EQ(changed.updated_at, kStart + 60);

  // Starts from what the update was given, including the written-back updated_at, then puts back
  // the four columns an update must leave alone: profile, sport event, creator and creation time.
  // Everything else has to be the new value.
  store::Recording want = changed;
  want.profile_id = r.profile_id;
  want.sport_event_id = r.sport_event_id;
  want.created_by = r.created_by;
  want.created_at = r.created_at;
  EXPECT_EQ(s->Recording(ctx, "r1").value(), want);

  // An update matches by id and does not insert, so a recording deleted meanwhile does not come
  // back through a late update.
  store::Recording ghost = Planned("ghost", 1);
  EXPECT_FALSE(s->UpdateRecording(ctx, ghost)) << "a missing row is no error";
  EXPECT_TRUE(base::Is(s->Recording(ctx, "ghost").error(), ErrNotFound()));
}

TEST_F(RecordingStoreTest, ListFilters) {
  struct Row {
    const char* id;
    int64_t start_at;
    const char* state;
    const char* profile;
    const char* account;
    const char* rule;
    int64_t updated_at;
    const char* series = "";
  };
  // mid and twin both start at 300, so their order is decided by creation time, 30 before 50. The
  // insertion order differs from the expected order, so an unsorted query fails.
  const Row rows[] = {
      {"late", 500, "scheduled", "p1", "a1", "", 10},
      {"early", 100, "conflict", "p1", "a2", "u1", 20},
      {"mid", 300, "scheduled", "p2", "a1", "u1", 30, "the show"},
      {"done", 200, "done", "p1", "a1", "", 40, "the show"},
      {"twin", 300, "recording", "p1", "a1", "", 50, "the show 2"},
  };
  for (const auto& row : rows) {
    store::Recording r = Planned(row.id, row.start_at, row.state);
    r.profile_id = row.profile;
    r.account_id = row.account;
    r.rule_id = row.rule;
    r.series_key = row.series;
    // The insert takes updated_at from the clock, so the clock is set per row to give the
    // updated_since cases known values.
    now = row.updated_at;
    r.created_at = row.updated_at;
    ASSERT_FALSE(s->InsertRecording(ctx, r));
  }
  // Starts from a default filter and lets each case set just the fields it is about. The generic
  // lambda is needed because the cases pass different lambda types.
  auto filter = [](auto fill) {
    RecordingFilter f;
    fill(f);
    return f;
  };
  // The inclusive bounds sit exactly on a row: updated_since 30 is mid's own stamp, and
  // ended_since 3900 is the end of mid and twin, 300 + 3600. The series case expects no match for
  // "the show 2", so the key is compared whole, not as a prefix.
  const struct {
    const char* name;
    RecordingFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"everything, by start then creation", {}, {"early", "done", "mid", "twin", "late"}},
      {"planned states, first two",
       filter([](auto& f) {
         // Three rows match: early at 100, mid at 300 and late at 500. The limit applies after
         // sorting, so late is the one that drops out.
         f.states = {"scheduled", "conflict"};
         f.limit = 2;
       }),
       {"early", "mid"}},
      {"profile", filter([](auto& f) { f.profile_id = "p2"; }), {"mid"}},
      {"updated since is inclusive", filter([](auto& f) { f.updated_since = 30; }), {"done", "mid", "twin"}},
      {"ended since is inclusive", filter([](auto& f) { f.ended_since = 3900; }), {"mid", "twin", "late"}},
      {"ended since, finished only",
       filter([](auto& f) {
         f.states = {"done", "recording"};
         // done ends at 200 + 3600 = 3800, one second short of this bound, while twin ends at 3900
         // and stays.
         f.ended_since = 3801;
       }),
       {"twin"}},
      {"account", filter([](auto& f) { f.account_id = "a2"; }), {"early"}},
      {"rule", filter([](auto& f) { f.rule_id = "u1"; }), {"early", "mid"}},
      {"series, whole keys only", filter([](auto& f) { f.series_key = "the show"; }), {"done", "mid"}},
      {"all at once",
       filter([](auto& f) {
         // The state leaves mid and late, and profile p1 then removes mid. The other two
         // conditions let late pass, so this shows the filters are joined by "and".
         f.states = {"scheduled"};
         f.profile_id = "p1";
         f.updated_since = 5;
         f.account_id = "a1";
       }),
       {"late"}},
      {"a state that never matches", filter([](auto& f) { f.states = {"x' OR '1'='1"}; }), {}},
      {"negative limit means none", filter([](auto& f) { f.limit = -1; }), {"early", "done", "mid", "twin", "late"}},
  };
  for (const auto& c : cases) {
    auto got = s->ListRecordings(ctx, c.filter);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::vector<std::string> ids;
    for (const auto& r : *got) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want) << c.name;
    std::vector<store::Recording> committed;
    // The same filter runs through the second way of reading, which must give equal records in
    // equal order. A change to the filter's SQL has to hold for both.
    auto err = s->EachCommittedRecording(ctx, c.filter,
                                         [&](const store::Recording& r, std::string_view) { committed.push_back(r); });
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(committed, *got) << c.name << ", through a reader";
  }
}

// The reader's walk hands one record, read again for each row: a row with
// every field set followed by rows with few must still read whole, each
// with its own channel's name, and an unreadable row ends the walk with
// its error.
TEST_F(RecordingStoreTest, EachCommittedRecordingGivesEveryRowWholeWithItsChannelsName) {
  // The key and account match those in FullRecording, so the full row finds this channel's name.
  store::Channel ch = ChannelRow("channel", "account", "http://127.0.0.1:9/1.ts", "The Channel");
  ASSERT_FALSE(s->UpsertChannel(ctx, ch));
  store::Recording full = FullRecording("full");
  // The earliest start puts the full row first, so anything it leaves behind in the reused record
  // would show in the two rows after it.
  full.start_at = 10;
  store::Recording bare = Planned("bare", 20), gone = Planned("gone", 30);
  // Two ways to have no name: bare points at channel "c", which has no row here, and gone has no
  // channel key. Both must give an empty name, not the name of the row before.
  gone.channel_key = "";
  for (auto* r : {&full, &bare, &gone}) ASSERT_FALSE(s->InsertRecording(ctx, *r));
  auto want = s->ListRecordings(ctx, {});
  ASSERT_TRUE(want) << want.error().Message();
  ASSERT_EQ(want->size(), 3u);
  // Guards the test itself: if the first row had no incidents, leftovers in later rows could not
  // be seen.
  EXPECT_FALSE(want->at(0).incidents.empty());

  std::vector<store::Recording> rows;
  std::vector<std::string> names;
  // Clears both lists first because the walk runs twice. The callback copies the record and the
  // name, since the record is read again for the next row.
  auto walk = [&] {
    rows.clear();
    names.clear();
    return s->EachCommittedRecording(ctx, {}, [&](const store::Recording& r, std::string_view name) {
      rows.push_back(r);
      names.emplace_back(name);
    });
  };
  ASSERT_FALSE(walk());
  EXPECT_EQ(rows, *want);
  EXPECT_EQ(names, (std::vector<std::string>{"The Channel", "", ""}));

  // The word stays as text in the numeric column. The walk has to report the column and the value,
  // not end early as if the rows were finished.
  Raw("UPDATE recording SET bytes = 'lots' WHERE id = 'bare'");
  auto err = walk();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(column bytes: unreadable value "lots")");
}

TEST_F(RecordingStoreTest, UnreadableRowFailsTheWholeList) {
  // One row is good and one is damaged, so the test shows that the list returns an error rather
  // than the readable part. Reading by id still reaches the good row.
  store::Recording a = Planned("a", 1), b = Planned("b", 2);
  ASSERT_FALSE(s->InsertRecording(ctx, a));
  ASSERT_FALSE(s->InsertRecording(ctx, b));
  Raw("UPDATE recording SET bytes = 'lots' WHERE id = 'b'");
  auto list = s->ListRecordings(ctx, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), R"(column bytes: unreadable value "lots")");
  EXPECT_FALSE(s->Recording(ctx, "b"));
  EXPECT_TRUE(s->Recording(ctx, "a"));
}

// What a raw write left in a numeric column (after the column's own
// conversion) reads by its meaning: numbers and numeric texts are read, a
// fraction in an integer column, a blob or a word is refused.
TEST_F(RecordingStoreTest, StoredNumbersReadByTheirMeaning) {
  // Each case is the SET part of an UPDATE. The expected numbers matter for readable cases;
  // refused ones hold zeros that are not compared. The text '7' reads as 7 and 3.0 as 3, while 2.5
  // cannot be an integer, and the smallest 64-bit value must come through unchanged.
  const struct {
    const char* set;
    bool readable;
    int64_t bytes;
    double duration;
  } cases[] = {
      {"bytes = 5, duration_s = 2.5", true, 5, 2.5},
      {"bytes = '7', duration_s = '1.25'", true, 7, 1.25},
      {"bytes = -9223372036854775808, duration_s = 4", true, INT64_MIN, 4},
      {"bytes = 3.0, duration_s = 4", true, 3, 4},
      {"bytes = 2.5", false, 0, 0},
      {"bytes = '3.5'", false, 0, 0},
      {"bytes = x'01'", false, 0, 0},
      {"duration_s = 'long'", false, 0, 0},
      {"follow_epg = 0.5", false, 0, 0},
  };
  for (const auto& c : cases) {
    store::Recording r = Planned("n", 1);
    ASSERT_FALSE(s->InsertRecording(ctx, r));
    Raw(std::string("UPDATE recording SET ") + c.set + " WHERE id = 'n'");
    auto got = s->Recording(ctx, "n");
    EXPECT_EQ(static_cast<bool>(got), c.readable) << c.set;
    if (got && c.readable) {
      EXPECT_EQ(got->bytes, c.bytes) << c.set;
      EXPECT_EQ(got->duration_s, c.duration) << c.set;
    }
    // The next case inserts the same id again, and inserting an existing id fails.
    ASSERT_FALSE(s->DeleteRecording(ctx, "n"));
  }
}

TEST_F(RecordingStoreTest, BytesSumHidesFailures) {
  EXPECT_EQ(s->RecordingsBytes(ctx), 0);
  store::Recording a = Planned("a", 1), b = Planned("b", 2);
  // The sum passes the 32-bit range, so a narrower type anywhere on the way would show.
  a.bytes = 1'000'000'000'000;
  b.bytes = 5;
  ASSERT_FALSE(s->InsertRecording(ctx, a));
  ASSERT_FALSE(s->InsertRecording(ctx, b));
  EXPECT_EQ(s->RecordingsBytes(ctx), 1'000'000'000'005);
  // With the table gone the query fails, and the result is 0, the same as for an empty table. A
  // caller cannot tell the two apart from this number.
  Raw("DROP TABLE recording");
  EXPECT_EQ(s->RecordingsBytes(ctx), 0);
}

// Part("r", 1) gives "/rec/r/part-0001.ts" with 10 bytes, started at 101 and still open. The three
// zeros are fixed text, so a seq of one digit gives the four-digit form.
Segment Part(const std::string& rec, int64_t seq) {
  return Segment{rec, seq, "/rec/" + rec + "/part-000" + std::to_string(seq) + ".ts", seq * 10, 100 + seq, 0, false};
}

// A reader keeps what it found while the generation stays: every write of
// rows must move it once committed, and nothing else may.
TEST_F(RecordingStoreTest, GenerationMovesAfterEveryCommittedWrite) {
  store::Recording kept = Planned("kept", 10);
  ASSERT_FALSE(s->InsertRecording(ctx, kept));
  ASSERT_FALSE(s->InsertSegment(ctx, Part("kept", 0)));
  // The insert below fills in rule.id, which the "delete rule" case needs later.
  store::Rule rule;
  rule.profile_id = "p";
  rule.kind = "series";
  ASSERT_FALSE(s->InsertRule(ctx, rule));
  store::Channel ch = ChannelRow("c", "a", "1", "One");
  ASSERT_FALSE(s->UpsertChannel(ctx, ch));

  // The cases run in this order and share rows: "update segment" changes the part that "insert
  // segment" added, and "delete recording" removes the recording from the first case. Reordering
  // them can leave a write with no row to act on.
  const struct {
    const char* name;
    std::function<base::Error()> write;
  } cases[] = {
      {"insert recording",
       [&] {
         store::Recording r = Planned("new", 20);
         return s->InsertRecording(ctx, r);
       }},
      {"update recording",
       [&] {
         kept.state = "recording";
         return s->UpdateRecording(ctx, kept);
       }},
      {"insert segment", [&] { return s->InsertSegment(ctx, Part("kept", 1)); }},
      {"update segment",
       [&] {
         Segment p = Part("kept", 1);
         p.bytes = 77;
         return s->UpdateSegment(ctx, p);
       }},
      {"repoint segments",
       [&] {
         return s->RepointSegments(ctx, "kept", "moved", {{0, "/moved/0.ts"}});
       }},
      {"delete recording", [&] { return s->DeleteRecording(ctx, "new"); }},
      {"insert rule",
       [&] {
         store::Rule r = rule;
         // The copy carries the id of the stored rule, which an insert would refuse; cleared, it
         // gets a new one.
         r.id.clear();
         return s->InsertRule(ctx, r);
       }},
      {"delete rule",
       [&] {
         auto r = s->DeleteRule(ctx, rule.id);
         // DeleteRule returns a result with a bool. Any value counts as success here, and the
         // error is passed on so that the case fits the common signature.
         return r ? base::Error() : r.error();
       }},
      {"upsert channel",
       [&] {
         ch.name = "Renamed";
         return s->UpsertChannel(ctx, ch);
       }},
      {"channel push",
       [&] {
         auto w = s->BeginChannelReplace(ctx);
         if (!w) return w.error();
         ch.name = "Pushed";
         if (auto err = w->Add(ch)) return err;
         return w->Commit("g2");
       }},
  };
  for (const auto& c : cases) {
    uint64_t before = s->Generation();
    ASSERT_FALSE(c.write()) << c.name;
    // Asks for a larger number, not for exactly one more, so a write may move the generation in
    // several steps.
    EXPECT_GT(s->Generation(), before) << c.name;
  }

  // Taken once and used to the end of the test: the reads below, opening a push and adding a row
  // to it must all leave this value in place.
  uint64_t before = s->Generation();
  ASSERT_TRUE(s->Recording(ctx, "kept"));
  ASSERT_TRUE(s->ListRecordings(ctx, {}));
  ASSERT_TRUE(s->Rules(ctx));
  EXPECT_EQ(s->Generation(), before) << "reads, also through the writer, leave it";

  // A push's rows are not committed until its end: a reader that took the
  // generation meanwhile read the old rows and must not keep them after.
  auto w = s->BeginChannelReplace(ctx);
  ASSERT_TRUE(w) << w.error().Message();
  ch.name = "Again";
  ASSERT_FALSE(w->Add(ch));
  EXPECT_EQ(s->Generation(), before) << "an open push";
  ASSERT_FALSE(w->Commit("g3"));
  EXPECT_GT(s->Generation(), before) << "the push's commit";
}

TEST_F(SegmentStoreTest, InsertUpdateAndListBySeq) {
  // Inserted out of order, so the list comes back as 0, 1, 2 only if the query sorts by seq.
  for (int64_t seq : {2, 0, 1}) ASSERT_FALSE(s->InsertSegment(ctx, Part("r", seq)));
  EXPECT_TRUE(s->InsertSegment(ctx, Part("r", 1))) << "an existing (recording, seq) fails";
  // An update finds the row by recording and seq and writes bytes, ended_at and closed. The
  // changed file_rel and started_at must be ignored, so the expected part keeps its path and its
  // start of 101, not 7.
  Segment closed = Part("r", 1);
  closed.bytes = 4096;
  closed.ended_at = 999;
  closed.closed = true;
  closed.file_rel = "not written by an update";
  closed.started_at = 7;
  ASSERT_FALSE(s->UpdateSegment(ctx, closed));

  auto got = s->Segments(ctx, "r");
  ASSERT_TRUE(got) << got.error().Message();
  Segment want1 = Part("r", 1);
  want1.bytes = 4096;
  want1.ended_at = 999;
  want1.closed = true;
  EXPECT_EQ(*got, (std::vector<Segment>{Part("r", 0), want1, Part("r", 2)}));
  EXPECT_TRUE(s->Segments(ctx, "other")->empty());
}

TEST_F(SegmentStoreTest, DeleteRecordingTakesItsSegments) {
  // The second recording, with a part of its own, shows that the delete is limited to the given
  // id.
  store::Recording r = Planned("r", 1), keep = Planned("keep", 1);
  ASSERT_FALSE(s->InsertRecording(ctx, r));
  ASSERT_FALSE(s->InsertRecording(ctx, keep));
  for (int64_t seq : {0, 1, 2}) ASSERT_FALSE(s->InsertSegment(ctx, Part("r", seq)));
  ASSERT_FALSE(s->InsertSegment(ctx, Part("keep", 0)));
  ASSERT_FALSE(s->DeleteRecording(ctx, "r"));
  EXPECT_TRUE(s->Segments(ctx, "r")->empty());
  EXPECT_TRUE(base::Is(s->Recording(ctx, "r").error(), ErrNotFound()));
  EXPECT_EQ(s->Segments(ctx, "keep")->size(), 1u);
  EXPECT_TRUE(s->Recording(ctx, "keep"));
}

TEST_F(SegmentStoreTest, Repoint) {
  store::Recording r = Planned("r", 1);
  r.file_rel = "old";
  ASSERT_FALSE(s->InsertRecording(ctx, r));
  for (int64_t seq : {0, 1}) ASSERT_FALSE(s->InsertSegment(ctx, Part("r", seq)));

  now += 10;
  // One call changes the paths of the parts, the recording's own file_rel and its updated_at.
  ASSERT_FALSE(s->RepointSegments(ctx, "r", "new", {{0, "/new/part-0000.ts"}, {1, "/new/part-0001.ts"}}));
  auto segs = s->Segments(ctx, "r").value();
  EXPECT_EQ(segs[0].file_rel, "/new/part-0000.ts");
  EXPECT_EQ(segs[1].file_rel, "/new/part-0001.ts");
  EXPECT_EQ(s->Recording(ctx, "r")->file_rel, "new");
  EXPECT_EQ(s->Recording(ctx, "r")->updated_at, kStart + 10);

  now += 10;
  // With no parts listed, the recording itself is still moved and stamped.
  ASSERT_FALSE(s->RepointSegments(ctx, "r", "newer", {}));
  EXPECT_EQ(s->Recording(ctx, "r")->file_rel, "newer");
  EXPECT_EQ(s->Recording(ctx, "r")->updated_at, kStart + 20);
}

TEST_F(SegmentStoreTest, FailedRepointChangesNothing) {
  store::Recording r = Planned("r", 1);
  r.file_rel = "old";
  ASSERT_FALSE(s->InsertRecording(ctx, r));
  ASSERT_FALSE(s->InsertSegment(ctx, Part("r", 0)));
  // A trigger of the test's own makes the recording's update fail after the
  // segments were repointed.
  Raw("CREATE TRIGGER refuse BEFORE UPDATE OF file_rel ON recording BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto err = s->RepointSegments(ctx, "r", "new", {{0, "/new/part-0000.ts"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refused");
  // The segment's path is back at its old value although its update came first, so both updates
  // must share one transaction.
  EXPECT_EQ(s->Segments(ctx, "r")->at(0).file_rel, Part("r", 0).file_rel);
  EXPECT_EQ(s->Recording(ctx, "r")->file_rel, "old");
}

// Leaves new_only, enabled and both pads at their defaults. A created_at of 0 lets the insert take
// the time from the clock.
Rule SeriesRule(const std::string& id, int64_t created_at) {
  Rule r;
  r.id = id;
  r.profile_id = "p";
  r.kind = "series";
  r.series_key = "news";
  r.title = "News";
  r.created_at = created_at;
  return r;
}

// A team rule with every field set away from its default.
Rule TeamRule(const std::string& id) {
  // series_key, title and created_at keep their defaults: RuleJSON leaves the first two out and
  // writes createdAt as 0.
  Rule r;
  r.id = id;
  r.profile_id = "p";
  r.kind = "team";
  r.channel_key = "c";
  r.new_only = false;
  r.keep_last = 2;
  r.team_id = "t";
  r.team_name = "Team";
  r.sport = "s";
  r.league_id = "l";
  r.country = "FR";
  r.pad_before_s = 60;
  r.pad_after_s = 900;
  r.created_by = "device:d";
  r.enabled = false;
  return r;
}

TEST_F(RuleStoreTest, InsertListDelete) {
  Rule fresh = SeriesRule("", 0);
  ASSERT_FALSE(s->InsertRule(ctx, fresh));
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.created_at, kStart);

  Rule team = TeamRule("team");
  // Inserted second but created earlier, so it must come first in the list.
  team.created_at = 5;
  ASSERT_FALSE(s->InsertRule(ctx, team));
  EXPECT_TRUE(s->InsertRule(ctx, team)) << "an existing id fails";

  auto rules = s->Rules(ctx);
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(*rules, (std::vector<Rule>{team, fresh})) << "ordered by creation";

  // The value tells whether a row was removed. Deleting again, or deleting an unknown id, gives
  // false and not an error.
  EXPECT_TRUE(s->DeleteRule(ctx, "team").value());
  EXPECT_FALSE(s->DeleteRule(ctx, "team").value());
  EXPECT_FALSE(s->DeleteRule(ctx, "unknown").value());
  EXPECT_EQ(s->Rules(ctx)->size(), 1u);
}

TEST_F(RuleStoreTest, RuleJSON) {
  // Shows which members are written even at their defaults: newOnly, both pads as -1, and enabled.
  // An unset keepLast or creator is left out.
  Rule r = SeriesRule("u1", 77);
  EXPECT_EQ(RuleJSON(r),
            R"({"id":"u1","profileId":"p","kind":"series","seriesKey":"news","title":"News","newOnly":true,)"
            R"("padBeforeS":-1,"padAfterS":-1,"createdAt":77,"enabled":true})");
  Rule t = TeamRule("u2");
  // A pad of 0 must appear in the JSON, because it means no padding, while -1 means the default
  // setting.
  t.pad_before_s = 0;
  t.pad_after_s = 600;
  t.created_by = "web";
  EXPECT_EQ(RuleJSON(t), R"({"id":"u2","profileId":"p","kind":"team","channelKey":"c","newOnly":false,"keepLast":2,)"
                         R"("teamId":"t","teamName":"Team","sport":"s","leagueId":"l","country":"FR","padBeforeS":0,)"
                         R"("padAfterS":600,"createdBy":"web","createdAt":0,"enabled":false})");
}

}  // namespace
}  // namespace luram::store
