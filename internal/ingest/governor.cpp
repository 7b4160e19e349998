/*
 * Paces requests to hosts and silences a host for a while after failures or refusals. Acquire
 * loops over AdmitPass, which refuses, reports the host busy or books a departure time, then
 * sleeps outside the lock until that time and hands out a Permit whose Release lowers the host's
 * in-flight count. The Penalize and Note methods change a host's block and counters, which later
 * passes read. Methods ending in Locked expect mu_ to be held. Times are monotonic readings in
 * memory and wall-clock times in the state file, where a background thread writes snapshots after
 * a delay.
 */
#include "internal/ingest/governor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/ingest/governor_state.h"
#include "internal/ingest/netfp.h"
#include "internal/logx/logx.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

// Most tokens the shared bucket can hold; one comes back per global_token_period. After an idle
// spell a burst of ten needs no refill, though global_gap still spaces the departures.
constexpr double kGlobalCap = 10;
// Logged departures at which a host is refused: the 3001st within stalker_hour does not leave
// until an old one drops out of the window.
constexpr size_t kStalkerHourBudget = 3000;
constexpr size_t kStalkerTenMinuteBudget = 600;
// Recorded stream opens within open_window at which the next one has to wait, for one host and for
// all hosts together.
constexpr size_t kHostOpens = 12;
constexpr size_t kGlobalOpens = 24;

// The largest burst a host may save up. Its bucket refills at one token a second whatever the
// profile.
double BucketCap(GovProfile p) { return p == GovProfile::kStalker ? 3 : 2; }

// Counted over stalker_ten_minutes. Background work stops at 150, so it leaves at least 450 of the
// 600 that a host gets in that window to playback.
size_t ClassBudget(GovClass c) { return c == GovClass::kPlayback ? 600 : 150; }

// Times are kept oldest first, so what is older than cut is a prefix.
void PruneTimes(std::deque<Time>& times, Time cut) {
  while (!times.empty() && times.front() < cut) times.pop_front();
}

Duration Seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// d rounded to a multiple of unit, halves away from zero.
Duration RoundTo(Duration d, Duration unit) {
  // Division truncates toward zero, so r has the sign of d. With a unit of 1s, 1.5s gives q = 1
  // and r = 0.5s, and becomes 2s; -1.5s becomes -2s.
  auto q = d / unit;
  Duration r = d - q * unit;
  if (r + r >= unit) ++q;
  if (r + r <= -unit) --q;
  return q * unit;
}

// Picks the source of monotonic readings. The lambda for a test's clock keeps the bare pointer, so
// that clock must outlive the returned function.
std::function<Duration()> MonotonicOf(const base::Clock* clock, std::function<Duration()> monotonic) {
  if (monotonic) return monotonic;
  // The system clock steps; only a clock of a test's own doubles as the
  // monotonic one.
  if (clock && clock != &base::SystemClock()) return [clock] { return clock->Now().time_since_epoch(); };
  return [] { return std::chrono::steady_clock::now().time_since_epoch(); };
}

// Moves a host's kept times by `by` between the wall and the monotonic
// clock; the zero Time means "never" on both.
void ShiftTimes(PersistedHost& p, Duration by) {
  // Shifting an unset time would turn "never" into a real moment, and a host never struck would
  // look as if it had been.
  auto shift = [by](Time& t) {
    if (t != Time{}) t += by;
  };
  shift(p.blocked_until);
  shift(p.last_strike_at);
  for (Time& t : p.log) shift(t);
  for (auto& [cls, times] : p.log_by_class) {
    for (Time& t : times) shift(t);
  }
}

}  // namespace

// These names are also the keys of log_by_class, so changing one cuts a class off from times
// restored under the old name.
std::string_view GovClassName(GovClass c) { return c == GovClass::kPlayback ? "playback" : "background"; }

