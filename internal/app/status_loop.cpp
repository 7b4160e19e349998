/*
 * Publishes the live status when a change is reported or the tick comes. Changed sets a pending
 * flag and cancels the sleep inside Wait, whose result tells Run to delay first or to move the
 * tick on. One mutex guards flag and wake function, so a change made before the sleep starts is
 * not lost.
 */
#include "internal/app/status_loop.h"

#include "internal/events/hub.h"

namespace luram::app {

base::Result<std::unique_ptr<StatusLoop>> StatusLoop::New(StatusLoopDeps deps) {
  if (!deps.hub) return base::Fail(base::Errorf("status loop: no hub"));
  if (!deps.status) return base::Fail(base::Errorf("status loop: no status reader"));
  return std::unique_ptr<StatusLoop>(new StatusLoop(std::move(deps)));
}

StatusLoop::StatusLoop(StatusLoopDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &base::SystemClock();
  if (!deps_.changes) {
    own_changes_ = std::make_unique<ChangeSignal>();
    deps_.changes = own_changes_.get();
  }
}

void StatusLoop::Changed() { deps_.changes->Changed(); }

void ChangeSignal::Changed() {
  base::CancelFunc wake;
  {
    std::scoped_lock lock(mu_);
    pending_ = true;
    wake = wake_;
  }
  // Called on a copy after unlocking, so the cancellation never runs under mu_.
  if (wake) wake();
}

bool ChangeSignal::Wait(const base::Context& ctx, const base::Clock& clock, base::Time tick) {
  // The clock only knows sleeps that a context ends, so a change ends the
  // context of the sleep.
  auto [wait, cancel] = base::WithCancel(ctx);
  {
    std::scoped_lock lock(mu_);
    if (pending_) {
      pending_ = false;
      cancel();
      return true;
    }
    wake_ = cancel;
  }
  base::Duration left = tick - clock.Now();
  bool slept = left <= base::Duration::zero() || clock.Sleep(wait, left);
  std::scoped_lock lock(mu_);
  wake_ = nullptr;
  cancel();
  // A change that coincides with the tick stays pending, and the next Wait returns at once.
  if (slept || ctx.IsDone()) return false;
  pending_ = false;
  return true;
}

void StatusLoop::Publish(const base::Context& ctx) {
  events::Event ev;
  ev.kind = std::string(events::kStatus);
  ev.status = events::RawJSON(deps_.status(ctx));
  deps_.hub->Publish(std::move(ev));
}

void StatusLoop::Run(const base::Context& ctx) {
  base::Time tick = deps_.clock->Now() + deps_.timings.every;
  while (!ctx.IsDone()) {
    if (deps_.changes->Wait(ctx, *deps_.clock, tick)) {
      if (!deps_.clock->Sleep(ctx, deps_.timings.change_delay)) return;
    } else {
      if (ctx.IsDone()) return;
      // Counted from the previous tick, not from now, so time spent publishing does not shift the
      // schedule.
      tick += deps_.timings.every;
    }
    Publish(ctx);
  }
}

}  // namespace luram::app
