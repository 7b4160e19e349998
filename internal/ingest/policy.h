// The reconnect policy of an ingest engine: after every connection that ends
// and every open that fails it decides how long the engine waits, which
// incident it reports, and whether it gives up. A provider that merely cuts
// a long connection is rejoined within a fraction of a second; refusals,
// server errors and useless connections slow the engine down step by step;
// the provider's and the governor's pauses are honoured; a one-stream
// account whose previous connection the provider still counts ("linger") is
// retried quickly; only evidence that the account is invalid ends the engine.
//
// The policy holds the engine's reconnect bookkeeping and reaches everything
// else (governor, source, frozen-stream detector, incident sink) through
// PolicyHost, so its decisions run on any clock. Every span it measures
// (the storm window, the linger window and estimate, the refusal streak,
// the spacing of repeated reports, the foreign-stream notice) is measured
// on the engine's monotonic clock: a wall clock stepped by an NTP
// correction or by hand would make old attempts look recent, or recent ones
// old. The policy reads no wall time at all; incidents get theirs from the
// engine.
//
// Thread-safety: a Policy belongs to its engine's run task, except
// NoteForeignStream, which any task may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/ingest/governor.h"

namespace luram::ingest {

// Every wall-clock constant of the ingest in one place, so that tests can run
// the engine on milliseconds. Content measures (seconds of stream time) are
// not wall-clock and do not scale.
struct Timings {
  // Reading a connection.
  base::Duration stall = std::chrono::seconds(30);         // silence that closes a body
  base::Duration stable_after = std::chrono::seconds(15);  // a connection this old is stable
  base::Duration anti_cumul_pause = std::chrono::milliseconds(200);
  base::Duration anti_cumul_lead = std::chrono::seconds(30);    // content ahead of wall time
  base::Duration busy_retry = std::chrono::seconds(5);          // no free slot on the account
  base::Duration backoff_state_from = std::chrono::seconds(1);  // shorter waits keep the state

  // Delays after a connection or a failed open.
  base::Duration close_delay = std::chrono::milliseconds(300);
  base::Duration short_delay = std::chrono::seconds(2);
  base::Duration useful_after = std::chrono::seconds(3);
  base::Duration storm_window = std::chrono::seconds(60);
  base::Duration storm_delay = std::chrono::seconds(60);
  base::Duration long_pause = std::chrono::seconds(120);
  base::Duration empty_pause = std::chrono::seconds(60);
  base::Duration linger_window = std::chrono::seconds(12);
  base::Duration linger_retry = std::chrono::seconds(2);
  base::Duration linger_cap = std::chrono::seconds(9);
  base::Duration off_air_retry = std::chrono::seconds(60);
  base::Duration foreign_notice = std::chrono::seconds(120);
  base::Duration cut_report_every = std::chrono::seconds(60);
  base::Duration governor_floor = std::chrono::seconds(1);
  base::Duration floor_429 = std::chrono::seconds(20);
  std::vector<base::Duration> spaced_ladder{std::chrono::seconds(10), std::chrono::seconds(20),
                                            std::chrono::seconds(40), std::chrono::seconds(60)};
  std::vector<base::Duration> frozen_ladder{std::chrono::seconds(15), std::chrono::seconds(30),
                                            std::chrono::seconds(45), std::chrono::seconds(60)};
  std::vector<base::Duration> transport_ladder{std::chrono::seconds(2), std::chrono::seconds(5),
                                               std::chrono::seconds(10), std::chrono::seconds(20),
                                               std::chrono::seconds(30)};

  // How often a persisting condition is reported, by repeat key.
  struct Repeat {
    base::Duration busy = std::chrono::seconds(300);
    base::Duration refused = std::chrono::seconds(120);
    base::Duration other = std::chrono::seconds(300);
    base::Duration gov = std::chrono::seconds(300);
    base::Duration r429 = std::chrono::seconds(60);
    base::Duration cdn429 = std::chrono::seconds(60);
    base::Duration banned = std::chrono::seconds(300);
    base::Duration cf = std::chrono::seconds(300);
    base::Duration offair = std::chrono::seconds(600);
    base::Duration frozen = std::chrono::seconds(300);
    base::Duration storm = std::chrono::seconds(60);
    base::Duration empty = std::chrono::seconds(300);
    base::Duration cap = std::chrono::seconds(600);
    base::Duration transport = std::chrono::seconds(300);
    base::Duration r5xx = std::chrono::seconds(300);
  } repeat;

