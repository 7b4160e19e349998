/*
 * Decides how long to wait before the next connection attempt, or that there shall be none, from
 * how the last attempt or segment ended. OnOpenError and OnSegmentEnd run an ordered chain of
 * cases in which the first match returns a Decision, so moving a case changes which rule wins.
 * Streak counters and ladder positions carry over between calls; OnOpenSuccess clears those about
 * refusals and transport, OnStable those about short-lived connections. Reports, penalties, mirror
 * changes and termination go out through the PolicyHost.
 */
#include "internal/ingest/policy.h"

#include <algorithm>
#include <random>

#include "internal/base/text.h"
#include "internal/ingest/incidents.h"
#include "internal/ingest/provider_http.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;

constexpr size_t kStormAttempts = 20;
constexpr int kCapConnections = 240;
constexpr int kEmptyConnections = 4;
constexpr int kLingerTries = 5;
constexpr int kCDNQuickRetries = 3;

// The waits printed in incident texts are whole seconds.
std::string Secs(Duration d) { return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d)); }

// Past its end a ladder repeats its last step: with steps of 5, 10 and 30 s, index 7 gives 30 s.
// An empty ladder gives no wait.
Duration Step(const std::vector<Duration>& ladder, size_t i) {
  if (ladder.empty()) return Duration::zero();
  return ladder[std::min(i, ladder.size() - 1)];
}

bool Refusal(int s) { return s == 401 || s == 403 || s == 406 || s == 458 || s == 503 || s == 509; }

// The range includes both 0 and n. Each thread has its own generator, so no lock is needed.
int64_t DefaultRand(int64_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n)(rng);
}

}  // namespace

// Works on a copy and scales only what is listed below, so a new duration has to be added to the
// list or it keeps its full length. frozen_reset_content_s, a number of content seconds, is not
// scaled. Counts are taken as nanoseconds.
Timings Timings::Scaled(double k) const {
  Timings t = *this;
  auto s = [k](Duration& d) {
    d = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(d.count() * k));
  };
  for (Duration* d : {&t.stall,
                      &t.stable_after,
                      &t.anti_cumul_pause,
                      &t.anti_cumul_lead,
                      &t.busy_retry,
                      &t.backoff_state_from,
                      &t.close_delay,
                      &t.short_delay,
                      &t.useful_after,
                      &t.storm_window,
                      &t.storm_delay,
                      &t.long_pause,
                      &t.empty_pause,
                      &t.linger_window,
                      &t.linger_retry,
                      &t.linger_cap,
                      &t.off_air_retry,
                      &t.foreign_notice,
                      &t.cut_report_every,
                      &t.governor_floor,
                      &t.floor_429,
                      &t.repeat.busy,
                      &t.repeat.refused,
                      &t.repeat.other,
                      &t.repeat.gov,
                      &t.repeat.r429,
                      &t.repeat.cdn429,
                      &t.repeat.banned,
                      &t.repeat.cf,
                      &t.repeat.offair,
                      &t.repeat.frozen,
                      &t.repeat.storm,
                      &t.repeat.empty,
                      &t.repeat.cap,
                      &t.repeat.transport,
                      &t.repeat.r5xx,
                      &t.judge_after,
                      &t.judge_after_known,
                      &t.frozen_memory,
                      &t.hls_default_target,
                      &t.hls_min_reload,
                      &t.hls_starvation_window,
                      &t.hls_raise_after,
                      &t.stalker_second,
                      &t.stalker_fresh_token,
                      &t.stalker_token_renew}) {
    s(*d);
  }
  for (auto* ladder : {&t.spaced_ladder, &t.frozen_ladder, &t.transport_ladder}) {
    for (Duration& d : *ladder) s(d);
  }
  return t;
}

// Like the other sentinels below, it is built on the first call and the same object is returned
// from then on.
const base::Error& ErrInvalidConfig() {
  static const base::Error e = base::Error::New("invalid account or channel configuration");
  return e;
}

const base::Error& ErrProviderRejected() {
  static const base::Error e = base::Error::New("provider rejected the account");
  return e;
}

const base::Error& ErrActiveStream() {
  static const base::Error e =
      base::Error::New("account has an active stream: player_api would count as a connection (rule 849)");
  return e;
}

const base::Error& ErrSessionExpired() {
  static const base::Error e = base::Error::New("stalker session expired");
  return e;
}

const base::Error& ErrNoPlayableURL() {
  static const base::Error e = base::Error::New("stalker: no playable URL");
  return e;
}

const base::Error& ErrEmptyStream() {
  static const base::Error e = base::Error::New("channel unavailable on this portal (empty stream)");
  return e;
}

