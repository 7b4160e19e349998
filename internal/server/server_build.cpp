// The App's construction: one maker per component, called in the order of
// their dependencies. A maker takes only what was built before it, so no
// hook it installs can reach a component that does not exist yet; the two
// cycles (the settings and the update gate drive the recorder, which reads
// them) are closed by the explicit Attach steps once the recorder exists.
// Each member's release is noted as it is made, so that CloseAll lets them
// go in the reverse order, whichever step a failed New stopped at.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/api/info_json.h"
#include "internal/app/admin_key.h"
#include "internal/app/folders.h"
#include "internal/app/list_cache.h"
#include "internal/app/scheduling.h"
#include "internal/app/settings_service.h"
#include "internal/app/state_view.h"
#include "internal/app/update_gate.h"
#include "internal/discovery/discovery.h"
#include "internal/epg/fetcher.h"
#include "internal/events/hub.h"
#include "internal/events/hub_json.h"
#include "internal/pairing/manager.h"
#include "internal/recorder/live_status.h"
#include "internal/remoteaccess/remote_env.h"
#include "internal/server/server.h"
#include "internal/sports/client.h"
#include "internal/store/folder_lock.h"
#include "internal/store/sealed_loss.h"
#include "internal/store/store.h"
#include "internal/teams/planner.h"
#include "internal/update/appliers.h"
#include "internal/update/updater.h"
#include "internal/webremote/web_access.h"
#include "internal/webremote/web_api.h"
#include "internal/webremote/web_remote.h"

