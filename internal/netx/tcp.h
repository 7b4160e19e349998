// TCP listeners and dialling. Sockets are non-blocking and every wait is a
// poll that Close (or the Context) can wake, so no call blocks for ever.
//
// Thread-safety: Accept may block on one task while Close is called from
// another; a Listener is destroyed by its owner once no Accept runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/conn.h"

namespace luram::netx {

// Something that hands out connections: a TCP socket, or any source of
// streams a surface has (the relay's streams, a test's pipes).
class Listener {
 public:
  virtual ~Listener() = default;

  // The next connection; ErrClosed after Close, ctx's error when it ends.
  virtual base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) = 0;
  // Stops accepting and wakes a blocked Accept. Idempotent.
  virtual void Close() = 0;
  virtual Addr LocalAddr() const = 0;
};

struct ListenOptions {
  int backlog = 1024;
  // Marks given to every accepted connection.
  Marks marks;
};

// Listens on host:port ("" or "0.0.0.0" for every IPv4 interface, "::" for
// every interface, a literal address otherwise; port 0 picks a free one).
// SO_REUSEADDR is set, so a restarted server binds again at once. Accepted
// connections have TCP keep-alive on (probes after a minute of silence).
base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host, int port,
                                                  ListenOptions options = {});

// Connects to host:port (a literal address or a name, looked up with
// LookupHost), trying each address in turn, until ctx ends (its deadline is
// the time limit of the lookup and the connection alike). The error reads
// "dial tcp host:port: <cause>", the resolver's own text for a name it
// could not look up.
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view host,
                                            int port);

}  // namespace luram::netx
