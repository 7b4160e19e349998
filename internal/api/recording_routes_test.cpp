// The recording, rule and conflict routes over real HTTPS on loopback
// against a real App: list filters, the idempotent creating routes, the
// outcomes of stop, change and delete, rules with their recordings,
// conflicts and their resolution, the refusals of bad requests, and the size
// estimate of a growing recording.
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "internal/app/media_source.h"
#include "internal/recorder/recorder.h"
#include "internal/recorder/recording_json.h"
#include "internal/server/app_fixture_test.h"
#include "internal/store/store.h"

namespace luram::api {
namespace {

using nlohmann::json;

// Drives the recording, rule and conflict routes with real requests and checks both the replies
// and the rows left in the store. SetUp builds an app with a clock the test moves, one account
// with a single slot, and two channels, k1 and k2. Row and Part write straight to the store and
// disk, which gives a test finished, failed or cancelled recordings without recording anything;
// the requests then go through API or Schedule. Times are offsets from this constant, which is
// also what the clock reads when a test begins.
constexpr int64_t kT0 = 1'800'000'000;

std::string N(int64_t v) { return std::to_string(v); }

class RecordingRoutesTest : public server::AppTest {
 protected:
  // The order matters: the store's clock is set before the app is built, so that writes made while
  // it starts carry the test's time too, and the account is seeded before the channels that name
  // it.
  void SetUp() override {
    server::AppTest::SetUp();
    // Rows are stamped by the store's own clock: the test's, so that the
    // since filter sees known times.
    store::SetClock([this] { return clock.Now(); });
    Build();
    Start();
    // The single slot is what makes overlapping recordings on k1 and k2 contend; the conflict
    // tests depend on it.
    store::Account acc = server::Acct("acc", "m3u", 1, 0, 0);
    Seed({acc});
    AddChannel("k1", "One", "one.epg");
    // No guide id, unlike k1, whose one.epg is matched by the programme stored in
    // EmptyAnswersAreArrays.
    AddChannel("k2", "Two", "");
    token = Token();
  }
  // The base goes first, so that writes during its teardown still find the clock. The clock
  // function captures this fixture and must be removed before the fixture is destroyed.
  void TearDown() override {
    server::AppTest::TearDown();
    store::SetClock(nullptr);
  }

  // An ASSERT here ends only this helper; the calling test goes on with the failure recorded.
  void AddChannel(const std::string& key, const std::string& name, const std::string& epg) {
    store::Channel c;
    c.stable_key = key;
    c.account_id = "acc";
    c.stream_ref = "http://127.0.0.1:9/" + key;
    c.name = name;
    c.epg_id = epg;
    ASSERT_FALSE(app->Store().UpsertChannel(base::Context(), c));
  }

  // Sends with the device's token; a test of a missing token calls Do instead.
  Reply API(const std::string& method, const std::string& path, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token);
    return Do(method, path, body, std::move(headers));
  }

  // A stored row as the recorder or an earlier request would have left it.
  std::string Row(const std::string& state, int64_t start, int64_t end, const std::string& profile = "default",
                  const std::string& rule = "", int64_t bytes = 0, const std::string& channel = "k1") {
    // The id is not set here: the insert fills it in, and it is read back for the return value.
    store::Recording r;
    r.profile_id = profile;
    r.rule_id = rule;
    r.channel_key = channel;
    r.account_id = "acc";
    r.title = "Row " + state;
    r.start_at = start;
    r.end_at = end;
    r.state = state;
    r.bytes = bytes;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(app->Store().InsertRecording(base::Context(), r));
    return r.id;
  }
  // A closed part file of the recording, on disk and in the store.
  std::string Part(const std::string& id) {
    // The folder is named after the recording, the layout the delete tests look for on disk.
    std::filesystem::create_directories(dir.Join("rec/" + id));
    std::string path = dir.Join("rec/" + id + "/part-0001.ts");
    // The temporary stream is closed at the end of this statement, so the file is whole before the
    // store hears of it. Its 188 bytes match the size given in the segment row.
    std::ofstream(path) << std::string(188, 'G');
    store::Segment s{id, 1, path, 188, kT0 - 100, kT0 - 10, true};
    EXPECT_FALSE(app->Store().InsertSegment(base::Context(), s));
    return path;
  }
  // Empty when there is no such row, and also when the read fails.
  std::optional<store::Recording> Stored(const std::string& id) {
    auto r = app->Store().Recording(base::Context(), id);
    if (!r) return std::nullopt;
    return *r;
  }
  size_t RowCount() {
    auto rows = app->Store().ListRecordings(base::Context(), {});
    return rows ? rows->size() : 0;
  }
  // Keeps the order of the list, so comparisons cover sorting too. A reply that is no array yields
  // one odd entry, which makes the comparison fail and prints what came instead.
  static std::vector<std::string> Ids(const json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return {"not an array: " + list.dump()};
    for (const auto& r : list) out.push_back(r.value("id", ""));
    return out;
  }
  // The key is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
  std::string ProgrammeBody(const std::string& key, int64_t start, int64_t stop) {
    return R"({"channelKey":")" + key + R"(","programme":{"start":)" + N(start) + R"(,"stop":)" + N(stop) +
           R"(,"title":"Film"}})";
  }
  // The key decides whether this is a new request or a replay: tests that want a second real call
  // must pass a fresh one.
  Reply Schedule(const std::string& body, const std::string& key) {
    return API("POST", "/v1/recordings", body, {{"Idempotency-Key", key}});
  }

