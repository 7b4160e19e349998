// The clocks the program reads time from, which tests replace; the instants
// and durations themselves are time.h's.
//
// Thread-safety: SystemClock is stateless; ManualClock may be read, advanced
// and slept on from any task.
#pragma once

#include <memory>

#include "internal/base/time.h"

namespace luram::base {

class Context;
class Error;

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
