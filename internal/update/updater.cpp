/*
 * Finds newer releases and installs them, with what must outlive a restart kept in a JSON state
 * file. New restores that state and settles a hand-over left from before; Run then sleeps until
 * the next check, retry or time-out and takes a found version from Check through MaybeAuto to
 * Start, which runs Install on its own thread. Apply enters the same path on request. mu_ guards
 * the state, task_mu_ the threads and closed_; where both are held, task_mu_ is taken first.
 * Client calls and joins run with neither held.
 */
#include "internal/update/updater.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/i18n/i18n.h"
#include "internal/security/tokens.h"
#include "internal/update/files.h"
#include "internal/update/version.h"

namespace luram::update {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStateFile = "update.json";
constexpr size_t kMaxStateFile = 1 << 20;

// An install owns the state in these two. Inside the class the member Busy hides this function,
// hence update::Busy there.
bool Busy(const std::string& state) { return state == "downloading" || state == "installing"; }

std::string DidNotComplete(const std::string& version) { return "the update to " + version + " did not complete"; }

// What is left of the time a handed-over install has, at most the whole
// time-out: a hand-over "in the future" (a clock set back since) counts as
// just now, and no stored number overflows the arithmetic.
base::Duration TimeLeft(int64_t now_s, int64_t since_s, base::Duration timeout) {
  int64_t elapsed = 0;
  // Overflow needs operands of opposite sign: with now_s at 0 or above, since_s lies far in the
  // past and counts as the longest wait; otherwise it lies far in the future and counts as 0.
  if (__builtin_sub_overflow(now_s, since_s, &elapsed)) {
    elapsed = now_s >= 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  if (elapsed < 0) elapsed = 0;
  // The extra second makes up for the fraction the cast cuts off: a time-out of 1.5 s gives 2, so
  // 1 s elapsed still leaves 0.5 s. The early return also keeps a huge elapsed out of the duration
  // arithmetic.
  int64_t timeout_s = std::chrono::duration_cast<std::chrono::seconds>(timeout).count() + 1;
  if (elapsed >= timeout_s) return base::Duration::zero();
  base::Duration left = timeout - std::chrono::seconds(elapsed);
  return left < base::Duration::zero() ? base::Duration::zero() : left;
}

base::Duration SecureRandom(base::Duration n) {
  if (n <= base::Duration::zero()) return base::Duration::zero();
  std::string b = security::RandomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return base::Duration(static_cast<int64_t>(v % static_cast<uint64_t>(n.count())));
}

}  // namespace

const base::Error& ErrCannotUpdate() {
  static const base::Error e = base::Errorf("this installation cannot update itself");
  return e;
}
const base::Error& ErrUpdateInProgress() {
  static const base::Error e = base::Errorf("an update is already in progress");
  return e;
}
const base::Error& ErrBusyRecording() {
  static const base::Error e = base::Errorf("a recording is running or starts within 10 minutes");
  return e;
}
const base::Error& ErrUpToDate() {
  static const base::Error e = base::Errorf("already up to date");
  return e;
}

std::string Updater::Encode(const Persisted& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["current"] = p.current;
  if (!p.available.empty()) j["available"] = p.available;
  if (p.checked_at != 0) j["checkedAt"] = p.checked_at;
  j["auto"] = p.auto_update;
  if (!p.pending.empty()) j["pending"] = p.pending;
  if (p.pending_since != 0) j["pendingSince"] = p.pending_since;
  if (!p.error.empty()) j["error"] = p.error;
  if (!p.failed_version.empty()) j["failedVersion"] = p.failed_version;
  if (p.failed_attempts != 0) j["failedAttempts"] = p.failed_attempts;
  // Texts from the feed or an error may hold invalid UTF-8; they are kept
  // readable rather than failing the write.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Accepts a state file whole or not at all: broken JSON or one known key of the wrong type gives
// nullopt, and New goes on with defaults. Unknown keys are ignored, and a missing or null key
// keeps its default.
std::optional<Updater::Persisted> Updater::Decode(std::string_view data) {
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Persisted p;
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, int64_t* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    // A larger unsigned value does not fit int64_t: 9223372036854775808 is refused, one less is
    // accepted.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    *out = it->get<int64_t>();
    return true;
  };
  bool ok = text("current", &p.current) && text("available", &p.available) && integer("checkedAt", &p.checked_at) &&
            text("pending", &p.pending) && integer("pendingSince", &p.pending_since) && text("error", &p.error) &&
            text("failedVersion", &p.failed_version) && integer("failedAttempts", &p.failed_attempts);
  if (auto it = j.find("auto"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    p.auto_update = it->get<bool>();
  }
  if (!ok) return std::nullopt;
  // A negative count would grant extra automatic attempts before the max_auto_fails limit.
  if (p.failed_attempts < 0) p.failed_attempts = 0;
  return p;
}

Updater::Updater(Config cfg) : cfg_(std::move(cfg)) {
  clock_ = cfg_.clock ? cfg_.clock : &base::SystemClock();
  if (cfg_.first_delay <= base::Duration::zero()) cfg_.first_delay = 2min;
  if (cfg_.interval <= base::Duration::zero()) cfg_.interval = 24h;
  if (cfg_.jitter == base::Duration::zero()) cfg_.jitter = 1h;
  if (cfg_.postpone <= base::Duration::zero()) cfg_.postpone = 15min;
  if (cfg_.pending_timeout <= base::Duration::zero()) cfg_.pending_timeout = 20min;
  if (cfg_.max_auto_fails < 1) cfg_.max_auto_fails = 3;
  if (!cfg_.random) cfg_.random = SecureRandom;
  if (!cfg_.client) cfg_.client = NewClient(cfg_.current, cfg_.platform);
  std::tie(own_ctx_, own_cancel_) = base::WithCancel(base::Context::Background());
  // Puts in place the one token that Check waits for and hands back; without this first Notify,
  // the first Check would wait until its context ends.
  check_token_.Notify();
}

std::unique_ptr<Updater> Updater::New(Config cfg) {
  std::unique_ptr<Updater> u(new Updater(std::move(cfg)));
  std::scoped_lock lock(u->mu_);
  Persisted& p = u->p_;
  if (!u->cfg_.data_dir.empty()) {
    auto data = base::ReadWholeFile(u->cfg_.data_dir + "/" + kStateFile, kMaxStateFile, true);
    if (data) {
      if (auto decoded = Decode(*data)) p = std::move(*decoded);
    }
  }
  // The configured value wins over the stored one, so a SetAuto choice lasts past a restart only
  // if the configuration carries it too.
  p.auto_update = u->cfg_.auto_update;
  const std::string& current = u->cfg_.current;
  if (!p.pending.empty()) {
    VersionOrder vo = CompareVersions(current, p.pending);
    // Running the pending version or a newer one shows that the install worked: with 1.4.0
    // pending, a current of 1.4.0 or 1.5.0 clears the failure record as well. Versions that cannot
    // be compared go to the time-out branch.
    if (vo.ok && vo.order >= 0) {
      u->Log("updated to {}", current);
      p.pending.clear();
      p.pending_since = 0;
      p.error.clear();
      p.failed_version.clear();
      p.failed_attempts = 0;
    } else {
      base::Duration left = TimeLeft(base::UnixSeconds(u->clock_->Now()), p.pending_since, u->cfg_.pending_timeout);
      if (left <= base::Duration::zero()) {
        std::string version = p.pending;
        u->FailLocked(version, DidNotComplete(version));
      } else {
        // The install may still be at work, so the state blocks a second one, and Run gets only
        // the time that is left: 5 of 20 minutes gone leaves 15.
        u->state_ = "installing";
        u->pending_ = u->clock_->Now() + std::chrono::duration_cast<base::Time::duration>(left);
      }
    }
  }
  VersionOrder newer = CompareVersions(p.available, current);
  if (!(newer.ok && newer.order == 1) || !IsSafeVersionText(p.available)) p.available.clear();
  p.current = current;
  u->PersistLocked();
  if (TrustsTestKey()) {
    u->Log("this build trusts a test release key, not the maker's: it installs no real release");
  }
  return u;
}

Updater::~Updater() { Close(); }

void Updater::Logf(std::string_view line) const {
  if (cfg_.logf) cfg_.logf(line);
}

void Updater::PersistLocked() {
  if (cfg_.data_dir.empty()) return;
  // A state file that cannot be written costs the memory of a hand-over, not
  // the update itself.
  (void)WriteFileAtomic(cfg_.data_dir + "/" + kStateFile, Encode(p_));
}

// Needs mu_ held and leaves writing the state file to the caller. Failures are counted in a row
// for one version: two for 1.4.0 give 2, then one for 1.5.0 starts again at 1. MaybeAuto stops at
// the limit; Apply does not look at the count.
void Updater::FailLocked(const std::string& version, const std::string& text) {
  state_ = "failed";
  p_.error = text;
  p_.pending.clear();
  p_.pending_since = 0;
  if (!version.empty()) {
    if (version == p_.failed_version) {
      if (p_.failed_attempts < std::numeric_limits<int64_t>::max()) ++p_.failed_attempts;
    } else {
      p_.failed_version = version;
      p_.failed_attempts = 1;
    }
  }
  Log("update failed: {}", text);
}

Status Updater::StatusLocked(std::string_view lang) const {
  Status s;
  s.can_apply = cfg_.applier && cfg_.applier->CanApply();
  s.current = cfg_.current;
  s.available = p_.available;
  s.checked_at = p_.checked_at;
  s.state = (!s.can_apply && state_ == "idle") ? "unsupported" : state_;
  s.auto_update = p_.auto_update;
  s.error = p_.error;
  if (cfg_.applier) {
    auto [key, args] = cfg_.applier->How();
    if (!key.empty()) {
      std::vector<i18n::Arg> list(args.begin(), args.end());
      s.how = i18n::Embedded().Text(lang, key, list);
    }
  }
  return s;
}

Status Updater::GetStatus(std::string_view lang) const {
  std::scoped_lock lock(mu_);
  return StatusLocked(lang);
}

// The flag keeps a wake-up that comes while the loop is not asleep, as Run reads it before its
// next sleep. The cancel cuts short a sleep under way.
void Updater::WakeAuto() {
  std::scoped_lock lock(mu_);
  auto_now_ = true;
  if (wake_cancel_) wake_cancel_();
}

void Updater::SendPendingLocked(base::Duration d) {
  // The time-out counts from the hand-over, however late the loop takes it
  // up. One already waiting to be armed wins.
  if (!pending_) pending_ = clock_->Now() + std::chrono::duration_cast<base::Time::duration>(d);
  if (wake_cancel_) wake_cancel_();
}

void Updater::SetAuto(bool on) {
  bool wake = false;
  {
    std::scoped_lock lock(mu_);
    wake = on && !p_.auto_update;
    p_.auto_update = on;
    PersistLocked();
  }
  if (wake) WakeAuto();
}

bool Updater::Busy() { return cfg_.host && cfg_.host->UpdateBlocked(); }

// Spreads the checks around the interval: 24 h with a jitter of 1 h gives 23 h plus a random part
// below 2 h, so from 23 h to just under 25 h.
base::Duration Updater::NextInterval() {
  if (cfg_.jitter <= base::Duration::zero()) return cfg_.interval;
  return cfg_.interval - cfg_.jitter + cfg_.random(2 * cfg_.jitter);
}

// The token lets one check run at a time. The client calls are made without mu_, so status calls
// need not wait for them and an install may start or end meanwhile; the state is therefore looked
// at again before results are stored.
std::pair<Status, base::Error> Updater::Check(const base::Context& ctx) {
  if (!check_token_.Wait(ctx)) {
    std::scoped_lock lock(mu_);
    return {StatusLocked("en"), ctx.Err() ? ctx.Err() : base::Canceled()};
  }
  struct Release {
    base::Signal* token;
    ~Release() { token->Notify(); }
  } release_token{&check_token_};
  {
    std::scoped_lock lock(mu_);
    if (!update::Busy(state_)) state_ = "checking";
  }
  const Client& client = *cfg_.client;
  base::Error err;
  std::optional<update::Release> found;
  auto latest = client.Latest(ctx);
  if (!latest) {
    err = latest.error();
  } else if (VersionOrder vo = CompareVersions(*latest, cfg_.current); vo.ok && vo.order == 1) {
    auto rel = client.Fetch(ctx, *latest);
    if (rel) {
      found = std::move(*rel);
    } else {
      err = rel.error();
    }
  }
  std::scoped_lock lock(mu_);
  // An install that took over during the calls has set its own state, which must stay.
  if (state_ == "checking") state_ = "idle";
  p_.checked_at = base::UnixSeconds(clock_->Now());
  if (err && base::Is(err, ErrBadSignature())) {
    p_.available.clear();
    // A running install keeps its state: it fetched and verified its own
    // list, and "failed" would let a second install start beside it.
    if (!update::Busy(state_)) state_ = "failed";
    p_.error = err.Message();
    Log("update check: {} {}", latest ? *latest : std::string(), err.Message());
  } else if (err) {
    // The prefix marks the error as the check's own, so that a later good check can tell it from
    // an install error and clear it. The version found earlier stays on offer.
    p_.error = "check: " + err.Message();
    Log("update check failed: {}", err.Message());
  } else if (found) {
    if (p_.available != found->version) {
      Log("update available: {} (current {})", found->version, cfg_.current);
    }
    p_.available = found->version;
  } else {
    p_.available.clear();
  }
  if (!err) {
    // While a newer release is on offer, an install's error stays visible; with none found,
    // whatever error is left is out of date.
    bool clear = p_.error.starts_with("check: ") || p_.error == ErrBadSignature().Message() || !found;
    if (clear) {
      p_.error.clear();
      if (state_ == "failed") state_ = "idle";
    }
  }
  PersistLocked();
  return {StatusLocked("en"), err};
}

// Returns the delay before another try, or zero when none is wanted, be it that an install was
// started or that none is due.
base::Duration Updater::MaybeAuto(const base::Context& ctx) {
  std::string version;
  {
    std::scoped_lock lock(mu_);
    bool eligible = p_.auto_update && !p_.available.empty() && cfg_.applier && cfg_.applier->CanApply() &&
                    !IsDevBuild(cfg_.current) && !update::Busy(state_) &&
                    !(p_.failed_version == p_.available && p_.failed_attempts >= cfg_.max_auto_fails);
    if (!eligible) return base::Duration::zero();
    version = p_.available;
  }
  if (Busy()) {
    std::scoped_lock lock(mu_);
    base::Time now = clock_->Now();
    if (post_log_ == base::Time{} || now - post_log_ > 1h) {
      post_log_ = now;
      Log("update {} postponed: recording in progress or starting soon (retry every {})", version,
          base::FormatDuration(cfg_.postpone));
    }
    return cfg_.postpone;
  }
  Log("automatic update to {}", version);
  Start(ctx, version);
  return base::Duration::zero();
}

base::Error Updater::Apply(const base::Context& ctx) {
  if (!cfg_.applier || !cfg_.applier->CanApply()) return ErrCannotUpdate();
  std::string available;
  {
    std::scoped_lock lock(mu_);
    if (update::Busy(state_)) return ErrUpdateInProgress();
    available = p_.available;
  }
  if (Busy()) return ErrBusyRecording();
  if (available.empty()) {
    auto [cctx, cancel] = base::WithTimeout(ctx, 30s);
    auto [status, err] = Check(cctx);
    cancel();
    if (status.available.empty()) return ErrUpToDate();
    available = status.available;
  }
  base::Context install_ctx;
  {
    std::scoped_lock lock(mu_);
    // The install must outlive the caller's ctx, so it hangs on the loop's context, or on own_ctx_
    // when no loop runs; Close ends both.
    install_ctx = run_ctx_ ? *run_ctx_ : own_ctx_;
  }
  Start(install_ctx, available);
  return {};
}

void Updater::Start(const base::Context& ctx, const std::string& version) {
  {
    std::scoped_lock lock(mu_);
    // Testing and claiming the state under one lock lets a single caller through when two start at
    // once.
    if (update::Busy(state_)) return;
    state_ = "downloading";
    p_.error.clear();
    PersistLocked();
  }
  // The task before has set its last state, so at most its return is left;
  // it is joined without task_mu_ all the same, so that Close never waits
  // behind a join.
  base::Thread before;
  {
    std::scoped_lock task(task_mu_);
    if (!closed_) before = std::move(install_);
  }
  if (before.Joinable()) before.Join();
  std::scoped_lock task(task_mu_);
  // Close has already taken the threads out, and one started now would be left for nobody to join.
  // The claim made above is given back.
  if (closed_) {
    std::scoped_lock lock(mu_);
    state_ = "idle";
    return;
  }
  install_ = base::Thread("update-install", [this, ctx, version] { Install(ctx, version); });
}

// Fetches the release anew instead of relying on what Check saw. After success it changes nothing,
// so that what MarkInstalling recorded stands until a restart or the time-out.
void Updater::Install(const base::Context& ctx, std::string version) {
  base::Error err;
  auto rel = cfg_.client->Fetch(ctx, version);
  if (!rel) {
    err = rel.error();
  } else if (VersionOrder vo = CompareVersions(rel->version, cfg_.current); !(vo.ok && vo.order == 1)) {
    err = ErrUpToDate();
  } else {
    err = cfg_.applier->Apply(ctx, *this, *rel);
  }
  if (!err) return;
  std::scoped_lock lock(mu_);
  // Finding nothing newer is no failure, so it does not count toward the automatic limit.
  if (base::Is(err, ErrUpToDate())) {
    state_ = "idle";
    p_.available.clear();
  } else {
    FailLocked(version, err.Message());
  }
  PersistLocked();
}

base::Result<std::string> Updater::Download(const base::Context& ctx, const Release& release, const std::string& name) {
  if (cfg_.data_dir.empty()) return base::Fail(base::Errorf("updates: no data directory"));
  std::string folder = cfg_.data_dir + "/updates";
  ClearFolderExcept(folder, name);
  return cfg_.client->Download(ctx, release, name, folder);
}

// Records the hand-over in the state file, where New finds it after a restart, and arms the
// time-out in case no restart comes.
void Updater::MarkInstalling(const std::string& version) {
  std::scoped_lock lock(mu_);
  state_ = "installing";
  p_.pending = version;
  p_.pending_since = base::UnixSeconds(clock_->Now());
  PersistLocked();
  SendPendingLocked(cfg_.pending_timeout);
}

void Updater::StartLoop(const base::Context& ctx) {
  std::scoped_lock task(task_mu_);
  if (closed_ || loop_.Joinable()) return;
  loop_ = base::Thread("update-loop", [this, ctx] { Run(ctx); });
}

// Each round takes over requests under mu_, then either serves a wake-up at once or sleeps until
// the earliest of three timers and handles that one.
void Updater::Run(const base::Context& ctx) {
  {
    std::scoped_lock task(task_mu_);
    if (closed_) return;
    // Close waits for this count, which covers a Run called directly as well as one from
    // StartLoop.
    ++running_;
  }
  auto [lctx, lcancel] = base::WithCancel(ctx);
  base::Registration on_close = own_ctx_.OnDone(lcancel);
  {
    std::scoped_lock lock(mu_);
    run_ctx_ = lctx;
  }
  std::optional<base::Time> check_at =
      clock_->Now() + std::chrono::duration_cast<base::Time::duration>(cfg_.first_delay);
  std::optional<base::Time> postpone_at, pending_at;
  auto after = [&](base::Duration d) { return clock_->Now() + std::chrono::duration_cast<base::Time::duration>(d); };
  while (!lctx.IsDone()) {
    bool auto_now = false;
    base::Context wctx;
    base::CancelFunc wcancel;
    {
      std::scoped_lock lock(mu_);
      if (pending_) {
        pending_at = *pending_;
        pending_.reset();
      }
      auto_now = auto_now_;
      auto_now_ = false;
      if (!auto_now) {
        std::tie(wctx, wcancel) = base::WithCancel(lctx);
        // Set under the same lock that read auto_now_ and pending_: a request made later finds
        // wake_cancel_ and ends the sleep, an earlier one has been seen.
        wake_cancel_ = wcancel;
      }
    }
    if (auto_now) {
      if (base::Duration d = MaybeAuto(lctx); d > base::Duration::zero()) postpone_at = after(d);
      continue;
    }
    // The earliest armed timer; ties go to the check, then the postponement.
    std::optional<base::Time>* next = nullptr;
    for (auto* t : {&check_at, &postpone_at, &pending_at}) {
      if (*t && (!next || **t < **next)) next = t;
    }
    base::Time now = clock_->Now();
    if (!next || **next > now) {
      base::Duration d = next ? std::chrono::duration_cast<base::Duration>(**next - now) : base::kForever;
      clock_->Sleep(wctx, d);
    }
    {
      std::scoped_lock lock(mu_);
      wake_cancel_ = nullptr;
    }
    wcancel();
    // A sleep cut short handles no timer; the next round picks up the new request, with the timers
    // still armed.
    if (lctx.IsDone() || !next || **next > clock_->Now()) continue;
    if (next == &check_at) {
      Check(lctx);
      if (base::Duration d = MaybeAuto(lctx); d > base::Duration::zero()) postpone_at = after(d);
      check_at = after(NextInterval());
    } else if (next == &postpone_at) {
      postpone_at.reset();
      if (base::Duration d = MaybeAuto(lctx); d > base::Duration::zero()) postpone_at = after(d);
    } else {
      pending_at.reset();
      std::scoped_lock lock(mu_);
      // An install that has failed meanwhile has cleared pending, so the same hand-over is not
      // counted twice.
      if (state_ == "installing" && !p_.pending.empty()) {
        std::string version = p_.pending;
        FailLocked(version, DidNotComplete(version));
        PersistLocked();
      }
    }
  }
  {
    std::scoped_lock lock(mu_);
    run_ctx_.reset();
    wake_cancel_ = nullptr;
  }
  std::scoped_lock task(task_mu_);
  --running_;
  // Notified with task_mu_ held, so Close cannot return, and the object cannot be destroyed,
  // before the call is done.
  task_cv_.notify_all();
}

// closed_ keeps Start and StartLoop from adding threads once these are taken out. The cancel comes
// before the joins so that the threads stop waiting, and the joins run without task_mu_, which Run
// needs to finish. Must not be called on the install or loop thread, which would then join itself.
void Updater::Close() {
  base::Thread install, loop;
  {
    std::scoped_lock task(task_mu_);
    closed_ = true;
    install = std::move(install_);
    loop = std::move(loop_);
  }
  own_cancel_();
  if (install.Joinable()) install.Join();
  if (loop.Joinable()) loop.Join();
  std::unique_lock task(task_mu_);
  task_cv_.wait(task, [&] { return running_ == 0; });
}

}  // namespace luram::update
