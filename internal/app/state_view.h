// What the server says about itself: the info record (GET /v1/info), the
// state snapshot (GET /v1/state), the discovery announcement and the
// one-line status. The server row's id and name are kept in memory, read
// once at start and renamed by the settings update after its store write,
// so that the info answer, which every client polls, does not queue on the
// store's writer.
//
// Thread-safety: every call may come from any task at once; the kept
// identity is guarded by a lock of its own, everything else is read from
// the components, which lock for themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/store/views_fwd.h"
#include "internal/update/updater.h"

namespace luram::pairing {
class Manager;
}
namespace luram::security {
class Identity;
}
namespace luram::recorder {
class Recorder;
}
namespace luram::teams {
class Planner;
}
namespace luram::discovery {
struct Info;
}

namespace luram::app {

class SettingsView;
class UpdateControl;

// The server's self-description (GET /v1/info).
struct ServerInfo {
  std::string sid, name, version, platform;
  bool pairing_open = false;
  int64_t pairing_until = 0;
  bool paired = false;
  std::string cert_sha256;
  uint64_t disk_free_bytes = 0;
  bool disk_missing = false;  // the recordings disk is not mounted
  std::string how_to_open_pairing;
  bool on_battery = false;
  std::optional<update::Status> update;  // nullopt: no updater
};

// The server row's id and name as start-up read them; the settings update
// renames it.
class ServerRow {
 public:
  ServerRow(std::string sid, std::string name) : sid_(std::move(sid)), name_(std::move(name)) {}
  ServerRow(const ServerRow&) = delete;
  ServerRow& operator=(const ServerRow&) = delete;

  std::pair<std::string, std::string> Get() const;  // sid, name
  // The settings update renamed the row.
  void Renamed(std::string name);

 private:
  mutable std::mutex mu_;
  std::string sid_, name_;
};

struct StateViewDeps {
  store::DeviceStore* devices = nullptr;
  store::RecordingStore* recordings = nullptr;
  store::CatalogueStore* catalogue = nullptr;
  const ServerRow* row = nullptr;
  pairing::Manager* pairing = nullptr;
  const security::Identity* identity = nullptr;
  recorder::Recorder* rec = nullptr;
  teams::Planner* teams = nullptr;
  UpdateControl* updates = nullptr;  // nullptr: no updater
  const base::Clock* clock = &base::SystemClock();
  std::string version;
  std::string config_name;  // the configured name, for a server row made afresh
  // The current recordings folder and display name.
  const SettingsView* settings = nullptr;
  // The server's LAN addresses.
  std::function<std::vector<std::string>()> local_addresses;
  // Direct access's status without its address and port, as JSON; "" while
  // no service runs.
  std::function<std::string()> p2p_status;
  // The relay link's status, or its stand-in while no relay runs, as JSON;
  // empty: no "hub" key.
  std::function<std::string()> relay_hub;
};

class StateView {
 public:
  // Fails when a store view, the server row, the pairing manager, the identity or the recorder is missing.
  static base::Result<std::unique_ptr<StateView>> New(StateViewDeps deps);
  StateView(const StateView&) = delete;
  StateView& operator=(const StateView&) = delete;

  // The info record in lang. Never fails today; the error stays for a
  // store that could not answer.
  base::Result<ServerInfo> Info(std::string_view lang);
  // The state snapshot's JSON bytes; the error of reading the server row.
  base::Result<std::string> SnapshotJSON();
  // The one-line status in the system language.
  std::string StatusLine();
  // The discovery announcement for an API listening on port.
  discovery::Info DiscoveryInfo(int port);

 private:
  explicit StateView(StateViewDeps deps) : deps_(std::move(deps)) {}
  StateViewDeps deps_;
};

}  // namespace luram::app