  // The frozen-stream detector's connected-time thresholds.
  base::Duration judge_after = std::chrono::seconds(25);
  base::Duration judge_after_known = std::chrono::seconds(8);
  base::Duration frozen_memory = std::chrono::seconds(900);

  // HLS.
  base::Duration hls_default_target = std::chrono::seconds(6);
  base::Duration hls_min_reload = std::chrono::seconds(1);
  base::Duration hls_starvation_window = std::chrono::seconds(90);
  // A lowered variant is tried one step higher again after this long
  // without starvation: a CDN's bad minutes must not cost the rest of the
  // programme its picture. Five minutes is long enough that a link that
  // really is too thin pays two slow segments at most every five minutes
  // (every ten, twenty, thirty once a raise has failed again).
  base::Duration hls_raise_after = std::chrono::minutes(5);

  // Stalker portal sessions: one second of the portal's watchdog_timeout
  // (the keep-alive period is counted in those), the age under which a
  // detection's token serves the first login, and the age at which a token
  // is renewed.
  base::Duration stalker_second = std::chrono::seconds(1);
  base::Duration stalker_fresh_token = std::chrono::seconds(5);
  base::Duration stalker_token_renew = std::chrono::seconds(300);

  // Content time in one connection that resets the frozen ladder (stream
  // seconds, not wall-clock).
  double frozen_reset_content_s = 10;

  // Falling behind real time, judged on the monotonic clock against the
  // content clock itself, so Scaled leaves these alone. Slow is a rate
  // under realtime_slow_rate over a window of realtime_window or more (four
  // times the longest silence the connection has shown, which is set
  // aside): restreamers that deliver in bursts of ten seconds and providers
  // that start late and then run at real time keep real time over it. A
  // lag a whole window keeps beyond realtime_hole is a hole, told once.
  base::Duration realtime_window = std::chrono::seconds(30);
  double realtime_slow_rate = 0.8;
  base::Duration realtime_hole = std::chrono::seconds(1);

  // Every wall-clock value multiplied by k (0.001: seconds become ms).
  Timings Scaled(double k) const;
};

// The ingest's errors that no retry cures. Tested by identity (base::Is).
const base::Error& ErrInvalidConfig();     // "invalid account or channel configuration"
const base::Error& ErrProviderRejected();  // "provider rejected the account"
// The slot probe's refusal while the account streams: the provider would
// count the player_api request as one more connection.
const base::Error& ErrActiveStream();
// A Stalker portal answered 401 or 403 with a JSON body: the login lapsed.
const base::Error& ErrSessionExpired();  // "stalker session expired"
// A Stalker play link that no repair can make playable.
const base::Error& ErrNoPlayableURL();  // "stalker: no playable URL"
// A Stalker play link whose stream the portal left empty, with none in the
// channel's command either.
const base::Error& ErrEmptyStream();  // "channel unavailable on this portal (empty stream)"
// A Stalker portal that answered create_link with an error of its own; the
// error's text is "portal: " and the portal's.
const base::Error& ErrLinkRefused();  // "portal refused the play link"

// A configuration or account problem: its text is msg, and base::Is finds
// the sentinel err through it.
struct TerminalError {
  base::Error err;
  std::string msg;
  std::string Message() const { return msg; }
};
base::Error NewTerminalError(const base::Error& sentinel, std::string msg);

// A refusal that a source must not retry on its own: a governor refusal, a
// terminal error, a Cloudflare block page or a 429 answer.
bool IsRefusal(const base::Error& err);

// Governor profile of an account kind.
GovProfile ProfileOf(std::string_view kind);

// The answer of a source's account check.
struct VerifyResult {
  bool authorised = false;
  bool conclusive = false;
};

// What the policy needs of its engine.
class PolicyHost {
 public:
  virtual ~PolicyHost() = default;
  // Reports an incident (masking and delivery are the engine's).
  virtual void Incident(std::string_view kind, const std::string& detail, double seconds) = 0;
  virtual void Log(const std::string& line) = 0;
  // Keeps err as the engine's terminal error unless one is kept.
  virtual void Terminate(const base::Error& err) = 0;
  virtual void ClearFrozenVerdict() = 0;
  // The source: governor host of a failing place; mirror rotation (false:
  // nothing to rotate to); account check.
  virtual std::string HostFor(const std::string& where) = 0;
  virtual bool RotateMirror() = 0;
  virtual bool CanVerify() = 0;
  virtual VerifyResult Verify(const base::Context& ctx) = 0;
  // The governor, for the engine's account key.
  virtual int ActiveStreams() = 0;
  virtual base::Duration Penalize429(const std::string& host, GovProfile p, base::Duration retry_after) = 0;
  virtual base::Duration PenalizeBan(const std::string& host, GovProfile p) = 0;
  virtual base::Duration NoteTransportFailure(const std::string& host, GovProfile p, bool dns) = 0;
  virtual base::Duration Remaining(const std::string& host) = 0;
};

// How one connection went, as the engine measured it.
struct SegmentResult {
  base::Duration duration{};
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  bool frozen = false;
  double content_seconds = 0;  // content the connection added
  base::Error read_err{};      // none for end of file, a stall or a stop
  bool stable = false;
};

struct Decision {
  base::Duration delay{};
  bool end = false;  // the engine ends (a terminal error was kept)
};

struct PolicyConfig {
  std::string kind;   // the account kind
  int max_slots = 1;  // streams the account allows
  // The monotonic clock's reading; empty: the steady clock.
  std::function<base::Duration()> monotonic;
  Timings timings;
  // A uniform random whole number from 0 to n inclusive; empty: a PRNG.
  std::function<int64_t(int64_t n)> rand;
};

class Policy {
 public:
  Policy(PolicyConfig config, PolicyHost* host);

