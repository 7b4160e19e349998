/*
 * Brings up two ways in from outside, a direct service and a relay link, and feeds both from
 * routers made by the same factory. Each surface is built completely in locals and then published
 * through an atomic pointer, so status readers and switches on other tasks see either nothing or a
 * finished object. Relayed streams arrive through the link's accept callback, are sorted by their
 * first byte, and go either to the web runtime or through a listener to the HTTPS server. One task
 * group holds the background work, and teardown depends on it: Close, the end of run, then Join.
 */
#include "internal/remoteaccess/remote_access.h"

#include "internal/app/settings.h"
#include "internal/base/text.h"
#include "internal/httpx/server.h"
#include "internal/p2p/quic.h"
#include "internal/remoteaccess/remote_env.h"
#include "internal/remoteaccess/remote_filter.h"
#include "internal/security/identity.h"
#include "internal/webremote/web_remote.h"

namespace luram::remoteaccess {
namespace {

// The first byte of the web tunnel's magic ("LRMW"); a TLS ClientHello
// starts with 0x16.
constexpr char kTunnelFirstByte = 'L';
// What the first read of a stream takes at most; the bytes are handed back
// to whoever reads the stream next.
constexpr size_t kPeekBuffer = 4096;

// A router of its own for one surface.
base::Result<httpx::Handler> NewAPI(const RemoteSurfaces& s) {
  // Calling an empty std::function would throw; as an error, both callers can log it and leave
  // just their own surface absent.
  if (!s.api_handler) return base::Fail(base::Errorf("no API handler"));
  return s.api_handler();
}

}  // namespace

base::Result<std::unique_ptr<RemoteAccess>> RemoteAccess::New(RemoteAccessDeps deps) {
  if (!deps.identity) return base::Fail(base::Errorf("remote access: no identity"));
  if (!deps.relay_url) return base::Fail(base::Errorf("remote access: no relay endpoint"));
  if (!deps.setting) return base::Fail(base::Errorf("remote access: no settings reader"));
  // An explicit null clock or empty getenv falls back to the process-wide one, so later code uses
  // both without checks.
  if (!deps.clock) deps.clock = &base::SystemClock();
  if (!deps.getenv) deps.getenv = platform::ProcessEnvironment();
  return std::unique_ptr<RemoteAccess>(new RemoteAccess(std::move(deps)));
}

// After an explicit Join this finds no relay and no tasks left; without one, run must already have
// ended or the wait can block.
RemoteAccess::~RemoteAccess() {
  Close();
  Join();
}

void RemoteAccess::Trace(std::string_view step) const {
  if (deps_.trace) deps_.trace(step);
}

void RemoteAccess::Start(const base::Context& run, RemoteSurfaces surfaces) {
  StartP2P(run, surfaces);
  Trace("p2p");
  StartRelay(run, surfaces);
  // relay_ is set only if StartRelay got all the way through, so a failed or switched-off relay
  // gets no announce loop. The task keeps the raw web pointer, which must stay valid until Join.
  if (RelayRuntime* r = relay_.load(std::memory_order_acquire); r && surfaces.web) {
    webremote::WebRuntime* web = surfaces.web;
    tasks_.Go("web-announce", [this, run, web] { WebAnnounceLoop(run, *web); });
  }
  Trace("relay");
}

void RemoteAccess::Close() {
  if (p2p::Service* p = P2P()) p->Close();
  if (RelayRuntime* r = relay_.load(std::memory_order_acquire)) r->Close();
}

void RemoteAccess::Join() {
  tasks_.Wait();
  // The link's data links end with it; one that was handing a stream over
  // meanwhile started a task that finds the run over at once.
  relay_.store(nullptr, std::memory_order_release);
  // Tasks hold raw pointers into the runtime, so it may be destroyed only after the first wait.
  relay_owner_.reset();
  tasks_.Wait();
}

std::optional<app::RelayLinkStatus> RemoteAccess::RelayStatus() const {
  if (deps_.relay_status) return deps_.relay_status();
  RelayRuntime* r = relay_.load(std::memory_order_acquire);
  if (!r) return std::nullopt;
  app::RelayLinkStatus s = r->link->Status();
  // The lock covers just the announce loop's text; the link is asked for its status before it is
  // taken.
  std::scoped_lock lock(listing_mu_);
  s.listing_error = listing_error_;
  return s;
}

std::string RemoteAccess::P2PStatusJSON(bool full) const {
  p2p::Service* p = P2P();
  return p ? p->GetStatus().JSON(full) : std::string();
}

// A switch made while no service is published is not remembered; StartP2P takes the initial state
// from the stored setting.
void RemoteAccess::SetP2PEnabled(bool on) {
  if (p2p::Service* p = P2P()) p->SetEnabled(on);
}

void RemoteAccess::SetRelayEnabled(bool on) {
  if (RelayRuntime* r = relay_.load(std::memory_order_acquire)) r->link->SetEnabled(on);
}

// ---- Direct access

void RemoteAccess::StartP2P(const base::Context& run, const RemoteSurfaces& s) {
  // A negative port returns before the environment is read, so no override can turn direct access
  // back on.
  if (deps_.p2p_port < 0) return;
  const P2PEnv env = ReadP2PEnv(deps_.getenv, deps_.p2p_port);
  if (env.disabled) return;
  auto api = NewAPI(s);
  if (!api) {
    deps_.log("p2p unavailable: {}", api.error().Message());
    return;
  }
  const security::Identity& id = *deps_.identity;
  p2p::Config c;
  c.port = env.port;
  c.stun_servers = env.stun;
  c.cert_pem = id.CertPEM();
  c.key_pem = id.KeyPEM();
  c.cert_sha256 = id.Fingerprint();
  c.handler = DirectAccessHandler(std::move(*api));
  // Only "0" turns it off: an absent setting reads as "" and counts as on. The service is built
  // either way, which gives SetP2PEnabled something to switch later.
  c.enabled = deps_.setting(run, "p2p_enabled") != "0";
  c.logf = logx::Tagged("p2p").Func();
  c.clock = deps_.clock;
  c.transport = deps_.p2p_transport ? deps_.p2p_transport
                                    : p2p::QuicTransportFactory({.cert_pem = c.cert_pem, .key_pem = c.key_pem});
  if (deps_.p2p_config) deps_.p2p_config(c);
  auto svc = p2p::Service::New(std::move(c));
  if (!svc) {
    deps_.log("p2p unavailable: {}", svc.error().Message());
    return;
  }
  p2p_owner_ = std::move(*svc);
  // The release store pairs with the acquire load in P2P(). It comes before Start, so readers may
  // see the service while it is still starting.
  p2p_.store(p2p_owner_.get(), std::memory_order_release);
  p2p_owner_->Start(run);
}

// ---- The relay surface

void RemoteAccess::StartRelay(const base::Context& run, const RemoteSurfaces& s) {
  const std::string url = RelayURL();
  if (base::EqualFold(url, "off")) return;
  if (!s.web) {
    deps_.log("relay unavailable: {}", "no web runtime");
    return;
  }
  webremote::WebRuntime* web = s.web;
  const security::Identity& id = *deps_.identity;
  auto rt = std::make_unique<RelayRuntime>();
  rt->listener = std::make_shared<RelayListener>();

  dvrlink::Config lc;
  lc.url = url;
  lc.chain_der = id.ChainDER();
  lc.key = id.PrivateKey();
  lc.fingerprint = id.Fingerprint();
  lc.version = deps_.version;
  lc.enabled = app::ParseStoredSwitch(deps_.setting(run, "remote_hub"));
  // Reading the first byte can block, so each stream gets its own task and the link's callback
  // returns at once. The callback shares ownership of the listener, which therefore outlives the
  // runtime if a stream is handed over late.
  lc.accept = [this, run, web, ln = rt->listener](std::unique_ptr<netx::Conn> conn, std::string ip) {
    // A task's function must be copyable: the stream waits in a holder.
    auto held = std::make_shared<std::unique_ptr<netx::Conn>>(std::move(conn));
    tasks_.Go("relay-stream",
              [this, run, web, ln, held, ip = std::move(ip)] { AcceptRelayed(run, std::move(*held), ip, *ln, *web); });
  };
  lc.logf = logx::Tagged("relay").Func();
  if (deps_.relay_config) deps_.relay_config(lc);
  auto link = dvrlink::Link::New(std::move(lc));
  if (!link) {
    deps_.log("relay unavailable: {}", link.error().Message());
    return;
  }
  // The link exists but does not run yet; if a later step fails, rt takes it down on return and
  // relay_ stays null.
  rt->link = std::move(*link);

  auto api = NewAPI(s);
  if (!api) {
    deps_.log("relay unavailable: {}", api.error().Message());
    return;
  }
  httpx::ServerOptions so;
  so.tls = id.TLSConfig();
  so.read_header_timeout = deps_.relay.read_header;
  so.idle_timeout = deps_.relay.idle;
  so.marks = netx::Marks{.relayed = true};
  // Every relayed stream of one client carries that client's address; the
  // link's own cap on data links is the bound that matters.
  so.max_connections_per_peer = dvrlink::Timing{}.max_data_links;
  so.log = deps_.log.Func();
  auto srv = httpx::Server::New(RelayHandler(std::move(*api)), std::move(so));
  if (!srv) {
    deps_.log("relay unavailable: {}", srv.error().Message());
    return;
  }
  rt->server = std::move(*srv);

  RelayRuntime* r = rt.get();
  relay_owner_ = std::move(rt);
  // Link, server and listener are all set by now, and both tasks below start only after the
  // runtime has its owner.
  relay_.store(r, std::memory_order_release);
  tasks_.Go("relay-server", [this, r, run] {
    base::Error err = r->server->Serve(run, ServeListener(r->listener));
    // A closed server or an ended run is the normal way out and is not logged.
    if (err && !base::Is(err, httpx::ErrServerClosed()) && !run.IsDone()) {
      deps_.log("relay server stopped: {}", err.Message());
    }
  });
  tasks_.Go("relay-link", [r, run] { r->link->Run(run); });
}

void RemoteAccess::AcceptRelayed(const base::Context& ctx, std::unique_ptr<netx::Conn> conn, const std::string& ip,
                                 RelayListener& ln, webremote::WebRuntime& web) {
  std::string first(kPeekBuffer, '\0');
  base::Result<size_t> got = size_t{0};
  {
    // A shutdown does not wait out the silence of a stream.
    base::Registration closer = netx::CloseOnDone(ctx, conn.get());
    // Bounds how long a silent client can hold this task.
    conn->SetReadDeadline(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps_.relay.first_byte));
    got = conn->Read(first.data(), first.size());
    // The deadline was for the first read only; left in place it would cut off whoever reads the
    // stream next.
    conn->SetReadDeadline(netx::kNoDeadline);
  }
  if (!got || *got == 0 || ctx.IsDone()) {
    conn->Close();
    return;
  }
  // Trims the buffer to what arrived: after a 5-byte read, 5 bytes are put back rather than 4096
  // padded with zeros. The check above rules out an empty read, so front() is valid.
  first.resize(*got);
  const bool tunnel = first.front() == kTunnelFirstByte;
  std::unique_ptr<netx::Conn> peeked = netx::WithPrefix(std::move(conn), std::move(first));
  // The tunnel is served on this task until it ends. Any other first byte, not just 0x16, goes to
  // the HTTPS server's listener.
  if (tunnel) {
    (void)web.ServeWebTunnel(ctx, *peeked, webtunnel::Trust::kRemote, "relay:" + ip);
    peeked->Close();
    return;
  }
  ln.Push(std::move(peeked), deps_.relay.offer);
}

}  // namespace luram::remoteaccess
