// Failure alerts: when a recording fails, never starts or is cut short, the
// user's paired devices get a push through the relay. The loop looks at the
// recent recordings every 20 s on the App's clock and at once after a
// "recording_failed" event, decides for each whether it deserves an alert,
// remembers what it sent so that no alert goes out twice, and hands each
// alert to the relay as a signed push. The devices' registrations live in
// the settings rows "push:" + device id. The memory, both what was sent and
// what the relay delivered to some devices only, lives in the rows
// "push_sent" and "push_owed", so that a restarted server sends no alert
// again to a device that has it, and also here for the life of the
// process: a store that cannot write or read (a full disk is what ends
// recordings) must not make every pass send the same alerts again.
//
// Thread-safety: Loop runs on one task; CheckAlerts may be called from any
// task, and passes never overlap: a process-wide lock is held for each. The
// hub's tap only marks a wake-up and never waits. RelayOff and the free
// functions may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/dvrpush/push.h"
#include "internal/logx/logx.h"
#include "internal/recorder/recording_json.h"
#include "internal/store/records.h"

namespace luram::store {
class Store;
}
namespace luram::events {
class Hub;
}
namespace luram::recorder {
class Recorder;
}
namespace luram::security {
class Identity;
}
namespace luram::httpx {
class Client;
}

namespace luram::app {

// How a signed push request is made and sent: dvrpush's calls, replaced by
// tests that answer as the relay would.
using PushRequestFunc =
    std::function<base::Result<dvrpush::Request>(base::Time now, const security::Identity&, const dvrpush::Push&)>;
using PushSendFunc = std::function<dvrpush::SendOutcome(const base::Context&, httpx::Client&,
                                                        const std::string& relay_url, const dvrpush::Request&)>;

inline constexpr std::string_view kPushRowPrefix = "push:";
inline constexpr std::string_view kAlertMemoryRow = "push_sent";
inline constexpr std::string_view kAlertOwedRow = "push_owed";

// A device's push registration, the JSON {"token", "env", "enabled", "at"}
// of its "push:" row.
struct DevicePush {
  std::string token;
  std::string env;
  bool enabled = true;
  int64_t at = 0;
};
std::string EncodeDevicePush(const DevicePush& p);
// nullopt for an empty row (no registration) and for one that does not read.
std::optional<DevicePush> DecodeDevicePush(std::string_view text);

// Alert kind ":" recording id -> the Unix second the alert was sent.
using AlertMemory = std::map<std::string, int64_t>;

// An alert the relay delivered to some devices only.
struct OwedAlert {
  int64_t at = 0;                // the Unix second of its first partial delivery
  std::set<std::string> tokens;  // the push tokens of the devices still owed it
};
// Alert kind ":" recording id -> what is still owed of the alert; the row
// holds it as JSON {key: {"at", "tokens"}}, and as "" when empty.
using OwedAlerts = std::map<std::string, OwedAlert>;

// The alert a recording deserves now: "failed", "not_started",
// "interrupted", or "" for none.
std::string AlertFor(const store::Recording& row, const std::optional<recorder::Failure>& failure, base::Time now);

// The alert of kind about a recording (its client view) and its failure.
dvrpush::Push AlertPush(std::string_view kind, const recorder::RecordingJSON& view, const recorder::Failure& failure,
                        std::vector<dvrpush::Target> targets);

struct AlertDeps {
  store::Store* store = nullptr;
  events::Hub* hub = nullptr;          // nullptr: the loop is woken by its tick only
  recorder::Recorder* rec = nullptr;   // nullptr: no pending incidents, bytes unknown
  const base::Clock* clock = nullptr;  // nullptr: the system clock
  const security::Identity* identity = nullptr;
  std::function<std::string()> relay_url;  // read at each use
  PushRequestFunc new_request;             // empty: dvrpush::NewRequest
  PushSendFunc send;                       // empty: dvrpush::Send
  logx::Logger log = logx::Tagged("server");
};

class Alerts {
 public:
  // Never fails today.
  static base::Result<std::unique_ptr<Alerts>> New(AlertDeps deps);
  ~Alerts();
  Alerts(const Alerts&) = delete;
  Alerts& operator=(const Alerts&) = delete;

  // True when the relay URL is the word "off" in any letter case.
  bool RelayOff() const;

  // Until ctx ends: a pass at every 20 s tick of the clock and whenever a
  // "recording_failed" event was published; the first pass at the first
  // tick or event, not at once. Call once.
  void Loop(const base::Context& ctx);

  // One pass over the recordings of the last 24 h (at most 300). Blocks for
  // the sends it makes, each at most 20 s.
  void CheckAlerts(const base::Context& ctx);

 private:
  explicit Alerts(AlertDeps deps);
  // The registered, enabled devices' targets in pairing order, at most 10.
  std::vector<dvrpush::Target> PushTargets(const base::Context& ctx);
  void ForgetDeadTokens(const base::Context& ctx, const std::vector<std::string>& tokens);
  // The stored memory merged with the process's own.
  AlertMemory AlertsSent(const base::Context& ctx);
  // Drops entries older than 7 days from memory and the process's copy,
  // then writes the row (its error ignored: the process's copy holds).
  void SaveAlertsSent(const base::Context& ctx, AlertMemory memory);
  // The owed alerts of the stored row's text merged with the process's own,
  // which are newer for every key they hold. A row that does not read owes
  // nobody: the alerts go to every device again.
  OwedAlerts AlertsOwed(std::string_view row);
  // Drops entries older than 7 days, keeps the rest as the process's copy
  // and writes the row when it holds anything else (its error ignored: the
  // process's copy holds, and a later pass writes it again).
  void SaveAlertsOwed(const base::Context& ctx, OwedAlerts owed, std::string_view row);
  // The bytes of the recording's part files; -1 when they cannot be listed.
  int64_t CapturedBytes(const base::Context& ctx, const std::string& id);
  base::Time Now() const;

  AlertDeps d_;
  // Marked by the hub's tap on the publisher's task, which must not wait.
  std::shared_ptr<base::ClockSignal> wake_;
  std::shared_ptr<httpx::Client> client_;  // made at the first send
  AlertMemory sent_;                       // guarded by the pass lock
  // Alerts the relay delivered to some devices only; the next pass sends
  // each only to the tokens still owed it. Guarded by the pass lock.
  OwedAlerts owed_;
  bool unreadable_owed_logged_ = false;  // guarded by the pass lock
  // A request that cannot be made fails the same way at every pass: its
  // reason is worth one line while this server runs, not one every 20 s.
  // Guarded by the pass lock.
  bool request_failure_logged_ = false;
};

}  // namespace luram::app
