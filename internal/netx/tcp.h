// TCP listeners and dialling. Sockets are non-blocking and every wait is a
// poll that Close (or the Context) can wake, so no call blocks for ever.
//
// Thread-safety: Accept may block on one task while Close is called from
// another; a Listener is destroyed by its owner once no Accept runs.
#pragma once

#include <functional>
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

// Tells when the peers of TCP connections hang up (Conn::OnPeerGone) for
// the connections of the component that owns it, on one task of its own:
// started with the first watch, stopped and joined by the destructor. It
// must outlive every watch it made; Add may be called from any task.
class PeerWatcher {
 public:
  PeerWatcher();
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Calls fn once, from the watcher's task, when the peer of socket fd
  // hangs up; nullptr when no watch can be made (the task cannot start, the
  // socket is refused). Destroying the watch stops it and waits for a
  // running fn.
  std::unique_ptr<Watch> Add(int fd, std::function<void()> fn);
  // Watches made and not yet fired or stopped.
  int Watching() const;

  struct State;  // the epoll set and its task

 private:
  std::unique_ptr<State> s_;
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
base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host, int port, ListenOptions options = {});

// Connects to host:port (a literal address or a name, looked up with
// LookupHost), trying each address in turn, until ctx ends (its deadline is
// the time limit of the lookup and the connection alike). The error reads
// "dial tcp host:port: <cause>", the resolver's own text for a name it
// could not look up.
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view host, int port);

}  // namespace luram::netx
