// The listener that the HTTP server over direct-access streams accepts
// from: each QUIC connection's task pushes its streams (as connections) and
// waits until the server takes them, so a server that stops accepting holds
// the pushers back instead of letting streams pile up.
//
// Thread-safety: Push, Accept and Close may run on any number of tasks at
// once; the owner destroys the listener once none of them runs.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/netx/tcp.h"

namespace luram::p2p {

class ChanListener final : public netx::Listener {
 public:
  // local: the address Addr reports (the UDP socket's).
  explicit ChanListener(netx::Addr local);
  ~ChanListener() override;

  // Hands conn to an Accept and waits until one takes it (true). When ctx
  // ends or the listener is closed first, conn is closed and the result is
  // false.
  bool Push(const base::Context& ctx, std::unique_ptr<netx::Conn> conn);

  // Waits for a pushed connection; netx::ErrClosed once the listener is
  // closed, ctx's error when it ends.
  base::Result<std::unique_ptr<netx::Conn>> Accept(const base::Context& ctx) override;
  // Wakes every Push and Accept; never fails. Idempotent.
  void Close() override;
  netx::Addr LocalAddr() const override { return local_; }

 private:
  struct Handover;

  const netx::Addr local_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Handover>> waiting_;  // pushed, not yet taken
  base::Signal arrived_;
  base::Event done_;
};

}  // namespace luram::p2p
