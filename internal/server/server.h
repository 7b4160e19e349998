// The App: the server's composition root. New builds every long-lived
// component from a Config, each from those built before it, in the order
// that Build's makers keep (server_build.cpp; the members below are
// declared in that order), and does no other work. Start, in this order,
// brings the stored data up to date, reports the values a lost key made
// unreadable, settles an interrupted recordings move, recovers interrupted
// recordings, opens the listeners, starts LAN discovery and every
// background task; Shutdown stops the servers and the running recordings,
// waits for every task and only then lets the components go, the last
// made first, closing the store among them. What each component does is
// its own file's; the App owns them and hands each the narrow part of the
// others it uses.
//
// The console reaches the running server through ShellActions, the routes
// through APIHost; the tests reach the components through AppPeer.
//
// Thread-safety: New, Start and Shutdown are each called once, from one
// task. The actions may be called from any task once New returned
// (request handlers call the components while Start still runs). What
// Start publishes is published by its holder: the run context by the run
// scope, the listener addresses by the listeners, the discovery service by
// its slot, direct access and the relay by remote access.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api_routes.h"
#include "internal/app/alerts.h"
#include "internal/app/api.h"
#include "internal/app/config.h"
#include "internal/app/handoffs.h"
#include "internal/app/slot_prober.h"
#include "internal/app/status_loop.h"
#include "internal/app/system_view.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread.h"
#include "internal/httpx/handler.h"
#include "internal/ingest/engine.h"
#include "internal/mover/mover.h"
#include "internal/netx/conn.h"
#include "internal/p2p/service.h"
#include "internal/platform/platform.h"
#include "internal/recorder/recorder.h"
#include "internal/remoteaccess/relay_surface.h"
#include "internal/security/identity.h"
#include "internal/server/listeners.h"

namespace luram::events {
class Hub;
}
namespace luram::store {
class FolderLock;
class Store;
}  // namespace luram::store
namespace luram::epg {
class Fetcher;
}
namespace luram::pairing {
class Manager;
}
namespace luram::sports {
class SportsSource;
}
namespace luram::teams {
class Planner;
}
namespace luram::discovery {
class Service;
struct Config;
}  // namespace luram::discovery
namespace luram::update {
class Updater;
struct Config;
}  // namespace luram::update

namespace luram::app {
class ListCache;
class Scheduling;
class ServerRow;
struct ServerInfo;
class SettingsService;
class StateView;
class UpdateGate;
}  // namespace luram::app
namespace luram::remoteaccess {
class RemoteAccess;
}
namespace luram::webremote {
class WebAccess;
class WebRuntime;
}  // namespace luram::webremote

namespace luram::api {
struct ServerRoutesDeps;
}
namespace luram::httpx {
struct ServerOptions;
}

namespace luram::server {

struct RouteGroups;

// Discovery's seams.
struct DiscoveryOptions {
  // The server's LAN addresses; empty: discovery::LocalAddresses.
  std::function<std::vector<std::string>()> local_addresses;
  // Adjusts the discovery service's configuration before it is made
  // (tests: a loopback address, a fake responder, short waits).
  std::function<void(discovery::Config&)> config;
};

// The updater's seams.
struct UpdateOptions {
  // Where the updater looks for the systemd unit folders.
  std::string root = "/";
  // Adjusts the updater's configuration before it is made (tests: a
  // loopback feed that their CA signs).
  std::function<void(update::Config&)> config;
  // The updater as the routes see it (nullptr: the App's own).
  std::shared_ptr<app::UpdateControl> control;
};

// The recorder's ingest start and timings.
struct RecorderOptions {
  recorder::StartIngestFunc start_ingest;
  std::optional<recorder::Timings> timings;
};

// The team planner's events source; nullptr: the sports-events client.
struct TeamOptions {
  std::function<std::unique_ptr<sports::SportsSource>()> sports_source;
};

// Failure alerts: how the signed push request is made and sent; empty:
// the relay push client's own (tests answer as the relay would).
struct AlertOptions {
  app::PushRequestFunc push_request;
  app::PushSendFunc push_send;
};

// Remote access's seams.
struct RemoteOptions {
  // Direct access's QUIC endpoint (empty: the ngtcp2 endpoint over the
  // server's identity) and a last adjustment of its configuration.
  p2p::TransportFactory p2p_transport;
  std::function<void(p2p::Config&)> p2p_config;
  // The relay surface's waits, a last adjustment of the relay link's
  // configuration (tests: short back-off, a test CA), and the relay link's
  // status as the routes see it (empty: the running link's, if any).
  remoteaccess::RelayTimings relay;
  std::function<void(dvrlink::Config&)> relay_config;
  std::function<std::optional<app::RelayLinkStatus>()> relay_status;
};

// What tests replace, one group per component; every field has the real
// one as its default.
struct Options {
  const base::Clock* clock = &base::SystemClock();
  platform::Getenv getenv = platform::ProcessEnvironment();
  // Called with the name of each step of New, Start and Shutdown as it
  // runs, so that their order stays under test.
  std::function<void(std::string_view step)> trace;

