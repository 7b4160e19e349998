/*
 * Builds each end-of-connection error once, on its first call, and returns it by reference, so
 * later calls give that same object.
 */
#include "internal/p2p/transport.h"

namespace luram::p2p {

const base::Error& ErrIdleTimeout() {
  static const base::Error e = base::Errorf("idle timeout");
  return e;
}
const base::Error& ErrPeerClosed() {
  static const base::Error e = base::Errorf("closed by the peer");
  return e;
}
const base::Error& ErrLocalClosed() {
  static const base::Error e = base::Errorf("closed locally");
  return e;
}

}  // namespace luram::p2p
