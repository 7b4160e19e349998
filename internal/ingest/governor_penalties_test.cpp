#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/ingest/governor.h"
#include "internal/ingest/governor_fixture_test.h"
#include "internal/ingest/governor_state.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;
using namespace govtest;

// One report at kT0 + at, and the silence it must answer.
enum class Kind { k429, kBan, kAuth, kTransport, kDNS, kSuccess, kRemaining };
struct Report {
  Duration at;
  Kind kind;
  GovProfile profile;
  Duration want;  // the answer; for kSuccess the host's remaining silence after it
  Duration retry = Duration::zero();
  std::string host = "h:80";
};

struct PenaltyScript {
  std::string name;
  std::vector<Report> reports;
  std::function<void(GovImpl&)> setup = nullptr;
};

Duration Send(GovImpl& g, const Report& r) {
  switch (r.kind) {
    case Kind::k429:
      return g.Penalize429(r.host, r.profile, r.retry);
    case Kind::kBan:
      return g.PenalizeBan(r.host, r.profile);
    case Kind::kAuth:
      return g.PenalizeAuth(r.host, r.profile);
    case Kind::kTransport:
      return g.NoteTransportFailure(r.host, r.profile, false);
    case Kind::kDNS:
      return g.NoteTransportFailure(r.host, r.profile, true);
    case Kind::kSuccess:
      g.NoteSuccess(r.host);
      return g.Remaining(r.host);
    case Kind::kRemaining:
      return g.Remaining(r.host);
  }
  return -1s;
}

constexpr auto k429 = Kind::k429;
constexpr auto kBan = Kind::kBan;
constexpr auto kAuth = Kind::kAuth;
constexpr auto kTr = Kind::kTransport;
constexpr auto kDNS = Kind::kDNS;
constexpr auto kOK = Kind::kSuccess;
constexpr auto kLeft = Kind::kRemaining;

