/*
 * Drives GovImpl through admission, refusal, waiting, stream opens and its plain counters, mostly
 * on time supplied by the test. The admission scripts pass each time to AdmitPass, which decides
 * without sleeping. Acquire does sleep, so its tests use a VirtualClock and run a waiting call on
 * a second thread: the test waits until that call sleeps, may act at that moment, and then moves
 * the time to the wake-up. Waits of a minute thus pass at once and end at exact instants.
 */
#include "internal/ingest/governor.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/ingest/governor_fixture_test.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;
using namespace govtest;

// The governor keeps the clock's address, so the clock must outlive it.
std::shared_ptr<GovImpl> NewTestGovernor(base::ManualClock& clock) {
  return std::make_shared<GovImpl>(
      "", [] { return std::string("fp"); }, &clock);
}

// The reference may point into err, so the error must outlive its use. Another kind of error fails
// the test and yields an empty refusal, which lets the caller's comparisons run without a null
// pointer.
const GovernorError& RefusalOf(const base::Error& err) {
  static const GovernorError none;
  const GovernorError* g = base::As<GovernorError>(err);
  EXPECT_NE(g, nullptr) << err.Message();
  return g ? *g : none;
}

// One request of an admission script: at kT0 + at, a pass for host; either
// admitted at kT0 + departure, busy, or refused with reason and retry.
struct Step {
  Duration at;
  std::string host;
  GovProfile profile;
  GovClass cls;
  bool release;  // hand the place back right after admission
  std::optional<Duration> departure;
  std::string reason = "";  // "busy" or a refusal reason
  Duration retry = Duration::zero();
  // When the request first asked (its admission deadline runs from there);
  // negative: at `at`.
  Duration asked = -1ns;
};

struct Script {
  std::string name;
  std::vector<Step> steps;
  std::function<void(GovImpl&)> setup = nullptr;
};

constexpr auto P = GovClass::kPlayback;
constexpr auto B = GovClass::kBackground;

std::deque<Time> Every(Time first, Duration gap, int n) {
  std::deque<Time> out;
  for (int i = 0; i < n; ++i) out.push_back(first + i * gap);
  return out;
}