  std::string token;
};

TEST_F(RecordingRoutesTest, ListFiltersByStateProfileAndSince) {
  // One row every 10 s, so that each has its own updated_at.
  const std::string done = Row("done", kT0 - 7200, kT0 - 3600);
  // Gives the done row the one segment that its single form must count further down.
  Part(done);
  clock.Advance(std::chrono::seconds(10));
  const std::string failed = Row("failed", kT0 - 5000, kT0 - 4000, "kids");
  clock.Advance(std::chrono::seconds(10));
  const std::string cancelled = Row("cancelled", kT0 + 500, kT0 + 900);
  clock.Advance(std::chrono::seconds(10));
  const std::string first = Row("scheduled", kT0 + 3600, kT0 + 7200);
  clock.Advance(std::chrono::seconds(10));
  const std::string second = Row("scheduled", kT0 + 3600, kT0 + 7200, "kids", "", 0, "k2");
  // The rows now carry kT0, +10, +20, +30 and +40 as their update times. The reallocation at +50
  // restamps one of the last two, which moves it past no bound used below.
  clock.Advance(std::chrono::seconds(10));
  // One slot for two overlapping rows on two channels: one of them turns
  // "conflict".
  app->Recorder().Reallocate(base::Context());
  auto a = Stored(first), b = Stored(second);
  ASSERT_TRUE(a && b);
  // Compared as a set, because which of the two rows has to wait is the planner's choice.
  ASSERT_EQ(std::set<std::string>({a->state, b->state}), std::set<std::string>({"scheduled", "conflict"}));

  // In order of start time, which is the order of the list, not of the update times.
  const std::vector<std::string> all = {done, failed, cancelled, first, second};
  // In the first state filter the escaped space trims to an empty item and is skipped, as is the
  // end after the last comma. For since, the bound is inclusive: kT0 + 20 still lists the row
  // stamped then. Text that is no number counts as 0 and so filters nothing, %2B is a plus sign
  // that must be escaped in a query, and the 23-digit number is held at the 64-bit maximum, which
  // no row reaches.
  const struct {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", all},
      {"?state=scheduled,%20,conflict,", {first, second}},
      {"?state=done", {done}},
      {"?state=", all},
      {"?profileId=kids", {failed, second}},
      {"?profileId=kids&state=failed,cancelled", {failed}},
      {"?profileId=", all},
      {"?since=" + N(kT0 + 20), {cancelled, first, second}},
      {"?since=abc", all},
      {"?since=-100", all},
      {"?since=%2B" + N(kT0 + 30), {first, second}},
      {"?since=99999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = API("GET", "/v1/recordings" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Ids(r.JSON()), c.want);
  }

  // The list form carries the channel's name but not the part count; the
  // single form carries both.
  json listed = API("GET", "/v1/recordings?state=done").JSON();
  // An assertion, as the next lines index the first element.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("channelName", ""), "One");
  EXPECT_FALSE(listed[0].contains("segments"));
  Reply one = API("GET", "/v1/recordings/" + done);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.JSON().value("segments", 0), 1);
  EXPECT_EQ(one.JSON().value("channelName", ""), "One");

  // The whole answer, byte for byte, is the array of the rows' views with
  // their channels' names, a channel without a stored name included.
  const std::string nameless = Row("partial", kT0 - 9000, kT0 - 8000, "default", "", 7, "gone");
  // The expected text is built with ToJSON, while the route appends each row with AppendJSON: this
  // comparison holds the two encoders to the same bytes.
  auto rows = app->Store().ListRecordings(base::Context(), {});
  ASSERT_TRUE(rows);
  // The ordered type keeps the keys as they were inserted; plain json sorts them and would give
  // other bytes.
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  for (const auto& row : *rows) {
    // The row on the channel key gone has no stored channel, so its name is the empty string.
    want.push_back(recorder::ToJSON(row, row.channel_key == "k1" ? "One" : row.channel_key == "k2" ? "Two" : ""));
  }
  Reply whole = API("GET", "/v1/recordings");
  EXPECT_EQ(whole.body, want.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  // It starts at kT0 - 9000, before the other rows, and so comes first although it was written
  // last.
  EXPECT_EQ(Ids(whole.JSON()).front(), nameless);
}

// The list is kept between store writes: after each kind of write the next
// list is the one the store's rows give, byte for byte, never the one kept
// from before.
TEST_F(RecordingRoutesTest, TheListAfterEveryKindOfWriteIsTheStoresNow) {
  // Builds the expected answer from the store alone, without the route and its kept lists.
  auto fresh = [this] {
    auto rows = app->Store().ListRecordings(base::Context(), {});
    EXPECT_TRUE(rows);
    nlohmann::ordered_json want = nlohmann::ordered_json::array();
    // A failed read gives an empty list here instead of dereferencing a result that holds none;
    // the expectation above has already recorded it.
    for (const auto& row : rows ? *rows : std::vector<store::Recording>{}) {
      // The name is looked up on each call, so that the renamed channel shows in the expected
      // text.
      auto ch = app->Store().Channel(base::Context(), row.channel_key);
      want.push_back(recorder::ToJSON(row, ch ? ch->name : ""));
    }
    return want.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  };
  const std::string done = Row("done", kT0 - 7200, kT0 - 3600, "default", "", 188);
  const std::string other = Row("done", kT0 - 9000, kT0 - 8000, "default", "", 188, "k2");
  const std::string pending = Row("scheduled", kT0 + 3600, kT0 + 7200);
  std::string rule;
  int n = 0;
  // The cases run in this order on shared rows, and each must leave the next one something to
  // change: done is updated and then patched, pending is stopped, other is deleted.
  const struct {
    const char* name;
    std::function<void()> before;  // outside the kept list's life
    std::function<void()> write;
  } cases[] = {
      {"schedule", nullptr,
       [&] { EXPECT_EQ(Schedule(ProgrammeBody("k1", kT0 + 9000, kT0 + 9900), "list-1").status, 201); }},
      {"the recorder's state and bytes", nullptr,
       [&] {
         // The stored row is read first and only two fields are changed, because the update takes
         // a whole row.
         auto r = Stored(done);
         ASSERT_TRUE(r);
         r->state = "failed";
         r->bytes = 4096;
         ASSERT_FALSE(app->Store().UpdateRecording(base::Context(), *r));
       }},
      {"change", nullptr, [&] { EXPECT_EQ(API("PATCH", "/v1/recordings/" + done, R"({"priority":3})").status, 200); }},
      {"stop", nullptr, [&] { EXPECT_EQ(API("POST", "/v1/recordings/" + pending + "/stop").status, 200); }},
      {"delete", nullptr, [&] { EXPECT_EQ(API("DELETE", "/v1/recordings/" + other).status, 204); }},
      {"rule removed with its recordings",
       [&] {
         Reply added = API("POST", "/v1/rules", R"({"kind":"series","title":"S"})", {{"Idempotency-Key", "rule"}});
         ASSERT_EQ(added.status, 201) << added.body;
         // Kept outside the lambda, as the write of this case needs the id that its setup
         // received.
         rule = added.JSON()["rule"].value("id", "");
         // A rule does not appear in the recordings list itself; this pending row goes with it and
         // makes the removal visible there.
         Row("scheduled", kT0 + 20000, kT0 + 21000, "default", rule);
       },
       [&] { EXPECT_EQ(API("DELETE", "/v1/rules/" + rule).status, 204); }},
      {"channel renamed by a push", nullptr,
       [&] {
         // Both channels are pushed though only k1 gets a new name. No recording row is written,
         // yet the list must change, since it carries the channels' names.
         std::string list =
             "[" + json{{"stableKey", "k1"}, {"accountId", "acc"}, {"streamRef", "1"}, {"name", "Uno"}}.dump() + "," +
             json{{"stableKey", "k2"}, {"accountId", "acc"}, {"streamRef", "2"}, {"name", "Two"}}.dump() + "]";
         EXPECT_EQ(API("PUT", "/v1/channels?generation=g" + N(++n), list).status, 204);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    // Asked twice, so that the second answer is the kept one.
    std::string kept = API("GET", "/v1/recordings").body;
    // Asserted equal before the write: only a list that is known to be kept can show that the
    // write displaces it.
    ASSERT_EQ(API("GET", "/v1/recordings").body, kept);
    ASSERT_EQ(kept, fresh());
    c.write();
    Reply after = API("GET", "/v1/recordings");
    ASSERT_EQ(after.status, 200) << after.body;
    // Without this, a write that changed nothing would let the next comparison pass even if the
    // old answer were still served.
    EXPECT_NE(after.body, kept) << "the write changes the list";
    EXPECT_EQ(after.body, fresh());
  }
}

// A list asked for again with no write between is the kept answer: rows
// changed behind the store's back (no store write) do not show until the
// store's next write.
TEST_F(RecordingRoutesTest, AListAskedForAgainIsNotReadAgain) {
  const std::string done = Row("done", kT0 - 7200, kT0 - 3600);
  // The device's first request notes it as seen, a write of the store's
  // own: it is done before the list is kept.
  ASSERT_EQ(API("GET", "/v1/rules").status, 200);
  // A late write of the seen time would move the store's generation, and the list would be read
  // again for a reason this test does not mean.
  app->Seen().WaitIdle();
  const std::string first = API("GET", "/v1/recordings").body;
  {
    // A second connection to the database file changes the rows without the store noticing, so its
    // generation stays where it is.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.Join("data") + "/server.db").c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "UPDATE recording SET title = 'Behind'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }
  // Still the old title: the answer was found under the same filter and generation, and the rows
  // were not read.
  EXPECT_EQ(API("GET", "/v1/recordings").body, first);
  EXPECT_EQ(API("GET", "/v1/recordings?state=done").body, API("GET", "/v1/recordings?state=done,done").body)
      << "filters that select the same rows share their answer";
  // The answer kept so far belongs to the unfiltered list. The state filter has another key, so
  // its first request went to the database after the title had changed.
  EXPECT_NE(API("GET", "/v1/recordings?state=done").body.find("Behind"), std::string::npos)
      << "another filter reads the rows";
  // Inserted through the store, which moves the generation and makes the kept answer stale.
  Row("scheduled", kT0 + 3600, kT0 + 7200);
  EXPECT_NE(API("GET", "/v1/recordings").body.find("Behind"), std::string::npos) << "after the store's next write";
}

TEST_F(RecordingRoutesTest, EmptyAnswersAreArrays) {
  for (const char* path : {"/v1/recordings", "/v1/rules", "/v1/conflicts"}) {
    SCOPED_TRACE(path);
    Reply r = API("GET", path);
    EXPECT_EQ(r.status, 200);
    // Compared as text, so that null or a missing line end would fail.
    EXPECT_EQ(r.body, "[]\n");
  }
  // A channel whose guide has the programme on air: no warning at all.
  auto w = app->Store().BeginProgrammes(base::Context(), "src", {});
  store::Programme p;
  // The guide id of k1. The programme runs from kT0 - 600 to kT0 + 600, so the 600 s asked for
  // below, starting now, end together with it.
  p.epg_id = "one.epg";
  p.start = kT0 - 600;
  p.stop = kT0 + 600;
  p.title = "On Now";
  // The two checks read opposite ways: Add returns an error, empty on success, while Finish
  // returns a result that is true on success.
  ASSERT_FALSE(w.Add(p));
  ASSERT_TRUE(w.Finish({}));
  Reply r = API("POST", "/v1/schedule/preview", R"({"channelKey":"k1","durationS":600})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), json::parse(R"({"ok":true,"conflicts":[],"warnings":[]})"));
  EXPECT_EQ(RowCount(), 0u) << "a preview stores nothing";
}

TEST_F(RecordingRoutesTest, SchedulingTwiceGivesTheSameRecordingAndAKeyReplaysItsAnswer) {
  const std::string body = ProgrammeBody("k1", kT0 + 3600, kT0 + 7200);
  Reply first = Schedule(body, "key-1");
  ASSERT_EQ(first.status, 201) << first.body;
  // The replay further down is compared with this body and lacks the line end.
  ASSERT_TRUE(first.body.ends_with("}\n"));
  json rec = first.JSON();
  EXPECT_EQ(rec.value("createdBy", ""), "device:dev1");
  EXPECT_EQ(rec.value("state", ""), "scheduled");
  EXPECT_EQ(rec.value("title", ""), "Film");

  // A new key makes this a real second call. The service finds the programme already scheduled and
  // returns the existing row, hence 200 and not 201.
  Reply again = Schedule(body, "key-2");
  EXPECT_EQ(again.status, 200) << again.body;
  // The two defaults differ, so that two replies without an id cannot pass as equal.
  EXPECT_EQ(again.JSON().value("id", ""), rec.value("id", "x"));
  EXPECT_FALSE(again.headers.Has("Idempotent-Replay"));

  // The first key again: the stored answer comes back with its original 201, marked by the header,
  // and nothing is scheduled.
  Reply replay = Schedule(body, "key-1");
  EXPECT_EQ(replay.status, 201);
  EXPECT_EQ(replay.headers.Get("Idempotent-Replay"), "true");
  EXPECT_EQ(replay.body + "\n", first.body);
  EXPECT_EQ(RowCount(), 1u);

  // Manual recordings are never merged; the body's pads and priority hold.
  Reply manual = Schedule(R"({"channelKey":"k2","programme":{"start":)" + N(kT0 + 100) + R"(,"stop":)" + N(kT0 + 200) +
                              R"(},"padBeforeS":0,"padAfterS":0,"priority":3})",
                          "key-3");
  ASSERT_EQ(manual.status, 201) << manual.body;
  EXPECT_EQ(manual.JSON().value("priority", 0), 3);
  // With both pads at 0 the recording starts exactly when the programme does.
  EXPECT_EQ(manual.JSON().value("startAt", 0), kT0 + 100);
  EXPECT_EQ(RowCount(), 2u);
}

TEST_F(RecordingRoutesTest, BadRequestsGetTheirErrorAndChangeNothing) {
  // The target of the refused change below, and the only row that may exist at the end.
  const std::string scheduled = Row("scheduled", kT0 + 3600, kT0 + 7200);
  const std::string valid = ProgrammeBody("k1", kT0 + 9000, kT0 + 9900);
  // The filling alone is 64 KiB, the limit of the body, so the JSON around it takes the request
  // over.
  const std::string oversize = R"({"channelKey":"k1","pad":")" + std::string(64 * 1024, 'x') + R"("})";
  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code, message;
    // False sends the request without the Authorization header.
    bool auth = true;
  };
  // The malformed body is sent without a key and must still be refused as bad JSON, which shows
  // that decoding comes before the key is looked at. A key of blanks counts as none, and 86401 is
  // one second over 24 hours. A missing recording has two texts, because reading goes to the store
  // while change and delete go through the scheduling service.
  const Case cases[] = {
      {"POST", "/v1/recordings", "{not json", {}, 400, "bad_request", "invalid JSON body"},
      {"POST", "/v1/recordings", valid, {}, 400, "bad_request", "Idempotency-Key header is required"},
      {"POST",
       "/v1/recordings",
       valid,
       {{"Idempotency-Key", "   "}},
       400,
       "bad_request",
       "Idempotency-Key header is required"},
      {"POST",
       "/v1/recordings",
       R"({"channelKey":"k1","durationS":86401})",
       {{"Idempotency-Key", "big"}},
       400,
       "bad_request",
       "durationS > 24 h"},
      {"POST",
       "/v1/recordings",
       R"({"channelKey":"k1","durationS":"60"})",
       {{"Idempotency-Key", "typed"}},
       400,
       "bad_request",
       "invalid JSON body"},
      {"POST", "/v1/schedule/preview", oversize, {}, 400, "bad_request", "invalid JSON body"},
      {"POST",
       "/v1/schedule/preview",
       R"({"channelKey":"nope","durationS":60})",
       {},
       422,
       "unknown_channel",
       "channel not in the pushed index (PUT /v1/channels)"},
      {"POST",
       "/v1/rules",
       R"({"kind":"series","title":"News"})",
       {},
       400,
       "bad_request",
       "Idempotency-Key header is required"},
      {"POST", "/v1/rules", "[1", {{"Idempotency-Key", "r"}}, 400, "bad_request", "invalid JSON body"},
      {"POST",
       "/v1/rules",
       R"({"kind":"movie","title":"News"})",
       {{"Idempotency-Key", "kind"}},
       400,
       "bad_request",
       "kind must be series or team"},
      {"GET", "/v1/recordings/nope", "", {}, 404, "not_found", "not found"},
      {"GET", "/v1/recordings/nope/media", "", {}, 404, "not_found", "not found"},
      {"PATCH", "/v1/recordings/nope", R"({"priority":1})", {}, 404, "not_found", "recording not found"},
      {"PATCH", "/v1/recordings/" + scheduled, R"({"priority":"high"})", {}, 400, "bad_request", "invalid JSON body"},
      {"DELETE", "/v1/recordings/nope", "", {}, 404, "not_found", "recording not found"},
      {"DELETE", "/v1/rules/nope", "", {}, 404, "not_found", "rule not found"},
      {"POST",
       "/v1/conflicts/nope/resolve",
       R"({"keep":[]})",
       {},
       404,
       "not_found",
       "conflict group not found (already resolved?)"},
      {"POST", "/v1/conflicts/nope/resolve", R"({"keep":"all"})", {}, 400, "bad_request", "invalid JSON body"},
      {"GET", "/v1/rules", "", {}, 401, "unauthorized", "device token missing or revoked", false},
      // A query token counts on the media route only.
      {"GET", "/v1/recordings?token=" + token, "", {}, 401, "unauthorized", "device token missing or revoked", false},
      {"GET", "/v1/recordings/nope/media?token=" + token, "", {}, 404, "not_found", "not found", false},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, or a failure would print the whole oversized body.
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 60) + " " + c.body.substr(0, 60));
    Reply r = c.auth ? API(c.method, c.path, c.body, c.headers) : Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The whole object is compared, so an extra field in an error reply fails too.
    EXPECT_EQ(r.JSON(), json({{"code", c.code}, {"message", c.message}}));
  }
  auto rows = app->Store().ListRecordings(base::Context(), {});
  ASSERT_TRUE(rows);
  // Only the row made at the start is left: none of the refused requests scheduled anything, and
  // the priority sent as text was not applied.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].priority, 0);
  EXPECT_EQ((*rows)[0].state, "scheduled");
  auto rules = app->Store().Rules(base::Context());
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->empty());
}

TEST_F(RecordingRoutesTest, StopChangeAndDeleteByState) {
  const std::string done = Row("done", kT0 - 7200, kT0 - 3600, "default", "", 188);
  const std::string path = Part(done);
  const std::string pending = Row("scheduled", kT0 + 3600, kT0 + 7200);

  // Stopping answers 200 even for an unknown id or a finished recording; the result field tells
  // what happened. The last case cancels the pending row, which the deletes below rely on.
  const struct {
    std::string id;
    json want;
  } stops[] = {
      {"ghost", {{"id", "ghost"}, {"result", "nothing_to_cancel"}}},
      {done, {{"id", done}, {"title", "Row done"}, {"state", "done"}, {"result", "already_finished"}}},
      {pending, {{"id", pending}, {"title", "Row scheduled"}, {"state", "cancelled"}, {"result", "cancelled"}}},
  };
  for (const auto& c : stops) {
    SCOPED_TRACE(c.id);
    Reply r = API("POST", "/v1/recordings/" + c.id + "/stop");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.JSON(), c.want);
  }
  // A finished recording can still be given a priority and a watched mark.
  Reply patched = API("PATCH", "/v1/recordings/" + done, R"({"priority":7,"watched":true})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.JSON().value("priority", 0), 7);
  EXPECT_TRUE(patched.JSON().value("watched", false));

  // Deleting a cancelled (finished) recording removes it; so does a done one,
  // with its files.
  for (const auto& id : {pending, done}) {
    Reply del = API("DELETE", "/v1/recordings/" + id);
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.body, "");
    // Both rows are finished by now, one by the stop above, so a single delete removes them rather
    // than cancelling.
    EXPECT_FALSE(Stored(id)) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // A pending recording is cancelled and stays listed.
  const std::string later = Row("scheduled", kT0 + 3600, kT0 + 7200);
  // The first delete of a scheduled row only changes its state, in contrast to the finished rows
  // above.
  EXPECT_EQ(API("DELETE", "/v1/recordings/" + later).status, 204);
  auto cancelled = Stored(later);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, "cancelled");
}

// The recordings disk unplugged (its folder elsewhere, an empty mount point
// left): a finished recording's files are on it, so its delete is refused
// and loses nothing; once the disk is back the same delete removes row and
// files. Files really gone from a disk that is there do not hold a delete.
TEST_F(RecordingRoutesTest, ADeleteWhileTheRecordingsDiskIsAwayKeepsTheRecordingUntilItIsBack) {
  namespace fs = std::filesystem;
  const std::string rec = dir.Join("rec"), unplugged = dir.Join("unplugged");
  // This marker file moves away with the folder below, and the bare directory put in its place has
  // none.
  ASSERT_TRUE(fs::exists(rec + "/.luram-recordings")) << "the disk is known from the start";
  const std::string kept = Row("done", kT0 - 7200, kT0 - 3600, "default", "", 188);
  const std::string path = Part(kept);
  const std::string gone = Row("partial", kT0 - 7200, kT0 - 3600, "default", "", 188);
  // Leaves a segment row that names a file no longer there, while the disk itself is present.
  fs::remove(Part(gone));
  EXPECT_EQ(API("DELETE", "/v1/recordings/" + gone).status, 204);
  EXPECT_FALSE(Stored(gone));

  // Renaming keeps the files and the marker intact, as a disk that is unplugged would.
  fs::rename(rec, unplugged);
  fs::create_directories(rec);
  Reply refused = API("DELETE", "/v1/recordings/" + kept);
  EXPECT_EQ(refused.status, 503);
  // A code of its own, so that a client can tell this from a recording that is gone.
  EXPECT_EQ(refused.JSON(), json({{"code", "disk_missing"}, {"message", "the recordings disk is not mounted"}}))
      << refused.body;
  auto row = Stored(kept);
  ASSERT_TRUE(row) << "the row that names the files on the disk";
  EXPECT_EQ(row->state, "done");
  // The segment rows must survive as well: they hold the paths that the later delete needs to find
  // the files.
  auto segs = app->Store().Segments(base::Context(), kept);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->size(), 1u);
  EXPECT_TRUE(fs::exists(unplugged + "/" + kept + "/part-0001.ts"));
  // Neither the recording's folder nor a new marker may appear here, or the empty mount point
  // would pass for the disk.
  EXPECT_TRUE(fs::is_empty(rec)) << "nothing made in the bare mount point";
  EXPECT_TRUE(log.Has("log", "recording " + kept + ": not deleted")) << log.Dump();
  // What has no files is still cancelled.
  const std::string pending = Row("scheduled", kT0 + 3600, kT0 + 7200);
  EXPECT_EQ(API("DELETE", "/v1/recordings/" + pending).status, 204);
  EXPECT_EQ(Stored(pending)->state, "cancelled");

