// The status loop: publishes the live status as a "status" event on the
// hub on a steady tick, and shortly after each change that a component
// reports, so that clients follow recordings without polling. Changes
// within the delay collapse into one event; a change that comes during the
// delay gives one more event a delay later.
//
// Thread-safety: Changed may be called from any task at any time, before
// the loop exists or runs as well (the change is kept for it). Run is
// called once, from one task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/app/handoffs.h"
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

// The changes that components report, kept until the status loop takes
// them: it exists before the components that report, the loop after the
// recorder whose status it publishes.
class ChangeSignal final : public ChangeSink {
 public:
  // Wakes the loop without waiting.
  void Changed() override;
  // Waits on clock until tick, a change or the end of ctx: true for a
  // change, which it takes.
  bool Wait(const base::Context& ctx, const base::Clock& clock, base::Time tick);

 private:
  std::mutex mu_;
  bool pending_ = false;
  base::CancelFunc wake_;  // set while a wait runs
};

struct StatusLoopDeps {
  events::Hub* hub = nullptr;
  // Where the changes come from; nullptr: the loop's own.
  ChangeSignal* changes = nullptr;
  // The live status as JSON text.
  std::function<std::string(const base::Context&)> status;
  const base::Clock* clock = &base::SystemClock();
  StatusTimings timings;
};

class StatusLoop {
 public:
  // Fails when the hub or the status reader is missing.
  static base::Result<std::unique_ptr<StatusLoop>> New(StatusLoopDeps deps);
  StatusLoop(const StatusLoop&) = delete;
  StatusLoop& operator=(const StatusLoop&) = delete;

  // Wakes the loop without waiting.
  void Changed();

  // Publishes until ctx ends; the waits are measured on the clock.
  void Run(const base::Context& ctx);

 private:
  explicit StatusLoop(StatusLoopDeps deps);
  void Publish(const base::Context& ctx);

  StatusLoopDeps deps_;
  std::unique_ptr<ChangeSignal> own_changes_;
};

}  // namespace luram::app
