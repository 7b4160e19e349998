#include "internal/ingest/pace.h"

namespace luram::ingest {
namespace {

// Samples closer than this add nothing to a window of tens of seconds and
// would cost a deque entry on every read of a fast provider.
constexpr double kSampleEvery = 0.25;
// Of two samples about as far ahead, the later one starts the stretch: the
// rate reported is then that of the slow stretch alone.
constexpr double kSameLead = 0.01;

}  // namespace

std::optional<Behind> Pace::Observe(base::Time now, double content, base::Duration slack) {
  if (!armed_) {
    armed_ = true;
    origin_ = now;
    samples_.clear();
    samples_.push_back({0, content, -content});
    last_sample_ = 0;
    return std::nullopt;
  }
  const double wall = base::SecondsOf(now - origin_);
  const double behind = wall - content;
  if (wall - last_sample_ >= kSampleEvery) {
    while (!samples_.empty() && samples_.back().behind >= behind - kSameLead) samples_.pop_back();
    samples_.push_back({wall, content, behind});
    last_sample_ = wall;
  }
  const double window = base::SecondsOf(window_);
  while (samples_.size() > 1 && wall - samples_.front().wall > window) samples_.pop_front();
  const Sample& from = samples_.front();
  const double lag = behind - from.behind;
  if (lag <= base::SecondsOf(bound_ + slack)) return std::nullopt;
  const double over = wall - from.wall;
  return Behind{lag, over > 0 ? (content - from.content) / over : 0,
                std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(over))};
}

}  // namespace luram::ingest
