// The App: the server's composition root. New builds every long-lived
// object in a fixed order from a Config (store, event hub, server row, TLS
// identity, admin key, pairing manager, web runtime, settings, updater,
// ingest governor, recorder, guide fetcher, sports client and team-rule
// planner); Start recovers interrupted recordings, opens the listeners,
// starts LAN discovery and every background task (the updater's loop
// among them);
// Shutdown stops the servers and the running recordings, waits for every
// task and only then closes the store. Between them the App runs its own
// loops (status events, the account slot probe), keeps the settings, and
// answers the info, settings and state questions of the API.
//
// Components that other work fills in stand here behind small interfaces:
// direct access and the relay link (absent), the web runtime (empty).
//
// Thread-safety: New, Start and Shutdown are each called once, from one
// task. Every other public call may come from any task once New returned
// (request handlers call them while Start still runs). The settings are
// guarded by mu_; what Start publishes (listener addresses, the run
// context) is guarded by start_mu_, the discovery service is published
// through an atomic pointer because the pairing hook reads it from any
// task. The updater's Busy question (UpdateBlocked) takes no lock of the
// App beyond a copy of the settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/alerts.h"
#include "internal/app/api.h"
#include "internal/app/fs_routes.h"
#include "internal/app/scheduling.h"
#include "internal/app/settings.h"
#include "internal/app/system_view.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/httpx/handler.h"
#include "internal/ingest/engine.h"
#include "internal/netx/tcp.h"
#include "internal/platform/platform.h"
#include "internal/recorder/recorder.h"
#include "internal/security/identity.h"

namespace luram::events {
class Hub;
}
namespace luram::epg {
class Fetcher;
}
namespace luram::httpx {
class Server;
}  // namespace luram::httpx
namespace luram::sports {
class SportsSource;
}
namespace luram::teams {
class Planner;
}
namespace luram::discovery {
class Service;
struct Config;
struct Info;
}  // namespace luram::discovery
namespace luram::update {
class Updater;
class Host;
}  // namespace luram::update

