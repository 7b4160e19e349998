// The server's listening side: opens a TCP listener (every interface, IPv4
// alone where the machine has no IPv6), serves each HTTP server on its
// listener from a supervising task that binds the same address again when
// the listener dies, and shuts the servers down.
//
// Thread-safety: every call may come from any task. Add and Shutdown may
// run at once; a server added after Shutdown began is shut down as well.
// Wait joins the supervising tasks; the destructor waits as well.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread.h"
#include "internal/logx/logx.h"
#include "internal/netx/tcp.h"

namespace luram::httpx {
class Server;
}

namespace luram::server {

// The waits between re-binds of a dead listener.
struct ListenerTimings {
  base::Duration rebind_first = std::chrono::seconds(1);
  base::Duration rebind_cap = std::chrono::seconds(30);  // doubled while below
};

// The wait after a listener failure that followed `wait`: doubled while it
// is below cap, never reset (1, 2, 4, 8, 16, 32, 32 ... s).
base::Duration NextRebindWait(base::Duration wait, base::Duration cap);

struct ListenerDeps {
  const base::Clock* clock = &base::SystemClock();
  ListenerTimings timings;
  logx::Logger log = logx::Tagged("server");
  // How a dead listener's address is bound again; empty: netx::ListenTCP.
  std::function<base::Result<std::unique_ptr<netx::Listener>>(const std::string& ip, int port)> listen;
};

class Listeners {
 public:
  // Never fails today.
  static base::Result<std::unique_ptr<Listeners>> New(ListenerDeps deps);
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Listens on host:port; host "" is every interface, IPv6 and IPv4, or
  // IPv4 alone where IPv6 cannot be had.
  static base::Result<std::unique_ptr<netx::Listener>> Listen(const std::string& host, int port);

  // Serves srv on ln from a task named "serve-<what>" until run ends or the
  // server is shut down. A listener that dies is logged ("listener ADDR
  // died (...): rebinding in 1s") and bound again after the waits of
  // NextRebindWait, measured on the clock; a failed re-bind is logged too.
  void Add(const base::Context& run, std::string what, std::unique_ptr<httpx::Server> srv,
           std::unique_ptr<netx::Listener> ln);
  // The address that the listener added as what was bound to; port 0 while
  // none was added.
  netx::Addr Bound(std::string_view what) const;

  // Shuts every server down within ctx (connections still open at its end
  // are closed). The caller ends the run context first, or the supervisors
  // keep re-binding.
  void Shutdown(const base::Context& ctx);

  // Joins the supervising tasks, then releases the servers.
  void Wait();

 private:
  explicit Listeners(ListenerDeps deps);
  void Supervise(const base::Context& run, httpx::Server* srv, std::unique_ptr<netx::Listener> ln);

  ListenerDeps deps_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<httpx::Server>> servers_;
  std::vector<std::pair<std::string, netx::Addr>> bound_;
  base::TaskGroup tasks_;
};

}  // namespace luram::server
