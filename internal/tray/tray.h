// The tray: the notification-area icon that shows how the server is doing
// and offers its local actions. The content, the order of the menu, the
// polling and the reactions live here, portable; the icon itself comes from
// a Facility that each system binds (tests use an in-memory one).
//
// Thread-safety: Run blocks the calling thread, which the facility's loop
// keeps; the menu loop and the delayed refreshes are tasks of their own.
// Every refresh runs under one lock, which the menu loop also takes to read
// the status or a slot's id. Parse functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/platform.h"
#include "internal/tray/facility.h"

namespace luram::tray {

// The status from the administrator status reply; whatever decoded is used,
// running is set.
platform::TrayStatus ParseTrayStatus(std::string_view reply);
// The reduced status from the public info reply: name, version and the
// update offer; running is set (the caller replaces it).
platform::TrayStatus ParseTrayInfo(std::string_view reply);

// One tray per logon: held while the tray shows.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// What the tray needs besides its hooks.
struct Deps {
  Facility* facility = nullptr;
  const base::Clock* clock = &base::SystemClock();
  std::string lang = "en";
  std::vector<uint8_t> icon;
  // The program's own release version; "dev" never hands over.
  std::string own_version = "dev";
  // The single-instance lock; nullptr from it means another tray holds it.
  // Empty: no lock.
  std::function<std::unique_ptr<InstanceLock>()> acquire_lock;
  // Starts the program's own executable elevated with these arguments.
  std::function<base::Error(const std::vector<std::string>& args)> elevate;
  // Where the elevated update and stop-recording look: "--data", dir,
  // "--port", port (or nothing for their defaults), after the command's name.
  std::vector<std::string> location_args;
  std::function<void()> ensure_service_running;
  std::function<bool()> running_stale_binary;
  std::function<base::Error()> relaunch_tray;
  std::function<base::Error(const std::string& path)> open_path;
  std::function<std::string()> default_recordings_dir;
  // The text key of the start-with-the-computer item: Windows names
  // itself, other systems say "the computer".
  std::string autostart_key = "tray.autostart";
};

// How often the tray polls, and how long after an action it looks again.
inline constexpr base::Duration kTick = std::chrono::seconds(5);
inline constexpr base::Duration kAfterAction = std::chrono::seconds(4);
// Every this many ticks the service is started when it should run.
inline constexpr int kEnsureEvery = 6;
// Running recordings listed at most.
inline constexpr int kSlots = 3;

// Shows the tray until ctx ends, the user hides it or it hands over to the
// installed executable; returns at once when another tray holds the lock.
void Run(const base::Context& ctx, const platform::TrayHooks& hooks, Deps deps);

}  // namespace luram::tray
