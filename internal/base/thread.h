// Tasks: named threads with a small stack, and groups of them that are joined
// together. No task is ever detached.
//
// Thread-safety: a Thread is owned by one task; TaskGroup::Go and Wait may be
// called from several tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "internal/base/error.h"
#include "internal/base/sanitizers.h"

namespace luram::base {

// 256 KiB: at the server's upper limits (64 web tunnels of 16 requests, 16
// direct sessions of 64 streams, a task each) that is half a GiB of address
// space, little of it ever touched, where the usual 8 MiB would be 16 GiB.
// Builds with sanitizers get more, as their frames are larger.
#if defined(LURAM_ASAN) || defined(LURAM_TSAN)
inline constexpr size_t kDefaultStack = 4 * 256 * 1024;
#else
inline constexpr size_t kDefaultStack = 256 * 1024;
#endif

class Thread {
 public:
  Thread() = default;
  // Starts fn on a new thread named `name` (the first 15 bytes show in the
  // system's tools). Aborts the process when no thread can be made: for
  // callers that cannot go on without it.
  Thread(std::string name, std::function<void()> fn, size_t stack = kDefaultStack);
  // The same, but a thread that cannot be made is an error ("thread NAME:
  // Resource temporarily unavailable") and fn is dropped unrun.
  static Result<Thread> Start(std::string name, std::function<void()> fn, size_t stack = kDefaultStack);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins when still running.
  ~Thread();

  bool Joinable() const { return started_; }
  void Join();

 private:
  pthread_t tid_{};
  bool started_ = false;
};

// Starts tasks and joins them all. Tasks that have returned are joined as
// new ones start, so a group that lives for months holds no dead threads.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::string name, std::function<void()> fn, size_t stack = kDefaultStack);
  // Blocks until every task has returned, also those started while waiting.
  void Wait();
  // Tasks started and not yet joined.
  size_t Size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Thread> running_;
  std::list<Thread> done_;  // returned, not joined yet
};

}  // namespace luram::base
