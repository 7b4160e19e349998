#include "internal/server/server.h"

#include <filesystem>

#include "internal/app/list_cache.h"
#include "internal/app/scheduling.h"
#include "internal/app/settings_service.h"
#include "internal/app/state_view.h"
#include "internal/app/update_gate.h"
#include "internal/discovery/discovery.h"
#include "internal/epg/fetcher.h"
#include "internal/events/hub.h"
#include "internal/httpx/server.h"
#include "internal/logx/logx.h"
#include "internal/pairing/manager.h"
#include "internal/remoteaccess/remote_access.h"
#include "internal/server/route_groups.h"
#include "internal/sports/client.h"
#include "internal/store/folder_lock.h"
#include "internal/store/store.h"
#include "internal/teams/planner.h"
#include "internal/update/appliers.h"
#include "internal/update/updater.h"
#include "internal/webremote/web_access.h"
#include "internal/webremote/web_remote.h"

namespace luram::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

}  // namespace

// ---- Construction

App::App(app::Config cfg, Options opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
  if (!opts_.getenv) opts_.getenv = platform::ProcessEnvironment();
}

App::~App() {
  if (!closed_) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::Duration::zero());
    Shutdown(ctx);
    cancel();
  }
}

void App::Trace(std::string_view step) const {
  if (opts_.trace) opts_.trace(step);
}

base::Result<std::unique_ptr<App>> App::New(const base::Context& ctx, app::Config cfg, Options opts) {
  std::unique_ptr<App> app(new App(std::move(cfg), std::move(opts)));
  if (auto err = app->Build(ctx)) {
    app->CloseAll();
    return base::Fail(err);
  }
  return app;
}

store::DeviceStore& App::Devices() { return *st_; }

void App::Changed() { changes_.Changed(); }

base::Result<app::ServerInfo> App::Info(std::string_view lang) { return state_->Info(lang); }

// The console's actions run under the server's run, so that stopping the
// server ends one in progress (an update check waits on the network).

std::vector<app::InProgressSummary> App::InProgress() {
  return app::InProgress(run_.RunContext(), *st_, *st_, *rec_, *opts_.clock);
}

std::string App::RecordingsDir() { return settings_->RecordingsDir(); }

base::Error App::StopRecording(const std::string& id) { return sched_->StopOrCancel(run_.RunContext(), id).err; }

base::Error App::OpenPairingWindow() {
  auto r = pair_->Open(run_.RunContext(), false);
  return r ? base::Error() : r.error();
}

base::Error App::CheckUpdate() { return upd_->Check(run_.RunContext()).second; }

void App::ApplyUpdate() { (void)upd_->Apply(run_.RunContext()); }

RouteGroups App::Routes() {
  RouteGroups g;
  g.server = {this, state_.get(), settings_.get()};
  store::Store* st = st_.get();
  g.catalogue = {this,
                 st,
                 rec_.get(),
                 epg_.get(),
                 prober_.get(),
                 cfg_.data_dir,
                 opts_.routes.channel_body_limit,
                 opts_.routes.channel_inflated_limit};
  g.recording = {.api = this,
                 .recordings = st,
                 .catalogue = st,
                 .rec = rec_.get(),
                 .sched = sched_.get(),
                 .clock = opts_.clock,
                 .lists = lists_.get()};
  g.live = {this, st, rec_.get(), hub_.get(), opts_.clock, opts_.routes.event_keep_alive};
  g.push = {this, st, alerts_.get(), opts_.clock};
  app::RelayView relay;
  relay.status = [r = remote_.get()] { return r->RelayStatus(); };
  relay.endpoint = [r = remote_.get()] { return r->RelayURL(); };
  auto discovery = [this] { return disc_.Get(); };
  g.admin.api = this;
  g.admin.devices = st;
  g.admin.recordings = st;
  g.admin.catalogue = st;
  g.admin.rec = rec_.get();
  g.admin.sched = sched_.get();
  g.admin.state = state_.get();
  g.admin.settings = settings_.get();
  g.admin.updates = updates_.get();
  g.admin.gate = gate_.get();
  g.admin.clock = opts_.clock;
  g.admin.start_time = start_;
  g.admin.relay = relay;
  g.admin.discovery = discovery;
  g.admin.update_check_device = opts_.routes.update_check_device;
  g.admin.update_check_admin = opts_.routes.update_check_admin;
  auto p2p_status = [r = remote_.get()](bool full) { return r->P2PStatusJSON(full); };
  g.system = {.api = this,
              .recordings = st,
              .catalogue = st,
              .rec = rec_.get(),
              .state = state_.get(),
              .settings = settings_.get(),
              .clock = opts_.clock,
              .relay = relay,
              .discovery = discovery,
              .p2p_status = [p2p_status] { return p2p_status(true); }};
  g.p2p = {this, st, opts_.clock, [r = remote_.get()] { return r->P2P(); }};
  g.fs = settings_.get();
  g.web = {this, web_.get(), web_rt_.get()};
  return g;
}

