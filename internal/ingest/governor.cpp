#include "internal/ingest/governor.h"

#include <algorithm>
#include <cmath>

#include "internal/base/text.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

constexpr Duration kPlaybackWait = 6s;
constexpr Duration kBackgroundWait = 12s;
constexpr Duration kInFlightPoll = 50ms;
constexpr Duration kHostGap = 350ms;
constexpr Duration kGlobalGap = 87500us;
constexpr Duration kGlobalTokenPeriod = 250ms;  // four global tokens a second
constexpr double kGlobalCap = 10;
constexpr Duration kHour = 1h;
constexpr Duration kTenMinutes = 10min;
constexpr size_t kStalkerHourBudget = 3000;
constexpr size_t kStalkerTenMinuteBudget = 600;
constexpr Duration kOpenWindow = 60s;
constexpr size_t kHostOpens = 12;
constexpr size_t kGlobalOpens = 24;
constexpr Duration kOpenSlack = 50ms;

double BucketCap(GovProfile p) { return p == GovProfile::kStalker ? 3 : 2; }

size_t ClassBudget(GovClass c) { return c == GovClass::kPlayback ? 600 : 150; }

// Times are kept oldest first, so what is older than cut is a prefix.
void PruneTimes(std::deque<Time>& times, Time cut) {
  while (!times.empty() && times.front() < cut) times.pop_front();
}

Duration Seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// d rounded to a multiple of unit, halves away from zero.
Duration RoundTo(Duration d, Duration unit) {
  auto q = d / unit;
  Duration r = d - q * unit;
  if (r + r >= unit) ++q;
  if (r + r <= -unit) --q;
  return q * unit;
}

}  // namespace

std::string_view GovClassName(GovClass c) {
  return c == GovClass::kPlayback ? "playback" : "background";
}

std::string GovernorError::Message() const {
  return fmt::format("governor refused {} ({}), retry in {}", host, reason,
                     base::FormatDuration(RoundTo(retry_after, 1s)));
}

base::Error NewGovernorError(std::string host, Duration retry_after, std::string reason) {
  return base::Make(GovernorError{std::move(host), retry_after, std::move(reason)});
}

Permit::Permit(Permit&& o) noexcept : gov_(std::move(o.gov_)), host_(std::move(o.host_)) {}

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Release();
    gov_ = std::move(o.gov_);
    host_ = std::move(o.host_);
  }
  return *this;
}

void Permit::Release() {
  if (auto gov = std::move(gov_)) gov->Release(host_);
  gov_.reset();
}

GovImpl::GovImpl(std::string data_dir, std::function<std::string()> fingerprint_fn,
                 const base::Clock* clock)
    : data_dir_(std::move(data_dir)), clock_(clock), fingerprint_fn_(std::move(fingerprint_fn)) {
  std::scoped_lock lock(mu_);
  if (fingerprint_fn_) fingerprint_ = fingerprint_fn_();
  fp_checked_at_ = clock_->Now();
}

Duration GovImpl::MaxWait(GovClass cls) {
  return cls == GovClass::kPlayback ? kPlaybackWait : kBackgroundWait;
}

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
  HostState& h = hosts_[host];
  h.p = std::move(saved);
  h.prof = GovProfile::kXtream;
  h.tokens = 2;
  h.last_refill = clock_->Now();
}

void GovImpl::RefillLocked(HostState& h, GovProfile profile, Time now) {
  if (now > h.last_refill) {
    double elapsed = std::chrono::duration<double>(now - h.last_refill).count();
    h.tokens = std::min(BucketCap(profile), h.tokens + elapsed);
    h.last_refill = now;
  }
  if (src_refill_ == Time{}) {
    src_refill_ = now;
  } else if (now > src_refill_) {
    double periods = std::chrono::duration<double>(now - src_refill_) / kGlobalTokenPeriod;
    src_tokens_ = std::min(kGlobalCap, src_tokens_ + periods);
    src_refill_ = now;
  }
}

