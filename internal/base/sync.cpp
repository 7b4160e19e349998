/*
 * Lets a task block on several wake-up sources at once. A wait attaches one stack-held Waiter to
 * the items and the context's Done, then polls; a source changes state under its own lock and
 * fires the attached waiters through WakeLocked, which sends the task back to poll. A fire is only
 * a hint: the result comes from Ready, so a task that finds nothing ready sleeps again. Locks nest
 * one way, the source's first and then the waiter's.
 */
#include "internal/base/sync.h"

#include <algorithm>
#include <utility>

#include "internal/base/clock.h"

namespace luram::base {

void Waiter::Fire() {
  {
    std::scoped_lock lock(mu_);
    fired_ = true;
  }
  cv_.notify_one();
}

bool Waiter::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(lock, [&] { return fired_; });
  } else if (!cv_.wait_until(lock, deadline, [&] { return fired_; })) {
    return false;
  }
  // Cleared under the lock, so a Fire that comes later marks it again and the next wait returns at
  // once.
  fired_ = false;
  return true;
}

bool Waitable::Ready() {
  std::scoped_lock lock(mu_);
  return PollLocked();
}

void Waitable::Attach(Waiter* w) {
  std::scoped_lock lock(mu_);
  waiters_.push_back(w);
}

void Waitable::Detach(Waiter* w) {
  std::scoped_lock lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void Waitable::WakeLocked() {
  for (Waiter* w : waiters_) w->Fire();
}

namespace {

template <typename Items>
int WaitAnyImpl(const Context& ctx, Duration timeout, const Items& items) {
  Waitable* done = ctx.Done();
  auto poll = [&]() -> int {
    int i = 0;
    for (Waitable* it : items) {
      if (it->Ready()) return i;
      ++i;
    }
    // Looked at last, so a ready item wins over a context that has ended.
    if (done && done->Ready()) return kWaitDone;
    return kWaitTimeout;
  };
  // A zero timeout is a poll; it needs no waiter.
  int r = poll();
  if (r != kWaitTimeout || timeout <= Duration::zero()) return r;

  Waiter w;
  // An item that became ready after the first poll but before this fired nobody; the poll at the
  // top of the loop catches it.
  for (Waitable* it : items) it->Attach(&w);
  if (done) done->Attach(&w);
  auto deadline = SteadyDeadline(timeout);
  for (;;) {
    r = poll();
    if (r != kWaitTimeout) break;
    if (!w.WaitUntil(deadline)) {
      r = poll();
      break;
    }
  }
  // The waiter dies with this frame. Detach takes the lock WakeLocked runs under, so no Fire can
  // reach it afterwards.
  for (Waitable* it : items) it->Detach(&w);
  if (done) done->Detach(&w);
  return r;
}

}  // namespace

int WaitAny(const Context& ctx, Duration timeout, std::initializer_list<Waitable*> items) {
  return WaitAnyImpl(ctx, timeout, items);
}

int WaitAny(const Context& ctx, Duration timeout, const std::vector<Waitable*>& items) {
  return WaitAnyImpl(ctx, timeout, items);
}

bool SleepFor(const Context& ctx, Duration d) {
  if (ctx.IsDone()) return false;
  return WaitAny(ctx, d, std::initializer_list<Waitable*>{}) == kWaitTimeout;
}

void Signal::Notify() {
  std::scoped_lock lock(mu_);
  set_ = true;
  WakeLocked();
}

bool Signal::PollLocked() {
  bool was = set_;
  set_ = false;
  return was;
}

bool Signal::TryTake() { return Ready(); }

bool Signal::Wait(const Context& ctx, Duration timeout) { return WaitAny(ctx, timeout, {this}) == 0; }

void Event::Close() {
  std::scoped_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  WakeLocked();
}

bool Event::IsClosed() { return Ready(); }

bool Event::Wait(const Context& ctx, Duration timeout) { return WaitAny(ctx, timeout, {this}) == 0; }

void ClockSignal::Notify() {
  CancelFunc wake;
  {
    std::scoped_lock lock(mu_);
    set_ = true;
    wake = waker_;
  }
  if (wake) wake();
}

bool ClockSignal::Sleep(const Context& ctx, const Clock& clock, Duration d) {
  auto [wait_ctx, cancel] = WithCancel(ctx);
  {
    std::scoped_lock lock(mu_);
    if (std::exchange(set_, false)) {
      cancel();
      return !ctx.IsDone();
    }
    // Set under the same lock that tested the mark: a Notify either came before and was seen, or
    // finds this waker.
    waker_ = cancel;
  }
  clock.Sleep(wait_ctx, d);
  bool woke;
  {
    std::scoped_lock lock(mu_);
    waker_ = nullptr;
    woke = std::exchange(set_, false);
  }
  cancel();
  return woke && !ctx.IsDone();
}

}  // namespace luram::base