base::Result<httpx::Handler> App::Handler() { return APIHandler(*this, Routes()); }

// ---- Start

base::Error App::Start(const base::Context& ctx) {
  const base::Context run = run_.Begin(ctx);
  Trace("run context");

  // Boot writes log lines about the accounts' recordings; a restart must
  // mask them as the process before it did.
  app::RegisterAccountSecrets(run, *st_);
  Trace("secrets");

  if (auto err = rec_->Boot(run)) return base::Wrap(err, "recorder boot");
  Trace("boot");

  if (auto err = pair_->OpenOnFirstStart(run)) return err;
  Trace("pairing window");

  if (auto err = StartListeners(run)) return err;
  StartDiscovery(run);

  tasks_.Go("rec-run", [this, run] { rec_->Run(run); });
  Trace("recorder loop");
  tasks_.Go("epg-run", [this, run] { epg_->Run(run); });
  Trace("fetcher loop");
  tasks_.Go("change-loop", [this, run] { status_->Run(run); });
  Trace("change loop");
  tasks_.Go("probe-loop", [this, run] { prober_->Loop(run); });
  tasks_.Go("account-probe", [this, run] { prober_->KickedLoop(run); });
  Trace("probe loop");
  // Said once, so that an operator who wants team rules knows which setting
  // to add; the reason names a setting, never its value.
  if (!sports_unavailable_.empty()) log_("team rules: sports events unavailable: {}", sports_unavailable_);
  tasks_.Go("teams-loop", [this, run] { teams_->Loop(run); });
  Trace("team loop");
  tasks_.Go("alert-loop", [this, run] { alerts_->Loop(run); });
  Trace("alert loop");

  if (!update::LoopDisabled(opts_.getenv)) {
    upd_->StartLoop(run);
    Trace("updater loop");
  }

  if (!st_->Setting(run, "remote_cloudkit_sealed").empty()) {
    if (!st_->SetSetting(run, "remote_cloudkit_sealed", "")) {
      log_("remote: removed the stored iCloud web token (ADR 0005 channel retired)");
    }
  }
  std::error_code ec;
  fs::remove(cfg_.data_dir + "/remote-cloudkit.chain", ec);
  Trace("icloud cleanup");

  log_("Luram Server {} on {} (fp {}), data={} recordings={}", cfg_.version, APIAddr().String(),
       id_->ShortFingerprint(), cfg_.data_dir, settings_->RecordingsDir());
  web_->LogWebAccess(run);
  Trace("started");
  return {};
}

