#include "internal/app/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "internal/app/api_json.h"
#include "internal/app/rec_view.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/discovery/discovery.h"
#include "internal/diskx/diskx.h"
#include "internal/epg/fetcher.h"
#include "internal/events/hub.h"
#include "internal/events/hub_json.h"
#include "internal/httpx/server.h"
#include "internal/i18n/i18n.h"
#include "internal/logx/logx.h"
#include "internal/recorder/recorder_internal.h"
#include "internal/recorder/recording_view.h"
#include "internal/recorder/views.h"
#include "internal/remote/warning_json.h"
#include "internal/security/tokens.h"
#include "internal/sports/client.h"
#include "internal/store/store.h"
#include "internal/teams/planner.h"
#include "internal/update/appliers.h"
#include "internal/update/updater.h"
#include "internal/web/help.h"

#ifndef LURAM_RELAY_URL
#define LURAM_RELAY_URL "wss://relay.invalid/v1/link"
#endif

namespace luram::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kMinAdminKey = 32;
constexpr int64_t kUpcomingMax = 300;
constexpr size_t kLibraryBudget = 204'800;

// What the updater asks of the App. The updater calls it without its own
// locks and the App takes none of its own for longer than a copy.
class UpdateHost final : public update::Host {
 public:
  explicit UpdateHost(App* app) : app_(app) {}
  bool UpdateBlocked() override { return app_->UpdateBlocked(base::Context()); }

 private:
  App* app_;
};

// Creates dir and its missing parents, each new folder with mode 0750
// whatever the umask.
base::Error MakeDirs(const std::string& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p(dir); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0750) != 0 && errno != EEXIST) {
      return base::Errorf("create {}: {}", dir, std::strerror(errno));
    }
    ::chmod(it->c_str(), 0750);
  }
  if (!fs::is_directory(dir, ec)) return base::Errorf("create {}: not a directory", dir);
  return {};
}

// The ranges of the home network: loopback, private and link-local.
const std::vector<std::string>& HomeRanges() {
  static const std::vector<std::string> ranges = {"127.0.0.0/8",    "::1/128",        "10.0.0.0/8",
                                                  "172.16.0.0/12",  "192.168.0.0/16", "fc00::/7",
                                                  "169.254.0.0/16", "fe80::/10"};
  return ranges;
}

}  // namespace

base::Duration NextRebindWait(base::Duration wait, base::Duration cap) { return wait < cap ? wait * 2 : wait; }