base::Error GovImpl::StalkerWindowsLocked(const std::string& host, HostState& h, GovClass cls,
                                          Time now) {
  PruneTimes(h.p.log, now - kHour);
  if (h.p.log.size() >= kStalkerHourBudget) {
    return NewGovernorError(host, h.p.log.front() + kHour - now, "budget_hour");
  }
  size_t recent = 0;
  for (auto it = h.p.log.rbegin(); it != h.p.log.rend() && now - *it < kTenMinutes; ++it) ++recent;
  if (recent >= kStalkerTenMinuteBudget) return NewGovernorError(host, 60s, "budget_10min");
  if (!h.p.log_by_class.empty()) {
    auto& times = h.p.log_by_class[std::string(GovClassName(cls))];
    PruneTimes(times, now - kTenMinutes);
    if (!times.empty() && times.size() >= ClassBudget(cls)) {
      return NewGovernorError(host, times.front() + kTenMinutes - now, "class_budget");
    }
  }
  return {};
}

GovImpl::Pass GovImpl::AdmitPass(const std::string& host, GovProfile profile, GovClass cls,
                                 Time now, Time deadline) {
  std::scoped_lock lock(mu_);
  CheckFingerprintLocked(now);
  HostState& h = HostLocked(host, profile, now);
  if (h.p.blocked_until > now) {
    return {Pass::kRefused, {}, NewGovernorError(host, h.p.blocked_until - now, "cooldown")};
  }
  bool stalker = profile == GovProfile::kStalker;
  if (stalker) {
    if (base::Error err = StalkerWindowsLocked(host, h, cls, now)) return {Pass::kRefused, {}, err};
  } else if (h.in_flight > 0) {
    if (now > deadline) return {Pass::kRefused, {}, NewGovernorError(host, 1s, "in_flight")};
    return {Pass::kBusy, {}, {}};
  }
  RefillLocked(h, profile, now);
  Time departure = now;
  if (h.tokens < 1) departure = std::max(departure, now + Seconds(1 - h.tokens));
  if (src_tokens_ < 1) {
    departure = std::max(departure, now + std::chrono::duration_cast<Duration>(
                                              (1 - src_tokens_) * kGlobalTokenPeriod));
  }
  departure = std::max({departure, h.next_departure, src_next_});
  if (departure > deadline) {
    return {Pass::kRefused, {}, NewGovernorError(host, departure - now, "queue")};
  }
  h.tokens -= 1;
  src_tokens_ -= 1;
  h.next_departure = departure + kHostGap;
  src_next_ = departure + kGlobalGap;
  h.in_flight++;
  if (stalker) {
    h.p.log.push_back(departure);
    h.p.log_by_class[std::string(GovClassName(cls))].push_back(departure);
    PersistLocked();
  }
  return {Pass::kAdmitted, departure, {}};
}

void GovImpl::Release(const std::string& host) {
  std::scoped_lock lock(mu_);
  auto it = hosts_.find(host);
  if (it != hosts_.end() && it->second.in_flight > 0) it->second.in_flight--;
}

base::Error GovImpl::SleepCtx(const base::Context& ctx, Duration d) const {
  if (d > Duration::zero()) clock_->Sleep(ctx, d);
  return ctx.Err();
}

base::Result<Permit> GovImpl::Acquire(const base::Context& ctx, const std::string& host,
                                      GovProfile profile, GovClass cls) {
  Time deadline = clock_->Now() + MaxWait(cls);
  for (;;) {
    Time now = clock_->Now();
    Pass pass = AdmitPass(host, profile, cls, now, deadline);
    if (pass.kind == Pass::kRefused) return base::Fail(pass.err);
    if (pass.kind == Pass::kBusy) {
      if (base::Error err = SleepCtx(ctx, kInFlightPoll)) return base::Fail(err);
      continue;
    }
    Permit permit(shared_from_this(), host);
    if (base::Error err = SleepCtx(ctx, pass.departure - now)) return base::Fail(err);
    return permit;
  }
}

