// The process-wide request governor: every request to an IPTV provider asks
// it first. It spaces requests per host and over all hosts (token buckets and
// fixed gaps), lets one request at a time be in flight to an Xtream or M3U
// host, keeps the hourly, ten-minute and per-class budgets of Stalker
// portals, limits stream opens per minute, counts the connections (slots) and
// running engines of each account, and remembers which API endpoint each
// Stalker portal answered on.
//
// The silences that follow bad answers (429, bans, rejected credentials,
// failed lookups), the address fingerprint that lifts them and the state
// file build on the same state; until they exist the report calls change
// nothing.
//
// Thread-safety: one GovImpl is shared by every engine, HLS task, keep-alive
// task and the slot probe; every method may be called from any task. One
// mutex guards the whole state; no wait happens while it is held, and the
// clock and fingerprint function are called under it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace luram::ingest {

// Xtream and M3U hosts behave alike; Stalker portals are paced and budgeted
// apart. The numbers are those the account kinds have always used.
enum class GovProfile : int { kXtream = 0, kStalker = 1, kM3U = 2 };

// How long a request may wait for admission and which Stalker class budget
// it counts against.
enum class GovClass { kPlayback, kBackground };
std::string_view GovClassName(GovClass c);  // "playback", "background"

// The governor's refusal. Callers retry no sooner than retry_after.
struct GovernorError {
  std::string host;
  base::Duration retry_after{};
  std::string reason;  // "cooldown", "queue", "in_flight", "budget_hour", ...
  // "governor refused HOST (REASON), retry in 2m0s"
  std::string Message() const;
};
base::Error NewGovernorError(std::string host, base::Duration retry_after, std::string reason);

// What the state file keeps of a host (the silences' fields are set by the
// penalty reports).
struct PersistedHost {
  base::Time blocked_until{};
  std::string block_reason;
  std::string block_fingerprint;
  int strikes = 0;
  base::Time last_strike_at{};
  int penalty_429 = 0;
  std::deque<base::Time> log;  // departures of Stalker requests, oldest first
  std::map<std::string, std::deque<base::Time>> log_by_class;
};

class GovImpl;

// An admitted request. Release it as soon as the response headers are in or
// the request failed, before reading any body; the destructor releases when
// that has not happened, so every path releases exactly once.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept;
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { Release(); }

  // Idempotent.
  void Release();

 private:
  friend class GovImpl;
  Permit(std::shared_ptr<GovImpl> gov, std::string host) : gov_(std::move(gov)), host_(std::move(host)) {}
  std::shared_ptr<GovImpl> gov_;
  std::string host_;
};

using GovLog = std::function<void(std::string_view)>;

class GovImpl : public std::enable_shared_from_this<GovImpl> {
 public:
  // A governor on data_dir ("" = no state file), computing the address
  // fingerprint once now. Build it with std::make_shared.
  GovImpl(std::string data_dir, std::function<std::string()> fingerprint_fn,
          const base::Clock* clock = &base::SystemClock());

  // Waits for admission of one request to host (lower-case host and port).
  // Fails with a GovernorError when refused, or with ctx's error; a request
  // cancelled while waiting for its departure keeps its place consumed.
  base::Result<Permit> Acquire(const base::Context& ctx, const std::string& host,
                               GovProfile profile, GovClass cls);

  // The time left of the host's silence, or zero.
  base::Duration Remaining(const std::string& host);

  // Waits d or until ctx ends; ctx's error (success while it is live).
  base::Error SleepCtx(const base::Context& ctx, base::Duration d) const;

  // Blocks while the stream-open budget (12 per host, 24 overall, per 60 s)
  // is used up; success or ctx's error.
  base::Error WaitStreamOpen(const base::Context& ctx, const std::string& host);
  // Counts one successful stream open, now, for the host and overall.
  void RecordStreamOpen(const std::string& host);

  // Account slots: false when key already holds max connections (max of 0
  // or less counts as 1); otherwise counts one more.
  bool TakeSlot(const std::string& key, int max);
  void ReleaseSlot(const std::string& key);
  // Running engines of an account.
  void StreamStarted(const std::string& key);
  void StreamEnded(const std::string& key);
  int ActiveStreams(const std::string& key);

