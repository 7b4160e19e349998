/*
 * Each context is a shared state that holds its parent strongly, while the parent reaches it only
 * through a callback with a weak pointer, so an unused child can go away. A cancel function, a
 * passed deadline and an ending parent all go through Cancel, which records the first error,
 * closes the done event and runs the callbacks, among them those that end the children. One timer
 * task for the process waits for the earliest deadline. Callbacks run with the state's mutex
 * released, and unregistering waits for them if another task is running them.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include "internal/base/sync.h"
#include "internal/base/thread.h"

namespace luram::base {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct ContextState {
  std::shared_ptr<ContextState> parent;  // for values and deadlines
  Event done;
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool running = false;
  std::thread::id runner;
  // Last member, so destroyed first: the child leaves its parent's callbacks while parent is still
  // held.
  Registration parent_reg;
};

namespace {

void Cancel(const std::shared_ptr<ContextState>& s, const Error& why) {
  std::map<uint64_t, std::function<void()>> cbs;
  Registration parent_reg;
  {
    std::scoped_lock lock(s->mu);
    // The first end wins; a later cancel changes nothing and runs no callback.
    if (s->err) return;
    s->err = why;
    cbs.swap(s->callbacks);
    parent_reg = std::move(s->parent_reg);
    s->running = true;
    s->runner = std::this_thread::get_id();
  }
  // err is set by now, so a task woken by done finds the reason in Err.
  s->done.Close();
  // Run without mu, since a callback may call Err or OnDone on this same context.
  for (auto& [id, fn] : cbs) fn();
  {
    std::scoped_lock lock(s->mu);
    s->running = false;
  }
  s->cv.notify_all();
  // Unlinking from the parent last: when the parent's own cancel is what
  // runs us, this happens on its task and does not wait for itself.
  parent_reg.Reset();
}

// Fires deadlines: one task for the whole process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(std::chrono::steady_clock::time_point at, std::weak_ptr<ContextState> s) {
    {
      std::scoped_lock lock(mu_);
      // Loop needs mu_ too, so the new task first sees the queue with this entry in it.
      if (!thread_.Joinable()) thread_ = Thread("deadlines", [this] { Loop(); });
      q_.push({at, std::move(s)});
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.Join();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    // Weak, so a deadline far off does not keep a dropped context alive.
    std::weak_ptr<ContextState> s;
    // With std::greater this puts the earliest deadline on top.
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = q_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        // A new entry also ends this wait, and the loop then looks at the top again, which may be
        // an earlier one.
        cv_.wait_until(lock, at);
        continue;
      }
      auto weak = q_.top().s;
      q_.pop();
      // Callbacks run by Cancel may set a deadline of their own, and Add takes mu_.
      lock.unlock();
      if (auto s = weak.lock()) Cancel(s, DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
  Thread thread_;
  bool stop_ = false;
};

void Unregister(const std::shared_ptr<ContextState>& s, uint64_t id) {
  std::unique_lock lock(s->mu);
  // Erased here, it will not run. Otherwise a cancel has taken it, and the wait lasts until that
  // cancel's callbacks are done, except on the cancelling task, which would wait for itself.
  if (s->callbacks.erase(id)) return;
  if (s->running && s->runner != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return !s->running; });
  }
}

// A child whose cancellation follows the parent's.
std::shared_ptr<ContextState> NewChild(const Context& parent, const std::shared_ptr<ContextState>& parent_state) {
  auto child = std::make_shared<ContextState>();
  child->parent = parent_state;
  if (parent_state) child->deadline = parent_state->deadline;
  std::weak_ptr<ContextState> weak = child;
  Registration reg = parent.OnDone([weak, parent] {
    if (auto c = weak.lock()) Cancel(c, parent.Err());
  });
  std::scoped_lock lock(child->mu);
  // If the parent has already ended the child, reg is not kept. It is declared before lock and so
  // unregisters after child->mu is free; it may wait for a parent's cancel that needs that mutex.
  if (!child->err) child->parent_reg = std::move(reg);
  return child;
}

}  // namespace

Registration::Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  if (s_) Unregister(s_, id_);
  s_.reset();
  id_ = 0;
}

Context::Context() = default;

Error Context::Err() const {
  if (!s_) return Error();
  std::scoped_lock lock(s_->mu);
  if (s_->err || !s_->deadline) return s_->err;
  if (std::chrono::steady_clock::now() < *s_->deadline) return Error();
  // The timer task may not have fired it yet; the deadline has passed all
  // the same. Only that task runs the OnDone callbacks: a caller may hold a
  // lock that a callback takes.
  return DeadlineExceeded();
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_) return Registration();
  {
    std::scoped_lock lock(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  // Already ended: mu is released here because fn may use this context, and the empty registration
  // has nothing to undo.
  fn();
  return Registration();
}

// The pointer leads into the shared state and is good only while a handle or a child keeps that
// alive.
Waitable* Context::Done() const { return s_ ? &s_->done : nullptr; }

bool Context::WaitDone(Duration timeout) const {
  if (!s_) {
    SleepFor(Context(), timeout);
    return false;
  }
  return s_->done.Wait(Context(), timeout);
}

const void* Context::LookupValue(const void* key) const {
  for (const ContextState* s = s_.get(); s; s = s->parent.get()) {
    // Nearest first, so a child's value hides an ancestor's under the same key.
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent, parent.s_);
  std::weak_ptr<ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) Cancel(c, Canceled());
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.s_;
  {
    std::scoped_lock lock(s->mu);
    // Under a parent ending in 5 s, a child given 10 s keeps 5 s; its timer entry at 10 s then
    // finds it ended.
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  }
  if (deadline != std::chrono::steady_clock::time_point::max()) DeadlineTimer::Get().Add(deadline, s);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyDeadline(timeout));
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto child = NewChild(parent, parent.s_);
  // Set before any handle to the child is given out and not changed later, so LookupValue needs no
  // lock.
  child->key = key;
  child->value = std::move(value);
  return Context(child);
}

}  // namespace luram::base
