/*
 * These tests pin down how a stored recording row is turned into what clients see: the reason and
 * status read from an incident, the failure picked for a row, its JSON text and its closing state.
 * They work on rows built by hand, without a store or a running recorder. The results build on
 * each other: a row's failure comes from classifying its incidents, and the JSON carries that
 * failure, so a changed classification can break several tests at once.
 */
#include "internal/recorder/recording_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/recorder/recorder.h"

namespace luram::recorder {
namespace {

// An empty reason means the incident does not count as a failure, and a status of 0 means no HTTP
// status was found in the detail text.
struct Case {
  std::string kind, detail, reason;
  int status;
  // Only the two clock_jump rows give it, and there it decides the result: 75 skipped seconds
  // yield clock_jumped, 0 yields no reason.
  double seconds = 0;  // of the incident
};

TEST(ClassifyIncident, Table) {
  // The kind alone does not settle the reason. Under "refused", HTTP 401 gives provider_refused
  // while HTTP 403 with "slot in use" gives connection_limit, so rewording a detail in the engine
  // can change the class.
  const std::vector<Case> cases = {
      // The ingest's own details, as the engine writes them.
      {"refused", "provider refused the connection (HTTP 403, slot in use?), next attempt in 5s", "connection_limit",
       403},
      {"refused", "provider answered HTTP 401, next attempt in 5s", "provider_refused", 401},
      {"refused", "HTTP 404 for the stream", "channel_unavailable", 404},
      {"refused", "HTTP 429", "connection_limit", 429},
      {"refused", "provider answered HTTP 400", "provider_error", 400},
      {"refused", "every connection of this account is in use by the server", "connection_limit", 0},
      {"refused", "channel no longer in the index", "channel_unavailable", 0},
      {"refused", "account no longer configured", "account_rejected", 0},
      {"refused", "portal rejected the account", "account_rejected", 0},
      {"refused", "not started", "server_error", 0},
      {"refused", "dial: i/o timeout", "provider_unreachable", 0},
      {"refused", "slot conflict", "connection_limit", 0},
      // The pattern is case-sensitive, the phrases are not.
      {"refused", "http 403 Slot In Use", "server_error", 0},
      {"gap", "provider error HTTP 503, next attempt in 5s", "provider_error", 503},
      {"gap", "provider unreachable (connection refused), pausing 30s", "provider_unreachable", 0},
      {"gap", "5 upstream connections without a byte", "channel_unavailable", 0},
      {"gap", "12 reconnections in 60 s: backing off 1m0s", "provider_error", 0},
      // A provider that keeps the connection open but sends too slowly
      // failed the programme as a frozen one does; a resolver that does not
      // answer left the provider as unreachable as a refused dial.
      {"gap", "stream slower than real time (0.05x its rate over 20.0s), reconnecting", "provider_error", 0},
      {"gap", "provider unreachable (lookup tv.example: name resolution failed), next attempt in 4s",
       "provider_unreachable", 0},
      {"gap", "provider unreachable (lookup tv.example: no such host), pausing 2m0s", "provider_unreachable", 0},
      {"gap", "HLS variant lowered to 400000 b/s after repeated starvation", "", 0},
      {"gap", "content hole in the stream (new_timeline)", "", 0},
      {"gap", "started late", "", 0},
      {"gap", "content hole at reconnection (fresh)", "", 0},
      {"banned", "portal denies this address, silent for 1h", "provider_refused", 0},
      {"off_air", "stream not found (HTTP 410), retrying every 1m0s", "channel_unavailable", 410},
      {"rate_limited", "provider answered 429, silent for 60s", "connection_limit", 429},
      {"rate_limited", "provider silenced locally", "connection_limit", 0},
      {"auth_failed", "account rejected by player_api (auth=0, expired or deleted)", "account_rejected", 0},
      {"frozen_source", "source frozen", "provider_error", 0},
      {"engine_unavailable", "recording engine unavailable", "server_error", 0},
      {"disk_full", "recordings volume full", "disk_full", 0},
      {"power_loss", "server restarted", "server_restarted", 0},
      {"disk_read_only", "write error: read-only file system", "disk_read_only", 0},
      {"files_missing", "recording folder removed while recording", "files_missing", 0},
      // A step is a failure only for the part of the window it skipped.
      {"clock_jump", "system clock jumped forward 3600 s", "clock_jumped", 0, 75},
      {"clock_jump", "system clock jumped back 30 s", "", 0, 0},
      {"disk_missing", "the recordings disk is not mounted", "disk_missing", 0},
      {"cdn_cut", "upstream closed", "", 0},
      {"account_fallback", "account A saturated: recording on B (X)", "", 0},
      {"preempted_viewing", "app live viewing was stopped", "", 0},
  };
  for (const auto& c : cases) {
    // The braces fill an incident in the order time, kind, seconds, detail, which is not the order
    // of Case. The time is the same for all rows.
    Classification got = ClassifyIncident({1, c.kind, c.seconds, c.detail});
    // EXPECT lets the loop go on after a mismatch, and the kind and detail in the message tell
    // which row failed.
    EXPECT_EQ(got.reason, c.reason) << c.kind << " / " << c.detail;
    EXPECT_EQ(got.status, c.status) << c.kind << " / " << c.detail;
  }
}

TEST(FailureOf, NewestClassifyingIncidentWins) {
  store::Recording r;
  // A row without incidents has no failure, so the result is empty.
  EXPECT_FALSE(FailureOf(r));
  // The entry at 30 is the latest but classifies to nothing, so the search has to pass over it and
  // settle on the refusal at 20.
  r.incidents = {{10, "gap", 3, "started late"},
                 {20, "refused", 0, "provider answered HTTP 401"},
                 {30, "account_fallback", 0, "account a saturated: recording on b (X)"}};
  auto f = FailureOf(r);
  // ASSERT stops here on an empty result, since the lines below dereference it.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->reason, "provider_refused");
  EXPECT_EQ(f->status, 401);
  EXPECT_EQ(f->at, 20);
}

// The first half compares the whole text, so key order, number format and left-out keys are all
// fixed. Zero bytes, zero priority and an empty incident list are still written; unset texts and
// times are not.
TEST(RecordingJSON, KeyOrderNumbersAndOmissions) {
  store::Recording r;
  r.id = "r1";
  r.profile_id = "p";
  r.channel_key = "k";
  r.account_id = "a";
  r.start_at = 100;
  r.end_at = 200;
  r.pad_before_s = 120;
  r.pad_after_s = 300;
  r.state = "scheduled";
  // The field is a double, yet an integral value must come out as 3600, without a fraction.
  r.duration_s = 3600;
  r.created_at = 5;
  r.updated_at = 6;
  EXPECT_EQ(EncodeJSON(ToJSON(r, "")),
            R"({"id":"r1","profileId":"p","channelKey":"k","accountId":"a","startAt":100,"endAt":200,)"
            R"("padBeforeS":120,"padAfterS":300,"followEPG":true,"state":"scheduled","priority":0,"bytes":0,)"
            R"("durationS":3600,"incidents":[],"watched":false,"createdAt":5,"updatedAt":6})");

  r.rule_id = "rule";
  r.title = "T";
  r.prog_start = 90;
  // The time itself is not written: a non-zero value only turns "watched" to true.
  r.watched_at = 7;
  r.started_at = 101;
  r.duration_s = 1.5;
  r.created_by = "web";
  r.incidents = {{150, "disk_full", 0, "disk full"}, {160, "gap", 2.5, ""}};
  // The lone byte ff is not valid UTF-8 and must come out as the replacement character, the three
  // bytes ef bf bd checked below.
  RecordingJSON v = ToJSON(r, "Chan \xff");
  // The segment count is set on the view, not taken from the row, which is why the first text
  // above has no such key.
  v.segments = 2;
  // The ordered type keeps the keys as written; the plain json type would sort them and hide a
  // wrong order.
  auto j = nlohmann::ordered_json::parse(EncodeJSON(v));
  std::vector<std::string> keys;
  for (auto& [k, val] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",         "profileId", "ruleId",    "channelKey", "channelName",
                                            "accountId",  "title",     "progStart", "startAt",    "endAt",
                                            "padBeforeS", "padAfterS", "followEPG", "state",      "priority",
                                            "bytes",      "durationS", "incidents", "watched",    "startedAt",
                                            "createdBy",  "createdAt", "updatedAt", "segments",   "failure"}));
  EXPECT_EQ(j["channelName"], "Chan \xef\xbf\xbd");
  EXPECT_EQ(j["durationS"].dump(), "1.5");
  EXPECT_EQ(j["incidents"].dump(),
            R"([{"at":150,"kind":"disk_full","detail":"disk full"},{"at":160,"kind":"gap","seconds":2.5}])");
  // The gap at 160 is newer but has no reason, so the disk_full at 150 is reported. Its status of
  // 0 is left out.
  EXPECT_EQ(j["failure"].dump(), R"({"reason":"disk_full","at":150})");
  EXPECT_TRUE(j["watched"].get<bool>());
}