std::string GovernorError::Message() const {
  // The rounding is for the text alone; retry_after keeps its full precision for callers.
  return fmt::format("governor refused {} ({}), retry in {}", host, reason,
                     base::FormatDuration(RoundTo(retry_after, 1s)));
}

base::Error NewGovernorError(std::string host, Duration retry_after, std::string reason) {
  return base::Make(GovernorError{std::move(host), retry_after, std::move(reason)});
}

// The source is left without a governor, so its own Release does nothing and one admission is
// counted down once.
Permit::Permit(Permit&& o) noexcept : gov_(std::move(o.gov_)), host_(std::move(o.host_)) {}

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The permit held so far goes back first; overwritten without this, its host would stay in
    // flight.
    Release();
    gov_ = std::move(o.gov_);
    host_ = std::move(o.host_);
  }
  return *this;
}

void Permit::Release() {
  // gov_ is emptied before the call, which makes a second Release harmless, and the local pointer
  // keeps the governor alive until the call returns.
  if (auto gov = std::move(gov_)) gov->Release(host_);
  gov_.reset();
}

GovImpl::GovImpl(std::string data_dir, std::function<std::string()> fingerprint_fn, const base::Clock* clock,
                 GovTimings timings, std::function<base::Duration()> monotonic)
    : data_dir_(std::move(data_dir)),
      clock_(clock),
      monotonic_(MonotonicOf(clock, std::move(monotonic))),
      t_(std::move(timings)),
      fingerprint_fn_(std::move(fingerprint_fn)),
      log_(logx::Tagged("governor").Func()) {
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context());
  {
    std::scoped_lock lock(mu_);
    if (fingerprint_fn_) fingerprint_ = fingerprint_fn_();
    // Counts as the first check, so the fingerprint is not tested again until fingerprint_retest
    // has passed.
    fp_checked_at_ = MonoNow();
  }
  // Comes after the fingerprint is taken, because saved blocks are judged against it, and outside
  // the lock, because Load takes mu_ itself.
  Load();
}

GovImpl::~GovImpl() {
  // Ends both waits of SaveLoop. The thread is joined before save_pending_ is read, so a change it
  // had not yet written is still flagged and gets saved below.
  stop_();
  if (saver_.Joinable()) saver_.Join();
  bool pending;
  {
    std::scoped_lock lock(mu_);
    pending = save_pending_;
  }
  if (pending) SaveNow();
}

Duration GovImpl::MaxWait(GovClass cls) const {
  return cls == GovClass::kPlayback ? t_.playback_wait : t_.background_wait;
}

// A new host starts with a full bucket. The profile counts here just on first sight: a later call
// with another one leaves prof as it is.
GovImpl::HostState& GovImpl::HostLocked(const std::string& host, GovProfile profile, Time now) {
  auto [it, fresh] = hosts_.try_emplace(host);
  if (fresh) {
    it->second.tokens = BucketCap(profile);
    it->second.last_refill = now;
    it->second.prof = profile;
  }
  return it->second;
}

void GovImpl::RestoreHost(const std::string& host, PersistedHost saved) {
  std::scoped_lock lock(mu_);
  Time now = MonoNow();
  // With a monotonic reading of 100s and a wall clock at 1000s the shift is -900s: a block until
  // 1060s becomes one until 160s, still 60s away.
  ShiftTimes(saved, now - clock_->Now());
  RestoreLocked(host, std::move(saved), now);
}

void GovImpl::RestoreLocked(const std::string& host, PersistedHost saved, Time now) {
  HostState& h = hosts_[host];
  h.p = std::move(saved);
  h.prof = GovProfile::kXtream;
  // Full for a bucket of two, one short for a stalker host's three.
  h.tokens = 2;
  h.last_refill = now;
}

