/*
 * Owns the whole server as one App object: its components are built in dependency order, started,
 * and later torn down in a fixed order. New runs Build, which creates each component and wires it
 * to the others through raw pointers and closures. Start boots the recorder, opens the listeners
 * and launches the loops under one run context; Shutdown cancels that context and CloseAll joins
 * the tasks before destroying what they use. Closures look members up when called, so an early
 * component may refer to a later one, provided it is not called before Build has got that far.
 * start_mu_ guards the run context, its cancel function and the bound addresses.
 */
#include "internal/app/server.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/app/info_json.h"
#include "internal/app/list_cache.h"
#include "internal/app/scheduling.h"
#include "internal/app/settings_service.h"
#include "internal/app/state_view.h"
#include "internal/app/update_gate.h"
#include "internal/app/web_access.h"
#include "internal/app/web_api.h"
#include "internal/app/web_remote.h"
#include "internal/discovery/discovery.h"
#include "internal/epg/fetcher.h"
#include "internal/events/hub.h"
#include "internal/events/hub_json.h"
#include "internal/httpx/server.h"
#include "internal/logx/logx.h"
#include "internal/p2p/quic.h"
#include "internal/pairing/manager.h"
#include "internal/recorder/views.h"
#include "internal/sports/client.h"
#include "internal/store/store.h"
#include "internal/teams/planner.h"
#include "internal/update/appliers.h"
#include "internal/update/updater.h"

namespace luram::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

}  // namespace

// ---- Construction

App::App(Config cfg, Options opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
  // Filled in before Build runs, because Build hands both values on to the components and
  // dereferences the clock itself.
  if (!opts_.clock) opts_.clock = &base::SystemClock();
  if (!opts_.getenv) opts_.getenv = platform::ProcessEnvironment();
}

// An App that was never shut down is shut down here with a zero timeout, so steps bounded by the
// context get no grace period. The task joins in CloseAll take no context and still wait for their
// tasks. After a failed New, closed_ is already set and nothing runs twice.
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

// A failed Build leaves later members null. CloseAll copes with that and sets closed_, so the
// destructor that runs when app goes out of scope does nothing more.
base::Result<std::unique_ptr<App>> App::New(const base::Context& ctx, Config cfg, Options opts) {
  std::unique_ptr<App> app(new App(std::move(cfg), std::move(opts)));
  if (auto err = app->Build(ctx)) {
    app->CloseAll();
    return base::Fail(err);
  }
  return app;
}

// Handed to several components as their change hook. CloseAll destroys status_ after those
// components, and the null test covers a call made without a status loop.
void App::Changed() {
  if (status_) status_->Changed();
}

mover::Mover& App::Mover() { return settings_->Mover(); }

// Returns a copy taken under the lock. Settings and the web runtime receive this as a closure
// because they are built before Start sets the context; until then the copy is a default one.
base::Context App::RunContext() const {
  std::scoped_lock lock(start_mu_);
  return run_ctx_;
}

std::vector<std::string> App::LocalAddresses() const {
  return opts_.local_addresses ? opts_.local_addresses() : discovery::LocalAddresses();
}

// Does nothing while there is no discovery service, which is the case before StartDiscovery, when
// discovery is turned off, and after CloseAll has cleared the pointer.
void App::NudgeDiscovery() {
  if (auto* d = Discovery()) d->Update();
}

// The app:: qualifier is required: it selects the free function, while a plain RelayURL would find
// this member and hide the other.
std::string App::RelayURL() const { return app::RelayURL(cfg_, opts_.getenv); }