TEST(GovernorPenaltyTest, Scripts) {
  std::vector<PenaltyScript> scripts = {
      {"xtream 429 each time the silence ends doubles to ten minutes; a success starts again",
       {{0s, k429, X, 45s},
        {45s, k429, X, 90s},
        {135s, k429, X, 180s},
        {315s, k429, X, 360s},
        {675s, k429, X, 600s},
        {1275s, k429, X, 600s},
        {1875s, kOK, X, 0s},
        {1875s, k429, X, 45s}}},
      {"m3u hosts back off alike; Retry-After longer than the step wins",
       {{0s, k429, M, 900s, 900s}, {900s, k429, M, 90s, 30s}}},
      {"a 429 during a silence counts nothing and never shortens it",
       {{0s, k429, X, 900s, 900s},
        {10s, k429, X, 890s},  // step 45 s ends before the running silence
        {900s, k429, X, 90s},  // second counted 429
        {950s, k429, X, 90s},  // counter stays at 2; its 90 s outlast the 40 s left
        {1035s, kLeft, X, 5s},
        {1040s, kLeft, X, 0s}}},
      {"stalker: both ladders climb one strike counter up to their last rung",
       {{0s, kBan, S, 15min},
        {15min, k429, S, 3min},
        {18min, kBan, S, 60min},
        {78min, k429, S, 30min},
        {108min, kBan, S, 120min},
        {228min, k429, S, 30min},
        {258min, kBan, S, 120min}}},
      {"stalker: a strike more than six hours after the previous one starts again",
       {{0s, kBan, S, 15min},
        {15min, kBan, S, 30min},              // strike at 15 min
        {15min + 6h, kBan, S, 60min},         // exactly six hours later: remembered
        {13h + 15min + 1s, k429, S, 1min}}},  // six hours and a second after that
      {"stalker: a report while silenced answers the time left and changes nothing",
       {{0s, k429, S, 1min},
        {10s, k429, S, 50s},
        {20s, k429, S, 300s, 300s},  // a longer Retry-After is answered, not set
        {30s, kBan, S, 30min},       // silenced by a 429, not a ban: second strike
        {40s, kBan, S, 29min + 50s},
        {40s, k429, S, 29min + 50s},
        {30min + 30s, k429, S, 10min},  // third strike
        {30min + 30s, kLeft, S, 10min}}},
      {"a success clears counters but never lifts a silence; a portal keeps its strikes",
       {{0s, kBan, S, 15min},
        {1min, kOK, S, 14min},
        {15min, kBan, S, 30min},
        {45min, kOK, S, 0s},
        {45min, kBan, S, 60min}}},
      {"xtream and m3u: ban, rejected credentials and lookups silence 120 s",
       {{0s, kBan, X, 120s},
        {0s, kBan, M, 120s, 0s, "m:80"},
        {0s, kAuth, X, 120s, 0s, "a:80"},
        {0s, kAuth, S, 120s, 0s, "s:80"},
        {0s, kDNS, X, 120s, 0s, "d:80"},
        {60s, kAuth, X, 120s},  // each moves the end later
        {100s, kBan, X, 120s}}},
      {"a shorter silence answers the longer one in force",
       {{0s, k429, X, 600s, 600s}, {0s, kBan, X, 600s}, {0s, kAuth, X, 600s}, {0s, kDNS, X, 600s}}},
      {"the fourth transport failure silences 60 s and the count starts again",
       {{0s, kTr, X, 0s},
        {1s, kTr, X, 0s},
        {2s, kTr, X, 0s},
        {3s, kTr, X, 60s},
        {63s, kTr, X, 0s},
        {64s, kDNS, X, 120s},  // a lookup failure silences at once and counts nothing
        {184s, kTr, X, 0s},
        {185s, kTr, X, 0s},
        {186s, kTr, X, 60s}}},
      {"a success restarts the transport count",
       {{0s, kTr, S, 0s},
        {1s, kTr, S, 0s},
        {2s, kTr, S, 0s},
        {3s, kOK, S, 0s},
        {4s, kTr, S, 0s},
        {5s, kTr, S, 0s},
        {6s, kTr, S, 0s},
        {7s, kTr, S, 60s}}},
      {"a Retry-After is bounded by a day and never negative",
       {{0s, k429, X, 24h, 1000h}, {0s, k429, S, 24h, 1000h, "s:80"}, {0s, k429, X, 45s, -5s, "n:80"}}},
      {"a portal restored from the file counts as xtream: a success clears its strikes",
       {{0s, kOK, S, 0s}, {0s, kBan, S, 15min}},
       [](GovImpl& g) {
         PersistedHost p;
         p.strikes = 3;
         p.last_strike_at = kT0 - 1h;
         g.RestoreHost("h:80", p);
       }},
      {"a restored counter goes on from where it was",
       {{0s, k429, X, 360s}},
       [](GovImpl& g) {
         PersistedHost p;
         p.penalty_429 = 3;
         g.RestoreHost("h:80", p);
       }},
  };
  for (const PenaltyScript& sc : scripts) {
    SCOPED_TRACE(sc.name);
    base::ManualClock clock(kT0);
    auto gov = std::make_shared<GovImpl>(
        "", [] { return std::string("fp"); }, &clock);
    if (sc.setup) sc.setup(*gov);
    for (size_t i = 0; i < sc.reports.size(); ++i) {
      const Report& r = sc.reports[i];
      clock.Set(kT0 + r.at);
      EXPECT_EQ(Send(*gov, r), r.want) << "report " << i;
    }
  }
}

TEST(GovernorPenaltyTest, SilenceRefusesAdmissionWithItsCause) {
  base::ManualClock clock(kT0);
  auto gov = std::make_shared<GovImpl>(
      "", [] { return std::string("fp"); }, &clock);
  EXPECT_EQ(gov->PenalizeBan("s:80", S), 15min);
  auto pass = gov->AdmitPass("s:80", S, GovClass::kBackground, kT0 + 1min, kT0 + 2min);
  ASSERT_EQ(pass.kind, GovImpl::Pass::kRefused);
  const auto* g = base::As<GovernorError>(pass.err);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->reason, "cooldown");
  EXPECT_EQ(g->retry_after, 14min);
  PersistedGov snap = gov->Snapshot();
  ASSERT_EQ(snap.hosts.count("s:80"), 1u);
  const PersistedHost& p = snap.hosts.at("s:80");
  EXPECT_EQ(p.blocked_until, kT0 + 15min);
  EXPECT_EQ(p.block_reason, "banned");
  EXPECT_EQ(p.block_fingerprint, "fp");
  EXPECT_EQ(p.strikes, 1);
  EXPECT_EQ(p.last_strike_at, kT0);
}

// A network whose fingerprint the test sets.
struct Network {
  std::mutex mu;
  std::string fp = "A";
  std::function<std::string()> Fn() {
    return [this] {
      std::scoped_lock lock(mu);
      return fp;
    };
  }
  void Set(std::string f) {
    std::scoped_lock lock(mu);
    fp = std::move(f);
  }
};

