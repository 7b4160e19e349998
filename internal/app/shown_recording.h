// The recording as clients are shown it: the stored row with the incidents
// its running job has not written yet, its channel's name and its number of
// part files. Every surface (API, events, state snapshot, alerts) uses this
// one view.
//
// Thread-safety: safe from any task; reads the store and the recorder.
#pragma once

#include "internal/base/context.h"
#include "internal/recorder/recording_json.h"
#include "internal/store/records.h"
#include "internal/store/views_fwd.h"

namespace luram::recorder {
class RecorderView;
}

namespace luram::app {

// A copy of the row whose incidents gain the running job's pending ones; only
// for a row in state "recording" and when rec is not null.
store::Recording WithPendingIncidents(recorder::RecorderView* rec, store::Recording row);

// ToJSON of WithPendingIncidents(row) with the channel's name (empty when the
// lookup fails) and the number of the row's segments (0 when the query fails).
recorder::RecordingJSON RecJSON(const base::Context& ctx, store::CatalogueStore& catalogue,
                                store::RecordingStore& recordings, recorder::RecorderView* rec,
                                const store::Recording& row);
// The same with both tables of the whole store.
recorder::RecordingJSON RecJSON(const base::Context& ctx, store::Store& st, recorder::RecorderView* rec,
                                const store::Recording& row);

}  // namespace luram::app
