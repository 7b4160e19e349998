/*
 * Admits devices in one of two ways, through a timed window or by proof of a shared secret, and
 * turns a bearer token back into its device. Both ways end alike: the new token goes out in the
 * reply, its hash goes to the store, and Authenticate hashes what it receives to find the device.
 * Open, Close and the timer task change the window in store and memory under write_mu_ and bump
 * window_gen_, so a late expiry can tell it was overtaken. For a proof, a client takes a nonce
 * from Challenge and spends it in Inherit.
 */
#include "internal/pairing/manager.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"

namespace luram::pairing {
namespace {

using namespace std::chrono_literals;

// The casts matter: std::isspace is undefined for a negative char, which a UTF-8 byte can be. For
// all-blank input a reaches b, the second loop does not run, and the result is empty.
std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// RFC 3339 in local time: "2026-12-15T12:30:00+01:00", "Z" for UTC.
std::string LocalRFC3339(base::Time t) {
  time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC, with daylight saving included for that moment.
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is taken off before the division, which would otherwise leave it in both fields. For
  // example -12600 gives '-', then 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, off / 60 % 60);
}

constexpr size_t kSecretSize = 32;
// Attempt lists of clients quiet for a minute are swept once this many
// clients are held, so a scan from many addresses cannot grow the map.
constexpr size_t kAttemptSweepAt = 256;

}  // namespace

// The function-local static yields the same object on each call, which comparison by identity
// depends on. The other refusals below are made the same way.
const base::Error& ErrPairingClosed() {
  static const base::Error e = base::Error::New("pairing_closed");
  return e;
}
const base::Error& ErrBadRequest() {
  static const base::Error e = base::Error::New("bad_request");
  return e;
}
const base::Error& ErrRateLimited() {
  static const base::Error e = base::Error::New("rate_limited");
  return e;
}
const base::Error& ErrInvalidProof() {
  static const base::Error e = base::Error::New("invalid_proof");
  return e;
}

const base::Error& ErrTooManyDevices() {
  static const base::Error e = base::Error::New("too_many_devices");
  return e;
}

// Compares a lowered copy, so "iPadOS" matches; blanks are not trimmed, so " ios" does not.
bool IsApplePlatform(std::string_view platform) {
  std::string p(platform);
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p == "ios" || p == "tvos" || p == "macos" || p == "ipados";
}

Manager::Manager(store::DeviceStore* st, Options options)
    : st_(st), clock_(options.clock), log_(std::move(options.log)) {
  auto [life, end] = base::WithCancel(base::Context::Background());
  life_ = life;
  end_life_ = end;
}

// Wakes the timer task wherever it may be, asleep until the window's end or waiting to be armed,
// and then joins it. stopping_ is set under mu_ first, so that the woken loop sees it and leaves.
Manager::~Manager() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    if (cancel_sleep_) cancel_sleep_();
  }
  end_life_();
  rearm_.Notify();
  // New can fail before the task is started, and the half-built manager is then destroyed without
  // a thread to join.
  if (timer_.Joinable()) timer_.Join();
}

base::Result<std::unique_ptr<Manager>> Manager::New(const base::Context& ctx, store::DeviceStore* st,
                                                    const store::Sealer& sealer, Options options) {
  std::unique_ptr<Manager> m(new Manager(st, std::move(options)));
  auto row = st->Identity(ctx, "");
  if (!row) return base::Fail(row.error());
  // Zero is what Close and the expiry store for a closed window, so until_ then keeps its zero
  // time.
  if (row->pairing_window_until > 0) m->until_ = base::FromUnix(row->pairing_window_until);

  // The sealed value is opened here rather than through PairingSecret, so
  // that a store failure (an error) and a value that no longer opens (the
  // key file was lost and made anew) can be told apart.
  if (row->pairing_secret_enc.empty()) {
    if (auto err = m->NewSecret(ctx)) return base::Fail(err);
  } else if (auto plain = sealer.Open(row->pairing_secret_enc); !plain) {
    m->log_(
        "warning: the stored pairing secret cannot be unsealed ({}); a new one was made. Direct access "
        "and inherited pairings need `pair --reset`",
        plain.error());
    if (auto err = m->NewSecret(ctx)) return base::Fail(err);
  }

  {
    std::scoped_lock lock(m->mu_);
    m->ArmTimerLocked();
  }
  // The task holds a raw pointer. That holds up because the manager stays at one heap address and
  // its destructor joins the task. The start comes last, when the window and the secret are
  // settled.
  m->timer_ = base::Thread("pairing-timer", [mp = m.get()] { mp->TimerLoop(); });
  return m;
}

base::Error Manager::NewSecret(const base::Context& ctx) {
  return st_->SetPairingSecret(ctx, security::RandomBytes(kSecretSize));
}

