/*
 * Builds the JSON view of a recording from its stored row, the channel's name, the segment count
 * and, while it records, the incidents the recorder still holds.
 */
#include "internal/app/rec_view.h"

#include "internal/recorder/recorder.h"
#include "internal/store/store.h"

namespace luram::app {

store::Recording WithPendingIncidents(recorder::Recorder* rec, store::Recording row) {
  if (rec == nullptr || row.state != "recording") return row;
  for (auto& inc : rec->PendingIncidents(row.id)) row.incidents.push_back(std::move(inc));
  return row;
}

recorder::RecordingJSON RecJSON(const base::Context& ctx, store::Store& st, recorder::Recorder* rec,
                                const store::Recording& row) {
  // A failed lookup does not fail the view: the name stays empty or the count keeps its default.
  std::string name;
  if (auto ch = st.Channel(ctx, row.channel_key)) name = ch->name;
  recorder::RecordingJSON j = recorder::ToJSON(WithPendingIncidents(rec, row), name);
  if (auto segs = st.Segments(ctx, row.id)) j.segments = static_cast<int64_t>(segs->size());
  return j;
}

}  // namespace luram::app