// Adds one token per second to the host and one per global_token_period to the shared bucket, each
// up to its cap. From 0.5 tokens, one second gives 1.5 and five seconds stop at the cap of 2. A
// reading that is not later than the last changes nothing.
void GovImpl::RefillLocked(HostState& h, GovProfile profile, Time now) {
  if (now > h.last_refill) {
    double elapsed = std::chrono::duration<double>(now - h.last_refill).count();
    h.tokens = std::min(BucketCap(profile), h.tokens + elapsed);
    h.last_refill = now;
  }
  // The first pass just starts the shared bucket's clock, since there is no earlier reading to
  // measure from.
  if (src_refill_ == Time{}) {
    src_refill_ = now;
  } else if (now > src_refill_) {
    double periods = std::chrono::duration<double>(now - src_refill_) / t_.global_token_period;
    src_tokens_ = std::min(kGlobalCap, src_tokens_ + periods);
    src_refill_ = now;
  }
}

base::Error GovImpl::StalkerWindowsLocked(const std::string& host, HostState& h, GovClass cls, Time now) {
  PruneTimes(h.p.log, now - t_.stalker_hour);
  if (h.p.log.size() >= kStalkerHourBudget) {
    // The retry is when the oldest departure leaves the window: if stalker_hour is 60 minutes and
    // that departure is 50 minutes old, 10 minutes.
    return NewGovernorError(host, h.p.log.front() + t_.stalker_hour - now, "budget_hour");
  }
  size_t recent = 0;
  // Walks back from the newest entry and stops at the first one outside the window, which relies
  // on the log being oldest first. A departure booked for the future gives a negative age and
  // counts as recent.
  for (auto it = h.p.log.rbegin(); it != h.p.log.rend() && now - *it < t_.stalker_ten_minutes; ++it) {
    ++recent;
  }
  if (recent >= kStalkerTenMinuteBudget) return NewGovernorError(host, 60s, "budget_10min");
  if (!h.p.log_by_class.empty()) {
    auto& times = h.p.log_by_class[std::string(GovClassName(cls))];
    PruneTimes(times, now - t_.stalker_ten_minutes);
    // The empty check protects front() below.
    if (!times.empty() && times.size() >= ClassBudget(cls)) {
      return NewGovernorError(host, times.front() + t_.stalker_ten_minutes - now, "class_budget");
    }
  }
  return {};
}

GovImpl::Pass GovImpl::AdmitPass(const std::string& host, GovProfile profile, GovClass cls, Time now, Time deadline) {
  Pass pass;
  {
    std::scoped_lock lock(mu_);
    pass = AdmitPassLocked(host, profile, cls, now, deadline);
  }
  // Written after mu_ is released, so that a slow log function does not hold up other callers.
  LogDeferred();
  return pass;
}

void GovImpl::LogDeferred() {
  std::vector<std::string> lines;
  GovLog log;
  {
    std::scoped_lock lock(mu_);
    if (deferred_.empty()) return;
    // The swap gives each line to one caller, even when several arrive at once. Without a log
    // function the lines are discarded.
    lines.swap(deferred_);
    log = log_;
  }
  if (log) {
    for (const std::string& line : lines) log(line);
  }
}