TEST(GovernorFingerprintTest, TheLiftIsLoggedWithoutTheGovernorsLock) {
  base::ManualClock clock(kT0);
  Network net;
  auto gov = std::make_shared<GovImpl>("", net.Fn(), &clock);
  // A log that reaches back into the governor from another task, as the
  // recorder's log may: under the governor's lock that task would wait.
  std::vector<std::thread> callers;
  std::vector<bool> answered;
  gov->SetLog([&](std::string_view) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    callers.emplace_back([gov, done] {
      gov->Fingerprint();
      done->set_value();
    });
    answered.push_back(f.wait_for(std::chrono::seconds(2)) == std::future_status::ready);
  });
  gov->PenalizeBan("s:80", S);
  net.Set("B");
  clock.Set(kT0 + 60s);
  EXPECT_EQ(gov->Remaining("s:80"), 0s);
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, std::vector<bool>{true});
}

TEST(GovernorFingerprintTest, ChangeOfNetworkLiftsSilencesSetUnderAnother) {
  base::ManualClock clock(kT0);
  Network net;
  auto gov = std::make_shared<GovImpl>("", net.Fn(), &clock);
  std::vector<std::string> lines;
  gov->SetLog([&](std::string_view l) { lines.emplace_back(l); });

  // Under A: a portal banned, hosts silenced by a 429 (over by 45 s) and by
  // rejected credentials, and three transport failures counted.
  EXPECT_EQ(gov->PenalizeBan("s:80", S), 15min);
  EXPECT_EQ(gov->PenalizeBan("s:80", S), 15min);  // the same silence, no second strike
  EXPECT_EQ(gov->Penalize429("x:80", X, 0s), 45s);
  EXPECT_EQ(gov->PenalizeAuth("old:80", X), 120s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gov->NoteTransportFailure("t:80", X, false), 0s);
  clock.Set(kT0 + 10s);
  EXPECT_EQ(gov->PenalizeBan("late:80", S), 15min);

  const std::string three = "governor: local address changed, 3 silence(s) lifted";
  struct Step {
    Duration at;
    std::string fp;  // the network from now on
    std::vector<std::pair<std::string, Duration>> remaining;
    std::vector<std::string> lines;  // every line logged so far
  };
  std::vector<Step> steps = {
      // Another network, but the last test was 20 s ago: nothing yet.
      {20s, "B", {{"s:80", 14min + 40s}, {"x:80", 25s}}, {}},
      // B is seen; the three silences still running go, the one over stays
      // over.
      {50s, "B", {{"s:80", 0s}, {"old:80", 0s}, {"late:80", 0s}, {"x:80", 0s}}, {three}},
      // No address at all says nothing: B stays.
      {80s, "", {{"s:80", 0s}}, {three}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at.count());
    net.Set(st.fp);
    clock.Set(kT0 + st.at);
    for (const auto& [host, want] : st.remaining) EXPECT_EQ(gov->Remaining(host), want) << host;
    EXPECT_EQ(lines, st.lines);
  }
  EXPECT_EQ(gov->Fingerprint(), "B");

  // A lifted portal starts its ladder again; transport counts stay; a host
  // whose silence was already over keeps its 429 counter.
  EXPECT_EQ(gov->PenalizeBan("s:80", S), 15min);
  EXPECT_EQ(gov->NoteTransportFailure("t:80", X, false), 60s);
  EXPECT_EQ(gov->Penalize429("x:80", X, 0s), 90s);

  // Back to A: the three silences set under B go.
  clock.Set(kT0 + 120s);
  net.Set("A");
  EXPECT_EQ(gov->Remaining("s:80"), 0s);
  EXPECT_EQ(lines, (std::vector<std::string>{three, three}));
  EXPECT_EQ(gov->Fingerprint(), "A");

  // Silences carry the fingerprint of the latest test: set between a change
  // and the test that sees it, they count as set under the old network.
  EXPECT_EQ(gov->PenalizeAuth("a:80", X), 120s);
  clock.Set(kT0 + 150s);
  net.Set("B");
  EXPECT_EQ(gov->PenalizeAuth("b:80", X), 120s);
  EXPECT_EQ(gov->Remaining("a:80"), 0s);
  EXPECT_EQ(gov->Remaining("b:80"), 0s);
  EXPECT_EQ(lines.back(), "governor: local address changed, 2 silence(s) lifted");
  EXPECT_EQ(gov->PenalizeAuth("b2:80", X), 120s);
  clock.Set(kT0 + 180s);
  EXPECT_EQ(gov->Remaining("b2:80"), 90s);
}

}  // namespace
}  // namespace luram::ingest