// Each step relies on members set by earlier ones, so the order matters. An error returns at once
// and leaves the rest null for CloseAll to skip.
base::Error App::Build(const base::Context& ctx) {
  ApplyDefaults(cfg_);
  Trace("config");

  if (auto err = MakeDirs(cfg_.data_dir)) return err;
  if (auto err = MakeDirs(cfg_.recordings_dir)) return err;
  Trace("folders");

  auto st = store::Store::Open(cfg_.data_dir);
  if (!st) return st.error();
  st_ = std::move(*st);
  Trace("store");

  hub_ = events::Hub::New(*opts_.clock);
  start_ = opts_.clock->Now();
  StatusLoopDeps sl;
  sl.hub = hub_.get();
  // rec_ is still null at this point. The closure must not run until the recorder exists; the
  // status loop is only run from Start, after Build has succeeded.
  sl.status = [this](const base::Context& c) {
    OJ status = rec_->LiveStatus(c);
    // The replace handler substitutes invalid UTF-8 with U+FFFD. With the default strict handler,
    // one badly encoded string in the status would make dump throw.
    return status.dump(-1, ' ', false, OJ::error_handler_t::replace);
  };
  sl.clock = opts_.status.clock ? opts_.status.clock : opts_.clock;
  sl.timings = opts_.status;
  status_ = std::make_unique<StatusLoop>(std::move(sl));
  Trace("hub");

  // The row is made here, with the configured name, before any component
  // that reads it could make it without one.
  auto row = st_->Identity(ctx, cfg_.name);
  if (!row) return row.error();
  Trace("server row");

  auto id = security::LoadOrCreateIdentity(cfg_.data_dir, cfg_.name);
  if (!id) return base::Wrap(id.error(), "tls identity");
  id_ = std::move(*id);
  Trace("identity");

  auto key = LoadOrCreateAdminKey(cfg_.data_dir);
  if (!key) return key.error();
  admin_key_ = std::move(*key);
  Trace("admin key");

  auto pair = pairing::Manager::New(ctx, st_.get(), pairing::Options{opts_.clock, logx::Tagged("pairing")});
  if (!pair) return pair.error();
  pair_ = std::move(*pair);
  seen_ = std::make_unique<LastSeen>(st_.get(), opts_.clock);
  Trace("pairing");

  SettingsDeps sd;
  sd.store = st_.get();
  sd.hub = hub_.get();
  sd.clock = opts_.clock;
  sd.getenv = opts_.getenv;
  sd.config_name = cfg_.name;
  sd.default_dir = cfg_.recordings_dir;
  sd.data_dir = cfg_.data_dir;
  sd.mover_ops = opts_.mover_ops;
  sd.log = log_;
  sd.changed = [this] { Changed(); };
  // With no service running there is nothing to switch. StartP2P reads the stored p2p_enabled
  // setting itself when it creates the service.
  sd.p2p_switch = [this](bool on) {
    if (p2p::Service* p = P2P()) p->SetEnabled(on);
  };
  sd.relay_switch = [this](bool on) {
    if (RelayRuntime* r = relay_.load(std::memory_order_acquire)) r->link->SetEnabled(on);
  };
  // The state view takes the new name before discovery is nudged, because discovery gets its
  // information from state_. In the other order, the nudge could still pick up the old name.
  sd.renamed = [this](const std::string& name) {
    state_->Renamed(name);
    NudgeDiscovery();
  };
  sd.relay_url = [this] { return RelayURL(); };
  sd.run_context = [this] { return RunContext(); };
  settings_ = std::make_unique<SettingsService>(ctx, std::move(sd));
  Trace("settings");

  update::Config uc;
  uc.current = cfg_.version;
  uc.data_dir = cfg_.data_dir;
  uc.platform = platform::PlatformName();
  uc.applier = update::DetectWith({cfg_.data_dir, cfg_.recordings_dir, cfg_.port, cfg_.udp_port},
                                  opts_.update_root, opts_.getenv);
  // The updater needs its host now, but the recorder and mover the gate consults come later, so
  // the gate is created unattached and receives them through Attach below.
  gate_ = std::make_unique<UpdateGate>(st_.get(), opts_.clock);
  uc.host = gate_.get();
  // A setting that was never stored counts as on: an empty optional gives true, while a stored
  // false stays false.
  uc.auto_update = settings_->CurrentSettings().auto_update.value_or(true);
  uc.logf = logx::Tagged("update").Func();
  // Runs after the fields are filled and before the config is moved away, so the hook can override
  // any of them.
  if (opts_.update_config) opts_.update_config(uc);
  upd_ = update::Updater::New(std::move(uc));
  // Other components go through updates_, which an option may replace. upd_ is built either way,
  // and the loop start and the final Close go to upd_ directly.
  updates_ = opts_.updates ? opts_.updates : UpdaterControl(*upd_);
  Trace("updater");

  gov_ = ingest::NewGovernor(cfg_.data_dir);
  Trace("governor");

  recorder::Config rc;
  rc.store = st_.get();
  rc.hub = hub_.get();
  rc.data_dir = cfg_.data_dir;
  // A closure rather than a path, so that a changed recordings folder is seen at the next call
  // without rebuilding the recorder.
  rc.recordings_dir = [this] { return settings_->RecordingsDir(); };
  rc.governor = gov_;
  rc.settings = [this] {
    Settings s = settings_->CurrentSettings();
    // Clamps the 64-bit settings before narrowing them. For example, 5000000000 becomes
    // 2147483647, where a bare cast would wrap to 705032704.
    return recorder::Settings{static_cast<int>(std::clamp<int64_t>(s.disk_low_percent, INT32_MIN, INT32_MAX)),
                              static_cast<int>(std::clamp<int64_t>(s.delete_watched_after_days, INT32_MIN,
                                                                   INT32_MAX))};
  };
  rc.pads = [this] { return settings_->Pads(); };
  rc.on_change = [this] { Changed(); };
  rc.clock = opts_.clock;
  if (opts_.recorder_timings) rc.timings = *opts_.recorder_timings;
  rc.start_ingest = opts_.start_ingest;
  rc.logf = logx::Tagged("rec").Func();
  auto rec = recorder::Recorder::New(std::move(rc));
  if (!rec) return rec.error();
  rec_ = std::move(*rec);
  // Settings were built first because the recorder's closures read them; the link back can only be
  // made now that both the recorder and the updater exist.
  settings_->Attach(rec_.get(), upd_.get());
  gate_->Attach(rec_.get(), &settings_->Mover());
  Trace("recorder");
  // Before anything records or moves: a move cut short by a crash is
  // completed or undone first.
  settings_->Mover().Settle(ctx);

  // The team-rule planning calls the planner when it runs, as the planner
  // is built after the service.
  SchedulingDeps scd;
  scd.store = st_.get();
  scd.recorder = rec_.get();
  scd.clock = opts_.clock;
  scd.pads = [this] { return settings_->Pads(); };
  scd.changed = [this] { Changed(); };
  scd.plan_team_rule = [this](const base::Context& c, bool force, const store::Rule& rule) {
    teams::PlanResult r = teams_->PlanRule(c, force, rule);
    return TeamRulePlan{r.created, std::move(r.warnings), r.err};
  };
  sched_ = std::make_unique<Scheduling>(std::move(scd));
  lists_ = std::make_unique<ListCache>();

  epg::Deps ed;
  ed.store = st_.get();
  ed.tmp_dir = cfg_.data_dir + "/tmp";
  ed.log = logx::Tagged("epg");
  ed.clock = opts_.clock;
  ed.timing.request_timeout = 600s;
  auto fetcher = epg::Fetcher::New(std::move(ed));
  if (!fetcher) return fetcher.error();
  epg_ = std::move(*fetcher);
  Trace("fetcher");

  // A supplied source replaces the real client and leaves sports_unavailable_ empty, so Start logs
  // no notice about team rules in that case.
  if (opts_.sports_source) {
    sports_ = opts_.sports_source();
  } else {
    sports::ClientOptions so;
    so.getenv = opts_.getenv;
    auto client = sports::Client::New(cfg_.data_dir, std::move(so));
    // Read before the move on the next line, which leaves client empty.
    sports_unavailable_ = client->Unavailable();
    sports_ = std::move(client);
  }
  teams::Deps td;
  td.store = st_.get();
  td.hub = hub_.get();
  // The planner keeps a raw pointer to the source, which is why CloseAll destroys teams_ before
  // sports_.
  td.source = sports_.get();
  td.lock_recordings = [this](const std::function<void()>& fn) { rec_->LockRecordings(fn); };
  td.reallocate = [this](const base::Context& c) { rec_->Reallocate(c); };
  td.default_pads = [this] { return settings_->Pads(); };
  td.changed = [this] { Changed(); };
  td.clock = opts_.clock;
  td.log = logx::Tagged("server");
  auto planner = teams::Planner::New(std::move(td));
  if (!planner) return planner.error();
  teams_ = std::move(*planner);
  Trace("teams");

  AlertDeps ad;
  ad.store = st_.get();
  ad.hub = hub_.get();
  ad.rec = rec_.get();
  ad.clock = opts_.clock;
  ad.identity = &*id_;
  ad.relay_url = [this] { return RelayURL(); };
  ad.new_request = opts_.push_request;
  ad.send = opts_.push_send;
  ad.log = log_;
  alerts_ = std::make_unique<Alerts>(std::move(ad));

  StateViewDeps vd;
  vd.store = st_.get();
  vd.pairing = pair_.get();
  vd.identity = &*id_;
  vd.rec = rec_.get();
  vd.teams = teams_.get();
  vd.updates = updates_.get();
  vd.clock = opts_.clock;
  vd.version = cfg_.version;
  vd.config_name = cfg_.name;
  vd.recordings_dir = [this] { return settings_->RecordingsDir(); };
  vd.display_name = [this] { return settings_->CurrentSettings().name; };
  vd.local_addresses = [this] { return LocalAddresses(); };
  // An empty string stands for having no peer-to-peer service, so the state view can be asked
  // before StartP2P or when it declined to start one.
  vd.p2p_status = [this] {
    p2p::Service* p = P2P();
    return p ? p->GetStatus().JSON(false) : std::string();
  };
  vd.relay_hub = [this] { return RelayHubJSON(RelayStatus(), RelayURL()).dump(); };
  state_ = std::make_unique<StateView>(std::move(vd), row->sid, row->name);
  Trace("state view");

  SlotProberDeps pd;
  pd.store = st_.get();
  pd.rec = rec_.get();
  pd.governor = gov_;
  pd.clock = opts_.clock;
  pd.options = opts_.probe;
  pd.log = log_;
  prober_ = std::make_unique<SlotProber>(std::move(pd));

  WebAccessDeps wd;
  wd.store = st_.get();
  // The ports are asked for on each call because the addresses are recorded only in
  // StartListeners. Reading them here would freeze the unset values.
  wd.api_port = [this] { return APIAddr().port; };
  wd.web_port = [this] { return WebAddr().port; };
  wd.local_addresses = [this] { return LocalAddresses(); };
  wd.log = log_;
  web_ = std::make_unique<WebAccess>(std::move(wd));
  WebRuntimeDeps wr;
  wr.store = st_.get();
  wr.access = web_.get();
  wr.clock = opts_.clock;
  wr.dns_names = id_->DNSNames();
  wr.run_context = [this] { return RunContext(); };
  WebAPIDeps api;
  api.store = st_.get();
  api.rec = rec_.get();
  api.sched = sched_.get();
  api.state = state_.get();
  api.pairing = pair_.get();
  // Breaks a cycle: the web runtime owns the tunnel handler built from these dependencies, and
  // that handler needs the runtime. web_rt_ is assigned a few lines below, so the closure must not
  // be called while the handler is being built.
  api.web = [this]() -> WebRuntime& { return *web_rt_; };
  api.updates = updates_.get();
  api.relay_status = [this] { return RelayStatus(); };
  api.recordings_dir = [this] { return settings_->RecordingsDir(); };
  api.fingerprint = id_->Fingerprint();
  api.changed = [this] { Changed(); };
  api.clock = opts_.clock;
  api.log = log_;
  auto tunnel_api = WebAPIHandler(std::move(api));
  if (!tunnel_api) return tunnel_api.error();
  wr.tunnel_handler = std::move(*tunnel_api);
  wr.log = log_;
  web_rt_ = std::make_unique<WebRuntime>(std::move(wr));
  Trace("web");

  ListenerDeps ld;
  ld.clock = opts_.clock;
  ld.timings = opts_.listeners;
  ld.log = log_;
  listeners_ = std::make_unique<Listeners>(std::move(ld));

  // Installed last, as the hook uses both the recorder and the team planner. Updated guide data
  // triggers recording planning, the recorder and the team rules in turn.
  epg_->SetOnUpdated([this] {
    rec_->KickPlan();
    rec_->Kick();
    teams_->Kick();
  });
  // The event carries an end time only while the window is open: {"open":true,"until":1700000000}
  // on opening, and just {"open":false} on closing.
  pair_->SetOnChange([this](bool open, base::Time until) {
    OJ data;
    data["open"] = open;
    if (open) data["until"] = base::UnixSeconds(until);
    events::PublishJSON(*hub_, std::string(events::kPairingWindow), nullptr, data);
    NudgeDiscovery();
  });
  Trace("hooks");
  return {};
}