const base::Error& ErrLinkRefused() {
  static const base::Error e = base::Error::New("portal refused the play link");
  return e;
}

// The sentinel goes in twice: as the cause of the wrapped error, and inside TerminalError, from
// where OnOpenError hands it to Terminate while msg becomes the incident text.
base::Error NewTerminalError(const base::Error& sentinel, std::string msg) {
  return base::MakeWrapped(TerminalError{sentinel, std::move(msg)}, sentinel);
}

// Among HTTP answers only a 429 or a Cloudflare refusal counts here; a plain 403 returns false,
// although OnPortalError treats it as a refusal.
bool IsRefusal(const base::Error& err) {
  if (base::As<GovernorError>(err) || base::As<TerminalError>(err)) return true;
  const UpstreamError* u = base::As<UpstreamError>(err);
  return u && (u->cloudflare || u->status == 429);
}

// Any kind other than "m3u" and "stalker" gets the Xtream profile.
GovProfile ProfileOf(std::string_view kind) {
  if (kind == "m3u") return GovProfile::kM3U;
  if (kind == "stalker") return GovProfile::kStalker;
  return GovProfile::kXtream;
}

// profile_ is computed from kind_, since config.kind has been moved from by then; kind_ must
// therefore stay declared before profile_ in the class.
Policy::Policy(PolicyConfig config, PolicyHost* host)
    : kind_(std::move(config.kind)),
      max_slots_(config.max_slots),
      profile_(ProfileOf(kind_)),
      monotonic_(config.monotonic ? std::move(config.monotonic)
                                  : [] { return std::chrono::steady_clock::now().time_since_epoch(); }),
      t_(std::move(config.timings)),
      rand_(config.rand ? std::move(config.rand) : DefaultRand),
      host_(host) {}

// Adds up to a tenth and, with the default generator, never shortens: 20 s becomes 20 to 22 s.
// Waits under a second stay exact.
Duration Policy::Jitter(Duration d) {
  if (d < 1s) return d;
  return d + Duration(rand_(d.count() / 10));
}

// Every call moves one step up the ladder, even when the floor is the longer wait, so call it once
// per failure. With a step of 30 s and a floor of 90 s the wait is 90 s plus jitter.
Duration Policy::Spaced(Duration floor) {
  Duration step = Step(t_.spaced_ladder, spaced_idx_);
  spaced_idx_++;
  return Jitter(std::max(step, floor));
}

// Old attempts are dropped only here, so StormDelay counts the window as it stood at the latest
// attempt.
void Policy::NoteAttempt() {
  Duration now = Now();
  window_.push_back(now);
  while (!window_.empty() && now - window_.front() > t_.storm_window) window_.pop_front();
}

// Twenty attempts in the window pass and the twenty-first trips it. Clearing the window means that
// another 21 attempts are needed before it trips again.
std::optional<Duration> Policy::StormDelay() {
  if (window_.size() <= kStormAttempts) return std::nullopt;
  IncidentOnce(
      "storm", t_.repeat.storm, kIncidentGap,
      fmt::format("{} reconnections in 60 s: backing off {}", window_.size(), base::FormatDuration(t_.storm_delay)));
  window_.clear();
  return t_.storm_delay;
}

// The limit is per key, not per kind: "storm" and "empty" both report kIncidentGap without
// silencing each other. A suppressed report is dropped and does not extend the interval.
void Policy::IncidentOnce(const std::string& key, Duration interval, std::string_view kind, const std::string& detail,
                          double seconds) {
  Duration now = Now();
  auto it = last_incident_.find(key);
  if (it != last_incident_.end() && now - it->second < interval) return;
  last_incident_[key] = now;
  host_->Incident(kind, detail, seconds);
}

// 0 stands for no notice: a notice ends a whole foreign_notice after a
// reading, never at 0.
void Policy::NoteForeignStream() { foreign_until_.store((Now() + t_.foreign_notice).count()); }

// The exchange reads and clears in one step, so a notice excuses at most one refusal, and an
// expired one is discarded.
bool Policy::ConsumeForeign(Duration now) {
  int64_t until = foreign_until_.exchange(0);
  return until != 0 && now.count() < until;
}

bool Policy::RecentClose(Duration now) const { return last_close_ && now - *last_close_ < t_.linger_window; }

