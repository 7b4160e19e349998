// What the direct-access service needs of its QUIC endpoint: connections
// that finished their handshake, each giving the streams its peer opens as
// byte-stream connections, and an admission hook asked before a connection
// is made. The endpoint owns its event loop; these calls block.
//
// Thread-safety: every call may come from any task; Close of a connection
// and of the transport may race with the blocking calls and wakes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/conn.h"
#include "internal/p2p/addr.h"

namespace luram::p2p {

// Why a connection ended, as the errors AcceptStream returns at its end;
// compare with base::Is.
const base::Error& ErrIdleTimeout();
const base::Error& ErrPeerClosed();   // the peer closed it with an application close
const base::Error& ErrLocalClosed();  // this side closed it with an application close

// A slot among the service's connections, held from admission until the
// connection ends or its handshake fails: the transport drops it then.
class Admission {
 public:
  virtual ~Admission() = default;
};

// Asked before a connection is made, with the peer's address: a slot, or
// the refusal's reason.
using AdmitFunc = std::function<base::Result<std::shared_ptr<Admission>>(const AddrPort& remote)>;

class QuicConn {
 public:
  virtual ~QuicConn() = default;
  virtual AddrPort RemoteAddr() const = 0;
  // The slot given at admission; kept by the connection until it ends.
  virtual std::shared_ptr<Admission> Slot() const = 0;
  // When a packet of the peer was last read on it: of a device's sessions,
  // the one silent longest is the one it most likely left behind.
  virtual std::chrono::steady_clock::time_point LastHeard() const = 0;
  // The next bidirectional stream the peer opens, or the error that ended
  // the connection (one of the three above, ctx's error, or another).
  virtual base::Result<std::unique_ptr<netx::Conn>> AcceptStream(const base::Context& ctx) = 0;
  // An application close with the code and reason; idempotent.
  virtual void CloseWithError(uint64_t code, std::string_view reason) = 0;
};

class QuicTransport {
 public:
  virtual ~QuicTransport() = default;
  // The next connection whose handshake completed; an error once the
  // transport is closed or ctx ends.
  virtual base::Result<std::unique_ptr<QuicConn>> Accept(const base::Context& ctx) = 0;
  // Stops accepting and wakes Accept; idempotent.
  virtual void Close() = 0;
};

class MuxConn;

// Builds the QUIC endpoint over the shared socket, asking admit about each
// new connection.
using TransportFactory = std::function<base::Result<std::unique_ptr<QuicTransport>>(MuxConn& mux, AdmitFunc admit)>;

}  // namespace luram::p2p