TEST(GovernorAdmissionTest, Scripts) {
  // The expected times come from a 350 ms gap per host and a bucket of tokens refilled once a
  // second. An xtream bucket of two gives 0, 350 ms and 1 s; the stalker departures at 0, 350, 700
  // and 1050 ms, then 2 s, fit one of three. In the queue script the next departure would be 7 s,
  // past the 6 s limit; the second refusal names 7 s again, so the first used nothing up.
  std::vector<Script> scripts = {
      {"fresh xtream host: at once, 350 ms, then one token a second",
       {{0s, "x:80", X, P, true, 0s}, {0s, "x:80", X, P, true, 350ms}, {350ms, "x:80", X, P, true, 1s}}},
      {"xtream host polls while a request is in flight, then refuses after 6 s",
       {{0s, "x:80", X, P, false, 0s},
        {0s, "x:80", X, P, false, std::nullopt, "busy"},
        {6s, "x:80", X, P, false, std::nullopt, "busy", 0s, 0s},
        {6s + 1ms, "x:80", X, P, false, std::nullopt, "in_flight", 1s, 0s},
        // A request that asks later has its own deadline.
        {6s + 1ms, "x:80", X, P, false, std::nullopt, "busy"}}},
      {"m3u hosts keep the same one-at-a-time rule",
       {{0s, "m:80", M, P, false, 0s}, {0s, "m:80", M, P, false, std::nullopt, "busy"}}},
      {"stalker host: no in-flight limit, 350 ms apart",
       {{0s, "s:80", S, P, false, 0s}, {0s, "s:80", S, P, false, 350ms}, {0s, "s:80", S, P, false, 700ms}}},
      {"any two requests leave 87.5 ms apart over all hosts",
       {{0s, "a:80", X, P, true, 0s}, {0s, "b:80", X, P, true, 87500us}, {0s, "c:80", S, P, true, 175ms}}},
      {"a departure beyond 6 s is refused as queue and consumes nothing",
       {{0s, "s:80", S, P, false, 0s},
        {0s, "s:80", S, P, false, 350ms},
        {0s, "s:80", S, P, false, 700ms},
        {0s, "s:80", S, P, false, 1050ms},
        {0s, "s:80", S, P, false, 2s},
        {0s, "s:80", S, P, false, 3s},
        {0s, "s:80", S, P, false, 4s},
        {0s, "s:80", S, P, false, 5s},
        {0s, "s:80", S, P, false, 6s},
        {0s, "s:80", S, P, false, std::nullopt, "queue", 7s},
        {0s, "s:80", S, P, false, std::nullopt, "queue", 7s},
        // Background requests may wait 12 s.
        {0s, "s:80", S, B, false, 7s}}},
      {"a silenced host refuses every class and profile",
       {{0s, "q:80", X, P, true, std::nullopt, "cooldown", 90s},
        {10s, "q:80", X, B, true, std::nullopt, "cooldown", 80s},
        {20s, "q:80", S, P, true, std::nullopt, "cooldown", 70s},
        {90s, "q:80", X, P, true, 90s}},
       [](GovImpl& g) {
         PersistedHost p;
         p.blocked_until = kT0 + 90s;
         p.block_reason = "429";
         g.RestoreHost("q:80", p);
       }},
      {"600 stalker departures in ten minutes refuse for 60 s",
       {{0s, "s:80", S, P, true, std::nullopt, "budget_10min", 60s},
        {0s, "s:80", S, B, true, std::nullopt, "budget_10min", 60s},
        {100s, "s:80", S, P, true, 100s}},
       [](GovImpl& g) {
         // The newest departure is 0.999 s old, so all 600 lie within ten minutes. The oldest
         // would leave after 0.6 s, yet the refusal names a flat 60 s.
         PersistedHost p;
         // The oldest is 599.4 s old; by +100 s the oldest hundred have left.
         p.log = Every(kT0 - 599400ms, 999ms, 600);
         g.RestoreHost("s:80", p);
       }},
      {"3000 stalker departures in the hour refuse until the oldest is an hour old",
       {{0s, "s:80", S, P, true, std::nullopt, "budget_hour", 600s},
        {600s, "s:80", S, P, true, std::nullopt, "budget_hour", 0s},
        {600s + 1ms, "s:80", S, P, true, 600s + 1ms}},
       [](GovImpl& g) {
         // The oldest turns an hour old at 600 s and still counts at that very instant, where the
         // retry is 0; one millisecond later there is room.
         PersistedHost p;
         p.log = Every(kT0 - 3000s, 800ms, 3000);  // none in the last ten minutes
         g.RestoreHost("s:80", p);
       }},
      {"150 background requests in ten minutes spend the background budget only",
       {{0s, "s:80", S, B, true, std::nullopt, "class_budget", 300s}, {0s, "s:80", S, P, true, 0s}},
       [](GovImpl& g) {
         // The requests stand in both lists, as the host's log takes in both classes. The oldest,
         // 300 s old, leaves the ten-minute window in another 300 s, which is the retry.
         PersistedHost p;
         p.log = Every(kT0 - 300s, 1s, 150);
         p.log_by_class["background"] = p.log;
         g.RestoreHost("s:80", p);
       }},
  };
  for (const Script& sc : scripts) {
    SCOPED_TRACE(sc.name);
    base::ManualClock clock(kT0);
    auto gov = NewTestGovernor(clock);
    if (sc.setup) sc.setup(*gov);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& st = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      Time now = kT0 + st.at;
      Duration asked = st.asked < Duration::zero() ? st.at : st.asked;
      // The deadline counts from the first asking. At 6.001 s a request that asked at 0 has passed
      // its 6 s and is refused as "in_flight", while one that asks just then may wait until 12.001
      // s and is told busy.
      auto pass = gov->AdmitPass(st.host, st.profile, st.cls, now, kT0 + asked + gov->MaxWait(st.cls));
      if (st.departure) {
        ASSERT_EQ(pass.kind, GovImpl::Pass::kAdmitted) << pass.err.Message();
        EXPECT_EQ(pass.departure - kT0, *st.departure);
        if (st.release) gov->Release(st.host);
      } else if (st.reason == "busy") {
        EXPECT_EQ(pass.kind, GovImpl::Pass::kBusy);
      } else {
        ASSERT_EQ(pass.kind, GovImpl::Pass::kRefused);
        const GovernorError& g = RefusalOf(pass.err);
        EXPECT_EQ(g.reason, st.reason);
        EXPECT_EQ(g.host, st.host);
        EXPECT_EQ(g.retry_after, st.retry);
      }
    }
  }
}