namespace luram::app {

inline constexpr std::string_view kReleaseVersion = "1.0.33";
inline constexpr std::string_view kAdminKeyFile = "admin.key";

// What the serve command fills in; New applies the defaults to a copy.
struct Config {
  std::string data_dir;        // "": the DefaultDataDir hook
  std::string recordings_dir;  // "": the DefaultRecordingsDir hook
  int port = 47820;
  int udp_port = 47823;  // negative: no discovery
  int ingress_port = 0;  // 0 or less: none
  int web_port = 0;      // 0 or less: none
  std::vector<std::string> ingress_allow;  // empty: the Home Assistant proxy and loopback
  std::string name;                        // "": the HostName hook
  std::string version;                     // "": kReleaseVersion
  std::string listen_host;                 // "": every interface
  bool disable_discovery = false;
  int p2p_port = 0;        // negative: no direct access
  std::string relay_url;   // "": LURAM_DVR_URL, else the built-in endpoint
};

// The App's waits, shrinkable by tests.
struct Timings {
  base::Duration status_every = std::chrono::seconds(30);
  base::Duration change_delay = std::chrono::milliseconds(500);
  base::Duration probe_every = std::chrono::minutes(30);
  base::Duration probe_timeout = std::chrono::seconds(20);
  base::Duration reprobe_after = std::chrono::hours(12);
  base::Duration rebind_first = std::chrono::seconds(1);
  base::Duration rebind_cap = std::chrono::seconds(30);  // doubled while below
  // Live viewing and the event stream: the comment that keeps an idle
  // stream alive through proxies that cut silent connections.
  base::Duration event_keep_alive = std::chrono::seconds(25);
  // How long the update-check routes wait, the wait for a running check
  // included: the device's and the local administrator's.
  base::Duration update_check_device = std::chrono::seconds(20);
  base::Duration update_check_admin = std::chrono::seconds(8);
};

// The wait after a listener failure that followed `wait`: doubled while it
// is below cap, never reset (1, 2, 4, 8, 16, 32, 32 ... s).
base::Duration NextRebindWait(base::Duration wait, base::Duration cap);

// What tests replace; every field has the real one as its default.
struct Options {
  const base::Clock* clock = &base::SystemClock();
  Timings timings;
  platform::Getenv getenv = platform::ProcessEnvironment();
  // The server's LAN addresses; empty: discovery::LocalAddresses.
  std::function<std::vector<std::string>()> local_addresses;
  // Adjusts the discovery service's configuration before it is made
  // (tests: a loopback address, a fake responder, short waits).
  std::function<void(discovery::Config&)> discovery_config;
  // Where the updater looks for the systemd unit folders.
  std::string update_root = "/";
  // The slot probe; empty: ingest::ProbeSlots at each call.
  std::function<ingest::SlotProbe(const base::Context&, const ingest::Governor&, const ingest::Account&)> probe;
  // The team planner's events source; nullptr: the sports-events client.
  std::function<std::unique_ptr<sports::SportsSource>()> sports_source;
  // The recorder's ingest start and timings (tests).
  recorder::StartIngestFunc start_ingest;
  std::optional<recorder::Timings> recorder_timings;
  // The recordings mover's file operations (tests make one block or fail).
  mover::FileOps mover_ops;
  // Called with the name of each step of New, Start and Shutdown as it
  // runs, so that their order stays under test.
  std::function<void(std::string_view step)> trace;
  // Catalogue routes: the channel push's limits, on the body as received
  // and after gzip inflation (tests shrink them).
  int64_t channel_body_limit = int64_t{256} << 20;
  int64_t channel_inflated_limit = int64_t{1} << 30;
  // Administrator, update and system routes: the updater as the routes see
  // it (nullptr: the App's own) and the relay link's status (empty: no
  // relay link runs).
  std::shared_ptr<UpdateControl> updates;
  std::function<std::optional<RelayLinkStatus>()> relay_status;
  // Adjusts the updater's configuration before it is made (tests: a
  // loopback feed that their CA signs).
  std::function<void(update::Config&)> update_config;
  // Failure alerts: how the signed push request is made and sent; empty:
  // the relay push client's own (tests answer as the relay would).
  PushRequestFunc push_request;
  PushSendFunc push_send;
};

// The server's self-description (GET /v1/info).
struct ServerInfo {
  std::string sid, name, version, platform;
  bool pairing_open = false;
  int64_t pairing_until = 0;
  bool paired = false;
  std::string cert_sha256;
  uint64_t disk_free_bytes = 0;
  std::string how_to_open_pairing;
  bool on_battery = false;
  std::optional<update::Status> update;  // nullopt: no updater
};

class App final : public APIHost, public FsHost {
 public:
  static base::Result<std::unique_ptr<App>> New(const base::Context& ctx, Config cfg, Options opts = {});
  // Shuts down what Shutdown has not (without waiting for clients).
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Boot recovery, the pairing window on a first start, the listeners and
  // every background task, all ending with ctx. Fails only before any
  // listener or task exists ("recorder boot: ...", the pairing error,
  // "listen :PORT: ...").
  base::Error Start(const base::Context& ctx);

  // Ends every task (the caller normally cancels Start's ctx first), shuts
  // the HTTP servers down within ctx (connections still open at its end are
  // closed), stops the running recordings with reason "shutdown" (their rows
  // stay "recording"), waits for every task and closes the store. Once.
  void Shutdown(const base::Context& ctx);

  const Config& config() const { return cfg_; }
  // The bound API address (port 0 until Start opened it).
  netx::Addr APIAddr() const;
  netx::Addr WebAddr() const;
  netx::Addr IngressAddr() const;

  // Settings (settings.cpp).
  Settings CurrentSettings() const;
  std::string RecordingsDir() const;
  // The view for clients.
  Settings SettingsOut() const;
  // Applies a request in the fixed order; the new view or the first error
  // (an APIError or a store error).
  base::Result<Settings> PutSettings(const base::Context& ctx, const Settings& req);
  bool UpdateBlocked(const base::Context& ctx);
  int64_t NextRecordingAt(const base::Context& ctx);
  // The default paddings of the current settings (before, after).
  std::pair<int64_t, int64_t> Pads() const;

