#include "internal/ingest/pace.h"

#include <algorithm>

namespace luram::ingest {
namespace {

// Samples closer than this add nothing to a window of tens of seconds and
// would cost a deque entry on every read of a fast provider.
constexpr double kSampleEvery = 0.25;
// The window spans this many of the longest silences: a stream at half its
// rate in bursts still shows it with one silence set aside.
constexpr double kSilences = 4;

base::Duration DurationOf(double seconds) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

void Pace::Reset() {
  armed_ = false;
  samples_.clear();
}

double Pace::Window() const { return std::max(base::SecondsOf(s_.window), kSilences * longest_silence_); }

std::optional<PaceVerdict> Pace::Observe(base::Duration now, double content, base::Duration step) {
  if (!armed_) {
    armed_ = true;
    origin_ = now;
    content0_ = content;
    last_content_ = content;
    last_advance_ = 0;
    longest_silence_ = base::SecondsOf(step);
    told_ = 0;
    samples_.clear();
    samples_.push_back({0, 0, 0});
    return std::nullopt;
  }
  // Judged when content arrives: a silence is known for what it was (a
  // burst's pause, a late start, a slow stream) only once it has ended.
  if (content <= last_content_) return std::nullopt;
  const double wall = base::SecondsOf(now - origin_);
  longest_silence_ = std::max(longest_silence_, wall - last_advance_);
  last_advance_ = wall;
  last_content_ = content;
  const double c = content - content0_;
  const Sample cur{wall, c, wall - c};
  if (wall - samples_.back().wall >= kSampleEvery) {
    samples_.push_back(cur);
  } else if (cur.lag <= samples_.back().lag) {
    // The bucket keeps its lowest lag: the moment a burst has landed.
    samples_.back().content = cur.content;
    samples_.back().lag = cur.lag;
  }
  const double window = Window();
  while (samples_.size() > 1 && samples_[1].wall <= wall - window) samples_.pop_front();
  const Sample from = samples_.front();
  const double span = wall - from.wall;
  if (span < window) return std::nullopt;

  const double rate = (c - from.content) / span;
  const double growth = cur.lag - from.lag;
  if (growth - longest_silence_ > (1 - s_.slow_rate) * span) {
    kept_real_time_ = false;
    const double lost = std::max(0.0, cur.lag - told_);
    told_ = std::max(told_, cur.lag);
    // The next verdict is of a window of its own.
    samples_.clear();
    samples_.push_back(cur);
    return PaceVerdict{true, lost, rate, DurationOf(span)};
  }
  kept_real_time_ = true;
  // A hole is told once its lag has settled: while the lowest lag of the
  // window is its oldest, the lag is still rising out of it (a slow start
  // ending, or a clock a fraction of a percent slow, which is no hole).
  size_t lowest = 0;
  for (size_t i = 1; i < samples_.size(); ++i) {
    if (samples_[i].lag < samples_[lowest].lag) lowest = i;
  }
  const double floor = samples_[lowest].lag;
  if (lowest == 0 || floor - told_ <= base::SecondsOf(s_.hole)) return std::nullopt;
  const double lost = floor - told_;
  told_ = floor;
  return PaceVerdict{false, lost, rate, DurationOf(span)};
}

}  // namespace luram::ingest
