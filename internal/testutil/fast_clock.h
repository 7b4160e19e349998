// A clock for tests that runs a fixed number of times faster than real time:
// code that paces itself in seconds (the request governor) runs in
// milliseconds, while its waits stay real waits that other tasks can
// interrupt.
//
// Thread-safety: Now and Sleep may be called from any task.
#pragma once

#include <chrono>

#include "internal/base/clock.h"

namespace luram::testutil {

class FastClock final : public base::Clock {
 public:
  explicit FastClock(double factor, base::Time start = base::FromUnix(1'700'000'000));

  base::Time Now() const override;
  bool Sleep(const base::Context& ctx, base::Duration d) const override;

 private:
  const double factor_;
  const base::Time start_;
  const std::chrono::steady_clock::time_point origin_;
};

}  // namespace luram::testutil