  // The info record in lang; the store's error when the server row cannot
  // be read.
  base::Result<ServerInfo> Info(std::string_view lang);
  // The state snapshot's JSON bytes; the error of reading the server row.
  base::Result<std::string> SnapshotJSON();
  // The one-line status in the system language.
  std::string StatusLine();
  base::Result<base::Time> OpenPairing(const base::Context& ctx, bool reset);
  update::Updater& Updater() { return *upd_; }
  // The discovery announcement for an API listening on port.
  discovery::Info DiscoveryInfo(int port);
  // The discovery service, or nullptr while it is absent (switched off, not
  // started yet, or shut down).
  discovery::Service* Discovery() const { return disc_.load(std::memory_order_acquire); }

  // One pass of the account slot probe; may run on several tasks at once.
  void ProbeAccounts(const base::Context& ctx);

  // The web page's access code and its generation, made when none is stored.
  std::pair<std::string, int64_t> WebCode(const base::Context& ctx);
  std::string WebURL() const;

  // The routes' waits: the event stream's keep-alive, the update checks.
  const Timings& timings() const { return opts_.timings; }

  recorder::Recorder& Rec() { return *rec_; }
  Scheduling& Sched() { return *sched_; }
  teams::Planner& Teams() { return *teams_; }
  events::Hub& Hub() { return *hub_; }
  const base::Clock& Clock() const { return *opts_.clock; }
  const security::Identity& TLSIdentity() const { return *id_; }
  // Failure alerts and the relay switch of the push registration.
  Alerts& PushAlerts() { return *alerts_; }

  // Administrator, update and system routes (admin_routes.cpp,
  // system_routes.cpp).
  UpdateControl& Updates() { return *updates_; }
  // Asks the updater for an install: nothing, or an APIError for its four
  // refusals (409), or another error.
  base::Error StartUpdate(const base::Context& ctx);
  // The running recordings by start; empty when none or the list fails.
  std::vector<InProgressSummary> InProgress(const base::Context& ctx);
  // nullopt while no relay link runs.
  std::optional<RelayLinkStatus> RelayStatus() const;
  // The relay endpoint as configured ("off" switches the relay off).
  std::string RelayEndpoint() const { return RelayURL(); }
  base::Time StartTime() const { return start_; }

  // APIHost.
  store::Store& Store() override { return *st_; }
  pairing::Manager& Pairing() override { return *pair_; }
  LastSeen& Seen() override { return *seen_; }
  std::string AdminKey() const override { return admin_key_; }
  std::vector<std::string> IngressAllow() const override { return cfg_.ingress_allow; }
  void Changed() override { change_.Notify(); }
  App* AsApp() override { return this; }

  // ---- The recordings folder: the folder routes' host and the mover
  // (settings.cpp). RecordingsDir above answers FsHost as well.
  std::string ConfiguredRecordingsDir() override { return cfg_.recordings_dir; }
  std::string DataDir() override { return cfg_.data_dir; }
  const fsbrowse::Browser& Browser() override { return *browser_; }
  mover::Plan PlanMove(const base::Context& ctx, const std::string& target) override;
  mover::Mover& Mover() { return *mv_; }

  // Catalogue routes (catalogue_routes.cpp): what the pushes read and wake.
  const Options& options() const { return opts_; }
  epg::Fetcher& Guide() { return *epg_; }
  // Asks the account-probe task for one more pass, without waiting; kicks
  // during a pass collapse into one further pass.
  void KickAccountProbe() { probe_kick_.Notify(); }

 private:
  // Catalogue routes: the task, started by Start and joined with the
  // others, that probes the accounts' slots after an account push.
  void AccountProbeTask(const base::Context& ctx);
  base::Signal probe_kick_;

  explicit App(Config cfg, Options opts);
  base::Error Build(const base::Context& ctx);
  void Trace(std::string_view step) const;
  void Go(std::string name, std::function<void()> fn);
  // Stops and joins every task, then releases the components in reverse
  // order and closes the store.
  void CloseAll();

  base::Error LoadOrCreateAdminKey();
  void LoadSettings(const base::Context& ctx);
  void RegisterAccountSecrets(const base::Context& ctx);
  std::string RelayURL() const;
  bool EnvSwitch(std::string_view name) const;
  std::pair<std::string, int64_t> RotateWebCode(const base::Context& ctx);
  void LogWebAccess(const base::Context& ctx);