std::string AbsolutePath(std::string_view path) {
  if (path.empty()) return "";
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string RelayDisplayHost(std::string_view url) {
  auto authority = ingest::ParseAuthority(url);
  return authority ? authority->HostPort() : std::string(url);
}

bool IsHomeNetwork(std::string_view remote) { return IngressAllowed(HomeRanges(), remote); }

// ---- Construction

App::App(Config cfg, Options opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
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

base::Result<std::unique_ptr<App>> App::New(const base::Context& ctx, Config cfg, Options opts) {
  std::unique_ptr<App> app(new App(std::move(cfg), std::move(opts)));
  if (auto err = app->Build(ctx)) {
    app->CloseAll();
    return base::Fail(err);
  }
  return app;
}

base::Error App::Build(const base::Context& ctx) {
  // Relative folders become absolute here, once: the folder checks compare
  // paths, and the working directory may not stay what it was.
  if (cfg_.data_dir.empty()) cfg_.data_dir = platform::DefaultDataDir();
  if (cfg_.recordings_dir.empty()) cfg_.recordings_dir = platform::DefaultRecordingsDir();
  cfg_.data_dir = AbsolutePath(cfg_.data_dir);
  cfg_.recordings_dir = AbsolutePath(cfg_.recordings_dir);
  if (cfg_.name.empty()) cfg_.name = platform::HostName();
  if (cfg_.version.empty()) cfg_.version = std::string(kReleaseVersion);
  if (cfg_.ingress_allow.empty()) cfg_.ingress_allow = {"172.30.32.2/32", "127.0.0.1/32", "::1/128"};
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
  Trace("hub");

  {
    auto row = st_->Identity(ctx, cfg_.name);
    if (!row) return row.error();
    std::lock_guard lock(identity_mu_);
    identity_ = {row->sid, row->name};
  }
  Trace("server row");

  auto id = security::LoadOrCreateIdentity(cfg_.data_dir, cfg_.name);
  if (!id) return base::Wrap(id.error(), "tls identity");
  id_ = std::move(*id);
  Trace("identity");

  if (auto err = LoadOrCreateAdminKey()) return err;
  Trace("admin key");

  auto pair = pairing::Manager::New(ctx, st_.get(), pairing::Options{opts_.clock, logx::Tagged("pairing")});
  if (!pair) return pair.error();
  pair_ = std::move(*pair);
  seen_ = std::make_unique<LastSeen>(st_.get(), opts_.clock);
  Trace("pairing");

  // The browser page's runtime is empty until the page is built.
  Trace("web");

  LoadSettings(ctx);
  Trace("settings");

  update::Config uc;
  uc.current = cfg_.version;
  uc.data_dir = cfg_.data_dir;
  uc.platform = platform::PlatformName();
  uc.applier = update::DetectWith({cfg_.data_dir, cfg_.recordings_dir, cfg_.port, cfg_.udp_port},
                                  opts_.update_root, opts_.getenv);
  upd_host_ = std::make_unique<UpdateHost>(this);
  uc.host = upd_host_.get();
  uc.auto_update = CurrentSettings().auto_update.value_or(true);
  uc.logf = logx::Tagged("update").Func();
  if (opts_.update_config) opts_.update_config(uc);
  upd_ = update::Updater::New(std::move(uc));
  updates_ = opts_.updates ? opts_.updates : UpdaterControl(*upd_);
  Trace("updater");

  gov_ = ingest::NewGovernor(cfg_.data_dir);
  Trace("governor");

  recorder::SetDefaultPads([this] { return Pads(); });
  Trace("pads");

  recorder::Config rc;
  rc.store = st_.get();
  rc.hub = hub_.get();
  rc.data_dir = cfg_.data_dir;
  rc.recordings_dir = [this] { return RecordingsDir(); };
  rc.governor = gov_;
  rc.settings = [this] {
    Settings s = CurrentSettings();
    return recorder::Settings{static_cast<int>(std::clamp<int64_t>(s.disk_low_percent, INT32_MIN, INT32_MAX)),
                              static_cast<int>(std::clamp<int64_t>(s.delete_watched_after_days, INT32_MIN,
                                                                   INT32_MAX))};
  };
  rc.on_change = [this] { Changed(); };
  rc.clock = opts_.clock;
  if (opts_.recorder_timings) rc.timings = *opts_.recorder_timings;
  rc.start_ingest = opts_.start_ingest;
  rc.logf = logx::Tagged("rec").Func();
  auto rec = recorder::Recorder::New(std::move(rc));
  if (!rec) return rec.error();
  rec_ = std::move(*rec);
  Trace("recorder");
  BuildMover();
  // Before anything records or moves: a move cut short by a crash is
  // completed or undone first.
  mv_->Settle(ctx);

  // The team-rule planning calls Teams() when it runs, as the planner is
  // built after the service.
  SchedulingDeps sd;
  sd.store = st_.get();
  sd.recorder = rec_.get();
  sd.clock = opts_.clock;
  sd.pads = [this] { return Pads(); };
  sd.changed = [this] { Changed(); };
  sd.plan_team_rule = [this](const base::Context& c, bool force, const store::Rule& rule) {
    teams::PlanResult r = Teams().PlanRule(c, force, rule);
    return TeamRulePlan{r.created, std::move(r.warnings), r.err};
  };
  sched_ = std::make_unique<Scheduling>(std::move(sd));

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

  if (opts_.sports_source) {
    sports_ = opts_.sports_source();
  } else {
    sports::ClientOptions so;
    so.getenv = opts_.getenv;
    auto client = sports::Client::New(cfg_.data_dir, std::move(so));
    sports_unavailable_ = client->Unavailable();
    sports_ = std::move(client);
  }
  teams::Deps td;
  td.store = st_.get();
  td.hub = hub_.get();
  td.source = sports_.get();
  td.lock_recordings = [this](const std::function<void()>& fn) { rec_->LockRecordings(fn); };
  td.reallocate = [this](const base::Context& c) { rec_->Reallocate(c); };
  td.default_pads = [this] { return Pads(); };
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

  epg_->SetOnUpdated([this] {
    rec_->KickPlan();
    rec_->Kick();
    teams_->Kick();
  });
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

base::Error App::LoadOrCreateAdminKey() {
  std::string path = cfg_.data_dir + "/" + std::string(kAdminKeyFile);
  if (auto text = base::ReadWholeFile(path)) {
    std::string key(base::TrimSpace(*text));
    if (key.size() >= kMinAdminKey) {
      admin_key_ = std::move(key);
      return {};
    }
  }
  std::string key = security::NewToken();
  if (auto err = store::WriteFileAtomic(path, key + "\n", 0640)) return err;
  admin_key_ = std::move(key);
  return {};
}

void App::RegisterAccountSecrets(const base::Context& ctx) {
  auto accounts = st_->Accounts(ctx);
  if (!accounts) return;
  for (const auto& a : *accounts) {
    logx::RegisterSecret(a.creds.password);
    logx::RegisterSecret(a.creds.mac);
    logx::RegisterSecret(a.creds.username);
  }
}

// ---- Start

void App::Go(std::string name, std::function<void()> fn) {
  std::scoped_lock lock(tasks_mu_);
  tasks_.emplace_back(std::move(name), std::move(fn));
}

base::Error App::Listen(const std::string& host, int port, std::unique_ptr<netx::Listener>& out) {
  auto ln = netx::ListenTCP(host.empty() ? "::" : host, port);
  // A machine without IPv6 still serves IPv4.
  if (!ln && host.empty()) ln = netx::ListenTCP("0.0.0.0", port);
  if (!ln) return ln.error();
  out = std::move(*ln);
  return {};
}

void App::AddServer(std::string what, std::unique_ptr<httpx::Server> srv, std::unique_ptr<netx::Listener> ln) {
  httpx::Server* raw = srv.get();
  {
    std::scoped_lock lock(start_mu_);
    servers_.push_back(std::move(srv));
  }
  Go("serve-" + what, [this, raw, l = ln.release()] { ServeSupervised(raw, std::unique_ptr<netx::Listener>(l)); });
}

void App::ServeSupervised(httpx::Server* srv, std::unique_ptr<netx::Listener> ln) {
  base::Context run;
  {
    std::scoped_lock lock(start_mu_);
    run = run_ctx_;
  }
  netx::Addr addr = ln->LocalAddr();
  base::Duration wait = opts_.timings.rebind_first;
  // Requests get a context of their own, so that the end of the server's
  // context does not cut them short: Shutdown lets them finish in time.
  for (;;) {
    base::Error err = ln ? srv->Serve(base::Context::Background(), std::move(ln))
                         : base::Errorf("no listener after a failed rebind");
    if (run.IsDone() || base::Is(err, httpx::ErrServerClosed())) return;
    log_("listener {} died ({}): rebinding in {}", addr.String(), err.Message(), base::FormatDuration(wait));
    if (!base::SleepFor(run, wait)) return;
    if (auto again = netx::ListenTCP(addr.ip, addr.port)) {
      ln = std::move(*again);
    } else {
      log_("rebind {} failed: {}", addr.String(), again.error().Message());
    }
    wait = NextRebindWait(wait, opts_.timings.rebind_cap);
  }
}

bool App::EnvSwitch(std::string_view name) const {
  std::string v = opts_.getenv(name);
  return v == "1" || base::EqualFold(v, "true");
}

std::string App::RelayURL() const {
  if (!cfg_.relay_url.empty()) return cfg_.relay_url;
  if (std::string env(base::TrimSpace(opts_.getenv("LURAM_DVR_URL"))); !env.empty()) return env;
  return LURAM_RELAY_URL;
}

base::Error App::Start(const base::Context& ctx) {
  auto [run, cancel] = base::WithCancel(ctx);
  {
    std::scoped_lock lock(start_mu_);
    run_ctx_ = run;
    cancel_run_ = cancel;
  }
  Trace("run context");

  // Boot writes log lines about the accounts' recordings; a restart must
  // mask them as the process before it did.
  RegisterAccountSecrets(run);
  Trace("secrets");

  if (auto err = rec_->Boot(run)) return base::Wrap(err, "recorder boot");
  Trace("boot");

  if (auto err = pair_->OpenOnFirstStart(run)) return err;
  Trace("pairing window");

  std::unique_ptr<netx::Listener> api_ln;
  if (auto err = Listen(cfg_.listen_host, cfg_.port, api_ln)) return base::Wrap(err, "listen :{}", cfg_.port);
  httpx::ServerOptions api_opts;
  api_opts.read_header_timeout = 15s;
  api_opts.idle_timeout = 120s;
  api_opts.tls = id_->TLSConfig();
  api_opts.log = log_.Func();
  auto api_handler = APIHandler(*this);
  if (!api_handler) return api_handler.error();
  auto api = httpx::Server::New(*api_handler, std::move(api_opts));
  if (!api) return api.error();
  {
    std::scoped_lock lock(start_mu_);
    api_addr_ = api_ln->LocalAddr();
  }
  AddServer("api", std::move(*api), std::move(api_ln));
  Trace("api");

  // Direct access and the relay link are not part of this build: a
  // configuration that asks for them says so once.
  if (cfg_.p2p_port >= 0 && !EnvSwitch("LURAM_P2P_DISABLE")) {
    log_("p2p unavailable: {}", "direct access is not available in this version");
  }
  Trace("p2p");
  if (!base::EqualFold(RelayURL(), "off")) {
    log_("relay unavailable: {}", "the relay link is not available in this version");
  }
  Trace("relay");
  // Without a relay runtime the web-announce loop has nothing to announce.
  Trace("web announce");

  if (cfg_.ingress_port > 0) {
    std::unique_ptr<netx::Listener> ln;
    if (auto err = Listen("", cfg_.ingress_port, ln)) {
      log_("ingress port {} unavailable: {}", cfg_.ingress_port, err.Message());
    } else {
      httpx::ServerOptions o;
      o.read_header_timeout = 15s;
      o.idle_timeout = base::Duration::zero();
      o.log = log_.Func();
      auto ingress = IngressHandler(*this);
      if (!ingress) return ingress.error();
      if (auto srv = httpx::Server::New(*ingress, std::move(o))) {
        {
          std::scoped_lock lock(start_mu_);
          ingress_addr_ = ln->LocalAddr();
        }
        AddServer("ingress", std::move(*srv), std::move(ln));
      }
    }
  }
  Trace("ingress");

  if (cfg_.web_port > 0) {
    std::unique_ptr<netx::Listener> ln;
    if (auto err = Listen(cfg_.listen_host, cfg_.web_port, ln)) {
      log_("web port {} unavailable: {}", cfg_.web_port, err.Message());
    } else {
      httpx::ServerOptions o;
      o.read_header_timeout = 15s;
      o.idle_timeout = 120s;
      o.log = log_.Func();
      if (auto srv = httpx::Server::New(LanWebHandler(*this, *api_handler), std::move(o))) {
        {
          std::scoped_lock lock(start_mu_);
          web_addr_ = ln->LocalAddr();
        }
        AddServer("web", std::move(*srv), std::move(ln));
      }
    }
  }
  Trace("lan web");

  if (!cfg_.disable_discovery && cfg_.udp_port >= 0) {
    discovery::Config dc;
    int api_port = APIAddr().port;
    dc.info = [this, api_port] { return DiscoveryInfo(api_port); };
    dc.udp_port = cfg_.udp_port;
    if (opts_.discovery_config) opts_.discovery_config(dc);
    if (auto svc = discovery::Service::New(std::move(dc))) {
      discovery::Service* raw = svc->get();
      disc_owner_ = std::move(*svc);
      disc_.store(raw, std::memory_order_release);
      Go("discovery", [raw, run] { raw->Run(run); });
    } else {
      log_("discovery unavailable: {}", svc.error().Message());
    }
  }
  Trace("discovery");

  Go("rec-run", [this, run] { rec_->Run(run); });
  Trace("recorder loop");
  Go("epg-run", [this, run] { epg_->Run(run); });
  Trace("fetcher loop");
  Go("change-loop", [this, run] { ChangeLoop(run); });
  Trace("change loop");
  Go("probe-loop", [this, run] { ProbeLoop(run); });
  Go("account-probe", [this, run] { AccountProbeTask(run); });
  Trace("probe loop");
  // Said once, so that an operator who wants team rules knows which setting
  // to add; the reason names a setting, never its value.
  if (!sports_unavailable_.empty()) log_("team rules: sports events unavailable: {}", sports_unavailable_);
  Go("teams-loop", [this, run] { teams_->Loop(run); });
  Trace("team loop");
  Go("alert-loop", [this, run] { alerts_->Loop(run); });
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
       id_->ShortFingerprint(), cfg_.data_dir, RecordingsDir());
  LogWebAccess(run);
  Trace("started");
  return {};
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

// ---- Loops

void App::ChangeLoop(const base::Context& ctx) {
  auto next_tick = std::chrono::steady_clock::now() + opts_.timings.status_every;
  for (;;) {
    int r = base::WaitAny(ctx, base::SteadyRemaining(next_tick), {&change_});
    if (r == base::kWaitDone) return;
    if (r == 0) {
      if (!base::SleepFor(ctx, opts_.timings.change_delay)) return;
    } else {
      next_tick += opts_.timings.status_every;
    }
    OJ status = rec_->LiveStatus(ctx);
    events::Event ev;
    ev.kind = std::string(events::kStatus);
    ev.status = events::RawJSON(status.dump(-1, ' ', false, OJ::error_handler_t::replace));
    hub_->Publish(std::move(ev));
  }
}

void App::ProbeLoop(const base::Context& ctx) {
  do {
    ProbeAccounts(ctx);
  } while (opts_.clock->Sleep(ctx, opts_.timings.probe_every));
}

ingest::SlotProbe App::SafeProbe(const base::Context& ctx, const ingest::Account& account) {
  try {
    if (opts_.probe) return opts_.probe(ctx, gov_, account);
    return ingest::ProbeSlots(ctx, gov_, account);
  } catch (const std::exception& e) {
    return {0, base::Errorf("probe unavailable: {}", e.what())};
  } catch (...) {
    return {0, base::Errorf("probe unavailable: unknown exception")};
  }
}

void App::ProbeAccounts(const base::Context& ctx) {
  auto accounts = st_->Accounts(ctx);
  if (!accounts) return;
  for (const auto& a : *accounts) {
    if (ctx.IsDone()) return;
    if (a.kind != "xtream" || a.max_slots_override >= 1) continue;
    base::Time now = opts_.clock->Now();
    if (a.probed_at != 0 && now - base::FromUnix(a.probed_at) < opts_.timings.reprobe_after) continue;
    if (rec_->AccountActive(a.id)) continue;
    // The stamp comes first, so that a pass running beside this one skips
    // the account, and a failing probe is not retried before 12 h.
    (void)st_->MarkProbeAttempt(ctx, a.id, base::UnixSeconds(now));
    ingest::Account ia = recorder::ToIngestAccount(a);
    ia.max_slots = static_cast<int>(std::min<int64_t>(a.EffectiveSlots(), INT32_MAX));
    auto [pctx, cancel] = base::WithTimeout(ctx, opts_.timings.probe_timeout);
    ingest::SlotProbe r = SafeProbe(pctx, ia);
    cancel();
    if (r.err || r.slots < 1) {
      log_("probe slots {}: {}", a.id, r.err ? r.err.Message() : std::string("<nil>"));
      continue;
    }
    if (auto err = st_->SetProbedSlots(ctx, a.id, r.slots, base::UnixSeconds(opts_.clock->Now())); err) continue;
    if (r.slots != a.max_slots) {
      log_("account {}: max_connections={}", a.id, r.slots);
      (void)rec_->Reallocate(ctx);
    }
  }
}

// ---- Shutdown

void App::Shutdown(const base::Context& ctx) {
  if (closed_) return;
  Trace("shutdown");
  base::CancelFunc cancel;
  std::vector<httpx::Server*> servers;
  {
    std::scoped_lock lock(start_mu_);
    cancel = cancel_run_;
    for (auto& s : servers_) servers.push_back(s.get());
  }
  // Every loop and supervisor ends with the server's context; the caller
  // normally ended it already.
  if (cancel) cancel();
  for (auto* s : servers) (void)s->Shutdown(ctx);
  Trace("servers");
  if (rec_) rec_->StopAll();
  Trace("recordings stopped");
  CloseAll();
}

void App::CloseAll() {
  {
    std::scoped_lock lock(start_mu_);
    if (cancel_run_) cancel_run_();
  }
  std::vector<base::Thread> tasks;
  {
    std::scoped_lock lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.Join();
  Trace("tasks joined");
  // The move task writes rows and files; it ends, interrupted, before the
  // store and the recorder whose lock it takes.
  if (mv_) mv_->Stop();
  // The updater's loop and install run on tasks of its own; both touch the
  // data folder and ask UpdateBlocked, so they end before what they use.
  if (upd_) {
    upd_->Close();
    Trace("updater closed");
  }
  {
    std::scoped_lock lock(start_mu_);
    servers_.clear();
  }
  mv_.reset();
  alerts_.reset();
  teams_.reset();
  sports_.reset();
  epg_.reset();
  rec_.reset();
  recorder::SetDefaultPads(nullptr);
  updates_.reset();
  upd_.reset();
  upd_host_.reset();
  seen_.reset();
  pair_.reset();
  // The pairing hook was the last one that could nudge discovery; its Run
  // task was joined above.
  disc_.store(nullptr, std::memory_order_release);
  disc_owner_.reset();
  if (st_) {
    (void)st_->Close();
    Trace("store closed");
  }
  closed_ = true;
}

// ---- What the API asks

discovery::Info App::DiscoveryInfo(int port) {
  discovery::Info info;
  IdentityCache row = CachedIdentity();
  info.sid = std::move(row.sid);
  info.name = std::move(row.name);
  info.v = 1;
  info.pair = pair_->IsOpen();
  std::string fp = id_->Fingerprint();
  info.fp = fp.substr(0, std::min<size_t>(16, fp.size()));
  info.port = port;
  info.platform = platform::PlatformName();
  info.version = cfg_.version;
  info.cert_sha256 = fp;
  return info;
}

std::vector<std::string> App::LocalAddresses() const {
  return opts_.local_addresses ? opts_.local_addresses() : discovery::LocalAddresses();
}

void App::NudgeDiscovery() {
  if (auto* d = Discovery()) d->Update();
}

App::IdentityCache App::CachedIdentity() const {
  std::lock_guard lock(identity_mu_);
  return identity_;
}

void App::RenameCachedIdentity(std::string name) {
  std::lock_guard lock(identity_mu_);
  identity_.name = std::move(name);
}

base::Result<ServerInfo> App::Info(std::string_view lang) {
  base::Context bg;
  IdentityCache row = CachedIdentity();
  ServerInfo info;
  info.sid = std::move(row.sid);
  info.name = std::move(row.name);
  info.version = cfg_.version;
  info.platform = platform::PlatformName();
  // One look: the window may close between two.
  const base::Time until = pair_->Until();
  info.pairing_open = until != base::Time{};
  if (info.pairing_open) info.pairing_until = base::UnixSeconds(until);
  auto count = st_->ActiveDeviceCount(bg);
  info.paired = count && *count > 0;
  info.cert_sha256 = id_->Fingerprint();
  if (auto u = diskx::Stat(RecordingsDir())) info.disk_free_bytes = u->free;
  info.how_to_open_pairing = web::HowToPair(lang, info.platform);
  info.on_battery = platform::OnBattery();
  if (updates_) info.update = updates_->Status(lang);
  return info;
}

std::string App::StatusLine() {
  std::string lang = i18n::SystemLang();
  std::string name = CurrentSettings().name;
  int running = rec_->ActiveCount().recordings;
  if (running == 0) return i18n::T(lang, "status.ready", name);
  return i18n::T(lang, "status.recording", name, running);
}

base::Result<base::Time> App::OpenPairing(const base::Context& ctx, bool reset) { return pair_->Open(ctx, reset); }

base::Result<std::string> App::SnapshotJSON() {
  base::Context bg;
  auto row = st_->Identity(bg, cfg_.name);
  if (!row) return base::Fail(row.error());
  base::Time now = opts_.clock->Now();
  OJ j;
  j["sid"] = row->sid;
  j["name"] = row->name;
  j["version"] = cfg_.version;
  j["lastSeen"] = base::UnixSeconds(now);
  OJ addrs = OJ::array();
  for (auto& a : LocalAddresses()) addrs.push_back(a);
  j["addresses"] = addrs;
  uint64_t free = 0, total = 0;
  if (auto u = diskx::Stat(RecordingsDir())) {
    free = u->free;
    total = u->total;
  }
  j["diskFreeBytes"] = free;
  j["diskTotalBytes"] = total;
  j["active"] = rec_->LiveStatus(bg);

  OJ upcoming = OJ::array();
  store::RecordingFilter f;
  f.states = {"scheduled", "conflict", "recording"};
  f.limit = kUpcomingMax;
  if (auto rows = st_->ListRecordings(bg, f)) {
    for (const auto& r : *rows) upcoming.push_back(RecJSON(bg, *st_, rec_.get(), r));
  }
  j["upcoming"] = upcoming;
  OJ conflicts = OJ::array();
  for (const auto& g : rec_->ConflictGroups(bg)) conflicts.push_back(g);
  j["conflicts"] = conflicts;

  OJ library = OJ::array();
  int64_t total_done = 0;
  bool truncated = false;
  store::RecordingFilter done;
  done.states = {"done", "partial", "failed"};
  if (auto rows = st_->ListRecordings(bg, done)) {
    total_done = static_cast<int64_t>(rows->size());
    size_t size = 2;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      OJ entry = recorder::ToJSON(*it, "");
      entry["incidents"] = nullptr;
      std::string text = entry.dump(-1, ' ', false, OJ::error_handler_t::replace);
      if (size + text.size() + 1 > kLibraryBudget) {
        truncated = true;
        break;
      }
      size += text.size() + 1;
      library.push_back(std::move(entry));
    }
  }
  j["library"] = library;
  j["libraryTotal"] = total_done;
  j["libraryTruncated"] = truncated;
  if (auto warnings = teams_->Warnings(); !warnings.empty()) {
    OJ list = OJ::array();
    for (const auto& w : warnings) list.push_back(w);
    j["warnings"] = list;
  }
  return j.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

}  // namespace luram::app
