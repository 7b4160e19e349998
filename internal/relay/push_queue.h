// The relay's queue of push deliveries. A delivery blocks on the push
// service (up to its time-out), so deliveries run on a few threads beside
// the event loops; a room that floods, or whose pushes hang, must not hold
// up the others: each room has a bounded queue and one delivery running at
// most, and the rooms with pushes waiting take the threads in turn.
//
// Thread-safety: every call may come from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace luram::relay {

struct PushQueueLimits {
  int threads = 4;
  // Pushes of one room waiting or being delivered; past it a push is
  // refused at once.
  int per_room = 4;
  // Pushes waiting, all rooms together.
  int total = 256;
};

class PushQueue {
 public:
  // A delivery: run with the queue's context (which ends at Stop) and
  // true, or, when it never runs because the queue stopped, with false.
  using Job = std::function<void(const base::Context& ctx, bool run)>;

  explicit PushQueue(PushQueueLimits limits);
  ~PushQueue();  // Stop
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // Queues job for room; false (and job dropped unrun) when the room's or
  // the total bound is reached, or the queue has stopped.
  bool Offer(const std::string& room, Job job);

  // Refuses new jobs, calls every waiting one with false, ends the context
  // of the ones running and waits for them to return.
  void Stop();

 private:
  struct Room {
    std::deque<Job> waiting;
    bool running = false;
  };
  void Work();

  const PushQueueLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Room> rooms_;
  std::deque<std::string> turn_;  // rooms with a job waiting and none running, in order
  int waiting_ = 0;
  bool stopped_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::thread> threads_;
};

}  // namespace luram::relay