  ListenerTimings listeners;
  app::StatusTimings status;
  app::ProbeOptions probe;
  api::RouteOptions routes;
  DiscoveryOptions discovery;
  UpdateOptions update;
  RecorderOptions recorder;
  // The recordings mover's file operations (tests make one block or fail).
  mover::FileOps mover_ops;
  TeamOptions teams;
  AlertOptions alerts;
  RemoteOptions remote;
};

// What the console and its tray ask of the running server.
class ShellActions {
 public:
  virtual ~ShellActions() = default;
  // The info record in lang.
  virtual base::Result<app::ServerInfo> Info(std::string_view lang) = 0;
  // The running recordings by start.
  virtual std::vector<app::InProgressSummary> InProgress() = 0;
  // The folder recordings go to now.
  virtual std::string RecordingsDir() = 0;
  // Stops the recording id, or cancels it when it has not started.
  virtual base::Error StopRecording(const std::string& id) = 0;
  // Opens the pairing window (not a reset of the devices).
  virtual base::Error OpenPairingWindow() = 0;
  // Asks the updater for a release now; the check's error. Like every
  // action here it ends with the server's run.
  virtual base::Error CheckUpdate() = 0;
  // Asks the updater to install; a refusal shows in its status.
  virtual void ApplyUpdate() = 0;
};

class AppPeer;

class App final : public app::APIHost, public ShellActions {
 public:
  static base::Result<std::unique_ptr<App>> New(const base::Context& ctx, app::Config cfg, Options opts = {});
  // Shuts down what Shutdown has not (without waiting for clients).
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The migrations, the report of unreadable values, the settling of an
  // interrupted move, boot recovery, the pairing window on a first start,
  // the listeners and every background task, all ending with ctx. Fails only before any
  // listener or task exists ("recorder boot: ...", the pairing error,
  // "listen :PORT: ...").
  base::Error Start(const base::Context& ctx);

  // Ends every task (the caller normally cancels Start's ctx first), shuts
  // the HTTP servers down within ctx (connections still open at its end are
  // closed), stops the running recordings with reason "shutdown" (their rows
  // stay "recording"), waits for every task and closes the store. Once.
  void Shutdown(const base::Context& ctx);

  // APIHost.
  store::DeviceStore& Devices() override;
  pairing::Manager& Pairing() override { return *pair_; }
  app::LastSeen& Seen() override { return *seen_; }
  std::string AdminKey() const override { return admin_key_; }
  std::vector<std::string> IngressAllow() const override { return cfg_.ingress_allow; }
  void Changed() override;

  // ShellActions.
  base::Result<app::ServerInfo> Info(std::string_view lang) override;
  std::vector<app::InProgressSummary> InProgress() override;
  std::string RecordingsDir() override;
  base::Error StopRecording(const std::string& id) override;
  base::Error OpenPairingWindow() override;
  base::Error CheckUpdate() override;
  void ApplyUpdate() override;

 private:
  // The tests' view of the components (app_peer.h).
  friend class AppPeer;

  // What Build made, with how CloseAll lets it go.
  struct Release {
    std::string name;
    std::function<void()> release;
  };