// Bundles raw pointers into this App, so it needs a finished Build, and the handlers made from it
// must not be used after CloseAll. Relay, discovery and peer-to-peer are passed as closures
// because they come up during Start, possibly after the routes are made, or not at all.
RouteGroups App::Routes() {
  RouteGroups g;
  g.server = {this, state_.get(), settings_.get()};
  g.catalogue = {this,           st_.get(), rec_.get(), epg_.get(), prober_.get(), cfg_.data_dir,
                 opts_.routes.channel_body_limit, opts_.routes.channel_inflated_limit};
  g.recording = {this, st_.get(), rec_.get(), sched_.get(), opts_.clock, lists_.get()};
  g.live = {this, st_.get(), rec_.get(), hub_.get(), opts_.clock, opts_.routes.event_keep_alive};
  g.push = {this, st_.get(), alerts_.get(), opts_.clock};
  RelayView relay;
  relay.status = [this] { return RelayStatus(); };
  relay.endpoint = [this] { return RelayURL(); };
  auto discovery = [this] { return Discovery(); };
  g.admin.api = this;
  g.admin.store = st_.get();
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
  auto p2p_status = [this](bool full) {
    p2p::Service* p = P2P();
    return p ? p->GetStatus().JSON(full) : std::string();
  };
  g.system = {this, st_.get(), rec_.get(), state_.get(), settings_.get(), opts_.clock, relay, discovery,
              [p2p_status] { return p2p_status(true); }};
  g.p2p = {this, st_.get(), opts_.clock, [this] { return P2P(); }};
  g.fs = settings_.get();
  g.web = {this, web_.get(), web_rt_.get()};
  return g;
}