// Rounds to the nearest second, so 119.6 s becomes 2m0s and 0.4 s becomes 0s. Units below the
// largest one are written even when zero.
TEST(GovernorErrorTest, MessageRoundsTheRetryToWholeSeconds) {
  struct Case {
    Duration retry;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{119600ms, "governor refused h:80 (queue), retry in 2m0s"},
                                         {45s, "governor refused h:80 (queue), retry in 45s"},
                                         {400ms, "governor refused h:80 (queue), retry in 0s"},
                                         {3h + 1min, "governor refused h:80 (queue), retry in 3h1m0s"}}) {
    EXPECT_EQ(NewGovernorError("h:80", c.retry, "queue").Message(), c.text);
  }
}

// A clock for one sleeping task at a time: a sleep waits until the test
// moves the time to its end, so every wake happens exactly where the code
// under test asked for it.
class VirtualClock final : public base::Clock {
 public:
  explicit VirtualClock(Time t) : now_(t) {}
  Time Now() const override {
    std::scoped_lock lock(mu_);
    return now_;
  }
  bool Sleep(const base::Context& ctx, Duration d) const override {
    // With no time to wait no sleeper is announced, so a call that needs no delay can run on the
    // test's own thread.
    if (d <= Duration::zero()) return !ctx.IsDone();
    // Taking the mutex keeps a cancellation from falling between the check of the condition below
    // and the start of the wait. The callback is set up before this thread locks, since run at
    // once it would need the same mutex.
    auto reg = ctx.OnDone([this] {
      std::scoped_lock lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    Time wake = now_ + d;
    // Tells WaitForSleeper that a task sleeps, and WakeSleeper how far to move the time.
    pending_ = wake;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= wake || ctx.IsDone(); });
    pending_.reset();
    return now_ >= wake;
  }
  // Waits until a task sleeps (true) or done is set (false).
  bool WaitForSleeper(const std::atomic<bool>& done) const {
    // Setting done signals no one, so the wait looks again every 5 ms.
    std::unique_lock lock(mu_);
    while (!pending_ && !done) cv_.wait_for(lock, 5ms);
    return pending_.has_value();
  }
  // Moves the time to the sleeper's wake-up.
  void WakeSleeper() {
    std::scoped_lock lock(mu_);
    if (pending_) now_ = *pending_;
    // Cleared here and not left to the sleeper, which may not have run yet; otherwise
    // WaitForSleeper would report the same sleep a second time.
    pending_.reset();
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  mutable std::optional<Time> pending_;
};

std::shared_ptr<GovImpl> NewVirtualGovernor(VirtualClock& clock) {
  return std::make_shared<GovImpl>(
      "", [] { return std::string("fp"); }, &clock);
}

// Runs fn on its own task, waking each of its sleeps in turn; before_wake
// sees the time already passed, while fn sleeps.
template <typename Fn>
auto RunOnVirtualTime(VirtualClock& clock, Fn fn, std::function<void(Duration)> before_wake = nullptr) {
  std::atomic<bool> done{false};
  // Written before done is set and read after the join, so it needs no lock. Its type must have a
  // default constructor.
  decltype(fn()) result;
  std::thread t([&] {
    result = fn();
    done = true;
  });
  Time start = clock.Now();
  while (clock.WaitForSleeper(done)) {
    if (before_wake) before_wake(clock.Now() - start);
    clock.WakeSleeper();
  }
  t.join();
  return result;
}

TEST(GovernorAcquireTest, SecondXtreamRequestGetsInOnceTheFirstIsReleased) {
  VirtualClock clock(kT0);
  auto gov = NewVirtualGovernor(clock);
  // Departs at once without sleeping, so it may run on the test's thread, where no one would wake
  // it.
  auto first = gov->Acquire(base::Context(), "x:80", X, P);
  ASSERT_TRUE(first);
  auto second = RunOnVirtualTime(
      clock, [&] { return gov->Acquire(base::Context(), "x:80", X, P); },
      [&](Duration elapsed) {
        // A busy host is polled every 50 ms, so a sleep does begin at exactly 2 s. The release
        // falls within that sleep and is seen at its end, 2.05 s.
        if (elapsed == 2s) first->Release();
      });
  ASSERT_TRUE(second) << second.error().Message();
  // Admitted by the first poll after the release, with no further wait.
  EXPECT_EQ(clock.Now() - kT0, 2050ms);
  first->Release();  // a second release changes nothing
  second->Release();
  auto third = gov->AdmitPass("x:80", X, P, clock.Now(), clock.Now() + 6s);
  EXPECT_EQ(third.kind, GovImpl::Pass::kAdmitted);
}

TEST(GovernorAcquireTest, UnreleasedXtreamRequestMakesTheNextFailAfterSixSeconds) {
  VirtualClock clock(kT0);
  auto gov = NewVirtualGovernor(clock);
  auto first = gov->Acquire(base::Context(), "x:80", X, P);
  ASSERT_TRUE(first);
  auto second = RunOnVirtualTime(clock, [&] { return gov->Acquire(base::Context(), "x:80", X, P); });
  ASSERT_FALSE(second);
  EXPECT_EQ(RefusalOf(second.error()).reason, "in_flight");
  EXPECT_EQ(RefusalOf(second.error()).retry_after, 1s);
  // The poll at 6 s is still in time; the one at 6.05 s is past the deadline and refuses.
  EXPECT_EQ(clock.Now() - kT0, 6050ms);
}

TEST(GovernorAcquireTest, CancelledWaitHandsBackItsPlaceButKeepsTheSpacing) {
  struct Case {
    GovProfile profile;
    Duration next;  // departure of the request after the cancelled one
  };
  // Stalker: 350 ms after the cancelled departure (350 ms). Xtream: no longer
  // in flight, and its bucket of two is empty until 1 s.
  for (const Case& c : std::vector<Case>{{S, 700ms}, {X, 1s}}) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    VirtualClock clock(kT0);
    auto gov = NewVirtualGovernor(clock);
    ASSERT_TRUE(gov->Acquire(base::Context(), "h:80", c.profile, P));  // released at once
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::atomic<bool> done{false};
    base::Result<Permit> second = base::Fail(base::Errorf("not run"));
    std::thread t([&, ctx = ctx] {
      second = gov->Acquire(ctx, "h:80", c.profile, P);
      done = true;
    });
    // The request must have its departure and be waiting for it before the cancel; cancelled
    // earlier, it might have taken no place to hand back.
    ASSERT_TRUE(clock.WaitForSleeper(done));
    cancel();
    t.join();
    ASSERT_FALSE(second);
    EXPECT_TRUE(base::Is(second.error(), base::Canceled()));
    auto next = gov->AdmitPass("h:80", c.profile, P, kT0, kT0 + 6s);
    ASSERT_EQ(next.kind, GovImpl::Pass::kAdmitted);
    EXPECT_EQ(next.departure - kT0, c.next);
  }
}