// attempt_start must come from the same clock as Now(), because it is compared with last_close_.
void Policy::OnOpenSuccess(Duration attempt_start) {
  if (last_close_) {
    Duration g = attempt_start - *last_close_;
    // Refusals preceded this success, so the gap since the last close shows how long the provider
    // held the old slot. The first gap is taken whole, later ones are averaged in: an estimate of
    // 4 s and a gap of 6 s give 5 s.
    if (linger_tries_ > 0) {
      linger_est_ = linger_est_ == Duration::zero() ? g : (linger_est_ + g) / 2;
      linger_est_ = std::min(linger_est_, t_.linger_cap);
    } else if (linger_est_ > Duration::zero()) {
      // Accepted without such refusals: the estimate shrinks by a tenth, 5 s to 4.5 s, so that an
      // outdated one fades.
      linger_est_ = linger_est_ * 9 / 10;
    }
  }
  linger_tries_ = 0;
  transport_fails_ = 0;
  if (refusal_streak_ > 0 && refused_since_) {
    host_->Log(fmt::format("connection accepted after {} refusal(s) in {:.1f}s", refusal_streak_,
                           base::SecondsOf(Now() - *refused_since_)));
  }
  // consecutive_, empty_segs_ and spaced_idx_ are left alone: a connection that opens and dies at
  // once must not restart the spacing. OnStable clears them.
  refused_since_.reset();
  refusal_streak_ = 0;
  auth_suspect_ = 0;
}

void Policy::OnStable() {
  consecutive_ = 0;
  empty_segs_ = 0;
  spaced_idx_ = 0;
}

// The first cut is reported at once; later ones are only counted until cut_report_every has
// passed. The number printed includes the cut being reported.
void Policy::CdnCut(Duration duration, const std::string& reason) {
  cuts_suppressed_++;
  Duration now = Now();
  if (last_cut_report_ && now - *last_cut_report_ < t_.cut_report_every) return;
  last_cut_report_ = now;
  int n = cuts_suppressed_;
  cuts_suppressed_ = 0;
  host_->Incident(kIncidentCdnCut,
                  fmt::format("upstream closed after {:.1f}s ({}); {} cut(s) since last report",
                              base::SecondsOf(duration), reason, n),
                  0);
}

Decision Policy::OnSegmentEnd(const base::Context& ctx, const SegmentResult& r) {
  // Set before any return, because RecentClose and the linger estimate measure from the last close
  // however the segment ended.
  last_close_ = Now();
  if (ctx.IsDone()) return {};

  // A frozen source has a ladder of its own and returns before the empty, cap and storm checks, so
  // looping content does not feed their counters.
  if (r.frozen) {
    size_t n = frozen_idx_++;
    Duration step = Step(t_.frozen_ladder, n);
    IncidentOnce("frozen", t_.repeat.frozen, kIncidentFrozenSource,
                 fmt::format("source frozen at the provider (same content looping), retry #{} in {}", n + 1,
                             base::FormatDuration(step)));
    return {Jitter(step)};
  }
  // Only enough content in one segment restarts the frozen ladder; a shorter one leaves the
  // position where it was.
  if (r.content_seconds >= t_.frozen_reset_content_s) {
    frozen_idx_ = 0;
    host_->ClearFrozenVerdict();
  }
  if (r.bytes_in == 0) {
    // The first three empty connections in a row fall through to the ordinary delay, the fourth
    // earns the pause. A single byte received starts the count again.
    if (++empty_segs_ >= kEmptyConnections) {
      empty_segs_ = 0;
      IncidentOnce("empty", t_.repeat.empty, kIncidentGap,
                   fmt::format("{} upstream connections without a byte", kEmptyConnections));
      return {Jitter(t_.empty_pause)};
    }
  } else {
    empty_segs_ = 0;
  }
  // OnCDNError raises the same counter, so CDN refusals also bring this pause nearer.
  if (++consecutive_ >= kCapConnections) {
    consecutive_ = 0;
    IncidentOnce("cap", t_.repeat.cap, kIncidentGap,
                 fmt::format("{} reconnections without a stable period", kCapConnections));
    return {Jitter(t_.long_pause)};
  }
  if (auto storm = StormDelay()) return {Jitter(*storm)};

  CdnCut(r.duration, r.read_err ? r.read_err.Message() : "eof");
  Duration d = r.duration >= t_.useful_after && r.bytes_in > 0 ? t_.close_delay : t_.short_delay;
  // The provider may still count the closed connection for a while, so the reconnection waits out
  // the learned time. With a close_delay of 1 s, an estimate of 5 s and a cap of 30 s, it waits 6
  // s.
  if (OneStream() && linger_est_ > Duration::zero()) {
    d = std::min(std::max(d, t_.close_delay + linger_est_), t_.linger_cap);
  }
  return {d};
}