// Tokens and gaps are touched only once the departure is known to fit the deadline, so a refused
// or busy pass costs the host nothing.
GovImpl::Pass GovImpl::AdmitPassLocked(const std::string& host, GovProfile profile, GovClass cls, Time now,
                                       Time deadline) {
  CheckFingerprintLocked(now);
  HostState& h = HostLocked(host, profile, now);
  if (h.p.blocked_until > now) {
    return {Pass::kRefused, {}, NewGovernorError(host, h.p.blocked_until - now, "cooldown")};
  }
  bool stalker = profile == GovProfile::kStalker;
  if (stalker) {
    // Stalker hosts are held by their windows and may have several requests in flight; other
    // profiles get one at a time.
    if (base::Error err = StalkerWindowsLocked(host, h, cls, now)) return {Pass::kRefused, {}, err};
  } else if (h.in_flight > 0) {
    // Until the deadline the caller is told to poll again; after it the refusal suggests a second.
    if (now > deadline) return {Pass::kRefused, {}, NewGovernorError(host, 1s, "in_flight")};
    return {Pass::kBusy, {}, {}};
  }
  RefillLocked(h, profile, now);
  Time departure = now;
  // The wait until the balance reaches one: 0.25 tokens mean 0.75s. The shared bucket works alike
  // in its own period, so 0.4 tokens at 2s a token mean 1.2s.
  if (h.tokens < 1) departure = std::max(departure, now + Seconds(1 - h.tokens));
  if (src_tokens_ < 1) {
    departure =
        std::max(departure, now + std::chrono::duration_cast<Duration>((1 - src_tokens_) * t_.global_token_period));
  }
  // The latest of all limits wins: both buckets, the gap after the host's last departure and the
  // gap after anyone's.
  departure = std::max({departure, h.next_departure, src_next_});
  if (departure > deadline) {
    return {Pass::kRefused, {}, NewGovernorError(host, departure - now, "queue")};
  }
  // The balance may go below zero, which is how callers queue. From 0.25 it drops to -0.75, and
  // the next caller at that moment has to wait 1.75s.
  h.tokens -= 1;
  src_tokens_ -= 1;
  h.next_departure = departure + t_.host_gap;
  src_next_ = departure + t_.global_gap;
  h.in_flight++;
  if (stalker) {
    // The booked departure is logged rather than now, so a queued request counts in the window in
    // which it leaves.
    h.p.log.push_back(departure);
    h.p.log_by_class[std::string(GovClassName(cls))].push_back(departure);
    PersistLocked();
  }
  return {Pass::kAdmitted, departure, {}};
}

void GovImpl::Release(const std::string& host) {
  std::scoped_lock lock(mu_);
  auto it = hosts_.find(host);
  // An unknown host or a count already at zero is ignored, so the count cannot go negative.
  if (it != hosts_.end() && it->second.in_flight > 0) it->second.in_flight--;
}

base::Error GovImpl::SleepCtx(const base::Context& ctx, Duration d) const {
  if (d > Duration::zero()) clock_->Sleep(ctx, d);
  // Also reached when d is zero or negative, so a cancelled context is noticed without a sleep.
  return ctx.Err();
}

base::Result<Permit> GovImpl::Acquire(const base::Context& ctx, const std::string& host, GovProfile profile,
                                      GovClass cls) {
  // Set once for the whole call, so polling a busy host does not extend the wait.
  Time deadline = MonoNow() + MaxWait(cls);
  for (;;) {
    Time now = MonoNow();
    Pass pass = AdmitPass(host, profile, cls, now, deadline);
    if (pass.kind == Pass::kRefused) return base::Fail(pass.err);
    if (pass.kind == Pass::kBusy) {
      if (base::Error err = SleepCtx(ctx, t_.in_flight_poll)) return base::Fail(err);
      continue;
    }
    // Made before the sleep, so that the in-flight count has an owner while the caller waits. A
    // cancelled wait does not return the tokens or the logged departure.
    Permit permit(shared_from_this(), host);
    if (base::Error err = SleepCtx(ctx, pass.departure - now)) return base::Fail(err);
    return permit;
  }
}

Duration GovImpl::Remaining(const std::string& host) {
  Duration left = Duration::zero();
  {
    std::scoped_lock lock(mu_);
    Time now = MonoNow();
    // Comes before the block is read, so that a silence from another network is lifted first and
    // does not show as time left.
    CheckFingerprintLocked(now);
    auto it = hosts_.find(host);
    if (it != hosts_.end() && it->second.p.blocked_until > now) left = it->second.p.blocked_until - now;
  }
  LogDeferred();
  return left;
}