  base::Error Listen(const std::string& host, int port, std::unique_ptr<netx::Listener>& out);
  void AddServer(std::string what, std::unique_ptr<httpx::Server> srv, std::unique_ptr<netx::Listener> ln);
  void ServeSupervised(httpx::Server* srv, std::unique_ptr<netx::Listener> ln);
  std::vector<std::string> LocalAddresses() const;
  // Asks discovery to refresh its announcement, when it runs.
  void NudgeDiscovery();
  void ChangeLoop(const base::Context& ctx);
  void ProbeLoop(const base::Context& ctx);
  ingest::SlotProbe SafeProbe(const base::Context& ctx, const ingest::Account& account);

  Config cfg_;
  Options opts_;
  logx::Logger log_ = logx::Tagged("server");
  base::Time start_{};

  std::unique_ptr<store::Store> st_;
  std::unique_ptr<events::Hub> hub_;
  std::optional<security::Identity> id_;
  std::string admin_key_;
  std::unique_ptr<pairing::Manager> pair_;
  std::unique_ptr<LastSeen> seen_;
  mutable std::mutex mu_;  // guards settings_
  Settings settings_;
  // The server row's id and name, read once by New and renamed by the
  // settings update after its store write, so that the info answer (which
  // every client polls) does not queue on the store's writer.
  struct IdentityCache {
    std::string sid, name;
  };
  IdentityCache CachedIdentity() const;
  void RenameCachedIdentity(std::string name);
  mutable std::mutex identity_mu_;
  IdentityCache identity_;
  std::unique_ptr<update::Host> upd_host_;
  std::unique_ptr<update::Updater> upd_;
  std::shared_ptr<UpdateControl> updates_;
  ingest::Governor gov_;
  std::unique_ptr<recorder::Recorder> rec_;
  std::unique_ptr<Scheduling> sched_;
  std::unique_ptr<epg::Fetcher> epg_;
  std::unique_ptr<sports::SportsSource> sports_;
  std::string sports_unavailable_;  // why the sports client sends nothing, set once in New
  std::unique_ptr<teams::Planner> teams_;
  std::unique_ptr<Alerts> alerts_;
  base::Signal change_;

  // Set by Start, read by request tasks.
  mutable std::mutex start_mu_;
  base::Context run_ctx_;
  base::CancelFunc cancel_run_;
  netx::Addr api_addr_, ingress_addr_, web_addr_;
  std::vector<std::unique_ptr<httpx::Server>> servers_;
  // Owned here, published through disc_ for the hooks; kept until the
  // pairing manager, whose hook nudges it, is gone.
  std::unique_ptr<discovery::Service> disc_owner_;
  std::atomic<discovery::Service*> disc_{nullptr};

  std::mutex tasks_mu_;
  std::vector<base::Thread> tasks_;
  bool closed_ = false;

  // ---- The recordings folder (settings.cpp)
  base::Result<Settings> ApplySettings(const base::Context& ctx, const Settings& req);
  void BuildMover();
  // Serialises whole settings updates, so that two cannot both pass the
  // move check and start two moves. Taken first and only by PutSettings,
  // and held across its store calls and folder I/O.
  std::mutex put_mu_;
  std::mutex web_code_mu_;  // around reading and making the web code
  std::unique_ptr<fsbrowse::Browser> browser_;
  std::unique_ptr<mover::Mover> mv_;
};

// The host part of a URL text, or the whole text when it has none.
std::string RelayDisplayHost(std::string_view url);

// Whether a peer address (its host part) is loopback, private or
// link-local.
bool IsHomeNetwork(std::string_view remote);

// The LAN web port's handler: peers outside the home network get a plain
// 403 "forbidden"; the server info and every path outside /v1/ reach the
// router (api, the HTTPS port's handler); any other /v1/ path is 404: the
// API is only served over HTTPS.
httpx::Handler LanWebHandler(App& app, httpx::Handler api);

// Makes a relative folder absolute against the working directory and
// cleans it, so that folder comparisons see one spelling.
std::string AbsolutePath(std::string_view path);

}  // namespace luram::app