Decision Policy::OnOpenError(const base::Context& ctx, const base::Error& err) {
  // Checked before the error is looked at: while a storm is on, the error is not classified and no
  // failure counter moves.
  if (auto storm = StormDelay()) return {Jitter(*storm)};

  if (const GovernorError* g = base::As<GovernorError>(err)) {
    if (g->reason == "banned") {
      IncidentOnce("banned", t_.repeat.banned, kIncidentBanned,
                   fmt::format("portal denies this address, silent for {}", Secs(g->retry_after)));
    } else if (g->reason == "cooldown") {
      IncidentOnce("gov", t_.repeat.gov, kIncidentRateLimited,
                   fmt::format("provider silenced locally, next attempt in {}", Secs(g->retry_after)));
    } else if (g->reason == "429") {
      IncidentOnce("429", t_.repeat.r429, kIncidentRateLimited,
                   fmt::format("provider answered 429, silent for {}", Secs(g->retry_after)));
    }
    // The floor keeps a zero or tiny retry_after from turning into a tight loop. No ladder moves,
    // and a reason not named above waits without an incident.
    return {std::max(g->retry_after, t_.governor_floor)};
  }

  if (const TerminalError* t = base::As<TerminalError>(err)) {
    host_->Incident(kIncidentAuthFailed, t->msg, 0);
    host_->Terminate(t->err);
    return {.end = true};
  }

  if (const UpstreamError* u = base::As<UpstreamError>(err)) {
    std::string host = host_->HostFor(u->where);
    // A status of 0 means that no HTTP answer came, which is handled as a transport failure below.
    if (u->status != 0) {
      // The message names the place and the status; why the source gave
      // that status is its cause.
      host_->Log("open refused: " + err.Message() + (u->err ? " (" + u->err.Message() + ")" : ""));
      if (u->where == "cdn" || u->where == "segment") return OnCDNError(u->status, u->retry_after, host);
      return OnPortalError(ctx, u->status, u->where, u->retry_after, u->cloudflare, host);
    }
    transport_fails_++;
    Duration pause{};
    if (u->resolver) {
      // Nothing reached the provider: the ladder alone spaces the tries,
      // so content comes back one step after the resolver does.
      if (transport_fails_ >= 2) {
        // Reported from the second failure in a row. The index is one less than the count, so the
        // second failure prints and waits the ladder's second step.
        IncidentOnce("transport", t_.repeat.transport, kIncidentGap,
                     fmt::format("provider unreachable ({}), next attempt in {}", u->err.Message(),
                                 Secs(Step(t_.transport_ladder, static_cast<size_t>(transport_fails_ - 1)))));
      }
    } else {
      // When governor_noted is set the failure has already been recorded, so its pause is reused
      // rather than noted a second time.
      pause = u->governor_noted ? u->governor_pause : host_->NoteTransportFailure(host, profile_, u->dns);
    }
    if (pause > Duration::zero()) {
      IncidentOnce("transport", t_.repeat.transport, kIncidentGap,
                   fmt::format("provider unreachable ({}), pausing {}", u->err.Message(), base::FormatDuration(pause)));
    }
    // The count is not reset by a switch, so each further failure tries the next mirror until a
    // connection opens.
    if (transport_fails_ >= 2 && host_->RotateMirror()) {
      host_->Log(fmt::format("switching to next mirror after {} transport failures", transport_fails_));
    }
    Duration step = Step(t_.transport_ladder, static_cast<size_t>(transport_fails_ - 1));
    return {Jitter(std::max(step, host_->Remaining(host)))};
  }

  host_->Log("open failed: " + err.Message());
  return {Spaced(Duration::zero())};
}

Decision Policy::OnCDNError(int status, Duration retry_after, const std::string& host) {
  if (status == 401 || status == 403 || status == 404 || status == 410) {
    // The counter is shared with OnSegmentEnd, so cuts since the last stable period use up the
    // three quick retries as well.
    consecutive_++;
    return {consecutive_ <= kCDNQuickRetries ? t_.close_delay : t_.short_delay};
  }
  if (status == 429) {
    // The longest of the three wins: a penalty of 30 s, a retry_after of 120 s and a floor of 60 s
    // give 120 s before jitter.
    Duration d = std::max({host_->Penalize429(host, profile_, retry_after), retry_after, t_.floor_429});
    IncidentOnce("cdn429", t_.repeat.cdn429, kIncidentRateLimited, fmt::format("CDN 429, next attempt in {}", Secs(d)));
    return {Jitter(d)};
  }
  return {t_.short_delay};
}