// Reserves nothing; it just tells how long until both windows have room, taking the longer wait.
// With an open_window of 60s and twelve opens, the oldest 45s ago, that is 15s.
Duration GovImpl::StreamOpenWait(const std::string& host, Time now) {
  std::scoped_lock lock(mu_);
  auto& mine = host_opens_[host];
  PruneTimes(mine, now - t_.open_window);
  PruneTimes(src_opens_, now - t_.open_window);
  Duration wait = Duration::zero();
  if (mine.size() >= kHostOpens) wait = mine.front() + t_.open_window - now;
  if (src_opens_.size() >= kGlobalOpens) {
    wait = std::max(wait, src_opens_.front() + t_.open_window - now);
  }
  // The lookup above creates an entry, and dropping an empty one keeps the map from growing with
  // each host asked about. The reference mine is invalid from here on.
  if (mine.empty()) host_opens_.erase(host);
  return wait;
}

base::Error GovImpl::WaitStreamOpen(const base::Context& ctx, const std::string& host, const GovLog& caller_log) {
  for (;;) {
    Duration wait = StreamOpenWait(host, MonoNow());
    if (wait <= Duration::zero()) return {};
    GovLog log = caller_log;
    if (!log) {
      std::scoped_lock lock(mu_);
      log = log_;
    }
    if (log) {
      log(fmt::format("governor: stream-open budget reached on {}, waiting {}", host,
                      base::FormatDuration(RoundTo(wait, 100ms))));
    }
    // The loop then asks again, since another caller may have taken the freed place meanwhile.
    if (base::Error err = SleepCtx(ctx, wait + t_.open_slack)) return err;
  }
}

// Must be called for each open, as WaitStreamOpen leaves no trace of its own.
void GovImpl::RecordStreamOpen(const std::string& host) {
  std::scoped_lock lock(mu_);
  Time now = MonoNow();
  host_opens_[host].push_back(now);
  src_opens_.push_back(now);
}

bool GovImpl::TakeSlot(const std::string& key, int max) {
  std::scoped_lock lock(mu_);
  // A limit of zero or less counts as one. The first taker of a key therefore succeeds, and a
  // refusal leaves no zero entry behind.
  if (max <= 0) max = 1;
  int& held = slots_[key];
  if (held >= max) return false;
  held++;
  return true;
}

namespace {
// A key that reaches zero is erased, so idle keys do not pile up; one release too many finds no
// entry and does nothing.
void CountDown(std::map<std::string, int>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second <= 0) counts.erase(it);
}
}  // namespace

void GovImpl::ReleaseSlot(const std::string& key) {
  std::scoped_lock lock(mu_);
  CountDown(slots_, key);
}

void GovImpl::StreamStarted(const std::string& key) {
  std::scoped_lock lock(mu_);
  active_[key]++;
}

void GovImpl::StreamEnded(const std::string& key) {
  std::scoped_lock lock(mu_);
  CountDown(active_, key);
}

int GovImpl::ActiveStreams(const std::string& key) {
  std::scoped_lock lock(mu_);
  auto it = active_.find(key);
  return it == active_.end() ? 0 : it->second;
}

std::string GovImpl::Endpoint(const std::string& portal_key) {
  std::scoped_lock lock(mu_);
  auto it = endpoints_.find(portal_key);
  return it == endpoints_.end() ? "" : it->second;
}

void GovImpl::RememberEndpoint(const std::string& portal_key, const std::string& path) {
  // No path is nothing to remember; an empty entry would only be written out.
  if (path.empty()) return;
  std::scoped_lock lock(mu_);
  std::string& stored = endpoints_[portal_key];
  // An unchanged path schedules no save.
  if (stored == path) return;
  stored = path;
  PersistLocked();
}

void GovImpl::ForgetEndpoint(const std::string& portal_key) {
  std::scoped_lock lock(mu_);
  endpoints_.erase(portal_key);
  PersistLocked();
}

// A negative wait becomes zero and an overlong one is cut to max_retry_after, so an answer cannot
// silence a host without bound.
Duration GovImpl::ClampRetry(Duration retry_after) const {
  return std::clamp(retry_after, Duration::zero(), t_.max_retry_after);
}