TEST(GovernorStreamOpenTest, BudgetPerHostAndOverall) {
  VirtualClock clock(kT0);
  auto gov = NewVirtualGovernor(clock);
  // a:80 opens at 0..11 s, 24 opens overall at 11 s.
  for (int i = 0; i < 12; ++i) {
    RunOnVirtualTime(clock, [&] { return gov->SleepCtx(base::Context(), i == 0 ? 0s : 1s); });
    gov->RecordStreamOpen("a:80");
  }
  struct Case {
    std::string host;
    Duration at;
    Duration wait;
  };
  for (const Case& c : std::vector<Case>{{"a:80", 12s, 48s}, {"b:80", 12s, 0s}, {"a:80", 59s, 1s}, {"a:80", 60s, 0s}}) {
    // Twelve opens in 60 s fill a host's budget. At 12 s the open of 0 s has 48 s to stay, at 59 s
    // one second; b:80 has none of its own and passes. The max evens out a wait below zero.
    EXPECT_EQ(std::max(gov->StreamOpenWait(c.host, kT0 + c.at), Duration::zero()), c.wait)
        << c.host << " at " << c.at.count();
  }
  // Brings the total to 24 at 11 s, so c:80 must wait although it opened nothing: 60 s - 11 s is
  // the 49 s of the log line.
  for (int i = 0; i < 12; ++i) gov->RecordStreamOpen("b:80");

  std::vector<std::string> lines;
  gov->SetLog([&](std::string_view l) { lines.emplace_back(l); });
  auto err = RunOnVirtualTime(clock, [&] { return gov->WaitStreamOpen(base::Context(), "c:80"); });
  EXPECT_FALSE(err) << err.Message();
  // The oldest open (0 s) leaves the window after 60 s; plus the 50 ms slack.
  EXPECT_EQ(clock.Now() - kT0, 60050ms);
  EXPECT_EQ(lines, std::vector<std::string>{"governor: stream-open budget reached on c:80, waiting 49s"});
}

