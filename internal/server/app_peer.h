// The tests' way into an App: AppPeer reaches the components, the bound
// addresses and the HTTPS port's handler that the server keeps to itself,
// and TestApp owns an App and hands out its peer. Tests and benchmarks
// only.
//
// Thread-safety: as the App's; the peer holds no state of its own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api.h"
#include "internal/app/config.h"
#include "internal/app/settings_service.h"
#include "internal/remoteaccess/remote_access.h"
#include "internal/server/route_groups.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace luram::server {

// Every accessor is named in full for the component it returns.
class AppPeer {
 public:
  explicit AppPeer(App* app = nullptr) : a_(app) {}

  // The lifecycle, as the App's own.
  base::Error Start(const base::Context& ctx) { return a_->Start(ctx); }
  void Shutdown(const base::Context& ctx) { a_->Shutdown(ctx); }

  const app::Config& Config() const { return a_->cfg_; }
  // The bound addresses (port 0 until Start opened them).
  netx::Addr APIAddr() const { return a_->APIAddr(); }
  netx::Addr WebAddr() const { return Bound("web"); }
  netx::Addr IngressAddr() const { return Bound("ingress"); }
  // The HTTPS port's handler with every route group (each call builds a
  // new router), and its routes on router, the pairing routes included.
  base::Result<httpx::Handler> Handler() { return a_->Handler(); }
  void MountRoutes(httpx::Router& router) { MountAllRoutes(router, *a_, a_->Routes()); }

  // APIHost.
  store::DeviceStore& Devices() { return a_->Devices(); }
  pairing::Manager& Pairing() { return a_->Pairing(); }
  app::LastSeen& Seen() { return a_->Seen(); }
  std::string AdminKey() const { return a_->AdminKey(); }
  std::vector<std::string> IngressAllow() const { return a_->IngressAllow(); }
  void Changed() { a_->Changed(); }

  // The components.
  store::Store& Store() { return *a_->st_; }
  events::Hub& Hub() { return *a_->hub_; }
  const security::Identity& Identity() const { return *a_->id_; }
  app::SettingsService& Settings() { return *a_->settings_; }
  app::StateView& State() { return *a_->state_; }
  app::UpdateGate& UpdateGate() { return *a_->gate_; }
  update::Updater& Updater() { return *a_->upd_; }
  recorder::Recorder& Recorder() { return *a_->rec_; }
  app::Scheduling& Scheduling() { return *a_->sched_; }
  teams::Planner& Teams() { return *a_->teams_; }
  app::Alerts& Alerts() { return *a_->alerts_; }
  app::SlotProber& Prober() { return *a_->prober_; }
  webremote::WebAccess& WebAccess() { return *a_->web_; }
  webremote::WebRuntime& WebRuntime() { return *a_->web_rt_; }
  // Direct access, the relay surface and the web-announce loop.
  remoteaccess::RemoteAccess& RemoteAccess() { return *a_->remote_; }
  mover::Mover& Mover() { return a_->settings_->Mover(); }
  // The discovery service, or nullptr while it is absent (switched off, not
  // started yet, or shut down).
  discovery::Service* Discovery() const { return a_->disc_.Get(); }

 private:
  netx::Addr Bound(const std::string& name) const {
    return a_->listeners_ ? a_->listeners_->Bound(name) : netx::Addr{};
  }

  App* a_;
};

// An App that a test owns, reached through its peer: app->Store(), *app
// for the App itself.
class TestApp {
 public:
  TestApp() = default;
  TestApp(std::unique_ptr<App> app) : app_(std::move(app)), peer_(app_.get()) {}  // NOLINT: from App::New
  TestApp& operator=(std::unique_ptr<App> app) {
    app_ = std::move(app);
    peer_ = AppPeer(app_.get());
    return *this;
  }

  // As a unique_ptr's: a const TestApp still reaches a mutable App.
  AppPeer* operator->() const { return &peer_; }
  AppPeer& operator*() const { return peer_; }
  explicit operator bool() const { return app_ != nullptr; }
  App* get() const { return app_.get(); }
  void reset() {
    app_.reset();
    peer_ = AppPeer();
  }

 private:
  std::unique_ptr<App> app_;
  mutable AppPeer peer_;
};

}  // namespace luram::server
