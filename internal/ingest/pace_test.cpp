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

TEST(Pace, BehindRealTimeOnlyWhenTheContentIsSlow) {
  struct Case {
    const char* name;
    Profile content;
    base::Duration slack;
    double run;          // wall seconds observed
    double tripped_by;   // a verdict by this wall second; 0: none
    double not_before;
  } cases[] = {
      {"real time", [](double t) { return t; }, {}, 600, 0, 0},
      {"four silent seconds every half minute, then caught up",
       [](double t) { double p = std::fmod(t, 30); return t - (p < 4 ? p : 0); }, {}, 600, 0, 0},
      {"a slow first three seconds", [](double t) { return t < 3 ? 0.3 * t : std::min(t, 0.9 + 2 * (t - 3)); }, {},
       120, 0, 0},
      {"a clock half a percent slow for two hours", [](double t) { return 0.995 * t; }, {}, 7200, 0, 0},
      {"HLS, 6 s segments seen up to a reload late", Segments(6, 4), 12s, 600, 0, 0},
      {"half the rate from the tenth second", [](double t) { return t < 10 ? t : 10 + (t - 10) / 2; }, {}, 120,
       10 + 12.5, 10 + 11.5},
      {"a twentieth from the tenth second", [](double t) { return t < 10 ? t : 10 + (t - 10) / 20; }, {}, 120,
       10 + 6.6, 10 + 6},
      {"HLS at half the rate", Segments(6, 4, 0.5), 12s, 600, 60, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pace pace(6s, 60s);
    const base::Time start = base::Time(std::chrono::hours(1000));
    double tripped = 0;
    std::optional<Behind> verdict;
    for (double t = 0; t <= c.run && !tripped; t += 0.1) {
      auto now = start + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(t));
      if ((verdict = pace.Observe(now, c.content(t), c.slack))) tripped = t;
    }
    if (c.tripped_by == 0) {
      EXPECT_EQ(tripped, 0);
      continue;
    }
    ASSERT_GT(tripped, 0);
    EXPECT_LE(tripped, c.tripped_by);
    EXPECT_GE(tripped, c.not_before);
    EXPECT_GT(verdict->lost_seconds, 6 + base::SecondsOf(c.slack));
    EXPECT_LT(verdict->rate, 0.6);
  }
}

TEST(Pace, ResetForgetsTheLeadAndTheLag) {
  Pace pace(6s, 60s);
  const base::Time t0 = base::Time(std::chrono::hours(1));
  EXPECT_FALSE(pace.Observe(t0, 100, {}));
  EXPECT_FALSE(pace.Observe(t0 + 5s, 100, {}));
  // A pause of the reader's own: what follows is measured afresh.
  pace.Reset();
  EXPECT_FALSE(pace.Observe(t0 + 20s, 100, {}));
  EXPECT_FALSE(pace.Observe(t0 + 25s, 105, {}));
  EXPECT_TRUE(pace.Observe(t0 + 32s, 105.5, {}));
}

}  // namespace
}  // namespace luram::ingest