base::Error App::StartListeners(const base::Context& run) {
  auto api_ln = Listeners::Listen(cfg_.listen_host, cfg_.port);
  if (!api_ln) return base::Wrap(api_ln.error(), "listen :{}", cfg_.port);
  httpx::ServerOptions api_opts;
  api_opts.read_header_timeout = 15s;
  api_opts.idle_timeout = 120s;
  api_opts.tls = id_->TLSConfig();
  api_opts.log = log_.Func();
  api_opts.trusted_peer = [seen = seen_.get()](std::string_view ip) { return seen->TrustedPeer(ip); };
  auto api_handler = Handler();
  if (!api_handler) return api_handler.error();
  auto api = httpx::Server::New(*api_handler, std::move(api_opts));
  if (!api) return api.error();
  listeners_->Add(run, "api", std::move(*api), std::move(*api_ln));
  Trace("api");

  remote_->Start(run, remoteaccess::RemoteSurfaces{[this] { return Handler(); }, web_rt_.get()});

  if (cfg_.ingress_port > 0) {
    if (auto ln = Listeners::Listen("", cfg_.ingress_port); !ln) {
      log_("ingress port {} unavailable: {}", cfg_.ingress_port, ln.error().Message());
    } else {
      httpx::ServerOptions o;
      o.read_header_timeout = 15s;
      o.idle_timeout = base::Duration::zero();
      o.log = log_.Func();
      auto ingress = IngressHandler(*this, api::ServerRoutesDeps{this, state_.get(), settings_.get()}, web_rt_.get());
      if (!ingress) return ingress.error();
      if (auto srv = httpx::Server::New(*ingress, std::move(o))) {
        listeners_->Add(run, "ingress", std::move(*srv), std::move(*ln));
      }
    }
  }
  Trace("ingress");

  if (cfg_.web_port > 0) {
    if (auto ln = Listeners::Listen(cfg_.listen_host, cfg_.web_port); !ln) {
      log_("web port {} unavailable: {}", cfg_.web_port, ln.error().Message());
    } else {
      httpx::ServerOptions o;
      o.read_header_timeout = 15s;
      o.idle_timeout = 120s;
      o.log = log_.Func();
      o.trusted_peer = [seen = seen_.get()](std::string_view ip) { return seen->TrustedPeer(ip); };
      if (auto srv = httpx::Server::New(
              webremote::LanWebHandler(*api_handler,
                                       [rt = web_rt_.get()](std::string_view host) { return rt->ServerName(host); }),
              std::move(o))) {
        listeners_->Add(run, "web", std::move(*srv), std::move(*ln));
      }
    }
  }
  Trace("lan web");
  return {};
}

void App::StartDiscovery(const base::Context& run) {
  if (!cfg_.disable_discovery && cfg_.udp_port >= 0) {
    discovery::Config dc;
    int api_port = APIAddr().port;
    dc.info = [state = state_.get(), api_port] { return state->DiscoveryInfo(api_port); };
    dc.udp_port = cfg_.udp_port;
    if (opts_.discovery.config) opts_.discovery.config(dc);
    if (auto svc = discovery::Service::New(std::move(dc))) {
      discovery::Service* raw = svc->get();
      disc_owner_ = std::move(*svc);
      disc_.Set(raw);
      tasks_.Go("discovery", [raw, run] { raw->Run(run); });
    } else {
      log_("discovery unavailable: {}", svc.error().Message());
    }
  }
  Trace("discovery");
}

netx::Addr App::APIAddr() const { return listeners_ ? listeners_->Bound("api") : netx::Addr{}; }

// ---- Shutdown

void App::Shutdown(const base::Context& ctx) {
  if (closed_) return;
  Trace("shutdown");
  // Every loop and supervisor ends with the server's context; the caller
  // normally ended it already.
  run_.End();
  if (listeners_) listeners_->Shutdown(ctx);
  Trace("servers");
  if (remote_) remote_->Close();
  if (rec_) rec_->StopAll();
  Trace("recordings stopped");
  CloseAll();
}

void App::CloseAll() {
  run_.End();
  if (listeners_) listeners_->Wait();
  tasks_.Wait();
  if (remote_) remote_->Join();
  Trace("tasks joined");
  // The move task writes rows and files; it ends, interrupted, before the
  // store and the recorder whose lock it takes.
  if (settings_) settings_->StopMover();
  // The updater's loop and install run on tasks of its own; both touch the
  // data folder and ask UpdateBlocked, so they end before what they use.
  if (upd_) {
    upd_->Close();
    Trace("updater closed");
  }
  // The rest goes in the reverse of Build's order. Direct access's requests
  // and relayed streams reach every component, so remote access goes
  // first; the listeners stay (their servers are gone already), so that
  // their bound addresses can still be read.
  remote_.reset();
  web_rt_.reset();
  web_.reset();
  prober_.reset();
  state_.reset();
  alerts_.reset();
  sched_.reset();
  teams_.reset();
  sports_.reset();
  epg_.reset();
  status_.reset();
  gate_.reset();
  // The settings service owns the mover, which holds hooks into the
  // recorder.
  settings_.reset();
  rec_.reset();
  updates_.reset();
  upd_.reset();
  seen_.reset();
  pair_.reset();
  // The pairing hook was the last one that could nudge discovery; its Run
  // task was joined above.
  disc_.Set(nullptr);
  disc_owner_.reset();
  if (st_) {
    (void)st_->Close();
    Trace("store closed");
  }
  lock_.reset();
  closed_ = true;
}

}  // namespace luram::server
