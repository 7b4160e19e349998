// The pairing manager: how a companion-app device becomes a client of the
// server. It keeps the 30-minute pairing window (stored in the server row and
// closed by a timer), the pairing secret that keys inherited pairings and the
// direct-access probes, the one-use nonces and the per-client rate limit of
// inherited pairings, makes device tokens, and resolves a bearer token to its
// device.
//
// Thread-safety: every method may be called from any task at once. One mutex
// guards the window end, the timer, the nonces and the attempt lists; store
// writes and the change hook run outside it. A second one orders the
// window's changes (Open, Close, the expiry) so that the store, the memory
// and the last event agree; it is held across their store write and hook.
// The hook runs on the caller's task or on the manager's timer task, must
// not block and must not open or close the window. The destructor stops and
// joins the timer task; destroy the manager before the store.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/logx/logx.h"
#include "internal/store/device_store.h"
#include "internal/store/sealer.h"

namespace luram::pairing {

// The manager's refusals, compared by identity (base::Is). Authenticate
// fails with store::ErrNotFound().
const base::Error& ErrPairingClosed();   // "pairing_closed"
const base::Error& ErrBadRequest();      // "bad_request"
const base::Error& ErrRateLimited();     // "rate_limited"
const base::Error& ErrInvalidProof();    // "invalid_proof"
const base::Error& ErrTooManyDevices();  // "too_many_devices"

inline constexpr base::Duration kWindow = std::chrono::minutes(30);
inline constexpr base::Duration kNonceLife = std::chrono::seconds(60);
inline constexpr base::Duration kAttemptSpan = std::chrono::seconds(60);
inline constexpr int kMaxAttempts = 20;
inline constexpr size_t kMaxNonces = 1000;
// Devices one opening of the window admits: a household pairs a few, a
// stranger on the network must not pair thousands.
inline constexpr size_t kMaxDevicesPerWindow = 16;
// Outstanding nonces of one source (a client address, or a relayed
// stream's source): a flood from one takes its own older nonces, never
// another client's.
inline constexpr size_t kMaxNoncesPerSource = 8;

// "ios", "tvos", "macos" or "ipados" in any letter case.
bool IsApplePlatform(std::string_view platform);

// The reply of a pairing. pairing_secret is the secret in standard base64
// with padding, or "" when this pairing does not receive it.
struct PairResponse {
  std::string device_token;
  std::string server_id;
  std::string station_id;
  std::string pairing_secret;
};

struct Challenge {
  std::string nonce;  // 32 characters
  base::Time expires_at;
};

// Called with (true, end) when the window opens and (false, zero time) when
// it closes.
using ChangeHook = std::function<void(bool open, base::Time until)>;

struct Options {
  const base::Clock* clock = &base::SystemClock();
  logx::Logger log = logx::Tagged("pairing");
};

class Manager {
 public:
  // Restores the stored window end, makes the pairing secret when none is
  // stored (or when the stored one no longer unseals, with a warning), and
  // arms the window timer. Store errors are returned. sealer is the one st
  // seals with; it opens the stored secret here and is not kept.
  static base::Result<std::unique_ptr<Manager>> New(const base::Context& ctx, store::DeviceStore* st,
                                                    const store::Sealer& sealer, Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Installs the window-change hook (may be empty).
  void SetOnChange(ChangeHook hook);

  // Opens the window when no active device is paired and it is not open.
  base::Error OpenOnFirstStart(const base::Context& ctx);
  // Opens (or extends) the window to now + 30 minutes; with reset it first
  // revokes every device and renews the pairing secret. The new end.
  base::Result<base::Time> Open(const base::Context& ctx, bool reset);
  // Closes the window now.
  void Close(const base::Context& ctx);
  bool IsOpen() const;
  // The window end while open, else the zero time.
  base::Time Until() const;

  // Pairs a device inside the window. ErrBadRequest for a blank device id,
  // ErrPairingClosed outside the window, ErrTooManyDevices for a device id
  // past the first kMaxDevicesPerWindow of this opening, store errors.
  base::Result<PairResponse> Pair(const base::Context& ctx, std::string_view device_id, std::string_view device_name,
                                  std::string_view platform, std::string_view icloud_user_hash,
                                  std::string_view cloudkit_env);

  // A new one-use nonce for an inherited pairing, valid for 60 s, issued
  // to source. Past kMaxNoncesPerSource the source's oldest nonce goes,
  // past kMaxNonces in all the oldest of all.
  pairing::Challenge Challenge(std::string_view source = "");

  // Pairs a device that proves it knows the pairing secret, without the
  // window. ErrBadRequest, ErrRateLimited, ErrInvalidProof, store errors.
  base::Result<PairResponse> Inherit(const base::Context& ctx, std::string_view client_ip, std::string_view nonce,
                                     std::string_view device_id, std::string_view device_name,
                                     std::string_view platform, std::string_view proof);

  // The device of a bearer token; store::ErrNotFound for an empty token, a
  // token of no device or of a revoked one.
  base::Result<store::Device> Authenticate(const base::Context& ctx, std::string_view token);

  // For tests: when the armed timer fires (nullopt when none is armed) and
  // how many nonces are held.
  std::optional<base::Time> TimerDue() const;
  size_t NonceCount() const;

 private:
  Manager(store::DeviceStore* st, Options options);
  void ArmTimerLocked();
  void TimerLoop();
  bool IsOpenLocked(base::Time now) const;
  base::Error NewSecret(const base::Context& ctx);

  store::DeviceStore* st_;
  const base::Clock* clock_;
  logx::Logger log_;

  // Lock order: write_mu_, then mu_.
  std::mutex write_mu_;
  mutable std::mutex mu_;
  ChangeHook on_change_;
  base::Time until_{};
  struct Nonce {
    base::Time expires;
    std::string source;
  };
  // Drops a nonce from every index; under mu_.
  void ForgetNonceLocked(std::unordered_map<std::string, Nonce>::iterator it);
  std::unordered_map<std::string, Nonce> nonces_;
  // Nonces in the order issued (so of expiry), spent ones among them until
  // they reach the front; and each source's, oldest first.
  std::deque<std::string> nonce_order_;
  std::unordered_map<std::string, std::deque<std::string>> nonces_of_;
  std::unordered_map<std::string, std::vector<base::Time>> attempts_;
  // The device ids paired since the window last opened.
  std::unordered_set<std::string> window_devices_;
  std::optional<base::Time> timer_due_;
  uint64_t timer_gen_ = 0;
  uint64_t window_gen_ = 0;  // counts the window's changes
  base::CancelFunc cancel_sleep_;
  bool stopping_ = false;

  base::Context life_;
  base::CancelFunc end_life_;
  base::Signal rearm_;
  base::Thread timer_;
};

}  // namespace luram::pairing
