/*
 * Runs guide sources and programmes through Store on a real database and reads the result back. A
 * fetch goes BeginProgrammes, Add for each programme, then Finish, and rows reach the table only
 * when a batch fills or Finish flushes the rest. The tests set the store's clock through now,
 * since the generation that tells a fetch's rows from older ones is taken from it. Raw SQL is used
 * where a test needs a damaged row, a trigger or a column that no method returns.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "internal/store/store_fixture_test.h"

namespace luram::store {
namespace {

// The fetch state and url_hash stay at their defaults: ReplaceEPGSources computes the hash from
// the URL itself, so a source read back differs from this one by its hash.
EPGSource Src(const std::string& id, const std::string& url, int64_t priority) {
  EPGSource s;
  s.id = id;
  s.url = url;
  s.priority = priority;
  return s;
}

// The series key is the lower-cased title, "Football Live" giving "football live", because
// SearchProgrammes folds its query before comparing it with the key. source_id stays empty, as Add
// overwrites it with the writer's own.
Programme Prog(const std::string& epg, int64_t start, int64_t stop, const std::string& title = "Show") {
  Programme p;
  p.epg_id = epg;
  p.start = start;
  p.stop = stop;
  p.title = title;
  p.series_key = title;
  // tolower is undefined for a negative char, hence the cast to unsigned char first.
  for (auto& ch : p.series_key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return p;
}

std::vector<std::string> SourceIDs(const std::vector<EPGSource>& list) {
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  return ids;
}

// "epg@start" of each programme, in the order given.
std::vector<std::string> Keys(const std::vector<Programme>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.epg_id + "@" + std::to_string(p.start));
  return out;
}

// The aliases below give this one class three names, so the tests are grouped by subject while
// sharing the helpers.
class GuideFixture : public StoreFixture {
 protected:
  // One complete fetch of a source.
  int64_t Fetch(const std::string& source, const std::vector<Programme>& progs, StringSet blocked = {},
                const std::vector<std::string>& lower = {}) {
    ProgrammeWriter w = s->BeginProgrammes(ctx, source, std::move(blocked));
    for (const auto& p : progs) {
      // Failures are reported with ADD_FAILURE because the ASSERT macros return without a value
      // and so work only in void functions.
      if (auto err = w.Add(p)) ADD_FAILURE() << err.Message();
    }
    // Finish deletes this source's rows of older generations, then the rows that the sources in
    // lower hold for guide ids this source now carries.
    auto total = w.Finish(lower);
    if (!total) ADD_FAILURE() << total.error().Message();
    // A finished fetch cannot total -1, so a caller that compares the count fails as well.
    return total.value_or(-1);
  }
  std::vector<std::string> All() {
    // Sorted by start, then guide id. The query reaches back 43200 seconds before 0, so a
    // programme starting earlier than -43200 would not be listed.
    auto got = s->ProgrammesOverlapping(ctx, 0, 1'000'000);
    return got ? Keys(*got) : std::vector<std::string>{"<error>"};
  }
  std::string SourceOf(const std::string& epg, int64_t start) {
    auto p = s->ProgrammeAt(ctx, epg, start);
    return p ? p->source_id : "<none>";
  }
};

using SourceStoreTest = GuideFixture;
using ProgrammeWriterTest = GuideFixture;
using ProgrammeStoreTest = GuideFixture;

TEST_F(SourceStoreTest, PushKeepsFetchStateOfUnchangedSources) {
  ASSERT_FALSE(s->ReplaceEPGSources(
      ctx, {Src("b", "http://b/guide.xml", 5), Src("a", "http://a/guide.xml", 0), Src("c", "http://c/guide.xml", 5)}));
  auto list = s->EPGSources(ctx).value();
  // a leads with priority 0; b and c tie at 5 and are ordered by id, although b was pushed first.
  EXPECT_EQ(SourceIDs(list), (std::vector<std::string>{"a", "b", "c"})) << "priority, then id";
  EXPECT_EQ(list[0].url, "http://a/guide.xml");
  // Eight bytes of the digest, two hex digits each.
  EXPECT_EQ(list[0].url_hash.size(), 16u);
  // instr gives 0 when the text does not occur, so the column does not hold the URL in the clear.
  EXPECT_EQ(RawText("SELECT instr(CAST(url_enc AS TEXT), 'guide') FROM epg_source WHERE id = 'a'"), "0") << "sealed";

  // Each field gets a value of its own, so two columns swapped in the update or the select would
  // show in the comparison below.
  for (auto& src : list) {
    src.last_fetch = 10;
    src.last_ok = 11;
    src.next_allowed = 12;
    src.etag = "etag";
    src.last_modified = "yesterday";
    src.last_error = "oops";
    src.programmes = 13;
    ASSERT_FALSE(s->SaveEPGFetchState(ctx, src));
  }
  const auto fetched = s->EPGSources(ctx).value();
  EXPECT_EQ(fetched, list);

  // Same again: nothing lost. Then b gets a new URL.
  ASSERT_FALSE(s->ReplaceEPGSources(
      ctx, {Src("a", "http://a/guide.xml", 0), Src("b", "http://b/guide.xml", 5), Src("c", "http://c/guide.xml", 5)}));
  // A push deletes and reinserts all source rows; the fetch state survives only because it is
  // copied from the old row when the URL hash is equal.
  EXPECT_EQ(s->EPGSources(ctx).value(), fetched);
  ASSERT_FALSE(s->ReplaceEPGSources(
      ctx, {Src("a", "http://a/guide.xml", 0), Src("b", "http://b/new.xml", 5), Src("c", "http://c/guide.xml", 5)}));
  auto changed = s->EPGSources(ctx).value();
  EXPECT_EQ(changed[0], fetched[0]);
  EXPECT_EQ(changed[2], fetched[2]);
  EPGSource fresh = Src("b", "http://b/new.xml", 5);
  // The hash is taken over from the result, as the hashing function is local to the store; the
  // last check then makes sure that it did change.
  fresh.url_hash = changed[1].url_hash;
  EXPECT_EQ(changed[1], fresh) << "a new URL starts with an empty fetch state";
  EXPECT_NE(changed[1].url_hash, fetched[1].url_hash);
}

TEST_F(SourceStoreTest, DroppedSourceTakesItsProgrammesAndRepeatedIdsFail) {
  ASSERT_FALSE(s->ReplaceEPGSources(ctx, {Src("a", "http://a", 0), Src("b", "http://b", 1)}));
  for (const char* src : {"a", "b"}) {
    ProgrammeWriter w = s->BeginProgrammes(ctx, src, {});
    ASSERT_FALSE(w.Add(Prog(std::string("ch-") + src, 100, 200)));
    ASSERT_TRUE(w.Finish({}));
  }
  // This push drops b and moves a. Programmes are deleted by source id alone, so the new URL does
  // not touch a's rows.
  ASSERT_FALSE(s->ReplaceEPGSources(ctx, {Src("a", "http://a-moved", 0)}));
  EXPECT_EQ(SourceOf("ch-a", 100), "a") << "a changed URL keeps its programmes until its next fetch";
  EXPECT_EQ(SourceOf("ch-b", 100), "<none>");

  // An Error tests true when it holds a failure. The repeated id fails after the old sources were
  // deleted in the same transaction, so the rollback must bring a back.
  EXPECT_TRUE(s->ReplaceEPGSources(ctx, {Src("x", "http://x", 0), Src("x", "http://y", 0)}));
  EXPECT_EQ(SourceIDs(s->EPGSources(ctx).value()), (std::vector<std::string>{"a"})) << "rolled back";
}

TEST_F(SourceStoreTest, URLThatDoesNotOpenReadsEmpty) {
  ASSERT_FALSE(s->ReplaceEPGSources(ctx, {Src("a", "http://a", 0)}));
  // Bytes the sealer cannot open must cost only this row its URL, not fail the whole list.
  Raw("UPDATE epg_source SET url_enc = ?", Blob{"damaged value"});
  auto list = s->EPGSources(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).url, "");
}

TEST_F(ProgrammeWriterTest, GenerationComesFromTheStoreClock) {
  // The last generation is kept for the whole process, and a clock at or behind it yields last + 1
  // instead. The exact value below therefore holds only while no earlier writer in the process was
  // given a generation this high.
  now = kStart + 7;
  ProgrammeWriter w = s->BeginProgrammes(ctx, "a", {});
  EXPECT_EQ(w.generation(), (kStart + 7) * 1'000'000'000);
  ASSERT_FALSE(w.Add(Prog("x", 100, 200)));
  ASSERT_TRUE(w.Finish({}));
  EXPECT_EQ(RawText("SELECT fetch_gen FROM programme"), std::to_string((kStart + 7) * 1'000'000'000));

  now = kStart + 8;
  EXPECT_EQ(s->BeginProgrammes(ctx, "a", {}).generation(), (kStart + 8) * 1'000'000'000);
}

TEST_F(ProgrammeWriterTest, VanishedProgrammesGoAtFinishEvenWithinOneClockTick) {
  EXPECT_EQ(Fetch("a", {Prog("x", 100, 200), Prog("x", 200, 300), Prog("y", 100, 200)}), 3);
  // The clock stands still: the second fetch must still tell its rows from
  // the first one's.
  Programme longer = Prog("x", 100, 250);
  longer.sub_title = "Now with a subtitle";
  // x at 100 keeps its series key and source and is updated in place. y at 100 has a new series
  // key, so the upsert changes nothing and the row is replaced whole. x at 200 keeps the first
  // generation and is deleted by Finish.
  EXPECT_EQ(Fetch("a", {longer, Prog("y", 100, 200, "Changed")}), 2);
  EXPECT_EQ(All(), (std::vector<std::string>{"x@100", "y@100"}));
  // Add sets the source on its own copy, so the expected value needs it too.
  longer.source_id = "a";
  EXPECT_EQ(s->ProgrammeAt(ctx, "x", 100).value(), longer) << "changed in place";
  EXPECT_EQ(s->ProgrammeAt(ctx, "y", 100)->title, "Changed");
  EXPECT_EQ(Keys(s->ProgrammesBySeries(ctx, "changed", 0, 1000).value()), (std::vector<std::string>{"y@100"}))
      << "a new series key reaches the series index";
  // Both remaining programmes start at 100, so y would be listed here if its old series key were
  // still indexed.
  EXPECT_EQ(Keys(s->ProgrammesBySeries(ctx, "show", 100, 101).value()), (std::vector<std::string>{"x@100"}))
      << "and leaves the old one";
  EXPECT_EQ(s->ProgrammeCount(ctx), 2);
}

TEST_F(ProgrammeWriterTest, BlockedGuideIdsAreNeitherWrittenNorCounted) {
  // Add drops both y programmes before they reach the batch, which leaves a total of 1.
  EXPECT_EQ(Fetch("b", {Prog("x", 100, 200), Prog("y", 100, 200), Prog("y", 200, 300)}, {"y"}), 1);
  EXPECT_EQ(All(), (std::vector<std::string>{"x@100"}));
}

TEST_F(ProgrammeWriterTest, HigherPrecedenceSourceTakesOverAGuideId) {
  ASSERT_FALSE(s->ReplaceEPGSources(ctx, {Src("A", "http://a", 0), Src("B", "http://b", 5)}));
  Fetch("B", {Prog("X", 100, 200), Prog("X", 300, 400), Prog("Y", 100, 200)});
  // X at 100 conflicts with B's row but has another source, so it is replaced and becomes A's. X
  // at 300 has no counterpart in A and goes only because B is named as lower.
  Fetch("A", {Prog("X", 100, 200), Prog("Z", 100, 200)}, {}, {"B"});
  EXPECT_EQ(All(), (std::vector<std::string>{"X@100", "Y@100", "Z@100"}));
  EXPECT_EQ(SourceOf("X", 100), "A");
  EXPECT_EQ(s->EPGIDsOfSources(ctx, std::vector<std::string>{"B"}).value(), (StringSet{"Y"}))
      << "the source index follows the row to its new source";
  EXPECT_EQ(SourceOf("X", 300), "<none>") << "B's other rows of X went too";
  EXPECT_EQ(SourceOf("Y", 100), "B");

  // B's next fetch is told that A has X already.
  std::vector<std::string> before = {"A"};
  auto blocked = s->EPGIDsOfSources(ctx, before).value();
  EXPECT_EQ(blocked, (StringSet{"X", "Z"}));
  // Without the blocked set X at 500 would be inserted, since no row of A has that start to
  // conflict with.
  Fetch("B", {Prog("X", 500, 600), Prog("Y", 100, 200)}, blocked);
  EXPECT_EQ(SourceOf("X", 500), "<none>");
  EXPECT_EQ(SourceOf("X", 100), "A");
}

TEST_F(ProgrammeWriterTest, FetchFailingHalfWayKeepsTheOldGuide) {
  Fetch("a", {Prog("old", 100, 200)});
  // ABORT makes the insert return an error; the writer then leaves Flush before its commit and the
  // batch's transaction rolls back.
  Raw("CREATE TRIGGER poison BEFORE INSERT ON programme WHEN NEW.title = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END");
  ProgrammeWriter w = s->BeginProgrammes(ctx, "a", {});
  base::Error err;
  // The 2000th Add commits the first batch. The other 500 programmes, the poisoned one at 2100
  // among them, wait in memory until Finish.
  for (int i = 0; i < 2500 && !err; ++i) err = w.Add(Prog("new", 1000 + i, 1001 + i, i == 2100 ? "poison" : "Show"));
  ASSERT_FALSE(err) << "the second batch is not full yet";
  // Finish flushes first and returns on failure, so it never gets to deleting the older
  // generation.
  auto finish = w.Finish({});
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error().Message(), "poisoned row");
  EXPECT_EQ(w.total(), 2000) << "the first batch committed";
  EXPECT_EQ(s->ProgrammeCount(ctx), 2001) << "the old row stays beside the first batch";
  EXPECT_EQ(SourceOf("old", 100), "a");
}

TEST_F(ProgrammeWriterTest, FullBatchIsWrittenAtOnce) {
  ProgrammeWriter w = s->BeginProgrammes(ctx, "a", {});
  for (int i = 0; i < 1999; ++i) ASSERT_FALSE(w.Add(Prog("x", i * 10, i * 10 + 10)));
  EXPECT_EQ(s->ProgrammeCount(ctx), 0);
  // The 2000th programme fills the batch, and Add itself writes it.
  ASSERT_FALSE(w.Add(Prog("x", 19990, 20000)));
  EXPECT_EQ(s->ProgrammeCount(ctx), 2000);
  EXPECT_EQ(w.total(), 2000);
  // Nothing is left to flush, so the total does not grow.
  EXPECT_EQ(w.Finish({}).value(), 2000);
}

// The writer connection is shared by every write: a guide fetch must leave
// its settings as they were opened, or a later small write (a recorder's
// segment update) would run the far-apart checkpoint a guide asked for.
TEST_F(ProgrammeWriterTest, GuideBatchesLeaveTheWriterSettingsAlone) {
  auto settings = [&] {
    return RawText("PRAGMA wal_autocheckpoint") + " " + RawText("PRAGMA cache_size") + " " +
           RawText("PRAGMA journal_size_limit");
  };
  const std::string opened = settings();
  EXPECT_EQ(opened, "1000 -65536 67108864");
  std::vector<Programme> guide;
  // Two full batches and seven programmes for Finish to flush. The starts are all different, so no
  // row overwrites another and the total is 4007.
  for (int i = 0; i < 2 * 2000 + 7; ++i) guide.push_back(Prog("x" + std::to_string(i % 9), i * 10, i * 10 + 10));
  EXPECT_EQ(Fetch("a", guide), 4007);
  EXPECT_EQ(settings(), opened);
}

TEST_F(ProgrammeWriterTest, CancelledFetchStopsAtTheNextBatch) {
  Fetch("a", {Prog("old", 100, 200)});
  auto [fetch_ctx, cancel] = base::WithCancel(ctx);
  ProgrammeWriter w = s->BeginProgrammes(fetch_ctx, "a", {});
  for (int i = 0; i < 1999; ++i) ASSERT_FALSE(w.Add(Prog("new", i, i + 1)));
  cancel();
  // Add looks at the context only when a full batch needs the writer connection, so the
  // cancellation shows at the 2000th programme. The 1999 before it are never written.
  auto err = w.Add(Prog("new", 5000, 5001));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Message();
  EXPECT_EQ(w.total(), 0);
  EXPECT_EQ(All(), (std::vector<std::string>{"old@100"}));
}

TEST_F(ProgrammeStoreTest, ReadsAndTheirBoundaries) {
  ProgrammeWriter w = s->BeginProgrammes(ctx, "src", {});
  Programme full = Prog("x", 1000, 2000, "News");
  full.sub_title = "Evening";
  full.episode_num = "1.2.";
  full.category = "Info";
  full.icon_url = "http://i";
  full.descr = "All the news";
  for (const auto& p : {full, Prog("x", 2000, 3000), Prog("y", 1500, 2500, "News"), Prog("y", 50000, 60000, "News"),
                        Prog("long", -100000, 100000)}) {
    ASSERT_FALSE(w.Add(p));
  }
  ASSERT_TRUE(w.Finish({}));
  full.source_id = "src";
  EXPECT_EQ(s->ProgrammeAt(ctx, "x", 1000).value(), full);
  // The start must match exactly; a programme that is merely on air at that time is not found.
  EXPECT_TRUE(base::Is(s->ProgrammeAt(ctx, "x", 1001).error(), ErrNotFound()));

  // A programme is listed when it stops after from and starts before to. For 1999 to 2001 the
  // first stops at 2000 and the second starts at 2000, so both are.
  const struct {
    const char* epg;
    int64_t from, to;
    std::vector<std::string> want;
  } for_cases[] = {
      {"x", 0, 5000, {"x@1000", "x@2000"}},
      {"x", 2000, 5000, {"x@2000"}},  // from at a stop: not that programme
      {"x", 0, 2000, {"x@1000"}},     // to at a start: not that programme
      {"x", 1999, 2001, {"x@1000", "x@2000"}},
      {"z", 0, 5000, {}},
  };
  for (const auto& c : for_cases) {
    EXPECT_EQ(Keys(s->ProgrammesFor(ctx, c.epg, c.from, c.to).value()), c.want) << c.epg << c.from << c.to;
  }
  // The lower bound on start is 1800 - 43200 = -41400, and the long programme began at -100000.
  EXPECT_EQ(Keys(s->ProgrammesOverlapping(ctx, 1800, 2100).value()),
            (std::vector<std::string>{"x@1000", "y@1500", "x@2000"}))
      << "the programme that began more than 12 hours earlier is left out";
  // Only the start counts here, from included and to excluded: 50000 is out for a to of 50000 and
  // in for 50001.
  EXPECT_EQ(Keys(s->ProgrammesBySeries(ctx, "news", 1000, 50000).value()),
            (std::vector<std::string>{"x@1000", "y@1500"}));
  EXPECT_EQ(Keys(s->ProgrammesBySeries(ctx, "news", 1000, 50001).value()),
            (std::vector<std::string>{"x@1000", "y@1500", "y@50000"}));

  ASSERT_FALSE(s->PruneProgrammes(ctx, 2000, 40000));
  EXPECT_EQ(Keys(s->ProgrammesOverlapping(ctx, -1000000, 1000000).value()),
            (std::vector<std::string>{"long@-100000", "x@1000", "y@1500", "x@2000"}))
      << "stop at the cut stays, start after the horizon goes";
  // ProgrammeCount has no way to return an error, so a failing query counts as 0.
  Raw("DROP TABLE programme");
  EXPECT_EQ(s->ProgrammeCount(ctx), 0);
}

TEST_F(ProgrammeStoreTest, SearchListsEachProgrammeOnceWithItsBestChannel) {
  {
    auto w = s->BeginChannelReplace(ctx);
    ASSERT_TRUE(w);
    // All three share one guide id, so each programme joins to three rows. By name length "Sport"
    // would win; the favourite ranks before it.
    const struct {
      const char* key;
      const char* name;
      bool favorite;
    } chans[] = {{"long", "Sport Channel Extra", false}, {"short", "Sport", false}, {"fav", "Sport Channel", true}};
    for (const auto& c : chans) {
      Channel ch;
      ch.stable_key = c.key;
      ch.account_id = "A";
      ch.stream_ref = "r";
      ch.name = c.name;
      ch.epg_id = "sport";
      ch.favorite = c.favorite;
      ASSERT_FALSE(w->Add(ch));
    }
    ASSERT_FALSE(w->Commit("g"));
  }
  ProgrammeWriter w = s->BeginProgrammes(ctx, "src", {});
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(w.Add(Prog("sport", 1000 + i * 100, 1100 + i * 100, "Football Live")));
  ASSERT_FALSE(w.Add(Prog("sport", 500, 600, "Football")));
  ASSERT_FALSE(w.Add(Prog("sport", 400, 500, "Womens Football")));
  ASSERT_FALSE(w.Add(Prog("other", 400, 500, "Football")));  // no channel carries it
  ASSERT_TRUE(w.Finish({}));

  // A limit of 0 takes the default of 60. 102 programmes match, which makes 306 joined rows,
  // within the 60 * 8 = 480 the query may return.
  auto hits = s->SearchProgrammes(ctx, "FOOTBALL", 0, 1'000'000, 0);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 60u);
  std::set<int64_t> starts;
  for (const auto& h : *hits) {
    starts.insert(h.programme.start);
    EXPECT_EQ(h.channel.stable_key, "fav") << "favourite first";
  }
  EXPECT_EQ(starts.size(), 60u) << "each programme once";
  EXPECT_EQ(hits->at(0).programme.start, 500) << "the exact series first";
  EXPECT_EQ(hits->at(0).channel.name, "Sport Channel");
  // "Womens Football" at 400 starts earlier but only contains the query, so it ranks behind those
  // that begin with it.
  EXPECT_EQ(hits->at(1).programme.start, 1000) << "then those starting with the query, by start";

  auto later = s->SearchProgrammes(ctx, "football", 10'000, 1'000'000, 200);
  ASSERT_TRUE(later);
  // The airing that stops at exactly 10000 is out, which leaves the starts 10000 to 10900.
  EXPECT_EQ(later->size(), 10u) << "from 10000 on: the last ten airings only";
  auto womens = s->SearchProgrammes(ctx, "womens", 0, 1'000'000, 5);
  ASSERT_EQ(womens->size(), 1u);
  EXPECT_EQ(womens->at(0).programme.title, "Womens Football");
  // An empty query returns before any SQL runs. A percent sign must not act as a wildcard, or it
  // would match every series.
  for (const char* q : {"", "%", "\xff", "zzz"}) {
    auto none = s->SearchProgrammes(ctx, q, 0, 1'000'000, 5);
    ASSERT_TRUE(none) << q;
    EXPECT_TRUE(none->empty()) << q;
  }
}

}  // namespace
}  // namespace luram::store