namespace luram::server {
namespace {

using namespace std::chrono_literals;
using OJ = nlohmann::ordered_json;

using AddressesFunc = std::function<std::vector<std::string>()>;

// The state view and web access both get their addresses from here, so a replacement in the
// options changes what both of them show. An empty function in the options selects the real
// lookup.
AddressesFunc AddressSource(const Options& o) {
  if (o.discovery.local_addresses) return o.discovery.local_addresses;
  // The lookup runs at each call instead of once at construction, so a server whose LAN address
  // changes does not keep handing out the one it had at start.
  return [] { return discovery::LocalAddresses(); };
}

// Remote access keeps the address of the identity and a reference to the store, so both must
// outlive it. Build sees to that by making it after them, which puts its release before theirs.
base::Result<std::unique_ptr<remoteaccess::RemoteAccess>> MakeRemoteAccess(const app::Config& c, const Options& o,
                                                                           const security::Identity& id,
                                                                           store::Store& st, const logx::Logger& log) {
  remoteaccess::RemoteAccessDeps d;
  d.identity = &id;
  d.version = c.version;
  d.p2p_port = c.p2p_port;
  // The configuration and the environment reader are captured by copy, so this closure refers to
  // nothing in the App. The URL is worked out anew at each call.
  d.relay_url = [c, getenv = o.getenv] { return remoteaccess::RelayURL(c, getenv); };
  d.getenv = o.getenv;
  d.setting = [&st](const base::Context& ctx, const std::string& key) { return st.Setting(ctx, key); };
  d.clock = o.clock;
  d.log = log;
  d.trace = o.trace;
  d.p2p_transport = o.remote.p2p_transport;
  d.p2p_config = o.remote.p2p_config;
  d.relay = o.remote.relay;
  d.relay_config = o.remote.relay_config;
  d.relay_status = o.remote.relay_status;
  return remoteaccess::RemoteAccess::New(std::move(d));
}

// The store, hub, row and remote access arrive as references to finished components. The recorder
// and the updater are not among them because they are made later, and they reach the settings
// through Attach in BuildCore.
base::Result<std::unique_ptr<app::SettingsService>> MakeSettings(const base::Context& ctx, const app::Config& c,
                                                                 const Options& o, store::Store& st, events::Hub& hub,
                                                                 app::ChangeSink& changes,
                                                                 remoteaccess::RemoteAccess& remote,
                                                                 app::ServerRow& row, const app::DiscoverySlot& disc,
                                                                 const app::RunScope& run, const logx::Logger& log) {
  app::SettingsDeps d;
  d.store = &st;
  d.hub = &hub;
  d.clock = o.clock;
  d.getenv = o.getenv;
  d.config_name = c.name;
  d.default_dir = c.recordings_dir;
  d.data_dir = c.data_dir;
  d.mover_ops = o.mover_ops;
  d.log = log;
  d.changes = &changes;
  // The two switches and the relay host are passed as small functions, so the settings can turn
  // remote access on and off without holding the component itself.
  d.p2p_switch = [&remote](bool on) { remote.SetP2PEnabled(on); };
  d.relay_switch = [&remote](bool on) { remote.SetRelayEnabled(on); };
  // The order matters: the row takes the new name before discovery is nudged, so whatever the
  // nudge sets off already finds the new name there.
  d.renamed = [&row, &disc](const std::string& name) {
    row.Renamed(name);
    disc.Nudge();
  };
  d.relay_host = [&remote] { return remoteaccess::RelayDisplayHost(remote.RelayURL()); };
  // Asked for at the time of use, since the run context is published only by Start, well after
  // this maker has returned. A context copied here would be the one from before the run.
  d.run_context = [&run] { return run.RunContext(); };
  return app::SettingsService::New(ctx, std::move(d));
}

// There is no Result here, so a failure to make the updater cannot stop Build at this step. The
// gate is handed over as the updater's host by address and must therefore be let go after it.
std::unique_ptr<update::Updater> MakeUpdater(const app::Config& c, const Options& o, app::UpdateGate& gate,
                                             const app::SettingsView& settings) {
  update::Config uc;
  uc.current = c.version;
  uc.data_dir = c.data_dir;
  uc.platform = platform::PlatformName();
  uc.applier = update::DetectWith({c.data_dir, c.recordings_dir, c.port, c.udp_port}, o.update.root, o.getenv);
  uc.host = &gate;
  // A setting that was never stored counts as on; only a stored false turns automatic updates off.
  // The value is read once, so a later change of the setting does not arrive through this
  // configuration.
  uc.auto_update = settings.CurrentSettings().auto_update.value_or(true);
  uc.logf = logx::Tagged("update").Func();
  // Runs last so that the adjustment sees the finished configuration and can replace any field set
  // above, the applier and the host included.
  if (o.update.config) o.update.config(uc);
  return update::Updater::New(std::move(uc));
}

// What can change while the server runs (the folder, the settings, the pads) is handed over as
// functions that ask the settings view again. What is fixed for the run, such as the data folder
// and the clock, is copied in.
base::Result<std::unique_ptr<recorder::Recorder>> MakeRecorder(const app::Config& c, const Options& o, store::Store& st,
                                                               events::Hub& hub, ingest::Governor gov,
                                                               const app::SettingsView& settings,
                                                               app::ChangeSink& changes) {
  recorder::Config rc;
  rc.store = &st;
  rc.hub = &hub;
  rc.data_dir = c.data_dir;
  // Asked at each use, so a change of the recordings folder takes effect without a new recorder.
  rc.recordings_dir = [&settings] { return settings.RecordingsDir(); };
  rc.governor = std::move(gov);
  rc.settings = [&settings] {
    app::Settings s = settings.CurrentSettings();
    // The stored values are 64 bits wide and the recorder's are int. Clamping before the cast
    // keeps an oversized value at the nearest limit: 3000000000 becomes 2147483647, where a bare
    // cast would wrap to -1294967296 and turn a huge threshold into a negative one.
    return recorder::Settings{static_cast<int>(std::clamp<int64_t>(s.disk_low_percent, INT32_MIN, INT32_MAX)),
                              static_cast<int>(std::clamp<int64_t>(s.delete_watched_after_days, INT32_MIN, INT32_MAX))};
  };
  rc.pads = [&settings] { return settings.Pads(); };
  rc.on_change = [&changes] { changes.Changed(); };
  rc.clock = o.clock;
  // Without a replacement the timings that recorder::Config starts with stay in force.
  if (o.recorder.timings) rc.timings = *o.recorder.timings;
  rc.start_ingest = o.recorder.start_ingest;
  rc.logf = logx::Tagged("rec").Func();
  return recorder::Recorder::New(std::move(rc));
}

// The loop gets the status as finished text, so it needs to know neither the recorder nor its
// JSON. It takes the ChangeSignal itself, where the other makers take only the ChangeSink that
// reports to it.
base::Result<std::unique_ptr<app::StatusLoop>> MakeStatusLoop(const Options& o, events::Hub& hub,
                                                              app::ChangeSignal& changes, recorder::Recorder& rec) {
  app::StatusLoopDeps d;
  d.hub = &hub;
  d.changes = &changes;
  d.status = [&rec](const base::Context& ctx) {
    OJ status = rec.LiveStatus(ctx);
    // The arguments ask for compact output with non-ASCII text left as UTF-8. The replace handler
    // matters most: a title with broken UTF-8 gets U+FFFD for the bad bytes, whereas the default
    // handler would throw and lose the whole status.
    return status.dump(-1, ' ', false, OJ::error_handler_t::replace);
  };
  // The status timings may carry a clock of their own, which wins over the App's, so a test can
  // drive this loop apart from the other components.
  d.clock = o.status.clock ? o.status.clock : o.clock;
  d.timings = o.status;
  return app::StatusLoop::New(std::move(d));
}

base::Result<std::unique_ptr<epg::Fetcher>> MakeFetcher(const app::Config& c, const Options& o, store::Store& st) {
  epg::Deps d;
  d.store = &st;
  d.tmp_dir = c.data_dir + "/tmp";
  d.log = logx::Tagged("epg");
  d.clock = o.clock;
  // Ten minutes for a request. The other timing fields keep the defaults of epg::Deps.
  d.timing.request_timeout = 600s;
  return epg::Fetcher::New(std::move(d));
}

// The events source; unavailable says why the real client sends nothing.
std::unique_ptr<sports::SportsSource> MakeSports(const app::Config& c, const Options& o, std::string& unavailable) {
  // A replaced source returns before unavailable is touched, so the App's text stays empty and no
  // reason is reported for it.
  if (o.teams.sports_source) return o.teams.sports_source();
  sports::ClientOptions so;
  so.getenv = o.getenv;
  auto client = sports::Client::New(c.data_dir, std::move(so));
  // Asked here while the concrete client type is still at hand, because the caller receives it
  // only as a SportsSource.
  unavailable = client->Unavailable();
  return client;
}

// The planner does not see the recorder as a type. It gets two calls into it, one that runs a
// function through LockRecordings and one that reallocates, and takes pads and change reports the
// same way.
base::Result<std::unique_ptr<teams::Planner>> MakeTeams(const Options& o, store::Store& st, events::Hub& hub,
                                                        sports::SportsSource& source, recorder::Recorder& rec,
                                                        const app::SettingsView& settings, app::ChangeSink& changes) {
  teams::Deps d;
  d.store = &st;
  d.hub = &hub;
  d.source = &source;
  d.lock_recordings = [&rec](const std::function<void()>& fn) { rec.LockRecordings(fn); };
  d.reallocate = [&rec](const base::Context& ctx) { rec.Reallocate(ctx); };
  d.default_pads = [&settings] { return settings.Pads(); };
  d.changed = [&changes] { changes.Changed(); };
  d.clock = o.clock;
  d.log = logx::Tagged("server");
  return teams::Planner::New(std::move(d));
}

base::Result<std::unique_ptr<app::Scheduling>> MakeScheduling(const Options& o, store::Store& st,
                                                              recorder::Recorder& rec, teams::Planner& planner,
                                                              const app::SettingsView& settings,
                                                              app::ChangeSink& changes) {
  app::SchedulingDeps d;
  d.store = &st;
  d.recorder = &rec;
  d.clock = o.clock;
  d.settings = &settings;
  d.changes = &changes;
  // Translates the planner's result into the app layer's own type, so scheduling can plan a team
  // rule without depending on the teams package. An error travels inside the plan, next to
  // whatever was created and warned about.
  d.plan_team_rule = [&planner](const base::Context& ctx, bool force, const store::Rule& rule) {
    teams::PlanResult r = planner.PlanRule(ctx, force, rule);
    return app::TeamRulePlan{r.created, std::move(r.warnings), r.err};
  };
  return app::Scheduling::New(std::move(d));
}

// The alerts ask remote access for the relay URL at each use instead of keeping a copy. The two
// push functions are passed on as they are, empty ones included.
base::Result<std::unique_ptr<app::Alerts>> MakeAlerts(const Options& o, store::Store& st, events::Hub& hub,
                                                      recorder::Recorder& rec, const security::Identity& id,
                                                      const remoteaccess::RemoteAccess& remote,
                                                      const logx::Logger& log) {
  app::AlertDeps d;
  d.store = &st;
  d.hub = &hub;
  d.rec = &rec;
  d.clock = o.clock;
  d.identity = &id;
  d.relay_url = [&remote] { return remote.RelayURL(); };
  d.new_request = o.alerts.push_request;
  d.send = o.alerts.push_send;
  d.log = log;
  return app::Alerts::New(std::move(d));
}

// What the state view reads besides the store: each component it shows.
struct StateSources {
  // The members refer to the components themselves and not to the App's smart pointers, so an
  // instance can be made only once all of them exist. Copying the struct copies the references,
  // never a component.
  pairing::Manager& pairing;
  const security::Identity& identity;
  recorder::Recorder& rec;
  teams::Planner& teams;
  // A plain pointer without ownership: the App's updates_ keeps the object alive, and it is
  // released after the views that hold this pointer.
  app::UpdateControl* updates;
  const app::SettingsView& settings;
  const app::ServerRow& row;
  const remoteaccess::RemoteAccess& remote;
};

base::Result<std::unique_ptr<app::StateView>> MakeStateView(const app::Config& c, const Options& o, store::Store& st,
                                                            const StateSources& s) {
  app::StateViewDeps d;
  // The store fills three separate roles here, which lets the view depend on three narrow
  // interfaces instead of the whole store.
  d.devices = &st;
  d.recordings = &st;
  d.catalogue = &st;
  d.row = &s.row;
  d.pairing = &s.pairing;
  d.identity = &s.identity;
  d.rec = &s.rec;
  d.teams = &s.teams;
  d.updates = s.updates;
  d.clock = o.clock;
  d.version = c.version;
  d.config_name = c.name;
  d.settings = &s.settings;
  d.local_addresses = AddressSource(o);
  // The capture binds to the component behind s.remote, not to s. The struct is a local of
  // BuildViews and is gone when that returns, so a closure that captured s by reference would read
  // a dead object on its first call.
  d.p2p_status = [&remote = s.remote] { return remote.P2PStatusJSON(false); };
  d.relay_hub = [&remote = s.remote] { return api::RelayHubJSON(remote.RelayStatus(), remote.RelayURL()).dump(); };
  return app::StateView::New(std::move(d));
}

// The prober receives a copy of the same governor that the recorder was given, so the two must be
// built from the one gov_ member.
base::Result<std::unique_ptr<app::SlotProber>> MakeProber(const Options& o, store::Store& st, recorder::Recorder& rec,
                                                          ingest::Governor gov, const logx::Logger& log) {
  app::SlotProberDeps d;
  d.store = &st;
  d.rec = &rec;
  d.governor = std::move(gov);
  d.clock = o.clock;
  d.options = o.probe;
  d.log = log;
  return app::SlotProber::New(std::move(d));
}

// Makes the object only. No port is opened until Start, so a failed New leaves no listener behind.
base::Result<std::unique_ptr<Listeners>> MakeListeners(const Options& o, const logx::Logger& log) {
  ListenerDeps d;
  d.clock = o.clock;
  d.timings = o.listeners;
  d.log = log;
  return Listeners::New(std::move(d));
}

base::Result<std::unique_ptr<webremote::WebAccess>> MakeWebAccess(const Options& o, store::Store& st,
                                                                  const Listeners& listeners, const logx::Logger& log) {
  webremote::WebAccessDeps d;
  d.store = &st;
  // Both ports are read from the listeners at each call because they are not known yet: the
  // listeners exist when this runs, but nothing is bound before Start. A number copied here would
  // stay wrong for the whole run.
  d.api_port = [&listeners] { return listeners.Bound("api").port; };
  d.web_port = [&listeners] { return listeners.Bound("web").port; };
  d.local_addresses = AddressSource(o);
  d.log = log;
  return webremote::WebAccess::New(std::move(d));
}

// What the page's API behind the tunnel reaches.
struct PageSources {
  // Like the state view's sources, a bundle of references that does not own what it names. It is
  // copied into the tunnel's factory below, so it may itself be short-lived.
  recorder::Recorder& rec;
  app::Scheduling& sched;
  app::StateView& state;
  pairing::Manager& pairing;
  app::UpdateControl* updates;
  const remoteaccess::RemoteAccess& remote;
  const app::SettingsView& settings;
  app::ChangeSink& changes;
};

base::Result<std::unique_ptr<webremote::WebRuntime>> MakeWebRuntime(const Options& o, store::Store& st,
                                                                    const security::Identity& id,
                                                                    webremote::WebAccess& access,
                                                                    const app::RunScope& run, const PageSources& s,
                                                                    const logx::Logger& log) {
  webremote::WebRuntimeDeps d;
  d.store = &st;
  d.access = &access;
  d.clock = o.clock;
  // The certificate's names and the host's names are both taken once, at construction; a host
  // renamed later is not noticed through these fields.
  d.dns_names = id.DNSNames();
  d.host_names = discovery::HostNames();
  d.run_context = [&run] { return run.RunContext(); };
  // The captures differ by lifetime. The options, store and identity belong to the App and are
  // held by reference; s is held by copy because the caller's struct ends with BuildViews. The
  // runtime comes in as a parameter, since it does not exist yet when this factory is written
  // down.
  d.tunnel_api = [&o, &st, &id, s, log](webremote::WebRuntime& web) {
    webremote::WebAPIDeps api;
    api.store = &st;
    api.rec = &s.rec;
    api.sched = &s.sched;
    api.state = &s.state;
    api.pairing = &s.pairing;
    api.web = &web;
    api.updates = s.updates;
    api.relay_status = [&remote = s.remote] { return remote.RelayStatus(); };
    api.settings = &s.settings;
    api.fingerprint = id.Fingerprint();
    api.changes = &s.changes;
    api.clock = o.clock;
    api.log = log;
    return WebAPIHandler(std::move(api));
  };
  d.log = log;
  return webremote::WebRuntime::New(std::move(d));
}

// The fetcher's new programmes wake the planning; a change of the pairing
// window is published and announced.
void InstallHooks(epg::Fetcher& epg, recorder::Recorder& rec, teams::Planner& planner, pairing::Manager& pair,
                  events::Hub& hub, const app::DiscoverySlot& disc) {
  // The planner is released before the fetcher that holds this hook, so the hook must not fire
  // during the releases. CloseAll keeps to that by joining the tasks first.
  epg.SetOnUpdated([&rec, &planner] {
    rec.KickPlan();
    rec.Kick();
    planner.Kick();
  });
  // The hub and the discovery slot both outlast the pairing manager that calls this hook: the hub
  // is made earlier, and the slot is a plain member of the App.
  pair.SetOnChange([&hub, &disc](bool open, base::Time until) {
    OJ data;
    data["open"] = open;
    // The end time is sent only for an open window. A closing one is published as {"open":false}
    // with no until field, so readers must treat the field as optional.
    if (open) data["until"] = base::UnixSeconds(until);
    events::PublishJSON(hub, std::string(events::kPairingWindow), nullptr, data);
    disc.Nudge();
  });
}

}  // namespace

// For components whose maker returns a Result with a unique_ptr. On an error the member stays
// empty and no release is noted, so CloseAll later skips a component that was never made.
template <typename T>
base::Error App::Keep(std::string name, std::unique_ptr<T>& to, base::Result<std::unique_ptr<T>> made) {
  if (!made) return made.error();
  to = std::move(*made);
  // The closure keeps a reference to the member, not to the object, so the argument must be a
  // member of the App. A local variable passed here would be gone by the time the release runs.
  OnRelease(std::move(name), [&to] { to.reset(); });
  return {};
}

// The place in the list decides the place in the shutdown. Noting lock, store and hub in that
// order releases hub, store and lock, so the folder stays locked until the store has closed. Call
// it where the component is made, unless it has to go at another point.
void App::OnRelease(std::string name, std::function<void()> release) {
  releases_.push_back({std::move(name), std::move(release)});
}

// The stretches cannot be swapped: the second dereferences the store, hub, row and identity of the
// first, and the third needs the recorder of the second. The first error ends the build, and what
// was made until then already has its release noted.
base::Error App::Build(const base::Context& ctx) {
  if (auto err = BuildStorage(ctx)) return err;
  if (auto err = BuildCore(ctx)) return err;
  return BuildViews();
}

// The folders, the store and what the server is: its row, identity and
// admin key.
base::Error App::BuildStorage(const base::Context& ctx) {
  // Must come first, because the folders, names and ports read below are taken from cfg_ after its
  // defaults are filled in.
  ApplyDefaults(cfg_);
  Trace("config");
  // The data folder has to exist before its lock can be taken. The recordings folder waits until
  // the lock is held.
  if (auto err = app::MakeDirs(cfg_.data_dir)) return err;
  // Before anything is opened, recovered or made: a second server on the
  // folder must leave the running one's recordings and rows alone.
  if (auto err = Keep("lock", lock_, store::FolderLock::Take(cfg_.data_dir))) return err;
  Trace("lock");
  if (auto err = app::MakeDirs(cfg_.recordings_dir)) return err;
  Trace("folders");
  // Not passed through Keep, whose release would free the store; this one needs a release that
  // only closes it.
  auto st = store::Store::Open(cfg_.data_dir);
  if (!st) return st.error();
  st_ = std::move(*st);
  // Closed, not freed: a caller that still holds the App reads errors from
  // it instead of freed memory.
  OnRelease("store", [this] {
    (void)st_->Close();
    Trace("store closed");
  });
  Trace("store");
  hub_ = events::Hub::New(*opts_.clock);
  OnRelease("hub", [this] { hub_.reset(); });
  start_ = opts_.clock->Now();
  Trace("hub");
  // The row is made here, with the configured name, before any component
  // that reads it could make it without one.
  auto row = st_->Identity(ctx, cfg_.name);
  if (!row) return row.error();
  row_ = std::make_unique<app::ServerRow>(row->sid, row->name);
  OnRelease("server row", [this] { row_.reset(); });
  // As found, before the pairing manager renews a secret that no longer
  // opens: Start's report of what a lost secret.key took names it too.
  found_pairing_secret_ = row->pairing_secret_enc;
  Trace("server row");
  auto id = security::LoadOrCreateIdentity(cfg_.data_dir, cfg_.name);
  if (!id) return base::Wrap(id.error(), "tls identity");
  // Later components hold the address of this identity, so it must not be replaced once they are
  // made. It is emptied only by its release, which runs after theirs.
  id_ = std::move(*id);
  OnRelease("identity", [this] { id_.reset(); });
  Trace("identity");
  auto key = app::LoadOrCreateAdminKey(cfg_.data_dir);
  if (!key) return key.error();
  admin_key_ = std::move(*key);
  OnRelease("admin key", [this] { admin_key_.clear(); });
  Trace("admin key");
  return {};
}

// Pairing, remote access, the settings, the updater and the recorder, with
// the two hooks that close their cycles.
base::Error App::BuildCore(const base::Context& ctx) {
  // The service Start makes is let go just after the pairing manager, whose
  // hook (on the window's timer task) was the last that could nudge it.
  OnRelease("discovery", [this] {
    // The slot is emptied before the service is freed, so that a nudge cannot reach a service that
    // is being destroyed. If Start never made one, the reset has nothing to do.
    disc_.Set(nullptr);
    disc_owner_.reset();
  });
  const pairing::Options po{opts_.clock, logx::Tagged("pairing")};
  if (auto err = Keep("pairing", pair_, pairing::Manager::New(ctx, st_.get(), st_->sealer(), po))) return err;
  seen_ = std::make_unique<app::LastSeen>(st_.get(), opts_.clock);
  OnRelease("last seen", [this] { seen_.reset(); });
  Trace("pairing");
  if (auto err = Keep("remote access", remote_, MakeRemoteAccess(cfg_, opts_, *id_, *st_, log_))) return err;
  // changes_, disc_ and run_ are plain members that exist from the App's constructor on. The
  // settings can therefore refer to them now, although the status loop, the discovery service and
  // the run itself come later.
  auto settings = MakeSettings(ctx, cfg_, opts_, *st_, *hub_, changes_, *remote_, *row_, disc_, run_, log_);
  if (auto err = Keep("settings", settings_, std::move(settings))) return err;
  Trace("settings");
  gate_ = std::make_unique<app::UpdateGate>(st_.get(), opts_.clock);
  OnRelease("update gate", [this] { gate_.reset(); });
  upd_ = MakeUpdater(cfg_, opts_, *gate_, *settings_);
  OnRelease("updater", [this] { upd_.reset(); });
  // A replaced control changes only what the routes and views see. The updater above is still
  // made, and it is still the one attached to the settings. The control is noted after the updater
  // and so is let go before it.
  updates_ = opts_.update.control ? opts_.update.control : app::UpdaterControl(*upd_);
  OnRelease("update control", [this] { updates_.reset(); });
  Trace("updater");
  gov_ = ingest::NewGovernor(cfg_.data_dir);
  OnRelease("governor", [this] { gov_ = {}; });
  Trace("governor");
  // The maker takes the governor by value, so the App keeps its own for the prober in BuildViews.
  if (auto err = Keep("recorder", rec_, MakeRecorder(cfg_, opts_, *st_, *hub_, gov_, *settings_, changes_))) {
    return err;
  }
  // The settings (with the mover they own) and the update gate are made
  // before the recorder that reads them, and drive it.
  settings_->Attach(rec_.get(), upd_.get());
  // The mover belongs to the settings, which are released after the gate, so this pointer stays
  // valid for the gate's whole life.
  gate_->Attach(rec_.get(), &settings_->Mover());
  Trace("recorder");
  return {};
}

// The loops, the planners and services, the views and the page.
base::Error App::BuildViews() {
  if (auto err = Keep("status loop", status_, MakeStatusLoop(opts_, *hub_, changes_, *rec_))) return err;
  if (auto err = Keep("fetcher", epg_, MakeFetcher(cfg_, opts_, *st_))) return err;
  Trace("fetcher");
  // The maker returns a plain pointer and no error, so the release is noted by hand. A client that
  // cannot send does not fail the build; the reason is kept in sports_unavailable_.
  sports_ = MakeSports(cfg_, opts_, sports_unavailable_);
  OnRelease("sports", [this] { sports_.reset(); });
  if (auto err = Keep("teams", teams_, MakeTeams(opts_, *st_, *hub_, *sports_, *rec_, *settings_, changes_))) {
    return err;
  }
  Trace("teams");
  auto sched = MakeScheduling(opts_, *st_, *rec_, *teams_, *settings_, changes_);
  if (auto err = Keep("scheduling", sched_, std::move(sched))) return err;
  lists_ = std::make_unique<app::ListCache>();
  OnRelease("lists", [this] { lists_.reset(); });
  if (auto err = Keep("alerts", alerts_, MakeAlerts(opts_, *st_, *hub_, *rec_, *id_, *remote_, log_))) return err;
  // Only the references in this local struct matter to the view, and the struct itself is not
  // needed after the next call.
  const StateSources shown{*pair_, *id_, *rec_, *teams_, updates_.get(), *settings_, *row_, *remote_};
  if (auto err = Keep("state view", state_, MakeStateView(cfg_, opts_, *st_, shown))) return err;
  Trace("state view");
  if (auto err = Keep("prober", prober_, MakeProber(opts_, *st_, *rec_, gov_, log_))) return err;
  // Comes before web access, which keeps a reference to the listeners to ask for their bound
  // ports.
  if (auto err = Keep("listeners", listeners_, MakeListeners(opts_, log_))) return err;
  if (auto err = Keep("web access", web_, MakeWebAccess(opts_, *st_, *listeners_, log_))) return err;
  const PageSources page{*rec_, *sched_, *state_, *pair_, updates_.get(), *remote_, *settings_, changes_};
  if (auto err = Keep("web runtime", web_rt_, MakeWebRuntime(opts_, *st_, *id_, *web_, run_, page, log_))) {
    return err;
  }
  Trace("web");
  // Last, because the hooks join components from all three stretches. Installed earlier, one of
  // them could be called while a component it names was still missing.
  InstallHooks(*epg_, *rec_, *teams_, *pair_, *hub_, disc_);
  Trace("hooks");
  return {};
}

}  // namespace luram::server
