/*
 * Turns the PTS values of a byte stream into progress marks and gives a verdict when no mark comes
 * for long enough. The first PTS, a jump to a new timeline, or an advance of more than
 * settings_.step past the mark zeroes both the byte count and the connected time. Frozen tests
 * those two counters and zeroes them again on a verdict.
 */
#include "internal/tsproc/frozen.h"

namespace luram::tsproc {

void FrozenDetector::Feed(std::span<const uint8_t> b, base::Time now) {
  bytes_ += static_cast<int64_t>(b.size());
  reader_.Feed(b, [&](const uint8_t* p) {
    // Every elementary stream counts; the PAT never carries timestamps.
    if (!PUSI(p) || PID(p) == 0) return;
    PESTimes t = PESTimestamps(p);
    if (t.has_pts) ObservePTS(t.pts, now);
  });
}

void FrozenDetector::ObservePTS(int64_t p, base::Time now) {
  if (!have_) {
    have_ = true;
    max_pts_ = p;
    Progress(p, now);
    return;
  }
  int64_t d = SignedDelta(p - max_pts_, kPTSWrap);
  if (d < -settings_.new_timeline || d > settings_.new_timeline) {
    max_pts_ = p;
    Progress(p, now);
    return;
  }
  if (d > 0) max_pts_ = p;
  // Measured from the mark, not from the previous maximum, so small advances add up: two of 27,000
  // ticks make 54,000, which passes the default 45,000.
  if (SignedDelta(max_pts_ - mark_pts_, kPTSWrap) > settings_.step) Progress(max_pts_, now);
}

void FrozenDetector::Progress(int64_t q, base::Time now) {
  mark_pts_ = q;
  // Feed counts a chunk before reading its packets, so this also discards the bytes of the chunk
  // that carried the progress.
  bytes_ = 0;
  connected_ = base::Duration(0);
  if (clock_runs_) conn_since_ = now;
}

base::Duration FrozenDetector::Elapsed(base::Time now) const {
  return clock_runs_ ? connected_ + (now - conn_since_) : connected_;
}

bool FrozenDetector::KnownFrozen(base::Time now) const { return have_verdict_ && now - frozen_at_ < settings_.memory; }

bool FrozenDetector::Frozen(base::Time now) {
  bool known = KnownFrozen(now);
  base::Duration judge = known ? settings_.judge_after_known : settings_.judge_after;
  int64_t min_bytes = known ? settings_.min_bytes_known : settings_.min_bytes;
  if (!have_ || bytes_ < min_bytes || Elapsed(now) < judge) return false;
  have_verdict_ = true;
  frozen_at_ = now;
  bytes_ = 0;
  connected_ = base::Duration(0);
  if (clock_runs_) conn_since_ = now;
  return true;
}

void FrozenDetector::Connected(base::Time now) {
  reader_.Reset();
  if (!clock_runs_) {
    clock_runs_ = true;
    conn_since_ = now;
  }
}

void FrozenDetector::Disconnected(base::Time now) {
  if (clock_runs_) {
    connected_ += now - conn_since_;
    clock_runs_ = false;
  }
  reader_.Reset();
}

}  // namespace luram::tsproc