void Manager::SetOnChange(ChangeHook hook) {
  std::scoped_lock lock(mu_);
  on_change_ = std::move(hook);
}

// The end itself is outside the window: at exactly until_ this is already false.
bool Manager::IsOpenLocked(base::Time now) const { return until_ > now; }

bool Manager::IsOpen() const {
  std::scoped_lock lock(mu_);
  return IsOpenLocked(clock_->Now());
}

// Goes by the clock and not by the timer, so the zero time is reported as soon as the end passes,
// even while until_ still holds the old value.
base::Time Manager::Until() const {
  std::scoped_lock lock(mu_);
  return IsOpenLocked(clock_->Now()) ? until_ : base::Time{};
}

std::optional<base::Time> Manager::TimerDue() const {
  std::scoped_lock lock(mu_);
  return timer_due_;
}

// Counts expired nonces too, until Challenge or Inherit drops them.
size_t Manager::NonceCount() const {
  std::scoped_lock lock(mu_);
  return nonces_.size();
}

// Call with mu_ held after each change of until_. The new timer_gen_ makes a sleep already under
// way stale, even one that ended just before the cancel. With the window closed nothing is armed,
// and the loop goes back to waiting.
void Manager::ArmTimerLocked() {
  ++timer_gen_;
  timer_due_.reset();
  if (cancel_sleep_) cancel_sleep_();
  base::Time now = clock_->Now();
  if (until_ > now) {
    // The extra second puts the wake-up clearly past the end, so that the expiry check finds the
    // window over. A window until 12:30:00 is due at 12:30:01.
    timer_due_ = until_ + 1s;
    rearm_.Notify();
  }
}

// Holds mu_ except while waiting, sleeping or expiring the window. Each pass works on copies of
// the due time and generation, and compares them with the members once the lock is back.
void Manager::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!timer_due_) {
      lock.unlock();
      rearm_.Wait(life_);
      lock.lock();
      continue;
    }
    base::Time due = *timer_due_;
    uint64_t gen = timer_gen_;
    auto [sleep_ctx, cancel] = base::WithCancel(life_);
    cancel_sleep_ = cancel;
    lock.unlock();
    base::Duration left = due - clock_->Now();
    // A due time already past skips the sleep and goes straight to the expiry.
    bool slept = left <= base::Duration::zero() || clock_->Sleep(sleep_ctx, left);
    lock.lock();
    cancel_sleep_ = nullptr;
    // A cancelled sleep or a changed generation means the window was moved or closed, so the loop
    // starts over with the current timer_due_.
    if (!slept || stopping_ || gen != timer_gen_) continue;
    // Without this the next pass would find the same past due time and run the expiry again.
    timer_due_.reset();
    const uint64_t window = window_gen_;
    // mu_ must be let go before write_mu_ is taken, as the lock order is write_mu_ first. window
    // remembers which window this expiry belongs to across that gap.
    lock.unlock();
    {
      // An Open or Close since the look above wrote the window itself; the
      // expiry must not overwrite it in the store or in the last event.
      std::scoped_lock write(write_mu_);
      ChangeHook hook;
      bool expired;
      {
        std::scoped_lock again(mu_);
        expired = window == window_gen_ && until_ != base::Time{} && !(until_ > clock_->Now());
        if (expired) {
          until_ = base::Time{};
          ++window_gen_;
        }
        // The hook is copied under mu_ and called after its release, so it may call IsOpen or
        // Until, which lock mu_ themselves.
        hook = on_change_;
      }
      if (expired) {
        (void)st_->SetPairingWindow(life_, 0);
        if (hook) hook(false, base::Time{});
      }
    }
    lock.lock();
  }
}

// A window restored by New that is still running is left with its stored end and not extended.
base::Error Manager::OpenOnFirstStart(const base::Context& ctx) {
  auto n = st_->ActiveDeviceCount(ctx);
  if (!n) return n.error();
  if (*n == 0 && !IsOpen()) {
    if (auto end = Open(ctx, false); !end) return end.error();
  }
  return base::Error();
}

base::Result<base::Time> Manager::Open(const base::Context& ctx, bool reset) {
  if (reset) {
    if (auto err = st_->RevokeAllDevices(ctx)) return base::Fail(err);
    if (auto err = NewSecret(ctx)) return base::Fail(err);
    log_("reset: all devices revoked, new pairing secret");
  }
  // The store, the memory and the event change together, in the order of
  // the calls, whatever Close or the expiry do meanwhile.
  std::scoped_lock write(write_mu_);
  base::Time end = clock_->Now() + kWindow;
  // The store is written first: if that fails, the memory, the timer and the listeners still have
  // the former window.
  if (auto err = st_->SetPairingWindow(ctx, base::UnixSeconds(end))) return base::Fail(err);
  ChangeHook hook;
  {
    std::scoped_lock lock(mu_);
    until_ = end;
    ++window_gen_;
    // Extending an open window also starts the device count anew.
    window_devices_.clear();
    ArmTimerLocked();
    hook = on_change_;
  }
  log_("window open until {}", LocalRFC3339(end));
  if (hook) hook(true, end);
  return end;
}

