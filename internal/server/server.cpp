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
#include "internal/store/account_secrets.h"
#include "internal/store/folder_lock.h"
#include "internal/store/sealed_loss.h"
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

// ---- The console's actions
//
// They run under the server's run, so that stopping the server ends one in
// progress (an update check waits on the network).

base::Result<app::ServerInfo> App::Info(std::string_view lang) { return state_->Info(lang); }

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
  store::Store* st = st_.get();
  const app::RelayView relay{.status = [r = remote_.get()] { return r->RelayStatus(); },
                             .endpoint = [r = remote_.get()] { return r->RelayURL(); }};
  auto discovery = [this] { return disc_.Get(); };
  return RouteGroups{
      .server = InfoRoutes(),
      .catalogue = {.api = this,
                    .catalogue = st,
                    .rec = rec_.get(),
                    .guide = epg_.get(),
                    .prober = prober_.get(),
                    .data_dir = cfg_.data_dir,
                    .channel_body_limit = opts_.routes.channel_body_limit,
                    .channel_inflated_limit = opts_.routes.channel_inflated_limit},
      .recording = {.api = this,
                    .recordings = st,
                    .catalogue = st,
                    .rec = rec_.get(),
                    .sched = sched_.get(),
                    .clock = opts_.clock,
                    .lists = lists_.get()},
      .live = {.api = this,
               .catalogue = st,
               .rec = rec_.get(),
               .hub = hub_.get(),
               .clock = opts_.clock,
               .keep_alive = opts_.routes.event_keep_alive},
      .push = {.api = this, .settings = st, .alerts = alerts_.get(), .clock = opts_.clock},
      .admin = {.api = this,
                .devices = st,
                .recordings = st,
                .catalogue = st,
                .rec = rec_.get(),
                .sched = sched_.get(),
                .state = state_.get(),
                .settings = settings_.get(),
                .updates = updates_.get(),
                .gate = gate_.get(),
                .clock = opts_.clock,
                .start_time = start_,
                .relay = relay,
                .discovery = discovery,
                .update_check_device = opts_.routes.update_check_device,
                .update_check_admin = opts_.routes.update_check_admin},
      .system = {.api = this,
                 .recordings = st,
                 .catalogue = st,
                 .rec = rec_.get(),
                 .state = state_.get(),
                 .settings = settings_.get(),
                 .clock = opts_.clock,
                 .relay = relay,
                 .discovery = discovery,
                 .p2p_status = [r = remote_.get()] { return r->P2PStatusJSON(true); }},
      .p2p = {.api = this, .devices = st, .clock = opts_.clock, .service = [r = remote_.get()] { return r->P2P(); }},
      .fs = settings_.get(),
      .web = {.api = this, .access = web_.get(), .runtime = web_rt_.get()},
  };
}

api::ServerRoutesDeps App::InfoRoutes() { return {.api = this, .state = state_.get(), .settings = settings_.get()}; }

base::Result<httpx::Handler> App::Handler() { return APIHandler(*this, Routes()); }

// ---- Start

base::Error App::Start(const base::Context& ctx) {
  const base::Context run = run_.Begin(ctx);
  Trace("run context");
  // Boot writes log lines about the accounts' recordings; a restart must
  // mask them as the process before it did.
  store::RegisterAccountSecrets(run, *st_);
  Trace("secrets");
  Migrate(run);
  Recover(run);
  if (auto err = rec_->Boot(run)) return base::Wrap(err, "recorder boot");
  Trace("boot");
  if (auto err = pair_->OpenOnFirstStart(run)) return err;
  Trace("pairing window");
  if (auto err = StartListeners(run)) return err;
  StartDiscovery(run);
  StartTasks(run);
  log_("Luram Server {} on {} (fp {}), data={} recordings={}", cfg_.version, APIAddr().String(),
       id_->ShortFingerprint(), cfg_.data_dir, settings_->RecordingsDir());
  web_->LogWebAccess(run);
  Trace("started");
  return {};
}

void App::Migrate(const base::Context& run) {
  // The iCloud web channel is retired: its token and chain file go.
  if (!st_->Setting(run, "remote_cloudkit_sealed").empty()) {
    if (!st_->SetSetting(run, "remote_cloudkit_sealed", "")) {
      log_("remote: removed the stored iCloud web token (ADR 0005 channel retired)");
    }
  }
  std::error_code ec;
  fs::remove(cfg_.data_dir + "/remote-cloudkit.chain", ec);
  Trace("icloud cleanup");
}

void App::Recover(const base::Context& run) {
  // One line that names every kind of value a lost secret.key took, so that
  // the owner knows what to restore or enter again.
  if (auto loss = store::FindSealedLoss(run, *st_, found_pairing_secret_); loss && loss->Any()) {
    log_("{}", loss->Line());
  }
  Trace("sealed loss");
  // Before anything records or moves: a move cut short by a crash is
  // completed or undone first.
  settings_->Mover().Settle(run);
  Trace("move settled");
}

void App::StartTasks(const base::Context& run) {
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
}

httpx::ServerOptions App::PortOptions(bool household) const {
  httpx::ServerOptions o;
  o.read_header_timeout = 15s;
  o.log = log_.Func();
  if (household) {
    o.idle_timeout = 120s;
    o.trusted_peer = [seen = seen_.get()](std::string_view ip) { return seen->TrustedPeer(ip); };
  } else {
    o.idle_timeout = base::Duration::zero();
  }
  return o;
}

base::Error App::StartListeners(const base::Context& run) {
  auto api_ln = Listeners::Listen(cfg_.listen_host, cfg_.port);
  if (!api_ln) return base::Wrap(api_ln.error(), "listen :{}", cfg_.port);
  httpx::ServerOptions api_opts = PortOptions(true);
  api_opts.tls = id_->TLSConfig();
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
      auto ingress = IngressHandler(*this, InfoRoutes(), web_rt_.get());
      if (!ingress) return ingress.error();
      if (auto srv = httpx::Server::New(*ingress, PortOptions(false))) {
        listeners_->Add(run, "ingress", std::move(*srv), std::move(*ln));
      }
    }
  }
  Trace("ingress");

  if (cfg_.web_port > 0) {
    if (auto ln = Listeners::Listen(cfg_.listen_host, cfg_.web_port); !ln) {
      log_("web port {} unavailable: {}", cfg_.web_port, ln.error().Message());
    } else {
      auto server_name = [rt = web_rt_.get()](std::string_view host) { return rt->ServerName(host); };
      if (auto srv = httpx::Server::New(webremote::LanWebHandler(*api_handler, server_name), PortOptions(true))) {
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
  // Direct access's and the relay's requests reach every component; after
  // this none runs.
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
  // Nothing runs any more that could call from one component into another:
  // each goes, the last made first, so that none outlives what it holds.
  while (!releases_.empty()) {
    Release r = std::move(releases_.back());
    releases_.pop_back();
    r.release();
    Trace(r.name + " released");
  }
  closed_ = true;
}

}  // namespace luram::server