// The encoder writes the bytes that the JSON tree of the same view dumps
// to, for every kind of text and number a row can hold.
TEST(RecordingJSON, EncoderWritesWhatTheTreeDumps) {
  using OJ = nlohmann::ordered_json;
  // The reference text is compact, keeps non-ASCII characters unescaped and replaces invalid
  // bytes. With the library's default handler, dump would throw on the invalid UTF-8 cases.
  auto tree = [](const RecordingJSON& v) { return OJ(v).dump(-1, ' ', false, OJ::error_handler_t::replace); };
  store::Recording base;
  base.id = "0b6c2f3e-5a41-4c8e-9a57-2f1d6c1e9b10";
  base.profile_id = "default";
  base.channel_key = "acc|101";
  base.account_id = "acc";
  base.state = "done";
  base.start_at = 1'700'000'000;
  base.end_at = 1'700'003'600;
  base.created_at = 1'699'990'000;
  base.updated_at = 1'700'003'601;
  const struct {
    const char* name;
    void (*change)(store::Recording&);
    const char* channel;
  } cases[] = {
      {"bare", [](store::Recording&) {}, ""},
      {"every optional field",
       [](store::Recording& r) {
         r.rule_id = "rule-1";
         r.epg_id = "one.example";
         r.title = "Tagesschau";
         r.sub_title = "20:00";
         r.episode_num = "S01E02";
         r.icon_url = "http://example.com/i.png?a=1&b=2";
         r.sport_event_id = "ev-9";
         r.prog_start = 1'700'000'120;
         r.prog_stop = 1'700'003'300;
         r.pad_before_s = 120;
         r.pad_after_s = 300;
         r.follow_epg = true;
         r.priority = -3;
         // The largest int64 has more digits than a double can hold, so it must be written as an
         // integer throughout.
         r.bytes = 9'223'372'036'854'775'807;
         r.duration_s = 3599.25;
         r.watched_at = 5;
         r.started_at = 1'700'000'001;
         r.created_by = "device:phone";
       },
       "Das Erste HD"},
      {"escapes and controls",
       [](store::Recording& r) {
         r.title = "A \"quoted\" \\ back\tslash\n\x01\x1f\x7f";
         r.sub_title = "/slash/ stays";
       },
       "tab\there"},
      {"valid UTF-8", [](store::Recording& r) { r.title = "Ça va — 日本 🎬"; }, "Télé"},
      {"invalid UTF-8",
       [](store::Recording& r) {
         // The text ends two bytes into a three-byte character, so the fault shows only at the end
         // of the string, not at a following byte.
         r.title = "cut \xe6\x97";
         r.sub_title = "\xff\xfe lone";
         // Both sequences have plausible lead and continuation bytes but are forbidden in UTF-8; a
         // check of the bit patterns alone would let them through.
         r.episode_num = "\xed\xa0\x80 surrogate, \xc0\xaf overlong";
       },
       "Chan \xff"},
      {"numbers",
       [](store::Recording& r) {
         r.start_at = -1;
         // The magnitude of this value does not fit in int64, so an encoder that negates it before
         // writing digits would overflow.
         r.end_at = INT64_MIN;
         r.duration_s = 1e-7;
         r.pad_after_s = -5;
       },
       ""},
      {"a huge and an integral double", [](store::Recording& r) { r.duration_s = 1e300; }, ""},
      {"incidents and their failure",
       [](store::Recording& r) {
         r.state = "failed";
         r.incidents = {{10, "gap", 2.5, "started late"},
                        {20, "refused", 0, "provider answered HTTP 403: slot \"in use\""},
                        {30, "stall", 3, ""},
                        {40, "disk_full", 0, "disk full \xff"}};
       },
       "x"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so nothing carries over to the next.
    store::Recording r = base;
    c.change(r);
    // The leading bracket proves that AppendJSON adds to the buffer and does not overwrite it.
    std::string got = "[";
    AppendJSON(got, r, c.channel);
    EXPECT_EQ(got, "[" + tree(ToJSON(r, c.channel))) << c.name;
    // The second comparison goes through the view, the path on which a segment count can be set.
    RecordingJSON v = ToJSON(r, c.channel);
    v.segments = 4;
    EXPECT_EQ(EncodeJSON(v), tree(v)) << c.name;
  }
}

TEST(FinalState, Rules) {
  store::Recording r;
  r.incidents = {{1, "disk_full", 0, ""}};
  EXPECT_EQ(FinalState(r), "failed");  // no bytes, whatever the incidents
  r.bytes = 188;
  EXPECT_EQ(FinalState(r), "partial");
  // A one-second gap and a cut are tolerated; the 16-second gap added next tips the same row to
  // partial.
  r.incidents = {{1, "gap", 1, "short"}, {2, "cdn_cut", 0, ""}};
  EXPECT_EQ(FinalState(r), "done");
  r.incidents.push_back({3, "gap", 16, "started late"});
  EXPECT_EQ(FinalState(r), "partial");
  // No length is measured here: the kind alone is enough to make the recording partial.
  r.incidents = {{1, "power_loss", 0, "server restarted"}};
  EXPECT_EQ(FinalState(r), "partial");
  // A provider failure ridden out without a measured hole still cost content.
  r.incidents = {{1, "refused", 0, "provider refused the connection (HTTP 503, slot in use?), next attempt in 11s"}};
  EXPECT_EQ(FinalState(r), "partial");
  r.incidents = {{1, "frozen_source", 0, "source frozen at the provider (same content looping), retry #1 in 15s"}};
  EXPECT_EQ(FinalState(r), "partial");
  // The same incident now gives failed, since having no bytes outranks it. The count is restored
  // below because the steps share one row.
  r.bytes = 0;
  EXPECT_EQ(FinalState(r), "failed");
  r.bytes = 188;
  // Neither kind classifies as a failure, so moving account or stopping a viewer leaves the
  // recording done.
  r.incidents = {{1, "account_fallback", 0, "account a saturated: recording on B (One)"},
                 {2, "preempted_viewing", 0, "app live viewing was stopped"}};
  EXPECT_EQ(FinalState(r), "done");
}

}  // namespace
}  // namespace luram::recorder