void Manager::Close(const base::Context& ctx) {
  std::scoped_lock write(write_mu_);
  (void)st_->SetPairingWindow(ctx, 0);
  // Remembered before until_ is cleared, so that closing a closed window sends no event.
  bool was_open;
  ChangeHook hook;
  {
    std::scoped_lock lock(mu_);
    was_open = IsOpenLocked(clock_->Now());
    until_ = base::Time{};
    ++window_gen_;
    ArmTimerLocked();
    hook = on_change_;
  }
  if (was_open && hook) hook(false, base::Time{});
}

base::Result<PairResponse> Manager::Pair(const base::Context& ctx, std::string_view device_id,
                                         std::string_view device_name, std::string_view platform,
                                         std::string_view icloud_user_hash, std::string_view) {
  // Trimming is for this check alone; the id is stored as it came.
  if (Trim(device_id).empty()) return base::Fail(ErrBadRequest());
  if (!IsOpen()) return base::Fail(ErrPairingClosed());
  // The place is taken before the store is, so that pairings at once
  // cannot pass the bound together; a failed pairing gives it back.
  bool took_place = false;
  {
    std::scoped_lock lock(mu_);
    // An id that already has a place pairs again without taking another. With 16 ids held, a 17th
    // is refused while any of the 16 still passes.
    if (!window_devices_.contains(std::string(device_id))) {
      if (window_devices_.size() >= kMaxDevicesPerWindow) return base::Fail(ErrTooManyDevices());
      window_devices_.insert(std::string(device_id));
      took_place = true;
    }
  }
  auto give_back = [&] {
    // A repeat pairing that fails must not remove the place its earlier success took.
    if (!took_place) return;
    std::scoped_lock lock(mu_);
    window_devices_.erase(std::string(device_id));
  };
  bool apple = IsApplePlatform(platform);
  bool give_secret = false;
  if (apple) {
    auto devices = st_->Devices(ctx, false);
    if (!devices) {
      give_back();
      return base::Fail(devices.error());
    }
    // The secret goes out when no other Apple device is listed. With "A" listed, pairing "A" again
    // gets it, while pairing "B" does not.
    give_secret = std::none_of(devices->begin(), devices->end(), [&](const store::Device& d) {
      return IsApplePlatform(d.platform) && d.id != device_id;
    });
  }
  std::string token = security::NewToken();
  int64_t now = base::UnixSeconds(clock_->Now());
  store::Device d;
  d.id = std::string(device_id);
  d.name = std::string(device_name);
  d.platform = std::string(platform);
  d.icloud_user_hash = Trim(icloud_user_hash);
  d.paired_at = now;
  d.last_seen = now;
  d.via = "window";
  if (auto err = st_->UpsertDevice(ctx, d, security::HashToken(token))) {
    give_back();
    return base::Fail(err);
  }
  // From here a failure keeps the place, since the device is already in the store.
  auto row = st_->Identity(ctx, "");
  if (!row) return base::Fail(row.error());
  PairResponse resp{token, row->sid, row->sid, ""};
  if (give_secret) {
    auto secret = st_->PairingSecret(ctx);
    if (!secret) return base::Fail(secret.error());
    if (!secret->empty()) resp.pairing_secret = security::Base64Std(*secret);
  }
  log_("device paired via window: {} ({})", base::Quote(device_name), platform);
  // The first Apple device ends the window, whether or not it got the
  // secret: the window is for that one device. Not with the request's
  // context: a client that leaves now must not leave the stored window open.
  if (apple) Close(life_);
  return resp;
}

// The iterator is erased last because its key and source are needed to find the other entry.
// Dropping an emptied list keeps nonces_of_ from growing with past sources. The entry in
// nonce_order_ stays behind for Challenge to clear.
void Manager::ForgetNonceLocked(std::unordered_map<std::string, Nonce>::iterator it) {
  auto of = nonces_of_.find(it->second.source);
  if (of != nonces_of_.end()) {
    std::erase(of->second, it->first);
    if (of->second.empty()) nonces_of_.erase(of);
  }
  nonces_.erase(it);
}

