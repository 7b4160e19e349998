// The status loop: publishes the live status as a "status" event on the
// hub on a steady tick, and shortly after each change that a component
// reports, so that clients follow recordings without polling. Changes
// within the delay collapse into one event; a change that comes during the
// delay gives one more event a delay later.
//
// Thread-safety: Changed may be called from any task at any time, before
// Run as well (the change is kept for it). Run is called once, from one
// task.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace luram::events {
class Hub;
}

namespace luram::app {

struct StatusTimings {
  base::Duration every = std::chrono::seconds(30);
  base::Duration change_delay = std::chrono::milliseconds(500);
  // The clock the waits are measured on; nullptr: the server's.
  const base::Clock* clock = nullptr;
};

struct StatusLoopDeps {
  events::Hub* hub = nullptr;
  // The live status as JSON text.
  std::function<std::string(const base::Context&)> status;
  const base::Clock* clock = &base::SystemClock();
  StatusTimings timings;
};

class StatusLoop {
 public:
  explicit StatusLoop(StatusLoopDeps deps);
  StatusLoop(const StatusLoop&) = delete;
  StatusLoop& operator=(const StatusLoop&) = delete;

  // Wakes the loop without waiting.
  void Changed();

  // Publishes until ctx ends; the waits are measured on the clock.
  void Run(const base::Context& ctx);

 private:
  // Waits until the tick, a change or the end of ctx: true for a change.
  bool WaitForChange(const base::Context& ctx, base::Time tick);
  void Publish(const base::Context& ctx);

  StatusLoopDeps deps_;
  std::mutex mu_;
  bool pending_ = false;
  base::CancelFunc wake_;  // set while Run waits
};

}  // namespace luram::app