void GovImpl::BlockLocked(HostState& h, Duration d, std::string_view reason, Time now) {
  Time end = now + d;
  // A block can be extended but not shortened. With 60s left of "banned", a 30s "dns" block
  // changes neither the end nor the reason or fingerprint that belong to it.
  if (end > h.p.blocked_until) {
    h.p.blocked_until = end;
    h.p.block_reason = reason;
    h.p.block_fingerprint = fingerprint_;
  }
  // Saved even when the block stayed as it was, because callers may have changed strikes or
  // penalty_429 just before.
  PersistLocked();
}

Duration GovImpl::LadderLocked(HostState& h, const std::array<Duration, 4>& ladder, Time now) {
  if (h.p.last_strike_at != Time{} && now - h.p.last_strike_at > t_.strike_memory) h.p.strikes = 0;
  // The first strike takes ladder[0], the second ladder[1], the fourth and later ones ladder[3]. A
  // negative count is raised to zero first, as it would turn into a huge index.
  size_t rung = std::min(static_cast<size_t>(std::max(h.p.strikes, 0)), ladder.size() - 1);
  h.p.strikes = std::min(h.p.strikes + 1, kMaxGovCount);
  h.p.last_strike_at = now;
  return ladder[rung];
}

namespace {
Duration Left(const PersistedHost& p, Time now) {
  return p.blocked_until > now ? p.blocked_until - now : Duration::zero();
}
}  // namespace

// Resets the failure counters but leaves a running block in place. transport_fails is not part of
// the saved state, so resetting it alone triggers no save.
void GovImpl::NoteSuccess(const std::string& host) {
  std::scoped_lock lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return;
  HostState& h = it->second;
  bool cleared = h.p.penalty_429 != 0;
  h.p.penalty_429 = 0;
  h.transport_fails = 0;
  // A portal's strikes fade only with time: it answers between bans.
  if (h.prof != GovProfile::kStalker && h.p.strikes != 0) {
    h.p.strikes = 0;
    cleared = true;
  }
  if (cleared) PersistLocked();
}

Duration GovImpl::Penalize429(const std::string& host, GovProfile profile, Duration retry_after) {
  std::scoped_lock lock(mu_);
  Time now = MonoNow();
  HostState& h = HostLocked(host, profile, now);
  retry_after = ClampRetry(retry_after);
  Duration step;
  if (profile == GovProfile::kStalker) {
    // A portal already silent climbs no further, so a burst of late answers counts as one strike.
    if (h.p.blocked_until > now) return std::max(Left(h.p, now), retry_after);
    step = LadderLocked(h, t_.stalker_429_ladder, now);
  } else {
    // Answers that arrive while the host is silent were sent before it was.
    if (h.p.blocked_until <= now) h.p.penalty_429 = std::min(h.p.penalty_429 + 1, kMaxGovCount);
    step = t_.backoff_429_first;
    // Doubles once per penalty after the first: from 10s with a maximum of 60s, the steps are 10,
    // 20, 40, 60. Stopping at the maximum also keeps a large count from overflowing the duration.
    for (int i = 1; i < h.p.penalty_429 && step < t_.backoff_429_max; ++i) step *= 2;
    step = std::min(step, t_.backoff_429_max);
  }
  BlockLocked(h, std::max(step, retry_after), "429", now);
  return Left(h.p, now);
}

Duration GovImpl::PenalizeBan(const std::string& host, GovProfile profile) {
  std::scoped_lock lock(mu_);
  Time now = MonoNow();
  HostState& h = HostLocked(host, profile, now);
  Duration d = t_.ban;
  if (profile == GovProfile::kStalker) {
    // A running block for another reason does not stop the climb: a ban during a 429 silence still
    // counts as a strike.
    if (h.p.blocked_until > now && h.p.block_reason == "banned") return Left(h.p, now);
    d = LadderLocked(h, t_.stalker_ban_ladder, now);
  }
  BlockLocked(h, d, "banned", now);
  return Left(h.p, now);
}

