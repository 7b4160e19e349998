/*
 * Runs functions on named POSIX threads and makes sure each started thread is joined. Start hands
 * name and function to Trampoline on the heap; a Thread then owns the join, which moves along with
 * it. In a TaskGroup a task moves its own entry from running_ to done_ under mu_, and Go or Wait
 * joins it from there.
 */
#include "internal/base/thread.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace luram::base {

namespace {
struct StartArgs {
  std::string name;
  std::function<void()> fn;
};

void* Trampoline(void* arg) {
  std::unique_ptr<StartArgs> start(static_cast<StartArgs*>(arg));
  // Linux limits a name to 15 bytes plus the NUL and refuses longer ones outright.
  std::string short_name = start->name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  start->fn();
  return nullptr;
}
}  // namespace

Result<Thread> Thread::Start(std::string name, std::function<void()> fn, size_t stack) {
  Thread t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack);
  auto* start = new StartArgs{std::move(name), std::move(fn)};
  int rc = pthread_create(&t.tid_, &attr, Trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // With no thread to run Trampoline, ownership returns here. After a success the new thread may
    // already have freed start.
    std::unique_ptr<StartArgs> owned(start);
    return Fail(Errorf("thread {}: {}", owned->name, std::strerror(rc)));
  }
  t.started_ = true;
  return t;
}

Thread::Thread(std::string name, std::function<void()> fn, size_t stack) {
  auto t = Start(std::move(name), std::move(fn), stack);
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().Message().c_str());
    std::abort();
  }
  *this = std::move(*t);
}

Thread::Thread(Thread&& o) noexcept : tid_(o.tid_), started_(o.started_) { o.started_ = false; }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Blocks until the thread held so far has ended; overwriting tid_ would lose it.
    Join();
    tid_ = o.tid_;
    started_ = o.started_;
    o.started_ = false;
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!started_) return;
  pthread_join(tid_, nullptr);
  started_ = false;
}

void TaskGroup::Go(std::string name, std::function<void()> fn, size_t stack) {
  std::list<Thread> finished;
  std::scoped_lock lock(mu_);
  finished.splice(finished.end(), done_);
  // mu_ stays held until the slot is filled, so even a task that returns at once cannot move its
  // entry too early.
  auto it = running_.emplace(running_.end());
  *it = Thread(
      std::move(name),
      [this, it, fn = std::move(fn)] {
        fn();
        std::scoped_lock l(mu_);
        done_.splice(done_.end(), running_, it);
        cv_.notify_all();
      },
      stack);
  // These have returned from their function: joining them is quick.
  for (auto& t : finished) t.Join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Thread> finished;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !done_.empty() || running_.empty(); });
      finished.splice(finished.end(), done_);
      if (finished.empty() && running_.empty()) return;
    }
    // Joined without mu_, so other tasks can finish meanwhile.
    for (auto& t : finished) t.Join();
  }
}

size_t TaskGroup::Size() {
  std::scoped_lock lock(mu_);
  return running_.size() + done_.size();
}

}  // namespace luram::base