Decision Policy::OnPortalError(const base::Context& ctx, int status, const std::string& where, Duration retry_after,
                               bool cloudflare, const std::string& host) {
  Duration now = Now();
  // Keeps the time of the first refusal in the streak; OnOpenSuccess logs the total from it and
  // clears it.
  if (!refused_since_) refused_since_ = now;
  refusal_streak_++;

  if (status == 429) {
    Duration d = std::max({host_->Penalize429(host, profile_, retry_after), retry_after, t_.floor_429});
    // Counting a 429 soon after a close as a linger try makes the next successful open measure the
    // gap. It also uses up one of the tries allowed to refusals below.
    if (OneStream() && RecentClose(now)) linger_tries_++;
    IncidentOnce("429", t_.repeat.r429, kIncidentRateLimited,
                 fmt::format("provider answered 429, next attempt in {}", Secs(d)));
    return {Jitter(d)};
  }
  // Must precede the status rules: a 403 from Cloudflare is about the address, and would otherwise
  // raise auth_suspect_ and could lead to an account check.
  if (cloudflare) {
    Duration ban = host_->PenalizeBan(host, profile_);
    IncidentOnce("cf", t_.repeat.cf, kIncidentBanned, "Cloudflare refuses this address (challenge / 1005)");
    return {Jitter(std::max(ban, Spaced(Duration::zero())))};
  }
  // Has to stay above the Refusal test, which also matches 503: here a portal's 503 means off air,
  // not a slot in use.
  if (kind_ == "xtream" && where == "portal" && (status == 404 || status == 405 || status == 503)) {
    IncidentOnce(
        "offair", t_.repeat.offair, kIncidentOffAir,
        fmt::format("channel off air (HTTP {}), retrying every {}", status, base::FormatDuration(t_.off_air_retry)));
    return {Jitter(t_.off_air_retry)};
  }
  if (kind_ == "m3u" && (status == 404 || status == 410)) {
    IncidentOnce(
        "offair", t_.repeat.offair, kIncidentOffAir,
        fmt::format("stream not found (HTTP {}), retrying every {}", status, base::FormatDuration(t_.off_air_retry)));
    return {Jitter(t_.off_air_retry)};
  }
  if (Refusal(status)) {
    // Read before the other conditions, so this refusal spends the notice whether or not a linger
    // retry was possible.
    bool foreign = ConsumeForeign(now);
    // Soon after our own close the old slot is the likely cause, so up to five quick tries are
    // made without an incident or a ladder step. A notice of a foreign stream explains the refusal
    // otherwise and skips them.
    if (!foreign && OneStream() && RecentClose(now) && linger_tries_ < kLingerTries) {
      linger_tries_++;
      return {t_.linger_retry};
    }
    if (status == 401 || status == 403) {
      auth_suspect_++;
      // One 401 or 403 may be passing, so the account is checked from the second on; a successful
      // open in between clears the count.
      if (auth_suspect_ >= 2 && VerifyAccount(ctx)) return {.end = true};
    }
    Duration d = Spaced(retry_after);
    IncidentOnce(
        "refused", t_.repeat.refused, kIncidentRefused,
        fmt::format("provider refused the connection (HTTP {}, slot in use?), next attempt in {}", status, Secs(d)));
    return {d};
  }
  if (status < 500) {
    Duration d = Spaced(retry_after);
    IncidentOnce("other", t_.repeat.other, kIncidentRefused,
                 fmt::format("provider answered HTTP {}, next attempt in {}", status, Secs(d)));
    return {d};
  }
  // Server errors share the count with failed transports, so one of each is enough to change
  // mirror. The wait comes from the spaced ladder, not the transport one.
  transport_fails_++;
  if (transport_fails_ >= 2) host_->RotateMirror();
  Duration d = Spaced(retry_after);
  IncidentOnce("5xx", t_.repeat.r5xx, kIncidentGap,
               fmt::format("provider error HTTP {}, next attempt in {}", status, Secs(d)));
  return {d};
}

// Returns true only after the account was conclusively rejected and Terminate was called; false
// tells the caller to go on retrying.
bool Policy::VerifyAccount(const base::Context& ctx) {
  if (!host_->CanVerify() || host_->ActiveStreams() > 1) return false;
  VerifyResult v = host_->Verify(ctx);
  // auth_suspect_ stays up, so the next 401 or 403 that gets this far asks again. After a
  // conclusive "authorised" it takes two more.
  if (!v.conclusive) return false;
  auth_suspect_ = 0;
  if (v.authorised) return false;
  host_->Incident(kIncidentAuthFailed, "account rejected by player_api (auth=0, expired or deleted)", 0);
  host_->Terminate(ErrProviderRejected());
  return true;
}

}  // namespace luram::ingest
