/*
 * Publishes the run's context under a lock and cancels it on request.
 */
#include "internal/app/handoffs.h"

#include "internal/discovery/discovery.h"

namespace luram::app {

base::Context ServerRun::Begin(const base::Context& parent) {
  auto [run, cancel] = base::WithCancel(parent);
  std::scoped_lock lock(mu_);
  run_ = run;
  cancel_ = cancel;
  return run;
}

void ServerRun::End() {
  base::CancelFunc cancel;
  {
    std::scoped_lock lock(mu_);
    cancel = cancel_;
  }
  // Called on a copy after the lock is released, so whatever the cancellation sets off can call
  // RunContext; empty before Begin.
  if (cancel) cancel();
}

base::Context ServerRun::RunContext() const {
  std::scoped_lock lock(mu_);
  return run_;
}

void DiscoverySlot::Nudge() const {
  if (discovery::Service* d = Get()) d->Update();
}

}  // namespace luram::app
