// The server's end of the relay link: the listener that hands relayed TLS
// streams to the relayed HTTPS server, and the runtime (link, listener,
// server) that remote access holds while a relay runs. A relayed stream is
// a browser's web tunnel when its first byte is the tunnel's "L", else the
// companion app's own TLS connection. Which relayed requests reach the API
// is the remote filter's (remote_filter.h).
//
// Thread-safety: RelayListener and RelayRuntime may be used from any task;
// RelayRuntime's members are set before it is published and then only read.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/dvrlink/link.h"
#include "internal/httpx/server.h"
#include "internal/netx/tcp.h"

namespace luram::remoteaccess {

// The relay surface's waits (tests shorten them).
struct RelayTimings {
  // A stream that sends no first byte within this is closed.
  base::Duration first_byte = std::chrono::seconds(20);
  // A TLS stream that the relayed server does not take within this is
  // closed.
  base::Duration offer = std::chrono::seconds(10);
  base::Duration read_header = std::chrono::seconds(20);
  base::Duration idle = std::chrono::seconds(120);
  // The web-announce loop's pass, on the server's clock; a listing is renewed
  // once this old.
  base::Duration announce_tick = std::chrono::seconds(10);
  base::Duration announce_renew = std::chrono::seconds(300);
  base::Duration announce_timeout = std::chrono::seconds(15);
  // A failure that repeats is logged again after the first of these, each
  // time twice as late, up to the most.
  base::Duration announce_log_again = std::chrono::minutes(1);
  base::Duration announce_log_most = std::chrono::hours(1);
};

// Where relayed TLS streams wait for the relayed HTTPS server: Push hands
// one straight to a waiting Accept (nothing is queued beyond the offers in
// flight). Its address is network "relay".
class RelayListener final : public netx::Listener {
 public:
  base::Result<std::unique_ptr<netx::Conn>> Accept(const base::Context& ctx) override;
  void Close() override;
  netx::Addr LocalAddr() const override { return netx::Addr{"relay", "", 0}; }

  // Offers conn to Accept for up to offer; closes it when not taken by then
  // or when the listener closes first.
  void Push(std::unique_ptr<netx::Conn> conn, base::Duration offer);

 private:
  struct Offer {
    std::unique_ptr<netx::Conn> conn;
    bool taken = false;
  };

  std::mutex mu_;
  std::condition_variable taken_cv_;
  std::deque<std::shared_ptr<Offer>> offers_;
  bool closed_ = false;
  base::Signal offered_;
  base::Event done_;
};

// A running relay surface.
struct RelayRuntime {
  std::unique_ptr<dvrlink::Link> link;
  std::shared_ptr<RelayListener> listener;
  std::unique_ptr<httpx::Server> server;
  // Wakes the web-announce loop before its next tick (a record change).
  base::ClockSignal announce_wake;

  // Closes the relayed server (its listener and every connection, at once)
  // and then the listener; the link ends with the server's context.
  void Close();
};

// The relayed server's listener as httpx::Server::Serve takes it; closing
// it closes the shared one.
std::unique_ptr<netx::Listener> ServeListener(std::shared_ptr<RelayListener> ln);

}  // namespace luram::remoteaccess
