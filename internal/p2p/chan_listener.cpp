#include "internal/p2p/chan_listener.h"

#include <algorithm>

namespace luram::p2p {

// One connection on its way from a pusher to an Accept. `taken` is decided
// under the listener's lock, so a pusher woken by its context's end at the
// moment an Accept takes its connection still reports the hand-over.
struct ChanListener::Handover {
  std::unique_ptr<netx::Conn> conn;
  bool taken = false;    // under mu_
  base::Event taken_ev;  // closed once taken
};

ChanListener::ChanListener(netx::Addr local) : local_(std::move(local)) {}

ChanListener::~ChanListener() = default;

bool ChanListener::Push(const base::Context& ctx, std::unique_ptr<netx::Conn> conn) {
  auto h = std::make_shared<Handover>();
  h->conn = std::move(conn);
  bool queued = false;
  {
    std::scoped_lock lock(mu_);
    queued = !done_.IsClosed() && !ctx.IsDone();
    if (queued) waiting_.push_back(h);
  }
  if (queued) {
    arrived_.Notify();
    base::WaitAny(ctx, base::kForever, {&h->taken_ev, &done_});
  }
  std::unique_ptr<netx::Conn> left;
  {
    std::scoped_lock lock(mu_);
    if (h->taken) return true;
    std::erase(waiting_, h);
    left = std::move(h->conn);
  }
  if (left) left->Close();
  return false;
}

base::Result<std::unique_ptr<netx::Conn>> ChanListener::Accept(const base::Context& ctx) {
  for (;;) {
    std::shared_ptr<Handover> h;
    bool more = false;
    {
      std::scoped_lock lock(mu_);
      if (done_.IsClosed()) return base::Fail(netx::ErrClosed());
      if (!waiting_.empty()) {
        h = std::move(waiting_.front());
        waiting_.pop_front();
        h->taken = true;
        more = !waiting_.empty();
      }
    }
    if (h) {
      std::unique_ptr<netx::Conn> conn = std::move(h->conn);
      h->taken_ev.Close();
      // One mark wakes one waiting Accept: pass it on while pushers wait.
      if (more) arrived_.Notify();
      return conn;
    }
    if (base::WaitAny(ctx, base::kForever, {&arrived_, &done_}) == base::kWaitDone) {
      return base::Fail(ctx.Err());
    }
  }
}

void ChanListener::Close() { done_.Close(); }

}  // namespace luram::p2p