  // An open attempt starts now (it counts towards the storm window).
  void NoteAttempt();
  // An open that started at attempt_start (a monotonic reading) succeeded:
  // learns the linger estimate and clears the refusal bookkeeping.
  void OnOpenSuccess(base::Duration attempt_start);
  // The running connection became stable.
  void OnStable();
  // After a connection: the wait before the next attempt.
  Decision OnSegmentEnd(const base::Context& ctx, const SegmentResult& r);
  // After a failed open: the wait, or the end.
  Decision OnOpenError(const base::Context& ctx, const base::Error& err);

  // Reports unless the same key was reported less than interval ago (a
  // suppressed report keeps the key's old time).
  void IncidentOnce(const std::string& key, base::Duration interval, std::string_view kind, const std::string& detail,
                    double seconds = 0);

  // Another client of the account now holds a connection: the next refusal
  // is not taken for linger. Any task.
  void NoteForeignStream();

  // The monotonic clock's reading now.
  base::Duration Now() const { return monotonic_(); }

  // d below 1 s unchanged; otherwise d plus up to d/10.
  base::Duration Jitter(base::Duration d);

  const Timings& timings() const { return t_; }

 private:
  base::Duration Spaced(base::Duration floor);
  std::optional<base::Duration> StormDelay();
  void CdnCut(base::Duration duration, const std::string& reason);
  Decision OnCDNError(int status, base::Duration retry_after, const std::string& host);
  Decision OnPortalError(const base::Context& ctx, int status, const std::string& where, base::Duration retry_after,
                         bool cloudflare, const std::string& host);
  bool VerifyAccount(const base::Context& ctx);
  bool ConsumeForeign(base::Duration now);
  bool OneStream() const { return max_slots_ <= 1; }
  bool RecentClose(base::Duration now) const;

  const std::string kind_;
  const int max_slots_;
  const GovProfile profile_;
  const std::function<base::Duration()> monotonic_;
  const Timings t_;
  std::function<int64_t(int64_t)> rand_;
  PolicyHost* host_;

  // Instants below are readings of the monotonic clock.
  int consecutive_ = 0;
  std::deque<base::Duration> window_;
  int empty_segs_ = 0;
  size_t spaced_idx_ = 0;
  int linger_tries_ = 0;
  base::Duration linger_est_{};
  std::optional<base::Duration> refused_since_;
  int refusal_streak_ = 0;
  int auth_suspect_ = 0;
  size_t frozen_idx_ = 0;
  std::optional<base::Duration> last_close_;
  int transport_fails_ = 0;
  std::map<std::string, base::Duration> last_incident_;
  int cuts_suppressed_ = 0;
  std::optional<base::Duration> last_cut_report_;
  std::atomic<int64_t> foreign_until_{0};  // monotonic nanoseconds; 0 = none
};

}  // namespace luram::ingest
