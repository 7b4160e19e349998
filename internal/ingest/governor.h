// The process-wide request governor: every request to an IPTV provider asks
// it first. It spaces requests per host and over all hosts (token buckets and
// fixed gaps), lets one request at a time be in flight to an Xtream or M3U
// host, keeps the hourly, ten-minute and per-class budgets of Stalker
// portals, limits stream opens per minute, counts the connections (slots) and
// running engines of each account, and remembers which API endpoint each
// Stalker portal answered on.
//
// The request paths report how each provider answered; bad answers (429,
// bans, rejected credentials, failed lookups, repeated transport failures)
// silence the host for a while, and every request to it is refused with
// "cooldown" until the silence ends. A silence remembers the network
// fingerprint it was set under: a provider's verdict on one address does not
// hold for another, so a change of network lifts it. Silences, strikes,
// 429 counters, the Stalker request logs and the remembered endpoints
// survive restarts in "ingest-governor.json" in the data directory, saved
// a moment after a change.
//
// Thread-safety: one GovImpl is shared by every engine, HLS task, keep-alive
// task and the slot probe; every method may be called from any task. One
// mutex guards the whole state; no wait happens while it is held, and the
// clock and the fingerprint function are called under it; no log function
// is. The state file is written on the governor's own save task, without
// that mutex.
//
// The governor logs through a log of its own, made with it: the process
// log, tagged "governor" and masked by the registered secrets. A report
// made on behalf of one engine (a stream-open wait) goes to the log that
// engine hands in instead, so it carries that engine's tag.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"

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

// The longest silence a Retry-After may ask for: the provider layer caps the
// header there, the governor its silences, and the state file's loader
// refuses silences beyond it.
inline constexpr base::Duration kMaxRetryAfter = std::chrono::hours(24);

// Every time the governor counts in, shrinkable by tests.
struct GovTimings {
  // Admission.
  base::Duration playback_wait = std::chrono::seconds(6);
  base::Duration background_wait = std::chrono::seconds(12);
  base::Duration in_flight_poll = std::chrono::milliseconds(50);
  base::Duration host_gap = std::chrono::milliseconds(350);
  base::Duration global_gap = std::chrono::microseconds(87500);
  base::Duration global_token_period = std::chrono::milliseconds(250);  // four a second
  base::Duration stalker_hour = std::chrono::hours(1);
  base::Duration stalker_ten_minutes = std::chrono::minutes(10);
  base::Duration open_window = std::chrono::seconds(60);
  base::Duration open_slack = std::chrono::milliseconds(50);
  // Silences. Both Stalker ladders climb one strike counter; a strike more
  // than strike_memory after the previous one starts again at the bottom.
  std::array<base::Duration, 4> stalker_429_ladder = {std::chrono::minutes(1), std::chrono::minutes(3),
                                                      std::chrono::minutes(10), std::chrono::minutes(30)};
  std::array<base::Duration, 4> stalker_ban_ladder = {std::chrono::minutes(15), std::chrono::minutes(30),
                                                      std::chrono::minutes(60), std::chrono::minutes(120)};
  base::Duration strike_memory = std::chrono::hours(6);
  base::Duration backoff_429_first = std::chrono::seconds(45);  // doubles per counted 429
  base::Duration backoff_429_max = std::chrono::minutes(10);
  base::Duration ban = std::chrono::seconds(120);  // Xtream and M3U hosts
  base::Duration auth = std::chrono::seconds(120);
  base::Duration dns = std::chrono::seconds(120);
  int transport_failures = 4;  // the failure that silences
  base::Duration transport = std::chrono::seconds(60);
  // No Retry-After silences a host for longer.
  base::Duration max_retry_after = kMaxRetryAfter;
  // Network and file.
  base::Duration fingerprint_retest = std::chrono::seconds(30);
  base::Duration save_delay = std::chrono::seconds(2);
};

// What the state file keeps of a host.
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

struct PersistedGov;

class GovImpl : public std::enable_shared_from_this<GovImpl> {
 public:
  // A governor on data_dir ("" = no state file): computes the fingerprint
  // once now, then loads the state file. A missing file starts empty; a
  // damaged one starts empty too and says so in the server log. Build it
  // with std::make_shared.
  //
  // clock serves the sleeps and the wall time of the state file; every
  // span the governor counts (silences, gaps, budgets, strike memory) runs
  // on monotonic, so a wall clock that steps neither stretches a silence
  // nor ends it early. Empty monotonic: the steady clock, or with a clock
  // of a test's own, that clock's time.
  GovImpl(std::string data_dir, std::function<std::string()> fingerprint_fn,
          const base::Clock* clock = &base::SystemClock(), GovTimings timings = {},
          std::function<base::Duration()> monotonic = {});
  // Stops the save task and writes a save that was still pending.
  ~GovImpl();
  GovImpl(const GovImpl&) = delete;
  GovImpl& operator=(const GovImpl&) = delete;

  // Waits for admission of one request to host (lower-case host and port).
  // Fails with a GovernorError when refused, or with ctx's error; a request
  // cancelled while waiting for its departure keeps its place consumed.
  base::Result<Permit> Acquire(const base::Context& ctx, const std::string& host, GovProfile profile, GovClass cls);

  // The time left of the host's silence, or zero.
  base::Duration Remaining(const std::string& host);

  // Waits d or until ctx ends; ctx's error (success while it is live).
  base::Error SleepCtx(const base::Context& ctx, base::Duration d) const;

