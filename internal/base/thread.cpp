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
  Thread t(std::move(name), std::move(fn), stack);
  std::scoped_lock lock(mu_);
  threads_.push_back(std::move(t));
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<Thread> batch;
    {
      std::scoped_lock lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& t : batch) t.Join();
  }
}

}  // namespace luram::base