// Each call assembles a fresh handler from new route groups. StartListeners and StartP2P each make
// their own, and either call can fail.
base::Result<httpx::Handler> App::Handler() { return APIHandler(*this, Routes()); }

// Peer-to-peer is optional: a negative port, the environment switch, or a handler or service that
// cannot be built ends here without failing Start. P2P() then stays null, which callers must
// handle.
void App::StartP2P(const base::Context& run) {
  if (cfg_.p2p_port < 0) return;
  const P2PEnv env = ReadP2PEnv(opts_.getenv, cfg_.p2p_port);
  if (env.disabled) return;
  auto api = Handler();
  if (!api) {
    log_("p2p unavailable: {}", api.error().Message());
    return;
  }
  p2p::Config c;
  c.port = env.port;
  c.stun_servers = env.stun;
  c.cert_pem = id_->CertPEM();
  c.key_pem = id_->KeyPEM();
  c.cert_sha256 = id_->Fingerprint();
  c.handler = TunnelHandler(std::move(*api));
  // Only the exact text "0" turns the service off; an empty value or "1" leaves it on.
  c.enabled = st_->Setting(run, "p2p_enabled") != "0";
  c.logf = logx::Tagged("p2p").Func();
  c.clock = opts_.clock;
  // The default transport copies the certificate and key out of c, so both must be set above this
  // line.
  c.transport = opts_.p2p_transport ? opts_.p2p_transport
                                     : p2p::QuicTransportFactory({.cert_pem = c.cert_pem, .key_pem = c.key_pem});
  if (opts_.p2p_config) opts_.p2p_config(c);
  auto svc = p2p::Service::New(std::move(c));
  if (!svc) {
    log_("p2p unavailable: {}", svc.error().Message());
    return;
  }
  p2p_owner_ = std::move(*svc);
  // The owner is stored first and the pointer published with release order, so a thread that loads
  // it with acquire sees a fully built service.
  p2p_.store(p2p_owner_.get(), std::memory_order_release);
  p2p_owner_->Start(run);
}