Duration GovImpl::PenalizeAuth(const std::string& host, GovProfile profile) {
  std::scoped_lock lock(mu_);
  Time now = MonoNow();
  HostState& h = HostLocked(host, profile, now);
  BlockLocked(h, t_.auth, "auth", now);
  return Left(h.p, now);
}

Duration GovImpl::NoteTransportFailure(const std::string& host, GovProfile profile, bool dns) {
  std::scoped_lock lock(mu_);
  Time now = MonoNow();
  HostState& h = HostLocked(host, profile, now);
  if (dns) {
    BlockLocked(h, t_.dns, "dns", now);
    return Left(h.p, now);
  }
  // Fewer failures than the limit since the last success or block return zero, meaning no silence.
  // A DNS failure above blocks at the first one and does not touch this count.
  if (++h.transport_fails < t_.transport_failures) return Duration::zero();
  // After the block a full new run of failures is needed for the next one.
  h.transport_fails = 0;
  BlockLocked(h, t_.transport, "transport", now);
  return Left(h.p, now);
}

void GovImpl::SetLog(GovLog log) {
  std::scoped_lock lock(mu_);
  log_ = std::move(log);
}

std::string GovImpl::Fingerprint() {
  std::scoped_lock lock(mu_);
  return fingerprint_;
}

void GovImpl::CheckFingerprintLocked(Time now) {
  // A clock set back counts as time passed, or the test would sleep until
  // the clock caught up.
  if (now >= fp_checked_at_ && now - fp_checked_at_ < t_.fingerprint_retest) return;
  // Set before the lookup, so that one without a result is not repeated at each call either.
  fp_checked_at_ = now;
  if (!fingerprint_fn_) return;
  // Runs with mu_ held, so a slow fingerprint function delays other callers.
  std::string fp = fingerprint_fn_();
  // No usable address says nothing about which network we are on.
  if (fp.empty() || fp == fingerprint_) return;
  fingerprint_ = fp;
  int lifted = 0;
  for (auto& [name, h] : hosts_) {
    // A block made under the fingerprint now in force stays, as when the machine returns to the
    // network where it was silenced.
    if (h.p.blocked_until > now && h.p.block_fingerprint != fp) {
      h.p.blocked_until = Time{};
      h.p.strikes = 0;
      h.p.penalty_429 = 0;
      ++lifted;
    }
  }
  if (lifted == 0) return;
  // Queued rather than logged, because mu_ is held here; LogDeferred writes it later.
  deferred_.push_back(fmt::format("governor: local address changed, {} silence(s) lifted", lifted));
  PersistLocked();
}

void GovImpl::PersistLocked() {
  // A save already pending picks up this change too, since its snapshot is yet to be taken.
  // Without a data directory nothing is written and no thread starts.
  if (data_dir_.empty() || save_pending_) return;
  save_pending_ = true;
  if (!saver_.Joinable()) saver_ = base::Thread("gov-save", [this] { SaveLoop(); });
  save_wake_.Notify();
}

void GovImpl::SaveLoop() {
  for (;;) {
    if (!save_wake_.Wait(stop_ctx_)) return;
    // The delay gathers a burst of changes into one write.
    if (!clock_->Sleep(stop_ctx_, t_.save_delay)) return;  // the destructor saves
    SaveNow();
  }
}

PersistedGov GovImpl::SnapshotLocked() {
  const Time now = MonoNow();
  // Both clocks are read once, so that one offset applies to the whole snapshot.
  const Duration to_wall = clock_->Now() - now;
  PersistedGov g;
  g.fingerprint = fingerprint_;
  for (const auto& [name, h] : hosts_) {
    PersistedHost p = h.p;
    PruneTimes(p.log, now - t_.stalker_hour);
    for (auto& [cls, times] : p.log_by_class) PruneTimes(times, now - t_.stalker_ten_minutes);
    // A host with nothing to remember is left out, so the file does not grow with each host ever
    // asked for.
    if (p.blocked_until == Time{} && p.strikes == 0 && p.penalty_429 == 0 && p.log.empty()) continue;
    // Comes after the pruning, which compares with a monotonic now.
    ShiftTimes(p, to_wall);
    g.hosts.emplace(name, std::move(p));
  }
  g.endpoints = endpoints_;
  return g;
}

