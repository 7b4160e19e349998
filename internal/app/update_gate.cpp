/*
 * Decides from running work and the stored schedule whether an update must wait, and finds the
 * next scheduled start.
 */
#include "internal/app/update_gate.h"

#include "internal/mover/mover.h"
#include "internal/recorder/recorder.h"
#include "internal/store/store.h"

namespace luram::app {

bool UpdateGate::UpdateBlocked(const base::Context& ctx) {
  if (!rec_) return true;
  auto counts = rec_->ActiveCount();
  if (counts.recordings > 0 || counts.ingests > 0) return true;
  if (mv_ && mv_->IsRunning()) return true;
  store::RecordingFilter f;
  f.states = {"scheduled", "conflict", "recording"};
  auto rows = st_->ListRecordings(ctx, f);
  if (!rows) return false;
  int64_t now = base::UnixSeconds(clock_->Now());
  for (const auto& r : *rows) {
    // With now at 1,000, a start at 1,600 blocks and one at 1,601 does not; a start already past
    // blocks until its end.
    if (r.end_at > now && r.start_at <= now + 600) return true;
  }
  return false;
}

int64_t UpdateGate::NextRecordingAt(const base::Context& ctx) {
  store::RecordingFilter f;
  f.states = {"scheduled"};
  auto rows = st_->ListRecordings(ctx, f);
  if (!rows) return 0;
  int64_t now = base::UnixSeconds(clock_->Now()), best = 0;
  for (const auto& r : *rows) {
    // Here 0 means nothing found yet, so the first match is taken.
    if (r.end_at > now && (best == 0 || r.start_at < best)) best = r.start_at;
  }
  return best;
}

}  // namespace luram::app