  // Remembered Stalker endpoints; "" when none.
  std::string Endpoint(const std::string& portal_key);
  void RememberEndpoint(const std::string& portal_key, const std::string& path);
  void ForgetEndpoint(const std::string& portal_key);

  // Reports of how a host answered. The silences they will set are not built
  // yet: each returns zero and changes nothing.
  void NoteSuccess(const std::string& host);
  base::Duration Penalize429(const std::string& host, GovProfile profile, base::Duration retry_after);
  base::Duration PenalizeBan(const std::string& host, GovProfile profile);
  base::Duration PenalizeAuth(const std::string& host, GovProfile profile);
  base::Duration NoteTransportFailure(const std::string& host, GovProfile profile, bool dns);

  // The governor's log output; the engine started last installs its own.
  void SetLog(GovLog log);

  // --- The arithmetic behind Acquire and WaitStreamOpen, for the loader of
  // the state file and for tests on virtual time. ---

  // One admission pass at now: admitted (departure set, place reserved),
  // busy (an Xtream or M3U request in flight: poll again) or refused (err).
  struct Pass {
    enum Kind { kAdmitted, kBusy, kRefused } kind;
    base::Time departure{};
    base::Error err;
  };
  Pass AdmitPass(const std::string& host, GovProfile profile, GovClass cls, base::Time now,
                 base::Time deadline);
  // Lowers the host's in-flight count, never below zero.
  void Release(const std::string& host);
  // How long an open to host must still wait at now (zero or less: none).
  base::Duration StreamOpenWait(const std::string& host, base::Time now);
  // A host's kept state, as the state file restores it (Xtream profile).
  void RestoreHost(const std::string& host, PersistedHost saved);

  static base::Duration MaxWait(GovClass cls);

 private:
  struct HostState {
    PersistedHost p;
    GovProfile prof = GovProfile::kXtream;
    double tokens = 0;
    base::Time last_refill{};
    base::Time next_departure{};
    int in_flight = 0;
    int transport_fails = 0;
  };

  HostState& HostLocked(const std::string& host, GovProfile profile, base::Time now);
  void RefillLocked(HostState& h, GovProfile profile, base::Time now);
  base::Error StalkerWindowsLocked(const std::string& host, HostState& h, GovClass cls, base::Time now);
  void CheckFingerprintLocked(base::Time now);
  void PersistLocked();

  std::mutex mu_;
  const std::string data_dir_;
  const base::Clock* clock_;
  std::map<std::string, HostState> hosts_;
  std::map<std::string, std::string> endpoints_;
  std::map<std::string, int> active_;
  std::map<std::string, int> slots_;
  double src_tokens_ = 10;
  base::Time src_refill_{};
  base::Time src_next_{};
  std::deque<base::Time> src_opens_;
  std::map<std::string, std::deque<base::Time>> host_opens_;
  std::string fingerprint_;
  base::Time fp_checked_at_{};
  std::function<std::string()> fingerprint_fn_;
  GovLog log_;
};

// The handle other components hold; empty when it carries no governor.
class Governor {
 public:
  Governor() = default;
  explicit Governor(std::shared_ptr<GovImpl> impl) : impl_(std::move(impl)) {}
  bool empty() const { return impl_ == nullptr; }
  const std::shared_ptr<GovImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<GovImpl> impl_;
};

// The ingest's replaceable governor factory; set to DefaultNewGovernor, a
// governor on the data directory with the network fingerprint.
using GovernorFactory = Governor (*)(const std::string& data_dir);
extern GovernorFactory NewGovernor;
Governor DefaultNewGovernor(const std::string& data_dir);

// The handle's governor, or a private one on data_dir for a caller that was
// handed an empty handle ("" = without a state file).
std::shared_ptr<GovImpl> GovernorOrPrivate(const Governor& g, const std::string& data_dir);

}  // namespace luram::ingest