void App::MountRoutes(httpx::Router& router) {
  MountPairingRoutes(router, *this);
  MountAllRoutes(router, *this, Routes());
}

// ---- Start

base::Error App::Start(const base::Context& ctx) {
  // Starts things in dependency order and returns at the first fatal error without undoing earlier
  // steps. What already runs is ended by Shutdown, or by the destructor if nobody calls it.
  auto [run, cancel] = base::WithCancel(ctx);
  {
    // The lock covers only these two assignments, as later steps in Start take start_mu_ again,
    // for instance through APIAddr.
    std::scoped_lock lock(start_mu_);
    run_ctx_ = run;
    cancel_run_ = cancel;
  }
  Trace("run context");

  // Boot writes log lines about the accounts' recordings; a restart must
  // mask them as the process before it did.
  RegisterAccountSecrets(run, *st_);
  Trace("secrets");

  if (auto err = rec_->Boot(run)) return base::Wrap(err, "recorder boot");
  Trace("boot");

  if (auto err = pair_->OpenOnFirstStart(run)) return err;
  Trace("pairing window");

  if (auto err = StartListeners(run)) return err;
  StartDiscovery(run);

  // Each loop holds its own copy of the run context and must return once it is cancelled, because
  // CloseAll joins these tasks without a deadline.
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

  // The test for a stored value keeps the log line to the start that clears it. SetSetting returns
  // an error, so the negation means success; after a failure nothing is logged and the next start
  // tries again.
  if (!st_->Setting(run, "remote_cloudkit_sealed").empty()) {
    if (!st_->SetSetting(run, "remote_cloudkit_sealed", "")) {
      log_("remote: removed the stored iCloud web token (ADR 0005 channel retired)");
    }
  }
  // The error_code overload reports a failure in ec instead of throwing. The result is ignored, so
  // neither a missing file nor a failed removal stops the start.
  std::error_code ec;
  fs::remove(cfg_.data_dir + "/remote-cloudkit.chain", ec);
  Trace("icloud cleanup");

  log_("Luram Server {} on {} (fp {}), data={} recordings={}", cfg_.version, APIAddr().String(),
       id_->ShortFingerprint(), cfg_.data_dir, settings_->RecordingsDir());
  web_->LogWebAccess(run);
  Trace("started");
  return {};
}

