// Progress of one connection's content against real time. A provider can
// keep a connection open and send just enough to re-arm every stall timer
// while the programme runs away from it; the content clock (the PCR the
// splicer sums) then falls behind the wall clock. The tracker keeps, for
// the last window of real time, the stretch over which the content lagged
// most, so that a provider's jitter, a slow first second and a source that
// delivers a segment at a time stay under the bound while a stream at half
// its rate passes it within seconds, and a clock that drifts by a fraction
// of a percent never adds up to it.
//
// Thread-safety: none; one tracker belongs to one engine's run task.
#pragma once

#include <deque>
#include <optional>

#include "internal/base/clock.h"

namespace luram::ingest {

struct Behind {
  double lost_seconds;  // content that did not arrive over the stretch
  double rate;          // content seconds per real second over it
  base::Duration over;  // the stretch's length
};

class Pace {
 public:
  Pace(base::Duration bound, base::Duration window) : bound_(bound), window_(window) {}

  // Forgets what was measured: content from the next Observe on is new (a
  // connection starts, or a splice ended).
  void Reset() {
    armed_ = false;
    samples_.clear();
  }

  // The content position (seconds) at now. slack widens the bound for a
  // source that hands its content over in steps of that length. A verdict
  // when the content lags real time by more than the bound.
  std::optional<Behind> Observe(base::Time now, double content, base::Duration slack);

 private:
  struct Sample {
    double wall;     // seconds since the tracker was armed
    double content;  // content seconds at that time
    double behind;   // wall - content: the lower, the further ahead
  };

  const base::Duration bound_;
  const base::Duration window_;
  bool armed_ = false;
  base::Time origin_{};
  // The samples of the window whose behind is below every later one's, in
  // time order: the front is the point the content lags most since.
  std::deque<Sample> samples_;
  double last_sample_ = 0;
};

}  // namespace luram::ingest
