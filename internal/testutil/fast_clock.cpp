/*
 * Now multiplies the real time since construction by factor_ and adds it to start_, while Sleep
 * divides its wait by factor_, so the two agree.
 */
#include "internal/testutil/fast_clock.h"

#include "internal/base/context.h"

namespace luram::testutil {

FastClock::FastClock(double factor, base::Time start)
    : factor_(factor), start_(start), origin_(std::chrono::steady_clock::now()) {}

base::Time FastClock::Now() const {
  auto real = std::chrono::steady_clock::now() - origin_;
  return start_ + std::chrono::duration_cast<base::Duration>(
                      std::chrono::duration<double, std::nano>(static_cast<double>(real.count()) * factor_));
}

bool FastClock::Sleep(const base::Context& ctx, base::Duration d) const {
  if (d <= base::Duration::zero()) return !ctx.IsDone();
  // At factor 100, a sleep of 5 s waits 50 ms; false means ctx ended first.
  auto real = std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(d.count()) / factor_));
  return !ctx.WaitDone(real);
}

}  // namespace luram::testutil
