/*
 * Makes the server reachable through a relay link. Each stream from the link gets a task of its
 * own, where AcceptRelayed looks at the first bytes: a web tunnel is served right there, anything
 * else is pushed into RelayListener, from which the HTTPS server accepts it. Push waits for its
 * stream to be taken, so the stream ends up either with an Accept or closed. StartRelay publishes
 * the runtime only once link and server exist, so RelayStatus sees a complete one or none.
 */
#include "internal/app/relay.h"

#include <algorithm>

#include "internal/app/api.h"
#include "internal/app/api_json.h"
#include "internal/app/p2p_routes.h"
#include "internal/app/server.h"
#include "internal/app/settings.h"
#include "internal/app/web_remote.h"
#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/store/store.h"

namespace luram::app {

namespace {

// The first byte of the web tunnel's magic ("LRMW"); a TLS ClientHello
// starts with 0x16.
constexpr char kTunnelFirstByte = 'L';
// What the first read of a stream takes at most; the bytes are handed back
// to whoever reads the stream next.
constexpr size_t kPeekBuffer = 4096;

// Hands Serve the shared listener; the App keeps its own reference for
// the streams it pushes.
class SharedListener final : public netx::Listener {
 public:
  explicit SharedListener(std::shared_ptr<RelayListener> ln) : ln_(std::move(ln)) {}
  base::Result<std::unique_ptr<netx::Conn>> Accept(const base::Context& ctx) override { return ln_->Accept(ctx); }
  void Close() override { ln_->Close(); }
  netx::Addr LocalAddr() const override { return ln_->LocalAddr(); }

 private:
  std::shared_ptr<RelayListener> ln_;
};

}  // namespace

// The tunnel's rule with two exceptions, matched by method and exact path: GET /v1/pair/challenge
// passes, a POST to it stays blocked.
bool RelayBlocked(std::string_view method, std::string_view path) {
  if (!TunnelBlocked(path)) return false;
  if (method == "GET" && path == "/v1/pair/challenge") return false;
  if (method == "POST" && path == "/v1/pair/inherit") return false;
  return true;
}

httpx::Handler RelayHandler(httpx::Handler api) {
  return [api = std::move(api)](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    r.set_context(netx::WithMarks(r.context(), netx::Marks{.relayed = true}));
    if (RelayBlocked(r.method(), r.path())) {
      return WriteErr(w, APIErr(403, "forbidden_remote", "not available through the remote connection"));
    }
    api(w, r);
  };
}

// ---- RelayListener

base::Result<std::unique_ptr<netx::Conn>> RelayListener::Accept(const base::Context& ctx) {
  // A wake-up only says that something may have changed, so closed_ and offers_ are checked again
  // under the lock; another Accept may have been faster. Once closed, waiting offers are not
  // handed out: their own Push calls close them.
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (closed_) return base::Fail(netx::ErrClosed());
      if (!offers_.empty()) {
        std::shared_ptr<Offer> o = std::move(offers_.front());
        offers_.pop_front();
        o->taken = true;
        taken_cv_.notify_all();
        return std::move(o->conn);
      }
    }
    if (base::WaitAny(ctx, base::kForever, {&offered_, &done_}) == base::kWaitDone) return base::Fail(ctx.Err());
  }
}

void RelayListener::Push(std::unique_ptr<netx::Conn> conn, base::Duration offer) {
  auto o = std::make_shared<Offer>();
  o->conn = std::move(conn);
  std::unique_lock lock(mu_);
  if (!closed_) {
    offers_.push_back(o);
    offered_.Notify();
    // All waiting pushes share one condition variable, so each looks at its own offer's flag. The
    // wait releases mu_, which Accept needs to take the offer.
    taken_cv_.wait_for(lock, offer, [&] { return o->taken || closed_; });
  }
  // A taken offer no longer owns its stream, even if the time ran out at the same moment. One not
  // taken leaves the queue while the lock is still held, so no Accept can hand out a stream that
  // is about to be closed.
  if (o->taken) return;
  std::erase(offers_, o);
  lock.unlock();
  o->conn->Close();
}

void RelayListener::Close() {
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    taken_cv_.notify_all();
  }
  // closed_ is set before this, so an Accept woken by done_ finds it and returns ErrClosed instead
  // of waiting again.
  done_.Close();
}

std::unique_ptr<netx::Listener> ServeListener(std::shared_ptr<RelayListener> ln) {
  return std::make_unique<SharedListener>(std::move(ln));
}

void RelayRuntime::Close() {
  if (server) server->Close();
  if (listener) listener->Close();
}

