// Remote access: how the server is reached away from home. It starts direct
// access (the QUIC service behind the remote path filter), the relay
// surface (the link, the relayed HTTPS server and the routing of each
// relayed stream to it or to the web tunnel) and the loop that keeps the
// relay's listing of the page tag in step with the web password record, and
// it reports what of that runs.
//
// It is built before the components that show its status and started once
// the API's router and the web runtime exist, which Start takes: a relayed
// stream or a direct request can only reach what was built before them.
//
// Thread-safety: New, Start, Close and Join are called once each, in that
// order, from one task. The status readers and the switches may be called
// from any task at any time: before Start (or when nothing started) they
// see no service and no relay; what Start publishes is complete.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/system_view.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread.h"
#include "internal/dvrlink/link.h"
#include "internal/httpx/handler.h"
#include "internal/logx/logx.h"
#include "internal/netx/conn.h"
#include "internal/p2p/service.h"
#include "internal/platform/platform.h"
#include "internal/remoteaccess/relay_surface.h"

namespace luram::security {
class Identity;
}
namespace luram::httpx {
class Client;
}

namespace luram::webremote {
class WebRuntime;
}

namespace luram::remoteaccess {

struct RemoteAccessDeps {
  const security::Identity* identity = nullptr;
  std::string version;
  // The configured direct-access port (negative: off) and relay endpoint
  // ("off" in any case: no relay), with the environment that may override
  // both.
  int p2p_port = 0;
  std::function<std::string()> relay_url;
  platform::Getenv getenv = platform::ProcessEnvironment();
  // Reads a stored setting ("p2p_enabled", "remote_hub"); "" when absent.
  std::function<std::string(const base::Context&, const std::string& key)> setting;
  const base::Clock* clock = &base::SystemClock();
  logx::Logger log = logx::Tagged("server");
  // Called with "p2p" and "relay" as those steps of Start end.
  std::function<void(std::string_view step)> trace;

  // Tests: the QUIC endpoint and a last adjustment of direct access's
  // configuration, the relay surface's waits, a last adjustment of the
  // link's configuration, and a relay status that stands in for the link's.
  p2p::TransportFactory p2p_transport;
  std::function<void(p2p::Config&)> p2p_config;
  RelayTimings relay;
  std::function<void(dvrlink::Config&)> relay_config;
  std::function<std::optional<app::RelayLinkStatus>()> relay_status;
};

// What Start hands on to the surfaces: the API's router (each call builds a
// new one) and the web runtime that serves relayed tunnels and keeps the
// record the announce loop reads.
struct RemoteSurfaces {
  std::function<base::Result<httpx::Handler>()> api_handler;
  webremote::WebRuntime* web = nullptr;
};

class RemoteAccess {
 public:
  // Fails when the identity, the relay endpoint or the setting reader is
  // missing.
  static base::Result<std::unique_ptr<RemoteAccess>> New(RemoteAccessDeps deps);
  ~RemoteAccess();
  RemoteAccess(const RemoteAccess&) = delete;
  RemoteAccess& operator=(const RemoteAccess&) = delete;

  // Starts direct access, then the relay surface, then the announce loop,
  // all on run. What cannot start is logged ("p2p unavailable: ...",
  // "relay unavailable: ...") and stays absent.
  void Start(const base::Context& run, RemoteSurfaces surfaces);

  // Closes direct access, then the relayed server and its listener; the
  // link and the loops end with run.
  void Close();
  // Waits for every task it started (run must have ended), then releases
  // the relay surface.
  void Join();

  // The relay endpoint as configured ("off" switches the relay off).
  std::string RelayURL() const { return deps_.relay_url(); }
  // The relay link's status while a relay runs (or the stand-in of Deps).
  std::optional<app::RelayLinkStatus> RelayStatus() const;
  // The direct-access service, or nullptr while none runs.
  p2p::Service* P2P() const { return p2p_.load(std::memory_order_acquire); }
  // Direct access's status as JSON (full: with its address and port); ""
  // while no service runs.
  std::string P2PStatusJSON(bool full) const;

  // The settings update's switches; they do nothing while the part is not
  // running.
  void SetP2PEnabled(bool on);
  void SetRelayEnabled(bool on);

 private:
  explicit RemoteAccess(RemoteAccessDeps deps) : deps_(std::move(deps)) {}
  void Trace(std::string_view step) const;
  void StartP2P(const base::Context& run, const RemoteSurfaces& s);
  void StartRelay(const base::Context& run, const RemoteSurfaces& s);
  // Routes one relayed stream: a web tunnel when its first byte is the
  // tunnel's, else a TLS connection for the relayed server.
  void AcceptRelayed(const base::Context& ctx, std::unique_ptr<netx::Conn> conn, const std::string& ip,
                     RelayListener& ln, webremote::WebRuntime& web);
  // Keeps the relay's listing of the page tag in step with the web
  // password record while a relay runs (web_announce.cpp).
  void WebAnnounceLoop(const base::Context& run, webremote::WebRuntime& web);
  base::Error SendWebAnnounce(const base::Context& ctx, httpx::Client* client, const std::string& tag);

  RemoteAccessDeps deps_;
  // Set once at start, then only read; closed before the relay.
  std::unique_ptr<p2p::Service> p2p_owner_;
  std::atomic<p2p::Service*> p2p_{nullptr};
  // Published once, complete, for the status readers; released once every
  // task is joined.
  std::unique_ptr<RelayRuntime> relay_owner_;
  std::atomic<RelayRuntime*> relay_{nullptr};
  // Why the relay does not list the page now: the last announce's failure,
  // empty once one succeeds. Written by the announce loop, read with the
  // link's status.
  mutable std::mutex listing_mu_;
  std::string listing_error_;
  base::TaskGroup tasks_;
};

}  // namespace luram::remoteaccess
