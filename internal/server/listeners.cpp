/*
 * Keeps HTTP servers running across listener failures, with one supervising task per server. Add
 * stores the server and its bound address under mu_, then hands the listener to a task that runs
 * Supervise, which serves, sleeps and re-binds in a loop. That loop ends once the run context is
 * done or Serve reports ErrServerClosed.
 */
#include "internal/server/listeners.h"

#include "internal/base/text.h"
#include "internal/httpx/server.h"

namespace luram::server {

// The cap is tested before doubling, so the result can pass it: with a cap of 30 s, 16 s gives 32
// s, which then stays.
base::Duration NextRebindWait(base::Duration wait, base::Duration cap) { return wait < cap ? wait * 2 : wait; }

base::Result<std::unique_ptr<Listeners>> Listeners::New(ListenerDeps deps) {
  return std::unique_ptr<Listeners>(new Listeners(std::move(deps)));
}

Listeners::Listeners(ListenerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &base::SystemClock();
  if (!deps_.listen) deps_.listen = [](const std::string& ip, int port) { return netx::ListenTCP(ip, port); };
}

Listeners::~Listeners() { Wait(); }

base::Result<std::unique_ptr<netx::Listener>> Listeners::Listen(const std::string& host, int port) {
  auto ln = netx::ListenTCP(host.empty() ? "::" : host, port);
  // A machine without IPv6 still serves IPv4.
  if (!ln && host.empty()) ln = netx::ListenTCP("0.0.0.0", port);
  return ln;
}

void Listeners::Add(const base::Context& run, std::string what, std::unique_ptr<httpx::Server> srv,
                    std::unique_ptr<netx::Listener> ln) {
  // Taken before srv is moved away; it stays valid for the task because servers_ keeps the server
  // until Wait has joined.
  httpx::Server* raw = srv.get();
  {
    std::scoped_lock lock(mu_);
    servers_.push_back(std::move(srv));
    bound_.emplace_back(what, ln->LocalAddr());
  }
  tasks_.Go("serve-" + what,
            [this, run, raw, l = ln.release()] { Supervise(run, raw, std::unique_ptr<netx::Listener>(l)); });
}

netx::Addr Listeners::Bound(std::string_view what) const {
  std::scoped_lock lock(mu_);
  for (const auto& [name, addr] : bound_) {
    if (name == what) return addr;
  }
  return {};
}

void Listeners::Supervise(const base::Context& run, httpx::Server* srv, std::unique_ptr<netx::Listener> ln) {
  // Read before ln moves into Serve; a listener opened on port 0 is thus bound again on the port
  // it really got.
  netx::Addr addr = ln->LocalAddr();
  base::Duration wait = deps_.timings.rebind_first;
  // Requests get a context of their own, so that the end of the server's
  // context does not cut them short: Shutdown lets them finish in time.
  for (;;) {
    // A null ln means the last re-bind failed; the substitute error sends that round through the
    // same log line and wait.
    base::Error err =
        ln ? srv->Serve(base::Context::Background(), std::move(ln)) : base::Errorf("no listener after a failed rebind");
    if (run.IsDone() || base::Is(err, httpx::ErrServerClosed())) return;
    deps_.log("listener {} died ({}): rebinding in {}", addr.String(), err.Message(), base::FormatDuration(wait));
    if (!deps_.clock->Sleep(run, wait)) return;
    if (auto again = deps_.listen(addr.ip, addr.port)) {
      ln = std::move(*again);
    } else {
      deps_.log("rebind {} failed: {}", addr.String(), again.error().Message());
    }
    wait = NextRebindWait(wait, deps_.timings.rebind_cap);
  }
}

void Listeners::Shutdown(const base::Context& ctx) {
  std::vector<httpx::Server*> servers;
  {
    // Only the pointers are copied under mu_, so Bound and Add are not blocked while servers
    // drain.
    std::scoped_lock lock(mu_);
    for (auto& s : servers_) servers.push_back(s.get());
  }
  for (auto* s : servers) (void)s->Shutdown(ctx);
}

void Listeners::Wait() {
  // Joined before the servers are freed, since Supervise uses them through raw pointers.
  tasks_.Wait();
  std::scoped_lock lock(mu_);
  servers_.clear();
}

}  // namespace luram::server
