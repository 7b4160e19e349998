/*
 * Drives the reconnect policy through made-up closes, refusals and failed opens and checks the
 * exact waits, incident texts and log lines. A PolicyRig joins a Policy to a manual clock and a
 * FakeHost: its helpers hand an outcome to OnSegmentEnd or OnOpenError, the Decision carries the
 * wait, and the host keeps what was reported. Time stands still until a test advances the clock,
 * so the Advance calls alone decide which windows and report intervals have passed. State carries
 * over between calls on one rig, so their order matters and an independent case needs a new rig.
 */
#include "internal/ingest/policy.h"

#include <gtest/gtest.h>

#include "internal/ingest/provider_http.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;

// One reported incident. The seconds value that comes with it is dropped, so no test here can
// check it.
struct Seen {
  std::string kind;
  std::string detail;
};

// An engine seen from the policy: it records what the policy reports and
// answers as the test sets it up.
class FakeHost : public PolicyHost {
 public:
  void Incident(std::string_view kind, const std::string& detail, double) override {
    incidents.push_back({std::string(kind), detail});
  }
  void Log(const std::string& line) override { logs.push_back(line); }
  void Terminate(const base::Error& err) override {
    // Keeps the first error and ignores later ones, which is the contract PolicyHost::Terminate
    // states.
    if (!kept) kept = err;
  }
  void ClearFrozenVerdict() override { verdicts_cleared++; }
  std::string HostFor(const std::string& where) override { return where + ".example"; }
  bool RotateMirror() override {
    rotations++;
    return can_rotate;
  }
  bool CanVerify() override { return can_verify; }
  VerifyResult Verify(const base::Context&) override {
    verifies++;
    return verify;
  }
  int ActiveStreams() override { return active; }
  Duration Penalize429(const std::string&, GovProfile, Duration) override { return penalty_429; }
  Duration PenalizeBan(const std::string&, GovProfile) override { return ban; }
  // Counts the calls, so that a test can prove whether the governor was told of a failure, apart
  // from the pause it answers.
  Duration NoteTransportFailure(const std::string&, GovProfile, bool) override {
    notes++;
    return pause;
  }
  Duration Remaining(const std::string&) override { return remaining; }

  // Returns the incidents of one kind in the order they were reported, so index 0 is the oldest.
  std::vector<Seen> Of(std::string_view kind) const {
    std::vector<Seen> out;
    for (const Seen& s : incidents) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }

  std::vector<Seen> incidents;
  std::vector<std::string> logs;
  base::Error kept;
  int verdicts_cleared = 0;
  bool can_rotate = false;
  int rotations = 0;
  bool can_verify = false;
  VerifyResult verify;
  int verifies = 0;
  // With one active stream the account check may run; AccountCheckAfterRepeatedAuthRefusals sets
  // two to see it withheld.
  int active = 1;
  int notes = 0;
  // Zero means that the governor imposes nothing, which leaves the policy's own floors and ladders
  // to decide the wait.
  Duration penalty_429{}, ban{}, pause{}, remaining{};
};

// A policy on a manual clock whose jitter always adds the full tenth, so
// that every jittered wait shows.
struct PolicyRig {
  // The clock callback captures this, so a rig must stay where it was built. Copying or moving one
  // would leave the policy reading the old rig's clock and pointing at its host.
  explicit PolicyRig(std::string kind = "m3u", int slots = 1)
      : policy(PolicyConfig{.kind = std::move(kind),
                            .max_slots = slots,
                            .monotonic = [this] { return clock.Now().time_since_epoch(); },
                            .timings = {},
                            .rand = [](int64_t n) { return n; }},
               &host) {}

  // Reports a connection as duration long without moving the clock; a test that needs time to pass
  // must advance it. With read_err unset the close counts as an end of file, and stable stays
  // false however long the duration is.
  Decision Close(Duration duration, int64_t bytes = 100'000, bool frozen = false, double content = 0) {
    SegmentResult r;
    r.duration = duration;
    r.bytes_in = r.bytes_out = bytes;
    r.frozen = frozen;
    r.content_seconds = content;
    return policy.OnSegmentEnd(ctx, r);
  }
  Decision Refused(int status, std::string where = "portal", Duration retry_after = {}, bool cf = false) {
    UpstreamError u;
    u.status = status;
    u.where = std::move(where);
    u.retry_after = retry_after;
    u.cloudflare = cf;
    return policy.OnOpenError(ctx, NewUpstreamError(std::move(u)));
  }
  // Gives an error and no status, which is what makes this a transport failure and not an answer
  // from the provider.
  Decision Unreachable() {
    UpstreamError u;
    u.where = "portal";
    u.err = base::Errorf("connection refused");
    return policy.OnOpenError(ctx, NewUpstreamError(std::move(u)));
  }

