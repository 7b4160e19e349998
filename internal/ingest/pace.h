// Progress of one connection's content against real time. A provider can
// keep a connection open and send just enough to re-arm every stall timer
// while the programme runs away from it; the content clock (the PCR the
// splicer sums) then falls behind the monotonic clock.
//
// Honest providers are uneven: a restreamer of HLS hands over ten seconds
// at once and then nothing for ten, a provider waits for its own upstream
// at the start and then runs at real time behind live. So slowness is a
// rate judged over a window at least `window` long and four times the
// longest silence the connection has shown, with that silence set aside:
// a stream in bursts, or one late by a constant offset, runs at real time
// over it. Time that did not arrive and was never made up (a late start, a
// pause the stream never caught up on) is a hole, told once, when the
// lowest lag of a whole window has risen by it.
//
// Thread-safety: none; one tracker belongs to one engine's run task.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "internal/base/time.h"

namespace luram::ingest {

struct PaceSettings {
  // The shortest window the rate is judged over.
  base::Duration window = std::chrono::seconds(30);
  // Below this rate over the window, with the longest silence set aside,
  // the stream is slower than real time.
  double slow_rate = 0.8;
  // Lag a whole window kept beyond what was told: a hole.
  base::Duration hole = std::chrono::seconds(1);
};

struct PaceVerdict {
  bool slow = false;    // slower than real time; otherwise a hole that stays
  double lost_seconds;  // content that did not arrive since the last verdict
  double rate;          // content seconds per real second over the window
  base::Duration over;  // the window's length
};

class Pace {
 public:
  explicit Pace(PaceSettings s = {}) : s_(s) {}

  // Forgets what was measured: content from the next Observe on is new (a
  // connection starts, or a splice ended).
  void Reset();

  // The content position (seconds) at now, an instant of a monotonic
  // clock. step: how much content the source hands over at once (an HLS
  // segment), the least silence to expect. A verdict when the stream is
  // slow or has left a hole; what a verdict tells is not told again.
  std::optional<PaceVerdict> Observe(base::Duration now, double content, base::Duration step);

  // A whole window has been judged and the stream kept real time over it.
  bool KeptRealTime() const { return kept_real_time_; }

 private:
  struct Sample {
    double wall;     // seconds since the tracker was armed
    double content;  // content seconds since then
    double lag;      // wall - content
  };
  double Window() const;

  const PaceSettings s_;
  bool armed_ = false;
  base::Duration origin_{};
  double content0_ = 0;
  double last_content_ = 0;
  double last_advance_ = 0;  // wall second of the last read that moved the content
  double longest_silence_ = 0;
  double told_ = 0;  // lag already told in verdicts
  bool kept_real_time_ = false;
  std::deque<Sample> samples_;  // the last window's, a few per second
};

}  // namespace luram::ingest