// ---- The App's relay surface

void App::StartRelay(const base::Context& run) {
  const std::string url = RelayURL();
  if (base::EqualFold(url, "off")) return;
  auto rt = std::make_unique<RelayRuntime>();
  rt->listener = std::make_shared<RelayListener>();

  dvrlink::Config lc;
  lc.url = url;
  lc.chain_der = id_->ChainDER();
  lc.key = id_->PrivateKey();
  lc.fingerprint = id_->Fingerprint();
  lc.version = cfg_.version;
  lc.enabled = ParseStoredSwitch(st_->Setting(run, "remote_hub"));
  lc.accept = [this, run, ln = rt->listener](std::unique_ptr<netx::Conn> conn, std::string ip) {
    // A task's function must be copyable: the stream waits in a holder.
    auto held = std::make_shared<std::unique_ptr<netx::Conn>>(std::move(conn));
    tasks_.Go("relay-stream", [this, run, ln, held, ip = std::move(ip)] {
      AcceptRelayed(run, std::move(*held), ip, *ln);
    });
  };
  lc.logf = logx::Tagged("relay").Func();
  if (opts_.relay_config) opts_.relay_config(lc);
  auto link = dvrlink::Link::New(std::move(lc));
  if (!link) {
    log_("relay unavailable: {}", link.error().Message());
    return;
  }
  rt->link = std::move(*link);

  auto api = Handler();
  if (!api) {
    log_("relay unavailable: {}", api.error().Message());
    return;
  }
  httpx::ServerOptions so;
  so.tls = id_->TLSConfig();
  so.read_header_timeout = opts_.relay.read_header;
  so.idle_timeout = opts_.relay.idle;
  so.marks = netx::Marks{.relayed = true};
  // Every relayed stream of one client carries that client's address; the
  // link's own cap on data links is the bound that matters.
  so.max_connections_per_peer = dvrlink::Timing{}.max_data_links;
  so.log = log_.Func();
  auto srv = httpx::Server::New(RelayHandler(std::move(*api)), std::move(so));
  if (!srv) {
    log_("relay unavailable: {}", srv.error().Message());
    return;
  }
  rt->server = std::move(*srv);

  RelayRuntime* r = rt.get();
  relay_owner_ = std::move(rt);
  // Release pairs with the acquire in RelayStatus: a thread that sees the pointer also sees the
  // finished runtime. relay_owner_ holds the object behind the raw pointer that both tasks use.
  relay_.store(r, std::memory_order_release);
  tasks_.Go("relay-server", [this, r, run] {
    base::Error err = r->server->Serve(run, ServeListener(r->listener));
    if (err && !base::Is(err, httpx::ErrServerClosed()) && !run.IsDone()) {
      log_("relay server stopped: {}", err.Message());
    }
  });
  tasks_.Go("relay-link", [r, run] { r->link->Run(run); });
}

void App::AcceptRelayed(const base::Context& ctx, std::unique_ptr<netx::Conn> conn, const std::string& ip,
                        RelayListener& ln) {
  std::string first(kPeekBuffer, '\0');
  base::Result<size_t> got = size_t{0};
  {
    // A shutdown does not wait out the silence of a stream.
    base::Registration closer = netx::CloseOnDone(ctx, conn.get());
    // The deadline bounds this first read only and is cleared after it, so the next reader does
    // not inherit it. closer refers to the raw pointer and therefore ends with this block, before
    // conn is moved on.
    conn->SetReadDeadline(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.relay.first_byte));
    got = conn->Read(first.data(), first.size());
    conn->SetReadDeadline(netx::kNoDeadline);
  }
  if (!got || *got == 0 || ctx.IsDone()) {
    conn->Close();
    return;
  }
  first.resize(*got);
  // At least one byte was read, so front() is valid. It has to be looked at before first is moved
  // into the prefix that replays the bytes.
  const bool tunnel = first.front() == kTunnelFirstByte;
  std::unique_ptr<netx::Conn> peeked = netx::WithPrefix(std::move(conn), std::move(first));
  if (tunnel) {
    (void)web_rt_->ServeWebTunnel(ctx, *peeked, webtunnel::Trust::kRemote, "relay:" + ip);
    peeked->Close();
    return;
  }
  ln.Push(std::move(peeked), opts_.relay.offer);
}

std::optional<RelayLinkStatus> App::RelayStatus() const {
  if (opts_.relay_status) return opts_.relay_status();
  if (RelayRuntime* r = relay_.load(std::memory_order_acquire)) return r->link->Status();
  return std::nullopt;
}

}  // namespace luram::app
