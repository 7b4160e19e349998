/*
 * Builds the client view of a recording by joining the stored row with the recorder's pending
 * incidents, the channel name and the segment count.
 */
#include "internal/app/shown_recording.h"

#include "internal/recorder/read_view.h"
#include "internal/store/store.h"

namespace luram::app {

// Takes the row by value, so the caller's row stays unchanged. Pending incidents follow the stored
// ones.
store::Recording WithPendingIncidents(recorder::RecorderView* rec, store::Recording row) {
  if (rec == nullptr || row.state != "recording") return row;
  for (auto& inc : rec->PendingIncidents(row.id)) row.incidents.push_back(std::move(inc));
  return row;
}

recorder::RecordingJSON RecJSON(const base::Context& ctx, store::CatalogueStore& catalogue,
                                store::RecordingStore& recordings, recorder::RecorderView* rec,
                                const store::Recording& row) {
  std::string name;
  if (auto ch = catalogue.Channel(ctx, row.channel_key)) name = ch->name;
  recorder::RecordingJSON j = recorder::ToJSON(WithPendingIncidents(rec, row), name);
  // A failed query leaves the count at its initial value and does not fail the view.
  if (auto segs = recordings.Segments(ctx, row.id)) j.segments = static_cast<int64_t>(segs->size());
  return j;
}

// The store serves as both the catalogue and the recording table.
recorder::RecordingJSON RecJSON(const base::Context& ctx, store::Store& st, recorder::RecorderView* rec,
                                const store::Recording& row) {
  return RecJSON(ctx, st, st, rec, row);
}

}  // namespace luram::app