  // This removes a directory only when it is empty, which the refused delete has left it.
  fs::remove(rec);
  fs::rename(unplugged, rec);
  EXPECT_EQ(API("DELETE", "/v1/recordings/" + kept).status, 204);
  EXPECT_FALSE(Stored(kept));
  EXPECT_FALSE(fs::exists(path));
  // The recording's folder goes too, not just the part file in it.
  EXPECT_FALSE(fs::exists(rec + "/" + kept));
}

TEST_F(RecordingRoutesTest, RulesAreAddedListedAndRemovedWithOrWithoutTheirRecordings) {
  // Only the exact lower-case false removes the finished recordings; False with a capital keeps
  // them, like no value at all.
  const struct {
    std::string query;
    bool finished_stays;
  } cases[] = {
      {"", true},
      {"?keepRecordings=False", true},
      {"?keepRecordings=true", true},
      {"?keepRecordings=false", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The number gives each case its own title and, through it, its own idempotency key. A
    // repeated key would replay the first answer, with the id of a rule already removed.
    const std::string title = "Series " + N(n++);
    Reply added = API("POST", "/v1/rules", R"({"kind":"series","title":")" + title + R"("})",
                      {{"Idempotency-Key", "rule-" + title}});
    ASSERT_EQ(added.status, 201) << added.body;
    json j = added.JSON();
    const std::string rule = j["rule"].value("id", "");
    ASSERT_FALSE(rule.empty());
    EXPECT_EQ(j["rule"].value("createdBy", ""), "device:dev1");
    EXPECT_EQ(j["preview"], json::parse(R"({"ok":true,"conflicts":[],"warnings":["no_epg"]})"));
    // Just this one rule: the case before has deleted its own.
    EXPECT_EQ(Ids(API("GET", "/v1/rules").JSON()), std::vector<std::string>{rule});

    // One pending and one finished row of the rule, since the two are treated differently when it
    // is removed.
    const std::string pending = Row("scheduled", kT0 + 3600, kT0 + 7200, "default", rule);
    const std::string finished = Row("done", kT0 - 7200, kT0 - 3600, "default", rule, 188);
    Reply del = API("DELETE", "/v1/rules/" + rule + c.query);
    EXPECT_EQ(del.status, 204) << del.body;
    EXPECT_EQ(API("GET", "/v1/rules").body, "[]\n");
    EXPECT_FALSE(Stored(pending)) << "pending recordings always go with their rule";
    EXPECT_EQ(static_cast<bool>(Stored(finished)), c.finished_stays);
    // Where the row was kept it is removed here, so that the next case starts without it.
    if (Stored(finished)) (void)app->Store().DeleteRecording(base::Context(), finished);
  }
}

TEST_F(RecordingRoutesTest, ConflictsAreListedAndResolved) {
  // One slot, two overlapping programmes: the second to come waits.
  Reply a = Schedule(ProgrammeBody("k1", kT0 + 3600, kT0 + 7200), "a");
  // The same hour on the other channel of the same account, so the one slot cannot serve both.
  Reply b = Schedule(ProgrammeBody("k2", kT0 + 3600, kT0 + 7200), "b");
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_EQ(b.status, 201) << b.body;
  // Which one waits is the planner's choice; the other holds the slot.
  std::string ida = a.JSON().value("id", ""), idb = b.JSON().value("id", "");
  // From here on ida is the recording that holds the slot and idb the one that waits.
  if (Stored(ida)->state == "conflict") std::swap(ida, idb);
  ASSERT_EQ(Stored(ida)->state, "scheduled");
  ASSERT_EQ(Stored(idb)->state, "conflict");

  json groups = API("GET", "/v1/conflicts").JSON();
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  const std::string group = groups[0].value("id", "");
  EXPECT_EQ(groups[0].value("accountId", ""), "acc");
  EXPECT_EQ(groups[0].value("availableSlots", 0), 1);
  std::set<std::string> members;
  for (const auto& r : groups[0]["recordings"]) members.insert(r.value("id", ""));
  // The group lists the recording that holds the slot too, not only the one that waits.
  EXPECT_EQ(members, (std::set<std::string>{ida, idb}));

  // Keeping the waiting one gives it the slot; the reply shows the group
  // after the change.
  Reply resolved = API("POST", "/v1/conflicts/" + group + "/resolve", R"({"keep":[")" + idb + R"("]})");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  std::map<std::string, std::string> states;
  const json after = resolved.JSON();
  for (const auto& r : after["recordings"]) states[r.value("id", "")] = r.value("state", "");
  // The two have changed places: keeping one does not cancel the other, it only sends it to wait,
  // so the conflict goes on.
  EXPECT_EQ(states, (std::map<std::string, std::string>{{ida, "conflict"}, {idb, "scheduled"}}));
  EXPECT_EQ(Stored(idb)->state, "scheduled");

  // Cancelling one ends the conflict: the group is gone.
  EXPECT_EQ(API("DELETE", "/v1/recordings/" + ida).status, 204);
  EXPECT_EQ(API("GET", "/v1/conflicts").body, "[]\n");
  Reply again = API("POST", "/v1/conflicts/" + group + "/resolve", R"({"keep":[")" + idb + R"("]})");
  // The recording to keep still exists, but the group id does not, and that decides the answer.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.JSON().value("message", ""), "conflict group not found (already resolved?)");
}

TEST_F(RecordingRoutesTest, TheSizeEstimateOfAGrowingRecording) {
  const int64_t start = kT0 - 1000;
  // Only the window counts; a finished row keeps the recorder away from it.
  const std::string id = Row("done", start, start + 600);
  // The window is 600 s and the estimate is what was written plus rate times the seconds left
  // times 1.03, rounded down to whole 188-byte packets. First case: 30,000,000 bytes in 60 s are
  // 500,000 a second; 540 s more give 278,100,000, in total 308,100,000, rounded to 308,099,852.
  // At 10 s the measured rate of 188 a second replaces the assumed 1,000,000. At or after the end
  // the written size comes back as it is, so 12345 is not rounded.
  const struct {
    const char* name;
    int64_t since_start, written, want;
  } cases[] = {
      {"rate from what was written", 60, 30'000'000, 308'099'852},
      {"under 10 s: 1 MB/s", 5, 1'000'000, 613'849'892},
      {"at 9 s still 1 MB/s", 9, 1880, 608'731'780},
      {"at 10 s the written rate", 10, 1880, 115'996},
      {"nothing written: 1 MB/s", 60, 0, 556'199'880},
      {"at the end: what was written", 600, 12345, 12345},
      {"after the end: what was written", 700, 12345, 12345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock jumps back between cases; each estimate depends only on the time it reads at that
    // moment.
    clock.Set(base::FromUnix(start + c.since_start));
    app::MediaSource src(app->Store(), app->Recorder(), clock, id);
    EXPECT_EQ(src.EstimatedTotal(base::Context(), c.written), c.want);
  }
  // A window without a sensible end gives a huge guess, not an overflow.
  const std::string endless = Row("done", start, std::numeric_limits<int64_t>::max() / 4);
  app::MediaSource far(app->Store(), app->Recorder(), clock, endless);
  // The growth is held at half the 64-bit maximum, 4,611,686,018,427,387,903; rounding down to a
  // whole packet takes off 111.
  EXPECT_EQ(far.EstimatedTotal(base::Context(), 0), 4'611'686'018'427'387'792);
  app::MediaSource gone(app->Store(), app->Recorder(), clock, "gone");
  // Without a row there is no window to estimate from: the answer is 0, and the 5000 bytes written
  // are not used.
  EXPECT_EQ(gone.EstimatedTotal(base::Context(), 5000), 0);
}

TEST(MediaFileNameTest, DoubleQuotesAreDropped) {
  EXPECT_EQ(app::MediaFileName(R"(The "Big" Match)"), "The Big Match.ts");
  // A title made only of quotes leaves nothing but the extension.
  EXPECT_EQ(app::MediaFileName(R"(""")"), ".ts");
  // Colons and spaces stay: the double quote is the only character taken out.
  EXPECT_EQ(app::MediaFileName("Nachrichten: 20 Uhr"), "Nachrichten: 20 Uhr.ts");
}

}  // namespace
}  // namespace luram::api
