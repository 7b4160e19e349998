/*
 * Offer files a job under its room, and the worker threads in Work take one job from the room at
 * the front of turn_, run it without the lock and send the room to the back if it has more. The
 * one mutex guards the rooms, the turn order and the counters. Stop empties the queues under that
 * lock, then cancels, reports the dropped jobs and joins.
 */
#include "internal/relay/push_queue.h"

namespace luram::relay {

PushQueue::PushQueue(PushQueueLimits limits) : limits_(limits) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  for (int i = 0; i < std::max(limits_.threads, 1); ++i) threads_.emplace_back([this] { Work(); });
}

PushQueue::~PushQueue() { Stop(); }

bool PushQueue::Offer(const std::string& room, Job job) {
  std::scoped_lock lock(mu_);
  if (stopped_ || waiting_ >= limits_.total) return false;
  Room& r = rooms_[room];
  if (static_cast<int>(r.waiting.size()) + (r.running ? 1 : 0) >= limits_.per_room) return false;
  // Only a room new to the queue joins here; a running one is put back by Work, which keeps it to
  // one delivery at a time.
  if (r.waiting.empty() && !r.running) turn_.push_back(room);
  r.waiting.push_back(std::move(job));
  ++waiting_;
  cv_.notify_one();
  return true;
}

void PushQueue::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !turn_.empty(); });
    if (stopped_) return;
    const std::string room = std::move(turn_.front());
    turn_.pop_front();
    Room& r = rooms_[room];
    Job job = std::move(r.waiting.front());
    r.waiting.pop_front();
    --waiting_;
    r.running = true;
    lock.unlock();
    job(ctx_, true);
    // Frees what the job captured before the lock is taken again.
    job = nullptr;
    lock.lock();
    Room& after = rooms_[room];
    after.running = false;
    if (!after.waiting.empty()) {
      turn_.push_back(room);
      cv_.notify_one();
    } else {
      rooms_.erase(room);
    }
  }
}

void PushQueue::Stop() {
  std::vector<Job> dropped;
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [room, r] : rooms_) {
      for (Job& j : r.waiting) dropped.push_back(std::move(j));
      r.waiting.clear();
    }
    turn_.clear();
    waiting_ = 0;
    cv_.notify_all();
  }
  // Cancelled before the joins, which would otherwise wait out the deliveries still running.
  cancel_();
  for (Job& j : dropped) j(ctx_, false);
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace luram::relay
