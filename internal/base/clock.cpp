/*
 * Offers real time and hand-driven time behind one interface, and turns timeouts into steady
 * deadlines and back. A sleep on the manual clock lists its wake time and its own Signal, then
 * waits until Advance or Set moves time far enough or its context ends. One mutex guards both time
 * and list, so a step of time either finds the sleeper listed or is already visible when it
 * registers.
 */
#include "internal/base/clock.h"

#include <list>
#include <mutex>

#include "internal/base/sync.h"

namespace luram::base {

std::chrono::steady_clock::time_point SteadyDeadline(Duration timeout) {
  auto now = std::chrono::steady_clock::now();
  if (timeout <= Duration::zero()) return now;
  // About 100 years: anything longer waits forever.
  if (timeout > std::chrono::hours(24 * 365 * 100)) return std::chrono::steady_clock::time_point::max();
  return now + timeout;
}

Duration SteadyRemaining(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return kForever;
  auto left = deadline - std::chrono::steady_clock::now();
  return left < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

namespace {
class RealClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) const override { return SleepFor(ctx, d); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

struct ManualClock::State {
  struct Sleeper {
    Time wake;
    Signal* signal;
  };
  mutable std::mutex mu;
  Time now;
  mutable std::list<Sleeper> sleepers;

  // The caller holds mu. Entries stay listed after the notify; each sleeper removes its own.
  void WakeDueLocked() {
    for (auto& s : sleepers) {
      if (s.wake <= now) s.signal->Notify();
    }
  }
};

ManualClock::ManualClock(Time start) : s_(std::make_unique<State>()) { s_->now = start; }
ManualClock::~ManualClock() = default;

Time ManualClock::Now() const {
  std::scoped_lock lock(s_->mu);
  return s_->now;
}

bool ManualClock::Sleep(const Context& ctx, Duration d) const {
  if (d <= Duration::zero()) return !ctx.IsDone();
  Signal signal;
  std::list<State::Sleeper>::iterator it;
  {
    std::scoped_lock lock(s_->mu);
    // A sleep of kForever (or anything past the clock's range) wakes only
    // when ctx ends.
    auto room = std::chrono::duration_cast<Duration>(Time::max() - s_->now);
    // Adding d when less than that is left before Time::max() would overflow, so the wake time
    // stops there.
    Time wake = d >= room ? Time::max() : s_->now + std::chrono::duration_cast<Time::duration>(d);
    it = s_->sleepers.insert(s_->sleepers.end(), {wake, &signal});
  }
  bool woke = false;
  for (;;) {
    {
      std::scoped_lock lock(s_->mu);
      // Checked before the first wait, as time may have moved since the entry was added, and after
      // each notify, as Set may have moved it back.
      if (s_->now >= it->wake) {
        woke = true;
        break;
      }
    }
    if (WaitAny(ctx, kForever, {&signal}) != 0) break;
  }
  std::scoped_lock lock(s_->mu);
  // signal lives on this stack, so its entry must go, under mu, before the return.
  s_->sleepers.erase(it);
  return woke;
}

void ManualClock::Advance(Duration d) {
  std::scoped_lock lock(s_->mu);
  s_->now += std::chrono::duration_cast<Time::duration>(d);
  s_->WakeDueLocked();
}

void ManualClock::Set(Time t) {
  std::scoped_lock lock(s_->mu);
  s_->now = t;
  s_->WakeDueLocked();
}

int ManualClock::Sleepers() const {
  std::scoped_lock lock(s_->mu);
  return static_cast<int>(s_->sleepers.size());
}

}  // namespace luram::base
