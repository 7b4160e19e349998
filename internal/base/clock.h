// Time as the program sees it: wall-clock instants, durations, and clocks that
// tests replace.
//
// Thread-safety: SystemClock is stateless; ManualClock may be read, advanced
// and slept on from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace luram::base {

class Context;
class Error;

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline Time FromUnix(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }
// A duration in seconds, for logs and arithmetic that wants fractions.
inline double SecondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }

// A steady-clock deadline `timeout` from now; kForever-sized timeouts give the
// far future instead of overflowing.
std::chrono::steady_clock::time_point SteadyDeadline(Duration timeout);
// What is left until a steady deadline (never negative).
Duration SteadyRemaining(std::chrono::steady_clock::time_point deadline);

// A source of the current time and of sleeps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Sleeps for d, or until ctx ends; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;
};

// The real clock.
Clock& SystemClock();

// A clock that moves only when told; sleepers wake when Advance or Set carries
// it past their wake time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = FromUnix(1'700'000'000));
  ~ManualClock() override;

  Time Now() const override;
  bool Sleep(const Context& ctx, Duration d) const override;

  void Advance(Duration d);
  void Set(Time t);
  // How many tasks are sleeping on this clock now; lets a test wait until the
  // code under test has gone to sleep before it advances.
  int Sleepers() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace luram::base