PersistedGov GovImpl::Snapshot() {
  std::scoped_lock lock(mu_);
  return SnapshotLocked();
}

void GovImpl::SaveNow() {
  if (data_dir_.empty()) return;
  // Held from the snapshot to the end of the write, so that an older snapshot cannot overwrite a
  // newer one. It is taken before mu_, and mu_ is free during the write.
  std::scoped_lock io(save_mu_);
  PersistedGov snap;
  {
    std::scoped_lock lock(mu_);
    // Cleared under the same lock as the snapshot: a later change sets it again and gets its own
    // save. Cleared after the write, it would swallow changes made meanwhile.
    save_pending_ = false;
    snap = SnapshotLocked();
  }
  base::Error err = WriteGovStateFile(data_dir_, EncodeGovState(snap));
  GovLog log;
  {
    std::scoped_lock lock(mu_);
    // One line per run of failures: a full disk would otherwise log every
    // few seconds.
    bool first_failure = err && !save_failing_;
    // A successful save resets this, so the next run of failures is logged again.
    save_failing_ = static_cast<bool>(err);
    if (first_failure) log = log_;
  }
  if (log) log(fmt::format("governor: state not saved: {}", err.Message()));
}

void GovImpl::Load() {
  if (data_dir_.empty()) return;
  auto text = ReadGovStateFile(data_dir_);
  if (!text) {
    // A missing file is an ordinary first start and is not reported.
    if (!base::IsErrno(text.error(), ENOENT)) {
      logx::Printf("governor: state file unreadable, starting clean: {}", text.error().Message());
    }
    return;
  }
  std::scoped_lock lock(mu_);
  // The file's times are the wall clock's; they are checked against it,
  // then kept as monotonic readings.
  Time now = clock_->Now();
  const Time mono_now = MonoNow();
  std::vector<std::string> dropped;
  auto g = DecodeGovState(*text, now, &dropped);
  if (!g) {
    logx::Printf("governor: {}/{} ignored, starting clean: {}", data_dir_, kGovStateFile, g.error().Message());
    return;
  }
  if (!dropped.empty()) {
    logx::Printf("governor: {}/{}: {} unusable value(s) left out, the first {}", data_dir_, kGovStateFile,
                 dropped.size(), dropped.front());
  }
  for (auto& [name, p] : g->hosts) {
    // Another network: the provider's verdict was on another address. A
    // start without any address yet keeps them until the first fingerprint.
    if (p.blocked_until > now && p.block_fingerprint != fingerprint_ && !fingerprint_.empty()) {
      p.blocked_until = Time{};
      p.strikes = 0;
      p.penalty_429 = 0;
    }
    // Follows the block test above, which compares wall-clock times.
    ShiftTimes(p, mono_now - now);
    RestoreLocked(name, std::move(p), mono_now);
  }
  endpoints_ = std::move(g->endpoints);
}

Governor DefaultNewGovernor(const std::string& data_dir) {
  return Governor(std::make_shared<GovImpl>(data_dir, &AddressFingerprint));
}

// A variable, so another factory can be put in its place; GovernorOrPrivate calls the default
// directly and does not follow such a change.
GovernorFactory NewGovernor = &DefaultNewGovernor;

std::shared_ptr<GovImpl> GovernorOrPrivate(const Governor& g, const std::string& data_dir) {
  if (!g.empty()) return g.impl();
  // An empty handle yields a new governor at each call, so its budgets and blocks in memory are
  // shared with no other caller.
  return DefaultNewGovernor(data_dir).impl();
}

}  // namespace luram::ingest