  // Blocks while the stream-open budget (12 per host, 24 overall, per 60 s)
  // is used up; success or ctx's error. The wait is logged to log, the
  // caller's, or to the governor's own when log is empty.
  base::Error WaitStreamOpen(const base::Context& ctx, const std::string& host, const GovLog& log = {});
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

  // Reports of how a host answered. Each penalty returns the silence now in
  // force for the host, which the caller waits out; a shorter silence never
  // shortens a running one.
  //
  // The host answered: clears its 429 and transport counts (and the strikes
  // of a host not first used as a Stalker portal). A running silence stays.
  void NoteSuccess(const std::string& host);
  // HTTP 429; retry_after is the answer's Retry-After (zero when absent).
  // Stalker: the 429 ladder (a portal already silenced answers its time
  // left, or retry_after when longer, and nothing changes). Others: 45 s
  // doubling per 429 counted outside a silence, at most 10 min.
  base::Duration Penalize429(const std::string& host, GovProfile profile, base::Duration retry_after);
  // A ban (a Cloudflare block, a portal's 401/403 without JSON): Stalker the
  // ban ladder (a portal already silenced as banned answers its time left),
  // others 120 s.
  base::Duration PenalizeBan(const std::string& host, GovProfile profile);
  // Rejected credentials: 120 s.
  base::Duration PenalizeAuth(const std::string& host, GovProfile profile);
  // A request that got no answer: a failed name lookup (dns) silences 120 s
  // at once; otherwise every 4th failure since the last success or
  // transport silence silences 60 s, and the others answer zero.
  base::Duration NoteTransportFailure(const std::string& host, GovProfile profile, bool dns);

  // The fingerprint silences are set under now.
  std::string Fingerprint();
  // What the state file would hold now (wall-clock times).
  PersistedGov Snapshot();
  // Writes the state file at once (the save task's work); nothing without a
  // data directory. Failures are logged and otherwise dropped: the governor
  // goes on in memory and the next change saves again.
  void SaveNow();

  // Replaces the governor's own log output (tests); nothing else calls it.
  void SetLog(GovLog log);

  // --- The arithmetic behind Acquire and WaitStreamOpen, for the loader of
  // the state file and for tests on virtual time. Their instants are
  // readings of the monotonic clock. ---

  // One admission pass at now: admitted (departure set, place reserved),
  // busy (an Xtream or M3U request in flight: poll again) or refused (err).
  struct Pass {
    enum Kind { kAdmitted, kBusy, kRefused } kind;
    base::Time departure{};
    base::Error err;
  };
  Pass AdmitPass(const std::string& host, GovProfile profile, GovClass cls, base::Time now, base::Time deadline);
  // Lowers the host's in-flight count, never below zero.
  void Release(const std::string& host);
  // How long an open to host must still wait at now (zero or less: none).
  base::Duration StreamOpenWait(const std::string& host, base::Time now);
  // A host's kept state, as the state file restores it (Xtream profile;
  // wall-clock times, as Snapshot answers them).
  void RestoreHost(const std::string& host, PersistedHost saved);

  // How long a request of cls may wait for admission.
  base::Duration MaxWait(GovClass cls) const;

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
  void RestoreLocked(const std::string& host, PersistedHost saved, base::Time now);
  void RefillLocked(HostState& h, GovProfile profile, base::Time now);
  base::Error StalkerWindowsLocked(const std::string& host, HostState& h, GovClass cls, base::Time now);
  void CheckFingerprintLocked(base::Time now);
  Pass AdmitPassLocked(const std::string& host, GovProfile profile, GovClass cls, base::Time now, base::Time deadline);
  // Writes the lines kept for after the lock (mu_ not held).
  void LogDeferred();
  void BlockLocked(HostState& h, base::Duration d, std::string_view reason, base::Time now);
  base::Duration LadderLocked(HostState& h, const std::array<base::Duration, 4>& ladder, base::Time now);
  base::Duration ClampRetry(base::Duration retry_after) const;
  // Schedules a save save_delay from now unless one is pending.
  void PersistLocked();
  PersistedGov SnapshotLocked();
  // A monotonic reading now.
  base::Time MonoNow() const { return base::Time(monotonic_()); }
  void Load();
  void SaveLoop();

  std::mutex mu_;
  const std::string data_dir_;
  const base::Clock* clock_;
  const std::function<base::Duration()> monotonic_;
  const GovTimings t_;
  // Every instant below, and those of hosts_, is a monotonic reading; the
  // state file's wall times are converted on the way out and in.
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
  std::vector<std::string> deferred_;  // lines made under mu_, written after it

  // The save task, started with the first change; save_mu_ keeps two writes
  // of the file apart and is taken before mu_.
  bool save_pending_ = false;
  bool save_failing_ = false;
  base::Signal save_wake_;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  base::Thread saver_;
  std::mutex save_mu_;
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
// governor on the data directory with the network fingerprint
// (AddressFingerprint).
using GovernorFactory = Governor (*)(const std::string& data_dir);
extern GovernorFactory NewGovernor;
Governor DefaultNewGovernor(const std::string& data_dir);

// The handle's governor, or a private one on data_dir for a caller that was
// handed an empty handle ("" = without a state file).
std::shared_ptr<GovImpl> GovernorOrPrivate(const Governor& g, const std::string& data_dir);

}  // namespace luram::ingest
