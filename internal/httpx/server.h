// The HTTP/1.1 server: one task per connection (capped per listener and per
// peer; an idle kept-alive connection hands its task back), keep-alive, time
// limits for the request headers, an idle connection, and a body read or
// reply write that makes no progress, a body slower than a floor and a
// request slower than a total, TLS when configured, Beast's parser and
// serializer over our Conn. Malformed requests (a transfer coding other than
// a lone "chunked", or two Host fields, among them) get a plain 400 (431 for oversize headers) and
// the connection closes; a body left unread or over its limit closes the
// connection after the reply. A client's "Expect: 100-continue" is answered
// only when the handler first reads the body, so a filter that refuses the
// request never invites the body.
//
// Thread-safety: Serve runs on the caller's task (one call per listener,
// several listeners may be served at once); Shutdown and Close may be called
// from any task, also while Serve runs. The destructor closes and joins every
// connection task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/handler.h"
#include "internal/netx/conn.h"
#include "internal/netx/tcp.h"
#include "internal/netx/tls.h"

namespace luram::httpx {

// "http: Server closed": Serve after (or ended by) Shutdown or Close.
const base::Error& ErrServerClosed();

struct ServerOptions {
  // From the connection's first byte (and its TLS handshake) or the end of
  // the previous reply to the end of the request's header block.
  base::Duration read_header_timeout = std::chrono::seconds(15);
  // How long a kept-alive connection may wait for its next request; zero
  // for no limit (the connection caps bound what idle connections cost).
  base::Duration idle_timeout = std::chrono::seconds(120);
  // How long a kept-alive connection waits for its next request on its own
  // task. After that a connection with a socket gives its task back and
  // waits, with the other idle ones, on the server's one idle task, which
  // starts a task for it again when the client sends; so idle connections
  // cost no thread. A client that sends its next request sooner keeps its
  // task, so a busy connection never pays for a new one.
  base::Duration park_after = std::chrono::milliseconds(200);
  // How long reading a request body, or writing a reply (streams too), may
  // go without progress before the request ends and its connection closes.
  base::Duration body_read_timeout = std::chrono::seconds(60);
  base::Duration write_timeout = std::chrono::seconds(60);
  // Besides making progress, a body must keep an average rate of
  // min_body_rate bytes a second once body_grace has passed since the
  // handler first asked for it, and a whole request (header and body) must
  // arrive within max_request_time of its first byte; a client that does
  // not fails its body read and its connection closes. Zero turns either
  // off.
  base::Duration body_grace = std::chrono::seconds(10);
  int64_t min_body_rate = 1024;
  base::Duration max_request_time = std::chrono::minutes(15);
  // Connections served at once from one listener (those given to ServeConn
  // count as one more listener), and from one peer: an IPv4 address, or an
  // IPv6 /64 (one host holds a whole /64 on most networks). Over the
  // listener's cap a newcomer takes the place of the oldest connection with
  // no request in hand (still in TLS, or waiting for a header, a body or its
  // next request), idle ones after those that never sent a whole request; a
  // trusted peer's connection is never the one closed. Only when no such
  // connection is left, or over the peer's cap, is the newcomer closed at
  // once, before TLS or any request. A hijacked connection marked
  // Unproven counts as one that never sent a whole request.
  int max_connections = 1024;
  int max_connections_per_peer = 64;
  // Peers whose connections are never closed for a newcomer and that are
  // counted by their own address even inside a shared /64: loopback ones
  // (not over direct access or the relay) always, and those this says yes
  // to (the addresses paired devices used lately). Called under the
  // server's lock: it must be quick and must not call back.
  std::function<bool(std::string_view ip)> trusted_peer;
  // The request line and header fields together.
  size_t max_header_bytes = 64 * 1024;
  // TLS with this identity when set.
  std::optional<netx::TLSServerConfig> tls;
  // Marks every request's Context carries (the relay surface's mark), beside
  // the connection's own.
  netx::Marks marks;
  // Where the server reports what no request can (accept failures,
  // handshake errors, a handler's exception); may be empty.
  std::function<void(std::string_view line)> log;
};

namespace serving {
struct StreamHook;
}

// A hijacked connection whose client has not proved anything yet (a page
// WebSocket before its tunnel's sign-in). While it is held, the connection
// counts as one that has not delivered its request: over the listener's cap
// a newcomer may take its place, which calls the evict function given to
// MarkUnproven (on the server's own lock: it must only close the connection,
// quickly). Proven, or dropping the handle, ends that; after it returns evict
// is not called any more, so the connection it closes may then go.
class Unproven {
 public:
  Unproven() = default;
  Unproven(Unproven&& o) noexcept : hook_(std::move(o.hook_)) {}
  Unproven& operator=(Unproven&& o) noexcept;
  ~Unproven() { Proven(); }
  void Proven();

 private:
  friend Unproven MarkUnproven(const base::Context& ctx, std::function<void()> evict);
  std::shared_ptr<serving::StreamHook> hook_;
};

// Call from the handler of the request whose Context is ctx, after it
// hijacked the connection; does nothing for a Context no Server made.
Unproven MarkUnproven(const base::Context& ctx, std::function<void()> evict);

// Marks the request whose Context is ctx (or a child of it) as a long
// stream: the event stream, a recording followed as it grows, a live relay.
// Its Context ends as soon as the server's Shutdown begins (at once when it
// already has), where ordinary requests are left to finish. Call it from the
// handler; it does nothing for a Context no Server made.
void EndOnShutdown(const base::Context& ctx);

class Server {
 public:
  // Fails when the TLS configuration does not load.
  static base::Result<std::unique_ptr<Server>> New(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from ln, each served on its own task, until ctx ends
  // (its error), the listener fails (that error), or Shutdown or Close is
  // called (ErrServerClosed). Every request's Context is a child of ctx.
  // Returns without waiting for the connections; Shutdown, Close or the
  // destructor joins them.
  base::Error Serve(const base::Context& ctx, std::unique_ptr<netx::Listener> ln);

  // Serves one connection that arrived by another way, on its own task.
  // Fails with ErrServerClosed after Shutdown or Close.
  base::Error ServeConn(const base::Context& ctx, std::unique_ptr<netx::Conn> conn);

  // Stops accepting, closes at once every connection with no request
  // running (idle, in TLS, part-way through a header, or a handler waiting
  // for body bytes the client holds back), ends the Context of long streams
  // (EndOnShutdown) and of hijacked connections, lets the other running
  // requests finish (their connections close after the reply), and returns
  // once every connection task has ended; when ctx ends first, closes the
  // rest and returns ctx's error after joining them.
  base::Error Shutdown(const base::Context& ctx);

  // Closes the listeners and every connection at once and joins their tasks.
  void Close();

  // Connections being served now, idle ones included (for tests and the
  // status page).
  int OpenConnections() const;
  // Of those, the idle ones waiting without a task of their own.
  int ParkedConnections() const;

 private:
  struct State;
  explicit Server(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace luram::httpx