TEST(GovernorCountsTest, SlotsAndRunningEngines) {
  base::ManualClock clock(kT0);
  auto gov = NewTestGovernor(clock);
  gov->ReleaseSlot("xtream|h|u");  // nothing held: nothing changes
  EXPECT_TRUE(gov->TakeSlot("xtream|h|u", 0));
  // This refusal shows that the release with nothing held did not push the count below zero. A
  // limit of 0 lets one through, then no second.
  EXPECT_FALSE(gov->TakeSlot("xtream|h|u", 0));
  EXPECT_FALSE(gov->TakeSlot("xtream|h|u", 1));
  EXPECT_TRUE(gov->TakeSlot("xtream|h|u", 2));
  gov->ReleaseSlot("xtream|h|u");
  gov->ReleaseSlot("xtream|h|u");
  gov->ReleaseSlot("xtream|h|u");
  EXPECT_TRUE(gov->TakeSlot("xtream|h|u", 1));
  EXPECT_TRUE(gov->TakeSlot("m3u|a1", 1));  // accounts count apart

  // An end without a start must leave zero and not -1, or the two starts that follow would count
  // as one.
  gov->StreamEnded("stalker|p|AA");
  EXPECT_EQ(gov->ActiveStreams("stalker|p|AA"), 0);
  gov->StreamStarted("stalker|p|AA");
  gov->StreamStarted("stalker|p|AA");
  EXPECT_EQ(gov->ActiveStreams("stalker|p|AA"), 2);
  gov->StreamEnded("stalker|p|AA");
  gov->StreamEnded("stalker|p|AA");
  gov->StreamEnded("stalker|p|AA");
  EXPECT_EQ(gov->ActiveStreams("stalker|p|AA"), 0);

  gov->RememberEndpoint("portal", "/stalker_portal/server/load.php");
  EXPECT_EQ(gov->Endpoint("portal"), "/stalker_portal/server/load.php");
  gov->ForgetEndpoint("portal");
  EXPECT_EQ(gov->Endpoint("portal"), "");
}

TEST(GovernorHandleTest, EmptyHandleGetsAPrivateGovernor) {
  Governor shared = NewGovernor("");
  ASSERT_FALSE(shared.empty());
  EXPECT_EQ(GovernorOrPrivate(shared, "").get(), shared.impl().get());
  // Two empty handles get governors of their own, so neither spends the other's budgets.
  auto a = GovernorOrPrivate(Governor(), "");
  auto b = GovernorOrPrivate(Governor(), "");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
}

TEST(GovernorRealTimeTest, StalkerRequestsLeaveSpacedOnTheSystemClock) {
  Governor g = NewGovernor("");
  auto start = std::chrono::steady_clock::now();
  auto first = g.impl()->Acquire(base::Context(), "portal:80", S, P);
  auto second = g.impl()->Acquire(base::Context(), "portal:80", S, P);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Leaves 10 ms of slack below the 350 ms gap; the upper bound is loose enough for a busy
  // machine.
  EXPECT_GE(elapsed, 340ms);
  EXPECT_LT(elapsed, 2s);
}

}  // namespace
}  // namespace luram::ingest
