// What the components built early hand on to those built after them, each
// an interface of its own: ChangeSink (told of every change that clients
// show), SettingsView (the settings as they are at each use), RunScope and
// its one implementation ServerRun (the context of the server's run, for
// work that outlives a request), and DiscoverySlot (the discovery service
// once it exists). A component takes references to these and to what was
// built before it, so that no hook can reach a component that does not
// exist yet.
//
// Thread-safety: every call may come from any task at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "internal/app/settings.h"
#include "internal/base/context.h"

namespace luram::discovery {
class Service;
}

namespace luram::app {

// Told whenever something that clients show has changed (a recording, a
// rule, a setting); never blocks.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual void Changed() = 0;
};

// The settings as they are now: every update changes them, so components
// read them at each use rather than keep a copy.
class SettingsView {
 public:
  virtual ~SettingsView() = default;
  virtual Settings CurrentSettings() const = 0;
  // The current recordings folder (the setting, else the configured one).
  virtual std::string RecordingsDir() const = 0;
  // The default paddings, seconds before and after.
  virtual std::pair<int64_t, int64_t> Pads() const = 0;
};

// The server's run: the context that the tasks of Start run under, for
// work that begins on a request but must outlive it (a move, a tunnel).
class RunScope {
 public:
  virtual ~RunScope() = default;
  // The run context; the background before Start.
  virtual base::Context RunContext() const = 0;
};

// The run scope the server begins when it starts and ends when it shuts
// down.
class ServerRun final : public RunScope {
 public:
  // Derives the run from parent and publishes it; once.
  base::Context Begin(const base::Context& parent);
  // Ends the run (every task's context); any number of times.
  void End();
  base::Context RunContext() const override;

 private:
  mutable std::mutex mu_;
  base::Context run_;
  base::CancelFunc cancel_;
};

// The discovery service as the hooks made before it reach it: absent until
// Start makes it (or for good when discovery is off) and again once it is
// gone.
class DiscoverySlot {
 public:
  void Set(discovery::Service* svc) { svc_.store(svc, std::memory_order_release); }
  discovery::Service* Get() const { return svc_.load(std::memory_order_acquire); }
  // Asks discovery to refresh its announcement, when it runs.
  void Nudge() const;

 private:
  std::atomic<discovery::Service*> svc_{nullptr};
};

}  // namespace luram::app