  // The order of these members matters: policy is built from the address of host and a callback
  // that reads clock, so both must be constructed before it and destroyed after it.
  base::ManualClock clock;
  base::Context ctx;
  FakeHost host;
  Policy policy;
};

Duration Ms(double ms) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms)); }

// These waits carry no jitter. A connection under 3 s, or one without a byte, costs the short
// delay of 2 s. On a one-stream account the learnt linger is added to the close delay: 4 s + 300
// ms = 4.3 s. The cap holds for the sum, so 10 s of linger gives 9 s and not 9.3 s.
TEST(Policy, DelayAfterAClose) {
  struct Case {
    const char* name;
    int slots;
    Duration linger;  // taught by a refusal retried at this distance from the close; 0: none
    Duration duration;
    int64_t bytes;
    Duration want;
  } cases[] = {
      {"useful connection", 2, {}, 5s, 100'000, 300ms},
      {"short connection", 2, {}, 2s, 100'000, 2s},
      {"connection without a byte", 2, {}, 5s, 0, 2s},
      {"one stream, learnt linger of 4 s", 1, 4s, 5s, 100'000, 4300ms},
      {"one stream, linger capped at 9 s", 1, 10s, 5s, 100'000, 9s},
      {"several streams never linger", 2, 4s, 5s, 100'000, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyRig r("m3u", c.slots);
    if (c.linger > Duration::zero()) {
      // Teaches the linger: a close, a refusal 1 s later, then a success that starts c.linger
      // after the close. The refusal has to come in between, because a success without one only
      // lets the estimate decay.
      r.Close(20s);
      r.clock.Advance(1s);
      r.Refused(403);
      r.clock.Advance(c.linger - 1s);
      r.policy.OnOpenSuccess(r.policy.Now());
    }
    EXPECT_EQ(r.Close(c.duration, c.bytes).delay, c.want);
  }
}

// The connection lasted 1 s and brought no byte, which would cost 2 s in a running engine. Once
// the context is cancelled the wait is zero, and end stays false because stopping is no terminal
// error.
TEST(Policy, StoppingEngineWaitsForNothing) {
  PolicyRig r;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  SegmentResult empty;
  empty.duration = 1s;
  Decision d = r.policy.OnSegmentEnd(ctx, empty);
  EXPECT_EQ(d.delay, Duration::zero());
  EXPECT_FALSE(d.end);
  EXPECT_TRUE(r.host.incidents.empty());
}

// The refusals at 1, 3, 5, 7 and 9 s after the close are taken for linger and retried in 2 s
// without an incident. The one at 11 s starts the spaced ladder of 10, 20, 40 and 60 s, a tenth
// added to each, which then stays on its last rung.
TEST(Policy, LingerRetriesThenSpacedRefusals) {
  PolicyRig r("m3u", 1);
  r.Close(30s);
  std::vector<Duration> waits;
  r.clock.Advance(1s);
  for (int i = 0; i < 10; i++) {
    Duration d = r.Refused(403).delay;
    waits.push_back(d);
    r.clock.Advance(d);
  }
  std::vector<Duration> want = {2s, 2s, 2s, 2s, 2s, 11s, 22s, 44s, 66s, 66s};
  EXPECT_EQ(waits, want);
  auto refused = r.host.Of("refused");
  // The spaced refusals fall at 11, 22, 44, 88 and 154 s. The first is reported; the next three
  // come within 120 s of it and are suppressed; the last is 143 s later and is reported again.
  // This text names the wait with its jitter, hence 1m6s and not 1m0s.
  ASSERT_EQ(refused.size(), 2u) << "once, then again 120 s later";
  EXPECT_EQ(refused[0].detail, "provider refused the connection (HTTP 403, slot in use?), next attempt in 11s");
  EXPECT_EQ(refused[1].detail, "provider refused the connection (HTTP 403, slot in use?), next attempt in 1m6s");
}

// The notice sends the first refusal straight to the spaced ladder, 10 s and a tenth, although it
// comes only 1 s after the close. The second refusal, 2 s after the close, is treated as linger
// again.
TEST(Policy, ForeignStreamSkipsLingerOnce) {
  PolicyRig r("m3u", 1);
  r.Close(30s);
  r.policy.NoteForeignStream();
  r.clock.Advance(1s);
  EXPECT_EQ(r.Refused(403).delay, 11s);
  r.clock.Advance(1s);
  EXPECT_EQ(r.Refused(403).delay, 2s) << "the notice is used up";
}

// The estimate runs from the close to the start of the accepted attempt: 1 s + 5 s = 6 s, so the
// next close waits 6.3 s. A success that needed no retry takes a tenth off, 6 s to 5.4 s, and the
// wait becomes 5.7 s.
TEST(Policy, LingerLearningDecays) {
  PolicyRig r("m3u", 1);
  r.Close(30s);
  r.clock.Advance(1s);
  r.Refused(403);
  r.clock.Advance(5s);
  r.policy.OnOpenSuccess(r.policy.Now());  // learnt 6 s
  EXPECT_EQ(r.Close(30s).delay, 6300ms);
  r.policy.OnOpenSuccess(r.policy.Now());  // no retry needed: 5.4 s
  EXPECT_EQ(r.Close(30s).delay, 5700ms);
  // The logged 5.0 s runs from the first refusal to the success, not from the close as the
  // estimate does.
  EXPECT_EQ(r.host.logs.back(), "connection accepted after 1 refusal(s) in 5.0s") << r.host.logs.size();
}

// The check runs from the second refusal in a row on, and 401 and 403 count alike. An inconclusive
// answer keeps the count, so the third refusal checks again and makes two; an accepted account
// clears it, so the third refusal counts as the first and the total stays at one.
TEST(Policy, AccountCheckAfterRepeatedAuthRefusals) {
  struct Case {
    const char* name;
    int active;
    VerifyResult verify;
    bool ends;
    int verifies;  // after three refusals
  } cases[] = {
      {"rejected account ends the engine", 1, {.authorised = false, .conclusive = true}, true, 1},
      {"inconclusive check changes nothing", 1, {.authorised = false, .conclusive = false}, false, 2},
      {"accepted account starts counting again", 1, {.authorised = true, .conclusive = true}, false, 1},
      {"a second stream would count as a connection", 2, {.authorised = false, .conclusive = true}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyRig r("xtream", 1);
    r.host.can_verify = true;
    r.host.active = c.active;
    r.host.verify = c.verify;
    bool ended = false;
    // The loop stops at the decision that ends the engine, so a rejected account is refused twice
    // here, not three times.
    for (int i = 0; i < 3 && !ended; i++) {
      ended = r.Refused(i % 2 ? 403 : 401).end;
      r.clock.Advance(1min);
    }
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(r.host.verifies, c.verifies);
    if (c.ends) {
      EXPECT_TRUE(base::Is(r.host.kept, ErrProviderRejected()));
      auto failed = r.host.Of("auth_failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].detail, "account rejected by player_api (auth=0, expired or deleted)");
    } else {
      EXPECT_FALSE(r.host.kept);
    }
  }
}

// Twenty attempts at 2 s spacing all lie within the 60 s window and still get the first transport
// rung. The twenty-first makes it a storm: 60 s and a tenth.
TEST(Policy, ReconnectionStorm) {
  PolicyRig r;
  for (int i = 0; i < 20; i++) {
    r.policy.NoteAttempt();
    r.clock.Advance(2s);
  }
  EXPECT_EQ(r.Unreachable().delay, 2200ms) << "20 attempts are no storm";
  r.policy.NoteAttempt();
  EXPECT_EQ(r.Unreachable().delay, 66s);
  auto gaps = r.host.Of("gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].detail, "21 reconnections in 60 s: backing off 1m0s");
  // 5.5 s is the second transport rung with its tenth: the storm's wait replaced a rung and did
  // not use one up, and with the window emptied the same failure is no storm any more.
  EXPECT_EQ(r.Unreachable().delay, 5500ms) << "the window was emptied";

  // Attempts spread wider than the window never add up to a storm.
  PolicyRig slow;
  // At one attempt every 4 s a 60 s window holds 16 at most, below the 21 that make a storm,
  // however many attempts there are in total.
  for (int i = 0; i < 40; i++) {
    slow.policy.NoteAttempt();
    slow.clock.Advance(4s);
  }
  EXPECT_LT(slow.Close(30s).delay, 1s);
}

// The rungs of 15, 30, 45 and 60 s each get a tenth, and the last one repeats. The connections end
// at 0, 75, 150, 225 and 300 s, so only the first and the fifth are reported: an interval of
// exactly 300 s is long enough.
TEST(Policy, FrozenLadderUntilRealContent) {
  PolicyRig r;
  std::vector<Duration> waits;
  for (int i = 0; i < 5; i++) {
    waits.push_back(r.Close(20s, 2 << 20, true).delay);
    r.clock.Advance(75s);
  }
  std::vector<Duration> want = {Ms(16500), 33s, Ms(49500), 66s, 66s};
  EXPECT_EQ(waits, want);
  auto frozen = r.host.Of("frozen_source");
  ASSERT_EQ(frozen.size(), 2u) << "at most every 300 s";
  // This text gives the bare rung, 15 s, while the actual wait is 16.5 s.
  EXPECT_EQ(frozen[0].detail, "source frozen at the provider (same content looping), retry #1 in 15s");
  EXPECT_EQ(frozen[1].detail, "source frozen at the provider (same content looping), retry #5 in 1m0s");

  // The threshold of 10 s of content is inclusive: 9.9 s leaves the verdict and the ladder alone,
  // 10 s clears both, so the next frozen connection starts at 15 s and a tenth again.
  r.Close(20s, 2 << 20, false, 9.9);
  EXPECT_EQ(r.host.verdicts_cleared, 0);
  r.Close(20s, 2 << 20, false, 10);
  EXPECT_EQ(r.host.verdicts_cleared, 1);
  EXPECT_EQ(r.Close(20s, 2 << 20, true).delay, Ms(16500));
}

// Three connections without a byte cost the short delay each; the fourth brings the empty pause,
// 60 s and a tenth, and the incident.
TEST(Policy, EmptyAndUnstableConnectionsPause) {
  PolicyRig r;
  std::vector<Duration> waits;
  for (int i = 0; i < 4; i++) waits.push_back(r.Close(1s, 0).delay);
  EXPECT_EQ(waits, (std::vector<Duration>{2s, 2s, 2s, 66s}));
  auto gaps = r.host.Of("gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].detail, "4 upstream connections without a byte");

  PolicyRig cap;
  Duration last{};
  for (int i = 0; i < 240; i++) {
    // Without this call the 240th close would already bring the long pause. The count restarts
    // here, so the loop ends at 140, and the 100 closes after it reach 240: 120 s and a tenth.
    if (i == 100) cap.policy.OnStable();
    last = cap.Close(5s).delay;
  }
  EXPECT_EQ(last, 300ms) << "a stable connection restarts the count";
  for (int i = 0; i < 100; i++) last = cap.Close(5s).delay;
  EXPECT_EQ(last, 132s);
  gaps = cap.host.Of("gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].detail, "240 reconnections without a stable period");
}

// The rungs are 2, 5, 10, 20 and 30 s, each with a tenth, and the last one repeats. Six failures
// rotate the mirror five times because the first one does not.
TEST(Policy, TransportFailuresClimbAndRotateMirrors) {
  PolicyRig r("xtream", 1);
  r.host.can_rotate = true;
  std::vector<Duration> waits;
  for (int i = 0; i < 6; i++) waits.push_back(r.Unreachable().delay);
  EXPECT_EQ(waits, (std::vector<Duration>{2200ms, 5500ms, 11s, 22s, 33s, 33s}));
  EXPECT_EQ(r.host.rotations, 5) << "from the second failure on";
  EXPECT_EQ(r.host.logs[0], "switching to next mirror after 2 transport failures");
  EXPECT_TRUE(r.host.incidents.empty()) << "no pause from the governor, no incident";

  r.host.remaining = 45s;
  r.host.pause = 45s;
  // The longer of the rung and the governor's pause wins, and jitter comes on top: 45 s beats 30 s
  // and becomes 49.5 s. The incident names the bare 45 s.
  EXPECT_EQ(r.Unreachable().delay, Ms(49500)) << "the governor's pause is longer";
  auto gaps = r.host.Of("gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].detail, "provider unreachable (connection refused), pausing 45s");

  r.host.remaining = {};
  r.policy.OnOpenSuccess(r.policy.Now());
  EXPECT_EQ(r.Unreachable().delay, 2200ms) << "a success starts the ladder again";
}

// A lookup that failed sent nothing to the provider: the governor is not
// told, and the ladder alone spaces the tries.
TEST(Policy, ResolverFailuresFollowTheLadderUntold) {
  PolicyRig r("m3u", 1);
  r.host.pause = 60s;  // what the governor would answer
  std::vector<Duration> waits;
  for (int i = 0; i < 6; i++) {
    UpstreamError u;
    u.where = "portal";
    u.resolver = true;
    u.err = base::Errorf("lookup p.example: name resolution failed");
    waits.push_back(r.policy.OnOpenError(r.ctx, NewUpstreamError(u)).delay);
  }
  EXPECT_EQ(waits, (std::vector<Duration>{2200ms, 5500ms, 11s, 22s, 33s, 33s}));
  EXPECT_EQ(r.host.notes, 0);
  auto gaps = r.host.Of("gap");
  ASSERT_EQ(gaps.size(), 1u) << "from the second failure on, once per interval";
  // The clock does not move, so the four later failures fall within the report interval. The 5 s
  // is the second rung without its tenth.
  EXPECT_EQ(gaps[0].detail, "provider unreachable (lookup p.example: name resolution failed), next attempt in 5s");
}

TEST(Policy, TransportFailureTheSourceReportedIsNotReportedAgain) {
  PolicyRig r("stalker", 1);
  UpstreamError u;
  u.where = "api";
  u.err = base::Errorf("empty reply");
  // Marks a failure that the source has already passed to the governor. The policy must not note
  // it a second time, but still waits out the pause and reports the incident.
  u.governor_noted = true;
  u.governor_pause = 60s;
  r.host.remaining = 60s;
  EXPECT_EQ(r.policy.OnOpenError(r.ctx, NewUpstreamError(u)).delay, 66s);
  EXPECT_EQ(r.host.notes, 0);
  auto gaps = r.host.Of("gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].detail, "provider unreachable (empty reply), pausing 1m0s");
  // The mark belongs to that one error: an ordinary transport failure afterwards is noted as
  // usual.
  r.Unreachable();
  EXPECT_EQ(r.host.notes, 1) << "one the source did not report";
}

// The cause follows in brackets. An error without one ends at the status, as ProviderAnswers
// expects.
TEST(Policy, RefusalLogNamesItsCause) {
  PolicyRig r("stalker", 1);
  r.policy.OnOpenError(r.ctx, StatusErrOf(404, "play", ErrNoPlayableURL()));
  ASSERT_FALSE(r.host.logs.empty());
  EXPECT_EQ(r.host.logs[0], "open refused: play HTTP 404 (stalker: no playable URL)");
}

// A governor's wait is taken as it is, without jitter, but never below 1 s: 300 ms becomes 1 s.
// Queue and budget refusals are waited out without an incident. The text rounds to whole seconds
// while the wait does not, so 20.4 s reads as 20s.
TEST(Policy, GovernorRefusalsWaitExactly) {
  struct Case {
    std::string reason;
    Duration retry_after;
    Duration want;
    std::string kind, detail;  // empty kind: no incident
  } cases[] = {
      {"banned", 300s, 300s, "banned", "portal denies this address, silent for 5m0s"},
      {"cooldown", 90s, 90s, "rate_limited", "provider silenced locally, next attempt in 1m30s"},
      {"429", Ms(20400), Ms(20400), "rate_limited", "provider answered 429, silent for 20s"},
      {"queue", 300ms, 1s, "", ""},
      {"budget_hour", 25min, 25min, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    PolicyRig r;
    Decision d = r.policy.OnOpenError(r.ctx, NewGovernorError("portal.example", c.retry_after, c.reason));
    EXPECT_EQ(d.delay, c.want);
    if (c.kind.empty()) {
      EXPECT_TRUE(r.host.incidents.empty());
    } else {
      ASSERT_EQ(r.host.incidents.size(), 1u);
      EXPECT_EQ(r.host.incidents[0].kind, c.kind);
      EXPECT_EQ(r.host.incidents[0].detail, c.detail);
    }
  }
}

// The meaning of a status depends on the account kind and on the place that answered: a portal's
// 503 is a channel off air for xtream but a refusal for m3u, and a 404 costs 60 s and a tenth at
// the portal but only 300 ms at the CDN.
TEST(Policy, ProviderAnswers) {
  struct Case {
    const char* name;
    std::string kind, where;
    int status;
    Duration retry_after{};
    bool cloudflare = false;
    Duration penalty_429{}, ban{};
    // Waits of 1 s or more mostly carry the tenth: a Retry-After of 25 s exceeds the 10 s rung and
    // gives 27.5 s, and a 429 asking for 2 s is raised to 20 s and gives 22 s. The 12.1 s of the
    // Cloudflare block is 10 s with a tenth added twice; the CDN's 2 s has none.
    Duration want{};
    std::string incident_kind, detail;  // empty kind: no incident
  } cases[] = {
      {"m3u stream gone",
       "m3u",
       "portal",
       404,
       {},
       false,
       {},
       {},
       66s,
       "off_air",
       "stream not found (HTTP 404), retrying every 1m0s"},
      {"m3u stream removed",
       "m3u",
       "portal",
       410,
       {},
       false,
       {},
       {},
       66s,
       "off_air",
       "stream not found (HTTP 410), retrying every 1m0s"},
      {"xtream channel off air",
       "xtream",
       "portal",
       503,
       {},
       false,
       {},
       {},
       66s,
       "off_air",
       "channel off air (HTTP 503), retrying every 1m0s"},
      {"m3u 503 is a refusal",
       "m3u",
       "portal",
       503,
       {},
       false,
       {},
       {},
       11s,
       "refused",
       "provider refused the connection (HTTP 503, slot in use?), next attempt in 11s"},
      {"refusal honours Retry-After",
       "m3u",
       "portal",
       509,
       25s,
       false,
       {},
       {},
       Ms(27500),
       "refused",
       "provider refused the connection (HTTP 509, slot in use?), next attempt in 28s"},
      {"other client error",
       "m3u",
       "portal",
       400,
       {},
       false,
       {},
       {},
       11s,
       "refused",
       "provider answered HTTP 400, next attempt in 11s"},
      {"server error",
       "m3u",
       "portal",
       500,
       {},
       false,
       {},
       {},
       11s,
       "gap",
       "provider error HTTP 500, next attempt in 11s"},
      {"portal 429",
       "m3u",
       "portal",
       429,
       30s,
       false,
       {},
       {},
       33s,
       "rate_limited",
       "provider answered 429, next attempt in 30s"},
      {"portal 429 at least 20 s",
       "m3u",
       "portal",
       429,
       2s,
       false,
       {},
       {},
       22s,
       "rate_limited",
       "provider answered 429, next attempt in 20s"},
      {"Cloudflare block",
       "m3u",
       "portal",
       403,
       {},
       true,
       {},
       {},
       Ms(12100),
       "banned",
       "Cloudflare refuses this address (challenge / 1005)"},
      {"Cloudflare block with a governor ban",
       "m3u",
       "portal",
       403,
       {},
       true,
       {},
       600s,
       660s,
       "banned",
       "Cloudflare refuses this address (challenge / 1005)"},
      {"CDN not found", "m3u", "cdn", 404, {}, false, {}, {}, 300ms, "", ""},
      {"segment refused", "m3u", "segment", 403, {}, false, {}, {}, 300ms, "", ""},
      {"CDN server error", "xtream", "cdn", 502, {}, false, {}, {}, 2s, "", ""},
      {"CDN 429", "m3u", "cdn", 429, {}, false, {}, {}, 22s, "rate_limited", "CDN 429, next attempt in 20s"},
      {"CDN 429 with a governor penalty",
       "m3u",
       "cdn",
       429,
       {},
       false,
       45s,
       {},
       Ms(49500),
       "rate_limited",
       "CDN 429, next attempt in 45s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two slots keep the linger rules out, so that each row shows the answer's own wait.
    PolicyRig r(c.kind, 2);
    r.host.penalty_429 = c.penalty_429;
    r.host.ban = c.ban;
    Decision d = r.Refused(c.status, c.where, c.retry_after, c.cloudflare);
    EXPECT_FALSE(d.end);
    EXPECT_EQ(d.delay, c.want);
    ASSERT_FALSE(r.host.logs.empty());
    EXPECT_EQ(r.host.logs[0], fmt::format("open refused: {} HTTP {}", c.where, c.status));
    if (c.incident_kind.empty()) {
      EXPECT_TRUE(r.host.incidents.empty());
    } else {
      ASSERT_EQ(r.host.incidents.size(), 1u);
      EXPECT_EQ(r.host.incidents[0].kind, c.incident_kind);
      EXPECT_EQ(r.host.incidents[0].detail, c.detail);
    }
  }
}

// The first three refusals by the CDN cost the close delay, later ones the short delay. They do
// not climb the spaced ladder as a portal's refusals do.
TEST(Policy, CDNAuthRefusalsRetryQuicklyThreeTimes) {
  PolicyRig r("m3u", 2);
  std::vector<Duration> waits;
  for (int i = 0; i < 5; i++) waits.push_back(r.Refused(403, "cdn").delay);
  EXPECT_EQ(waits, (std::vector<Duration>{300ms, 300ms, 300ms, 2s, 2s}));
}

// A terminal error ends the engine and its own message becomes the incident text, while base::Is
// still finds the sentinel behind it. An error of no known type is retried on the spaced ladder:
// 10 s, then 20 s, each with a tenth.
TEST(Policy, TerminalAndUnknownOpenErrors) {
  PolicyRig r;
  Decision d = r.policy.OnOpenError(
      r.ctx, NewTerminalError(ErrInvalidConfig(), "Stalker portal blocked this MAC (profile status 2)"));
  EXPECT_TRUE(d.end);
  EXPECT_TRUE(base::Is(r.host.kept, ErrInvalidConfig()));
  ASSERT_EQ(r.host.incidents.size(), 1u);
  EXPECT_EQ(r.host.incidents[0].kind, "auth_failed");
  EXPECT_EQ(r.host.incidents[0].detail, "Stalker portal blocked this MAC (profile status 2)");

  PolicyRig other;
  EXPECT_EQ(other.policy.OnOpenError(other.ctx, base::Errorf("boom")).delay, 11s);
  EXPECT_EQ(other.policy.OnOpenError(other.ctx, base::Errorf("boom")).delay, 22s);
  EXPECT_EQ(other.host.logs[0], "open failed: boom");
}

// The first close is reported at once. Those at 10, 20 and 30 s are only counted, and the one at
// 70 s is reported with a count of 4, which includes itself. A close without a read error is
// called eof.
TEST(Policy, CloseReportsAtMostOncePerMinute) {
  PolicyRig r("m3u", 2);
  r.Close(65s);
  for (int i = 0; i < 3; i++) {
    r.clock.Advance(10s);
    r.policy.OnSegmentEnd(r.ctx, SegmentResult{.duration = 4s, .bytes_in = 10, .read_err = base::Errorf("reset")});
  }
  r.clock.Advance(40s);
  r.policy.OnSegmentEnd(r.ctx, SegmentResult{.duration = 4s, .bytes_in = 10, .read_err = base::Errorf("reset")});
  auto cuts = r.host.Of("cdn_cut");
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].detail, "upstream closed after 65.0s (eof); 1 cut(s) since last report");
  EXPECT_EQ(cuts[1].detail, "upstream closed after 4.0s (reset); 4 cut(s) since last report");
}

TEST(Policy, JitterAddsUpToATenth) {
  // The null host is allowed here because only Jitter is called, which needs none. The empty rand
  // selects the built-in generator, so the loop checks the bounds and not exact values.
  Policy p(PolicyConfig{}, nullptr);
  EXPECT_EQ(p.Jitter(999ms), 999ms);
  for (int i = 0; i < 200; i++) {
    Duration d = p.Jitter(10s);
    ASSERT_GE(d, 10s);
    ASSERT_LE(d, 11s);
  }
}

// Scaling has to reach the ladders and the nested repeat intervals as well as the plain fields: 60
// s becomes 60 ms. The content threshold is stream time and must stay at 10.
TEST(Policy, ScaledTimingsKeepContentMeasures) {
  Timings t = Timings().Scaled(0.001);
  EXPECT_EQ(t.stall, 30ms);
  EXPECT_EQ(t.spaced_ladder[3], 60ms);
  EXPECT_EQ(t.repeat.offair, 600ms);
  EXPECT_EQ(t.frozen_reset_content_s, 10);
}

}  // namespace
}  // namespace luram::ingest
