// Context: cancellation, an optional deadline and request values, handed to
// every blocking call. Cancelling a context cancels every context derived
// from it.
//
// Thread-safety: a Context is a cheap shared handle; every method may be
// called from any task. A cancel function may be called any number of times
// from any task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace luram::base {

class Waitable;
struct ContextState;

// The errors a context ends with: "context canceled" and
// "context deadline exceeded". Compare with Is.
const Error& Canceled();
const Error& DeadlineExceeded();

// The identity of a request value of type T. Keep one per kind of value in a
// variable; values are looked up by the key's address.
template <typename T>
struct ContextKey {
  const char* name;
};

// Keeps an OnDone callback registered; destroying it unregisters, waiting for
// the callback when it is running on another task, so nothing the callback
// uses is destroyed under it.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();

 private:
  friend class Context;
  Registration(std::shared_ptr<ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  std::shared_ptr<ContextState> s_;
  uint64_t id_ = 0;
};

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never ends, has no values.
  Context();
  static Context Background() { return Context(); }

  // Success while live; Canceled() or DeadlineExceeded() once ended.
  Error Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }

  // The deadline, when one was set here or on an ancestor.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Runs fn once when the context ends (at once, on this task, when it has
  // already ended). fn runs on the cancelling task and must not block long:
  // it is for interrupting a blocking call (shut a socket, abort a transfer).
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Ready once the context has ended; nullptr for a context that never ends.
  Waitable* Done() const;

  // Blocks until the context ends; false when the timeout passed first.
  bool WaitDone(Duration timeout = Duration::max()) const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(LookupValue(&key));
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point deadline);
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  friend Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  const void* LookupValue(const void* key) const;

  std::shared_ptr<ContextState> s_;
};

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (or the parent's, when earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

// A child carrying value under key; it ends with its parent.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace luram::base