Duration GovImpl::Remaining(const std::string& host) {
  std::scoped_lock lock(mu_);
  Time now = clock_->Now();
  CheckFingerprintLocked(now);
  auto it = hosts_.find(host);
  if (it == hosts_.end() || it->second.p.blocked_until <= now) return Duration::zero();
  return it->second.p.blocked_until - now;
}

Duration GovImpl::StreamOpenWait(const std::string& host, Time now) {
  std::scoped_lock lock(mu_);
  auto& mine = host_opens_[host];
  PruneTimes(mine, now - kOpenWindow);
  PruneTimes(src_opens_, now - kOpenWindow);
  Duration wait = Duration::zero();
  if (mine.size() >= kHostOpens) wait = mine.front() + kOpenWindow - now;
  if (src_opens_.size() >= kGlobalOpens) wait = std::max(wait, src_opens_.front() + kOpenWindow - now);
  if (mine.empty()) host_opens_.erase(host);
  return wait;
}

base::Error GovImpl::WaitStreamOpen(const base::Context& ctx, const std::string& host) {
  for (;;) {
    Duration wait = StreamOpenWait(host, clock_->Now());
    if (wait <= Duration::zero()) return {};
    GovLog log;
    {
      std::scoped_lock lock(mu_);
      log = log_;
    }
    if (log) {
      log(fmt::format("governor: stream-open budget reached on {}, waiting {}", host,
                      base::FormatDuration(RoundTo(wait, 100ms))));
    }
    if (base::Error err = SleepCtx(ctx, wait + kOpenSlack)) return err;
  }
}

void GovImpl::RecordStreamOpen(const std::string& host) {
  std::scoped_lock lock(mu_);
  Time now = clock_->Now();
  host_opens_[host].push_back(now);
  src_opens_.push_back(now);
}

bool GovImpl::TakeSlot(const std::string& key, int max) {
  std::scoped_lock lock(mu_);
  if (max <= 0) max = 1;
  int& held = slots_[key];
  if (held >= max) return false;
  held++;
  return true;
}

namespace {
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
  std::scoped_lock lock(mu_);
  std::string& stored = endpoints_[portal_key];
  if (stored == path) return;
  stored = path;
  PersistLocked();
}

void GovImpl::ForgetEndpoint(const std::string& portal_key) {
  std::scoped_lock lock(mu_);
  endpoints_.erase(portal_key);
  PersistLocked();
}

void GovImpl::NoteSuccess(const std::string&) {}

Duration GovImpl::Penalize429(const std::string&, GovProfile, Duration) { return Duration::zero(); }

Duration GovImpl::PenalizeBan(const std::string&, GovProfile) { return Duration::zero(); }

Duration GovImpl::PenalizeAuth(const std::string&, GovProfile) { return Duration::zero(); }

Duration GovImpl::NoteTransportFailure(const std::string&, GovProfile, bool) {
  return Duration::zero();
}

void GovImpl::SetLog(GovLog log) {
  std::scoped_lock lock(mu_);
  log_ = std::move(log);
}

// The address-change test that lifts silences comes with the silences; until
// then the fingerprint computed at construction stands.
void GovImpl::CheckFingerprintLocked(Time) {}

// The state file comes with the silences; nothing is written yet.
void GovImpl::PersistLocked() {}

Governor DefaultNewGovernor(const std::string& data_dir) {
  return Governor(std::make_shared<GovImpl>(data_dir, [] { return std::string(); }));
}

GovernorFactory NewGovernor = &DefaultNewGovernor;

std::shared_ptr<GovImpl> GovernorOrPrivate(const Governor& g, const std::string& data_dir) {
  if (!g.empty()) return g.impl();
  return DefaultNewGovernor(data_dir).impl();
}

}  // namespace luram::ingest
