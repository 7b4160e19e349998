// The real-time pace tracker against content that arrives the ways
// providers deliver it, on a clock of the test's own.
#include "internal/ingest/pace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;

// Content seconds delivered by wall second t.
using Profile = std::function<double(double t)>;

// Steps of `seg` seconds of content, each handed over `delay` seconds after
// it aired, at `rate` of real time.
Profile Segments(double seg, double delay, double rate = 1) {
  return [=](double t) {
    double aired = std::floor((t - delay) * rate / seg) * seg;
    return std::max(0.0, aired);
  };
}

// A restreamer's bursts: `seg` seconds of content at once, the first at
// the start, then one every seg / rate seconds.
Profile Bursts(double seg, double rate = 1) {
  return [=](double t) { return (std::floor(t * rate / seg) + 1) * seg; };
}

TEST(Pace, SlowOnlyWhenTheContentIsSlowAndHolesOnlyWhereTimeStaysLost) {
  struct Case {
    const char* name;
    Profile content;
    base::Duration step;
    double run;      // wall seconds observed
    double slow_by;  // a slowness verdict by this wall second; 0: none
    double not_before;
    double hole;  // seconds told as a hole, in one verdict; 0: none
  } cases[] = {
      {"real time", [](double t) { return t; }, {}, 600, 0, 0, 0},
      {"four silent seconds every half minute, then caught up",
       [](double t) {
         double p = std::fmod(t, 30);
         return t - (p < 4 ? p : 0);
       },
       {},
       600,
       0,
       0,
       0},
      {"a slow first three seconds",
       [](double t) { return t < 3 ? 0.3 * t : std::min(t, 0.9 + 2 * (t - 3)); },
       {},
       120,
       0,
       0,
       0},
      {"a clock half a percent slow for two hours", [](double t) { return 0.995 * t; }, {}, 7200, 0, 0, 0},
      {"HLS, 6 s segments seen up to a reload late", Segments(6, 4), 12s, 600, 0, 0, 0},
      {"bursts of 6 s", Bursts(6), {}, 600, 0, 0, 0},
      {"bursts of 10 s", Bursts(10), {}, 600, 0, 0, 0},
      {"bursts of 12 s", Bursts(12), {}, 600, 0, 0, 0},
      {"the first second, 15 s of nothing, then real time behind live",
       [](double t) { return t < 16 ? 1 : t - 15; },
       {},
       600,
       0,
       0,
       16},
      {"half the rate from the tenth second",
       [](double t) { return t < 10 ? t : 10 + (t - 10) / 2; },
       {},
       120,
       31,
       22,
       0},
      {"a twentieth from the tenth second",
       [](double t) { return t < 10 ? t : 10 + (t - 10) / 20; },
       {},
       120,
       31,
       16,
       0},
      {"HLS at half the rate", Segments(6, 4, 0.5), 12s, 600, 80, 20, 0},
      {"bursts of 12 s at half the rate", Bursts(12, 0.5), {}, 600, 125, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pace pace;
    const base::Duration start = std::chrono::hours(1000);
    double slow_at = 0;
    std::optional<PaceVerdict> slow;
    std::vector<double> holes;
    bool moved = false;
    for (double t = 0; t <= c.run && !slow_at; t += 0.1) {
      auto now = start + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(t));
      // As the engine does, measured from the connection's first content.
      if (!moved && c.content(t) == 0) continue;
      moved = true;
      auto v = pace.Observe(now, 100 + c.content(t), c.step);
      if (v && v->slow) {
        slow_at = t;
        slow = v;
      } else if (v) {
        holes.push_back(v->lost_seconds);
      }
    }
    if (c.hole == 0) {
      EXPECT_TRUE(holes.empty()) << holes.size() << " holes, the first " << holes[0];
    } else {
      ASSERT_EQ(holes.size(), 1u);
      EXPECT_NEAR(holes[0], c.hole, 0.5);
    }
    if (c.slow_by == 0) {
      EXPECT_EQ(slow_at, 0);
      EXPECT_TRUE(pace.KeptRealTime());
      continue;
    }
    ASSERT_GT(slow_at, 0);
    EXPECT_LE(slow_at, c.slow_by);
    EXPECT_GE(slow_at, c.not_before);
    EXPECT_GT(slow->lost_seconds, 6);
    EXPECT_LT(slow->rate, 0.8);
    EXPECT_GE(base::SecondsOf(slow->over), 30);
    EXPECT_FALSE(pace.KeptRealTime());
  }
}

// A stream that stays slow is told over again, each time with the seconds
// lost since the verdict before, so that the sum is what did not arrive.
TEST(Pace, AStreamThatStaysSlowIsToldWindowByWindow) {
  Pace pace;
  double told = 0;
  int verdicts = 0;
  for (double t = 0; t <= 300; t += 0.1) {
    auto v = pace.Observe(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(t)), t / 2, {});
    if (v) {
      EXPECT_TRUE(v->slow);
      EXPECT_NEAR(v->rate, 0.5, 0.02);
      told += v->lost_seconds;
      verdicts++;
    }
  }
  EXPECT_GE(verdicts, 8);
  EXPECT_NEAR(told, 150, 16);  // up to the last window's, not yet told
}

TEST(Pace, ResetForgetsTheLag) {
  auto at = [](double t) { return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(t)); };
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "not reset");
    Pace pace;
    // Ten seconds at a twentieth of real time, then real time.
    int verdicts = 0;
    for (double t = 0; t <= 10; t += 0.1) verdicts += pace.Observe(at(t), t / 20, {}) ? 1 : 0;
    // A pause of the reader's own: what follows is measured afresh.
    if (reset) pace.Reset();
    for (double t = 10; t <= 200; t += 0.1) verdicts += pace.Observe(at(t), 0.5 + (t - 10), {}) ? 1 : 0;
    EXPECT_EQ(verdicts, reset ? 0 : 1);
  }
}

}  // namespace
}  // namespace luram::ingest