// The API listener is mandatory, and failing to bind it fails Start. The ingress and web ports are
// optional: zero or less turns them off, and a port that cannot be bound is only logged.
base::Error App::StartListeners(const base::Context& run) {
  auto api_ln = Listeners::Listen(cfg_.listen_host, cfg_.port);
  if (!api_ln) return base::Wrap(api_ln.error(), "listen :{}", cfg_.port);
  httpx::ServerOptions api_opts;
  api_opts.read_header_timeout = 15s;
  api_opts.idle_timeout = 120s;
  api_opts.tls = id_->TLSConfig();
  api_opts.log = log_.Func();
  auto api_handler = Handler();
  if (!api_handler) return api_handler.error();
  // The handler is passed without a move because the LAN web listener wraps the same one further
  // down.
  auto api = httpx::Server::New(*api_handler, std::move(api_opts));
  if (!api) return api.error();
  {
    // Taken from the bound socket, and before Add receives the listener by move. Discovery, the
    // web access closures and the start log line read it later.
    std::scoped_lock lock(start_mu_);
    api_addr_ = (*api_ln)->LocalAddr();
  }
  listeners_->Add(run, "api", std::move(*api), std::move(*api_ln));
  Trace("api");

  StartP2P(run);
  Trace("p2p");
  StartRelay(run);
  tasks_.Go("web-announce", [this, run] { WebAnnounceLoop(run); });
  Trace("relay");

  if (cfg_.ingress_port > 0) {
    if (auto ln = Listeners::Listen("", cfg_.ingress_port); !ln) {
      log_("ingress port {} unavailable: {}", cfg_.ingress_port, ln.error().Message());
    } else {
      httpx::ServerOptions o;
      o.read_header_timeout = 15s;
      o.idle_timeout = base::Duration::zero();
      o.log = log_.Func();
      auto ingress = IngressHandler(*this, ServerRoutesDeps{this, state_.get(), settings_.get()}, web_rt_.get());
      if (!ingress) return ingress.error();
      if (auto srv = httpx::Server::New(*ingress, std::move(o))) {
        {
          std::scoped_lock lock(start_mu_);
          ingress_addr_ = (*ln)->LocalAddr();
        }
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
      if (auto srv = httpx::Server::New(LanWebHandler(*api_handler), std::move(o))) {
        {
          std::scoped_lock lock(start_mu_);
          web_addr_ = (*ln)->LocalAddr();
        }
        listeners_->Add(run, "web", std::move(*srv), std::move(*ln));
      }
    }
  }
  Trace("lan web");
  return {};
}

// Must follow StartListeners, since the API port is captured by value here. A UDP port of 0 still
// starts the service; a negative one turns it off, and a failure is only logged.
void App::StartDiscovery(const base::Context& run) {
  if (!cfg_.disable_discovery && cfg_.udp_port >= 0) {
    discovery::Config dc;
    int api_port = APIAddr().port;
    dc.info = [this, api_port] { return state_->DiscoveryInfo(api_port); };
    dc.udp_port = cfg_.udp_port;
    if (opts_.discovery_config) opts_.discovery_config(dc);
    if (auto svc = discovery::Service::New(std::move(dc))) {
      // The task uses this raw pointer while disc_owner_ keeps the object alive; CloseAll joins
      // the task before releasing the owner.
      discovery::Service* raw = svc->get();
      disc_owner_ = std::move(*svc);
      disc_.store(raw, std::memory_order_release);
      tasks_.Go("discovery", [raw, run] { raw->Run(run); });
    } else {
      log_("discovery unavailable: {}", svc.error().Message());
    }
  }
  Trace("discovery");
}

netx::Addr App::APIAddr() const {
  std::scoped_lock lock(start_mu_);
  return api_addr_;
}
netx::Addr App::WebAddr() const {
  std::scoped_lock lock(start_mu_);
  return web_addr_;
}
netx::Addr App::IngressAddr() const {
  std::scoped_lock lock(start_mu_);
  return ingress_addr_;
}

// ---- Shutdown

void App::Shutdown(const base::Context& ctx) {
  // A repeated call returns here. The context bounds only the listeners' shutdown; stopping
  // recordings and joining tasks do not take it.
  if (closed_) return;
  Trace("shutdown");
  base::CancelFunc cancel;
  {
    std::scoped_lock lock(start_mu_);
    cancel = cancel_run_;
  }
  // Every loop and supervisor ends with the server's context; the caller
  // normally ended it already.
  if (cancel) cancel();
  if (listeners_) listeners_->Shutdown(ctx);
  Trace("servers");
  if (p2p::Service* p = P2P()) p->Close();
  if (RelayRuntime* r = relay_.load(std::memory_order_acquire)) r->Close();
  if (rec_) rec_->StopAll();
  Trace("recordings stopped");
  CloseAll();
}

// Serves both a normal shutdown and a failed Build, hence the null tests. It joins everything that
// runs on its own first, then destroys users before what they point to.
void App::CloseAll() {
  {
    std::scoped_lock lock(start_mu_);
    // Empty if Start never ran. After Shutdown this is a second cancel, so the function must
    // tolerate being called twice.
    if (cancel_run_) cancel_run_();
  }
  if (listeners_) listeners_->Wait();
  tasks_.Wait();
  // The link's data links end with it; one that was handing a stream over
  // meanwhile started a task that finds the run over at once.
  relay_.store(nullptr, std::memory_order_release);
  relay_owner_.reset();
  tasks_.Wait();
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
  // The order follows the raw pointers handed out in Build. The web runtime goes before web_,
  // whose pointer it holds, and the prober, state view, alerts, planner and scheduling all go
  // before the recorder.
  listeners_.reset();
  web_rt_.reset();
  web_.reset();
  prober_.reset();
  state_.reset();
  alerts_.reset();
  teams_.reset();
  sports_.reset();
  epg_.reset();
  sched_.reset();
  // The settings service owns the mover, which holds hooks into the
  // recorder.
  settings_.reset();
  // The updater still holds a pointer to the gate as its host, so this relies on the Close call
  // above having ended its work.
  gate_.reset();
  rec_.reset();
  // By default updates_ is a wrapper made from *upd_, so it goes before the updater.
  updates_.reset();
  upd_.reset();
  seen_.reset();
  pair_.reset();
  // The pairing hook was the last one that could nudge discovery; its Run
  // task was joined above.
  disc_.store(nullptr, std::memory_order_release);
  disc_owner_.reset();
  // Outlives the components whose change hooks reach it through Changed.
  status_.reset();
  // Closed last, as nearly every component above was given a raw pointer to it.
  if (st_) {
    (void)st_->Close();
    Trace("store closed");
  }
  closed_ = true;
}

}  // namespace luram::app
