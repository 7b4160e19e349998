// FrozenDetector catches a provider that keeps a connection busy while the
// picture stands still: the same seconds of content loop, or the timestamps
// do not move. It watches the highest PTS of every elementary stream and
// gives a verdict when, over enough connected time and enough bytes, that
// highest PTS has not advanced. Connected time adds up over connections
// until the stream makes progress, so short reconnecting loops are caught.
//
// Thread-safety: none; a detector belongs to its engine's run task.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "internal/base/clock.h"
#include "internal/tsproc/packet.h"

namespace luram::tsproc {

struct FrozenSettings {
  base::Duration judge_after = std::chrono::seconds(25);
  base::Duration judge_after_known = std::chrono::seconds(8);  // within memory of a verdict
  int64_t min_bytes = 1 << 20;
  int64_t min_bytes_known = 256 << 10;
  base::Duration memory = std::chrono::seconds(900);
  int64_t step = 45'000;              // 90 kHz ticks of progress that count (0.5 s)
  int64_t new_timeline = 10'800'000;  // a PTS jump beyond 120 s is a new timeline
};

class FrozenDetector {
 public:
  explicit FrozenDetector(FrozenSettings settings = {}) : settings_(settings) {}

  // Accounts for bytes b received at now.
  void Feed(std::span<const uint8_t> b, base::Time now);
  // Judges; true is a verdict, which restarts the judgement.
  bool Frozen(base::Time now);
  // A verdict was given less than settings().memory ago.
  bool KnownFrozen(base::Time now) const;
  // A connection starts: its clock runs unless it already does.
  void Connected(base::Time now);
  // The connection ended: its time is added up and the clock stops.
  void Disconnected(base::Time now);
  // The stream took a new timeline (the splicer found or was told so):
  // its timestamps are judged afresh, not against the old timeline's
  // highest, from the next one on.
  void NewTimeline() { have_ = false; }
  // Forgets the latest verdict (one connection delivered real content).
  void ClearVerdict() { have_verdict_ = false; }

  FrozenSettings& settings() { return settings_; }

 private:
  void ObservePTS(int64_t p, base::Time now);
  void Progress(int64_t q, base::Time now);
  base::Duration Elapsed(base::Time now) const;

  FrozenSettings settings_;
  PacketReader reader_;
  bool have_ = false;
  int64_t max_pts_ = 0;
  int64_t mark_pts_ = 0;
  int64_t bytes_ = 0;
  base::Duration connected_{0};
  bool clock_runs_ = false;
  base::Time conn_since_{};
  bool have_verdict_ = false;
  base::Time frozen_at_{};
};

}  // namespace luram::tsproc