  explicit App(app::Config cfg, Options opts);
  // Makes every component, each from those made before it, in three
  // stretches (server_build.cpp). Builds objects only: what works on the
  // store or the disk at start is Start's.
  base::Error Build(const base::Context& ctx);
  base::Error BuildStorage(const base::Context& ctx);
  base::Error BuildCore(const base::Context& ctx);
  base::Error BuildViews();
  // Moves what a maker made into its member and notes its release; the
  // maker's error otherwise.
  template <typename T>
  base::Error Keep(std::string name, std::unique_ptr<T>& to, base::Result<std::unique_ptr<T>> made);
  void OnRelease(std::string name, std::function<void()> release);
  void Trace(std::string_view step) const;
  RouteGroups Routes();
  // The info route's group, on the HTTPS and the ingress port.
  api::ServerRoutesDeps InfoRoutes();
  // The HTTPS port's handler with every route group (each call builds a
  // new router).
  base::Result<httpx::Handler> Handler();
  // The bound address of the API port (port 0 until Start opened it).
  netx::Addr APIAddr() const;
  // Start's steps: the stored data brought up to date, then what a crash
  // or a lost key left (the report of unreadable values, an interrupted
  // recordings move), before boot recovery; after it the listeners and
  // the tasks.
  void Migrate(const base::Context& run);
  void Recover(const base::Context& run);
  base::Error StartListeners(const base::Context& run);
  void StartDiscovery(const base::Context& run);
  void StartTasks(const base::Context& run);
  // The HTTP options of a port: every one waits 15 s for a request's
  // header and logs as the App; the household's ports (the API and the LAN
  // web port) close connections idle for 120 s and keep the addresses of
  // paired devices ahead of strangers, while the ingress port, which a
  // proxy in front keeps connections to, closes none for being idle.
  httpx::ServerOptions PortOptions(bool household) const;
  // Stops and joins every task, then releases the components, the last
  // made first, the store closed among them.
  void CloseAll();

  app::Config cfg_;
  Options opts_;
  logx::Logger log_ = logx::Tagged("server");
  base::Time start_{};

  // What the components made first hand on to those made after them.
  app::ServerRun run_;
  app::ChangeSignal changes_;
  app::DiscoverySlot disc_;

  // The components, in the order Build makes them. The data folder's lock
  // is held until the store is closed.
  std::unique_ptr<store::FolderLock> lock_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<events::Hub> hub_;
  std::unique_ptr<app::ServerRow> row_;
  std::optional<security::Identity> id_;
  std::string admin_key_;
  // The sealed pairing secret as the row held it before the pairing
  // manager could renew it (Start reports what a lost key took).
  std::string found_pairing_secret_;
  std::unique_ptr<pairing::Manager> pair_;
  std::unique_ptr<app::LastSeen> seen_;
  std::unique_ptr<remoteaccess::RemoteAccess> remote_;
  std::unique_ptr<app::SettingsService> settings_;
  std::unique_ptr<app::UpdateGate> gate_;
  std::unique_ptr<update::Updater> upd_;
  std::shared_ptr<app::UpdateControl> updates_;
  ingest::Governor gov_;
  std::unique_ptr<recorder::Recorder> rec_;
  std::unique_ptr<app::StatusLoop> status_;
  std::unique_ptr<epg::Fetcher> epg_;
  std::unique_ptr<sports::SportsSource> sports_;
  std::string sports_unavailable_;  // why the sports client sends nothing, set once in New
  std::unique_ptr<teams::Planner> teams_;
  std::unique_ptr<app::Scheduling> sched_;
  std::unique_ptr<app::ListCache> lists_;
  std::unique_ptr<app::Alerts> alerts_;
  std::unique_ptr<app::StateView> state_;
  std::unique_ptr<app::SlotProber> prober_;
  std::unique_ptr<Listeners> listeners_;
  std::unique_ptr<webremote::WebAccess> web_;
  std::unique_ptr<webremote::WebRuntime> web_rt_;
  // Made by Start; kept until the pairing manager, whose hook nudges it
  // through disc_, is gone.
  std::unique_ptr<discovery::Service> disc_owner_;

  base::TaskGroup tasks_;
  std::vector<Release> releases_;  // in Build's order
  bool closed_ = false;
};

}  // namespace luram::server
