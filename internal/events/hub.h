// The server's one in-process event path. The recorder and the application
// core publish; subscribers (each client of the API's event stream) read from
// a bounded queue that a slow reader overflows without holding anyone up, and
// taps (the alert loop) are called synchronously for every event. The hub
// keeps no history: a listener sees only what is published after it joined.
//
// Thread-safety: Publish, Subscribe, Tap and Subscription::Cancel may be called
// from any task. One lock guards the listeners and every delivery, so each
// subscriber receives its events in publication order. Taps run on the
// publisher's task with that lock held: a tap must return quickly, must not
// wait, and must not call back into the same hub (the lock is not re-entrant).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"

namespace luram::events {

// Event kinds.
inline constexpr std::string_view kRecordingStarted = "recording_started";
inline constexpr std::string_view kRecordingSoon = "recording_soon";
inline constexpr std::string_view kRecordingDone = "recording_done";
inline constexpr std::string_view kRecordingFailed = "recording_failed";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kDiskFull = "disk_full";
inline constexpr std::string_view kDiskLow = "disk_low";
inline constexpr std::string_view kPreempt = "preempt";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kPairingWindow = "pairing_window";

// Already-encoded JSON, shared read-only by every copy of an event. Empty
// means absent.
class RawJSON {
 public:
  RawJSON() = default;
  // Takes the encoded text; "" stays absent.
  explicit RawJSON(std::string text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}

  bool empty() const { return text_ == nullptr; }
  // The encoded text, "" when absent.
  std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  // True once Publish has checked the text: valid JSON and UTF-8, trimmed.
  bool checked() const { return checked_; }

 private:
  friend RawJSON CheckedRaw(const RawJSON& raw);
  std::shared_ptr<const std::string> text_;
  bool checked_ = false;
};

// raw as a checked part: invalid UTF-8 becomes U+FFFD and the surrounding
// white space goes; empty (absent) when the text is not one JSON value.
RawJSON CheckedRaw(const RawJSON& raw);

// One event, copied by value to every listener (the raw parts are shared).
struct Event {
  std::string kind;
  int64_t at = 0;  // Unix seconds; Publish fills in 0
  RawJSON recording;
  RawJSON status;
  RawJSON data;
  std::string device_id;
  std::string stopped_channel_key;
  std::string stopped_channel_name;
};

// The event's JSON form: "kind" and "at" always, then "recording", "status",
// "data" as nested values, "deviceId", "stoppedChannelKey" and
// "stoppedChannelName", each left out when empty. A raw part that is not valid
// JSON is left out rather than corrupting the whole text; invalid UTF-8 in the
// texts becomes U+FFFD. Never fails.
std::string EventJSON(const Event& ev);

inline constexpr size_t kSubscriberQueue = 64;

struct HubState;

// A subscriber's end: the events published since Subscribe, up to 64 waiting.
// Destroying it cancels.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next event, waiting for one; nullopt once cancelled and drained, on
  // timeout or when ctx ends (tell them apart with Ended and ctx.Err()).
  std::optional<Event> Next(const base::Context& ctx, base::Duration timeout = base::kForever);
  // The next event without waiting.
  std::optional<Event> TryNext();
  // True once cancelled and every queued event has been read.
  bool Ended();
  // Ready when an event waits or the stream has ended: for WaitAny.
  base::Waitable* Ready();

  // Stops delivery: the queue leaves the hub's set, then closes, so the
  // reader still gets what was queued and then the end. Acts once; any task.
  void Cancel();

 private:
  friend class Hub;
  friend struct HubState;
  struct Shared;
  explicit Subscription(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

class Hub {
 public:
  // An empty hub. `clock` stamps events published with `at` 0; it must
  // outlive the hub.
  explicit Hub(const base::Clock& clock = base::SystemClock());
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  static std::unique_ptr<Hub> New(const base::Clock& clock = base::SystemClock()) {
    return std::make_unique<Hub>(clock);
  }

  // Delivers ev to every subscriber that has room (a full queue misses it)
  // and then to every tap, in registration order. Never waits for a reader.
  // Each raw part is checked once, before the lock is taken (see
  // CheckedRaw); a part that is not JSON is left out and the publisher's
  // fault logged.
  void Publish(Event ev);

  // A new subscriber with a queue of 64 events.
  Subscription Subscribe();
  // How many subscribers are registered now: a stream whose client left
  // must not stay behind.
  size_t Subscribers() const;

  // Adds a function called for every later event. It cannot be removed and
  // lives as long as the hub. An exception from a tap is swallowed.
  using TapFunc = std::function<void(const Event&)>;
  void Tap(TapFunc fn);

 private:
  const base::Clock& clock_;
  std::shared_ptr<HubState> state_;
};

}  // namespace luram::events