pairing::Challenge Manager::Challenge(std::string_view source) {
  // 24 bytes make 24 / 3 * 4 = 32 characters, with no padding.
  std::string nonce = security::Base64URL(security::RandomBytes(24));
  std::scoped_lock lock(mu_);
  base::Time now = clock_->Now();
  base::Time expires = now + kNonceLife;
  // Oldest first: the expired, the spent, and past the store's size the
  // oldest outstanding one.
  while (!nonce_order_.empty()) {
    auto it = nonces_.find(nonce_order_.front());
    // The front is the oldest, so the first live one ends the sweep. A nonce is still good at
    // exactly its expiry, matching the test in Inherit.
    if (it != nonces_.end() && it->second.expires >= now && nonces_.size() <= kMaxNonces) break;
    if (it != nonces_.end()) ForgetNonceLocked(it);
    nonce_order_.pop_front();
  }
  // Taken after the sweep, which may erase this source's list and would leave the reference
  // dangling.
  std::deque<std::string>& mine = nonces_of_[std::string(source)];
  while (mine.size() >= kMaxNoncesPerSource) {
    // Not ForgetNonceLocked, which would erase the list itself once empty while mine still refers
    // to it.
    nonces_.erase(mine.front());
    mine.pop_front();
  }
  mine.push_back(nonce);
  nonces_[nonce] = Nonce{expires, std::string(source)};
  nonce_order_.push_back(nonce);
  // Spent nonces wait in the order until they reach its front; a store
  // whose order holds many of them is compacted.
  if (nonce_order_.size() > 4 * (kMaxNonces + 1)) {
    std::erase_if(nonce_order_, [&](const std::string& n) { return !nonces_.contains(n); });
  }
  return {nonce, expires};
}

base::Result<PairResponse> Manager::Inherit(const base::Context& ctx, std::string_view client_ip,
                                            std::string_view nonce, std::string_view device_id,
                                            std::string_view device_name, std::string_view platform,
                                            std::string_view proof) {
  // These refusals come before the lock, so they neither count as an attempt nor spend the nonce.
  if (device_id.empty() || nonce.empty() || proof.empty()) return base::Fail(ErrBadRequest());
  base::Time now;
  std::optional<base::Time> expiry;
  {
    std::scoped_lock lock(mu_);
    now = clock_->Now();
    if (attempts_.size() >= kAttemptSweepAt) {
      std::erase_if(attempts_,
                    [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= kAttemptSpan; });
    }
    // Looked up after the sweep, which could have erased the entry. Attempts are appended in time
    // order, so the sweep need look only at the last.
    auto& times = attempts_[std::string(client_ip)];
    std::erase_if(times, [&](base::Time t) { return now - t >= kAttemptSpan; });
    // A refused attempt is not recorded, so retrying does not prolong the wait, and its nonce is
    // left unspent. After 20 attempts at second 0, one at second 59 is refused and one at second
    // 60 goes through.
    if (static_cast<int>(times.size()) >= kMaxAttempts) return base::Fail(ErrRateLimited());
    times.push_back(now);
    // The nonce is spent whatever follows.
    if (auto it = nonces_.find(std::string(nonce)); it != nonces_.end()) {
      expiry = it->second.expires;
      ForgetNonceLocked(it);
    }
  }
  // An unknown, spent or expired nonce, a missing secret and a wrong proof share one error, so the
  // reply does not tell which it was.
  if (!expiry || *expiry < now) return base::Fail(ErrInvalidProof());
  auto secret = st_->PairingSecret(ctx);
  if (!secret || secret->empty()) return base::Fail(ErrInvalidProof());
  if (!security::VerifyInheritProof(*secret, nonce, device_id, proof)) {
    log_("inherit refused (bad proof) for {}", base::Quote(device_name));
    return base::Fail(ErrInvalidProof());
  }
  std::string token = security::NewToken();
  store::Device d;
  d.id = std::string(device_id);
  d.name = std::string(device_name);
  d.platform = std::string(platform);
  d.paired_at = base::UnixSeconds(now);
  d.last_seen = d.paired_at;
  d.via = "inherit";
  if (auto err = st_->UpsertDevice(ctx, d, security::HashToken(token))) return base::Fail(err);
  auto row = st_->Identity(ctx, "");
  if (!row) return base::Fail(row.error());
  log_("device inherited pairing: {} ({})", base::Quote(device_name), platform);
  // The secret is left blank, as the device has just proved that it knows it.
  return PairResponse{token, row->sid, row->sid, ""};
}

// The token must be hashed just as Pair and Inherit hash it, or no stored device would match.
base::Result<store::Device> Manager::Authenticate(const base::Context& ctx, std::string_view token) {
  if (token.empty()) return base::Fail(store::ErrNotFound());
  return st_->DeviceByToken(ctx, security::HashToken(token));
}

}  // namespace luram::pairing
