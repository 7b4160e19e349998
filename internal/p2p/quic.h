// The QUIC endpoint of direct access: one object owns ngtcp2 with its GnuTLS
// helper on the shared socket, and one event-loop thread that alone reads
// the socket and drives the timers, woken by an eventfd. Connections are
// made only for peers that admission lets in; each stream a peer opens
// becomes a byte-stream connection whose Read returns flow-control credit
// to the peer only as bytes are consumed, and whose written bytes are kept
// until the peer acknowledges them, so a peer that never reads costs no
// more than the windows and the send buffers (per stream, per connection
// and for the endpoint); a writer that finds no room waits, up to its
// write deadline, and a stream whose writer passed it is reset, its queued
// bytes let go at once. Each connection keeps a reserve of its own beyond
// the endpoint's budget, so that other peers' unread streams cannot stall
// its replies.
//
// Thread-safety: Accept, Close, Stats and every call on the connections and
// streams it hands out may come from any task at once; one lock guards the
// library's state, which only ever runs under it. Close stops the loop
// after sending the pending close packets and joins it; handed-out objects
// stay safe to call (they fail) after the endpoint is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/p2p/mux_conn.h"
#include "internal/p2p/transport.h"

namespace luram::p2p {

struct QuicOptions {
  std::string cert_pem, key_pem;  // the server's identity; required
  std::string alpn = "luram-p2p/1";
  base::Duration keep_alive = std::chrono::seconds(15);
  base::Duration idle_timeout = std::chrono::seconds(60);
  base::Duration handshake_timeout = std::chrono::seconds(10);
  int max_streams = 64;                    // open bidirectional streams a peer may hold
  uint64_t stream_window = 1024 * 1024;    // unread bytes a stream may hold
  uint64_t conn_window = 8 * 1024 * 1024;  // unread bytes a connection may hold
  size_t send_buffer = 1024 * 1024;        // unacknowledged bytes a stream keeps before Write waits
  // The same for all streams of a connection, and for all connections: 64
  // streams of 16 peers that give no credit would otherwise hold 1 GiB.
  size_t conn_send_buffer = 4 * 1024 * 1024;
  size_t total_send_buffer = 32 * 1024 * 1024;
  // What a connection may always hold, whatever the endpoint's budget
  // holds: the endpoint holds at most total_send_buffer and this for each
  // connection.
  size_t conn_reserve = 256 * 1024;
};

// What the endpoint holds right now, for tests and the status of a busy one.
struct QuicStats {
  int conns = 0;            // made and not yet forgotten, handshaking ones too
  size_t unread = 0;        // received bytes no Read has taken
  size_t unacked = 0;       // written bytes the peers have not acknowledged
  size_t unacked_most = 0;  // the same for the connection that holds most
};

class QuicEndpoint final : public QuicTransport {
 public:
  // Starts the loop on mux, which it then reads alone; mux must outlive
  // Close. Fails when the identity does not load.
  static base::Result<std::unique_ptr<QuicEndpoint>> Listen(MuxConn& mux, AdmitFunc admit, QuicOptions opts);
  ~QuicEndpoint() override;

  base::Result<std::unique_ptr<QuicConn>> Accept(const base::Context& ctx) override;
  void Close() override;
  QuicStats Stats() const;

  struct Core;

 private:
  explicit QuicEndpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The factory the direct-access service builds its endpoint with.
TransportFactory QuicTransportFactory(QuicOptions opts);

}  // namespace luram::p2p
