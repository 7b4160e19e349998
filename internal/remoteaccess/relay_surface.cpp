/*
 * Pairs each Push with an Accept through a queue of shared offers guarded by mu_. Push blocks its
 * caller until its offer is taken, runs out or the listener closes; the taken flag, set under the
 * lock, settles who owns the connection. Close sets closed_ before it wakes either side, so both
 * find it set.
 */
#include "internal/remoteaccess/relay_surface.h"

#include <algorithm>

namespace luram::remoteaccess {

namespace {

// Hands Serve the shared listener; remote access keeps its own reference for
// the streams it pushes.
class SharedListener final : public netx::Listener {
 public:
  explicit SharedListener(std::shared_ptr<RelayListener> ln) : ln_(std::move(ln)) {}
  base::Result<std::unique_ptr<netx::Conn>> Accept(const base::Context& ctx) override { return ln_->Accept(ctx); }
  void Close() override { ln_->Close(); }
  netx::Addr LocalAddr() const override { return ln_->LocalAddr(); }

 private:
  std::shared_ptr<RelayListener> ln_;
};

}  // namespace

// ---- RelayListener

base::Result<std::unique_ptr<netx::Conn>> RelayListener::Accept(const base::Context& ctx) {
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (closed_) return base::Fail(netx::ErrClosed());
      if (!offers_.empty()) {
        std::shared_ptr<Offer> o = std::move(offers_.front());
        offers_.pop_front();
        o->taken = true;
        // Every waiting Push shares this variable; waking one alone could pick a Push whose offer
        // is still queued.
        taken_cv_.notify_all();
        return std::move(o->conn);
      }
    }
    if (base::WaitAny(ctx, base::kForever, {&offered_, &done_}) == base::kWaitDone) return base::Fail(ctx.Err());
  }
}

void RelayListener::Push(std::unique_ptr<netx::Conn> conn, base::Duration offer) {
  auto o = std::make_shared<Offer>();
  o->conn = std::move(conn);
  std::unique_lock lock(mu_);
  if (!closed_) {
    offers_.push_back(o);
    offered_.Notify();
    taken_cv_.wait_for(lock, offer, [&] { return o->taken || closed_; });
  }
  // Goes by taken, not by why the wait ended: an offer taken just before the time-out has already
  // given its connection away.
  if (o->taken) return;
  // Removed under the lock, so no later Accept takes a connection about to be closed.
  std::erase(offers_, o);
  lock.unlock();
  o->conn->Close();
}

void RelayListener::Close() {
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    taken_cv_.notify_all();
  }
  done_.Close();
}

std::unique_ptr<netx::Listener> ServeListener(std::shared_ptr<RelayListener> ln) {
  return std::make_unique<SharedListener>(std::move(ln));
}

void RelayRuntime::Close() {
  if (server) server->Close();
  if (listener) listener->Close();
}

}  // namespace luram::remoteaccess
