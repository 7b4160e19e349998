// Wake-up primitives that a task can wait on, alone or several at once:
// Signal (a wake-up channel of capacity one), Event (closed once, waited on by
// many) and Queue<T> (bounded, closable, drains after close). Every wait takes
// a Context and a timeout.
//
// Thread-safety: every method of these types may be called from any task at
// any time; none blocks while holding another primitive's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace luram::base {

class Clock;

// One blocked wait. Primitives fire it when they may have become ready.
class Waiter {
 public:
  void Fire();
  // Waits until fired or until the steady-clock deadline; clears the mark.
  // False when the deadline passed unfired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Something WaitAny can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // True when a wait on this item would return now. A Signal's mark is
  // consumed by a true answer, as a receive from a channel would.
  bool Ready();

  void Attach(Waiter* w);
  void Detach(Waiter* w);

 protected:
  // shared: the lock that guards the item's state when it is another
  // object's (a queue's room shares the queue's lock).
  explicit Waitable(std::mutex* shared = nullptr) : mu_(shared ? *shared : own_mu_) {}

  // Ready's test, called with mu_ held.
  virtual bool PollLocked() = 0;
  // Fires every attached waiter. Call with mu_ held.
  void WakeLocked();

 private:
  std::mutex own_mu_;

 protected:
  std::mutex& mu_;

 private:
  std::vector<Waiter*> waiters_;
};

inline constexpr Duration kForever = Duration::max();
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitDone = -2;

// Blocks until one of items is ready (its index), the timeout passes
// (kWaitTimeout) or ctx ends (kWaitDone). Items are polled in order, so an
// earlier item wins when several are ready.
int WaitAny(const Context& ctx, Duration timeout, std::initializer_list<Waitable*> items);
int WaitAny(const Context& ctx, Duration timeout, const std::vector<Waitable*>& items);

// Sleeps for d or until ctx ends; false when ctx ended first.
bool SleepFor(const Context& ctx, Duration d);

// A wake-up channel of capacity one: Notify never blocks, and several
// notifications before a wait wake it once.
class Signal final : public Waitable {
 public:
  void Notify();
  // True when notified (the mark is consumed); false on timeout or ctx end.
  bool Wait(const Context& ctx, Duration timeout = kForever);
  // Consumes a pending mark without waiting.
  bool TryTake();

 private:
  bool PollLocked() override;
  bool set_ = false;
};

// Closed once; every wait after that returns at once.
class Event final : public Waitable {
 public:
  // Idempotent.
  void Close();
  bool IsClosed();
  // True when closed; false on timeout or ctx end.
  bool Wait(const Context& ctx, Duration timeout = kForever);

 private:
  bool PollLocked() override { return closed_; }

 private:
  bool closed_ = false;
};

// A bounded FIFO. Close stops new items; items already queued still drain.
// As a Waitable it is ready when an item is queued or it is closed.
template <typename T>
class Queue final : public Waitable {
 public:
  explicit Queue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  ~Queue() override = default;

  // Adds without waiting; false when full or closed.
  bool TryPush(T item) {
    std::scoped_lock lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    WakeLocked();
    return true;
  }

  // Adds, waiting for room; false when closed, on timeout or when ctx ends.
  bool Push(const Context& ctx, T item, Duration timeout = kForever);

  // Takes the oldest item without waiting.
  std::optional<T> TryPop() {
    std::scoped_lock lock(mu_);
    return PopLocked();
  }

  // Takes the oldest item, waiting for one; nullopt when closed and drained,
  // on timeout or when ctx ends.
  std::optional<T> Pop(const Context& ctx, Duration timeout = kForever);

  void Close() {
    std::scoped_lock lock(mu_);
    closed_ = true;
    WakeLocked();
    room_.WakeLockedByQueue();
  }
  bool IsClosed() {
    std::scoped_lock lock(mu_);
    return closed_;
  }
  // True when closed and nothing is left to drain.
  bool Drained() {
    std::scoped_lock lock(mu_);
    return closed_ && items_.empty();
  }
  size_t Size() {
    std::scoped_lock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

  bool PollLocked() override { return closed_ || !items_.empty(); }

 private:
  // Ready when there is room or the queue is closed; waited on by Push. It
  // shares the queue's lock, so there is one lock order.
  class Room final : public Waitable {
   public:
    explicit Room(Queue* q) : Waitable(&q->mu_), q_(q) {}
    void WakeLockedByQueue() { WakeLocked(); }

   private:
    bool PollLocked() override { return q_->closed_ || q_->items_.size() < q_->cap_; }
    Queue* q_;
  };

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    room_.WakeLockedByQueue();
    return out;
  }

  const size_t cap_;
  std::deque<T> items_;
  bool closed_ = false;
  Room room_{this};
};

// The wake-up of a loop that sleeps on an injected clock (a Signal waits on
// the steady clock only). Notify never waits, so a publisher's task may call
// it; it ends a Sleep in progress, or the next one at once.
class ClockSignal {
 public:
  void Notify();
  // Sleeps d on clock; true when a mark ended it or arrived meanwhile (the
  // mark is consumed), false when d passed without one or ctx ended.
  bool Sleep(const Context& ctx, const Clock& clock, Duration d);

 private:
  std::mutex mu_;
  bool set_ = false;
  CancelFunc waker_;  // ends the sleep in progress
};

template <typename T>
bool Queue<T>::Push(const Context& ctx, T item, Duration timeout) {
  auto deadline = SteadyDeadline(timeout);
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (closed_) return false;
      if (items_.size() < cap_) {
        items_.push_back(std::move(item));
        WakeLocked();
        return true;
      }
    }
    int r = WaitAny(ctx, SteadyRemaining(deadline), {&room_});
    if (r != 0) return false;
  }
}

template <typename T>
std::optional<T> Queue<T>::Pop(const Context& ctx, Duration timeout) {
  auto deadline = SteadyDeadline(timeout);
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (auto v = PopLocked()) return v;
      if (closed_) return std::nullopt;
    }
    int r = WaitAny(ctx, SteadyRemaining(deadline), {this});
    if (r != 0) {
      // A last look: an item that arrived together with the timeout is kept.
      std::scoped_lock lock(mu_);
      return PopLocked();
    }
  }
}

}  // namespace luram::base
