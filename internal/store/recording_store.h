// The recordings, their part files and the recording rules
// (recordings_store.cpp). The store stamps ids and times and nothing else:
// states and their changes are the recorder's. Store is the one
// implementation.
//
// Thread-safety: every call may be made from any task, as on Store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/records.h"

namespace luram::store {

class RecordingStore {
 public:
  virtual ~RecordingStore() = default;

  // Record types are spelt store::X inside the class: Recording reads the
  // record of its name. All through the writer but RecordingsBytes and
  // EachCommittedRecording.

  // A count that moves on after every write of any row has committed (and
  // after a failed one): taken before a read, an unchanged count later says
  // that what the read found is still what the store holds. Rows written
  // behind the store's back, by another connection to its file, do not move
  // it.
  virtual uint64_t Generation() const = 0;

  // Fills an empty id (NewID) and a zero created_at (now) and always sets
  // updated_at = now, in the caller's record too.
  virtual base::Error InsertRecording(const base::Context& ctx, store::Recording& r) = 0;
  // Rewrites the row but its id, profile, sports event, creator and
  // creation time; sets updated_at = now (also in r). A missing row is no
  // error.
  virtual base::Error UpdateRecording(const base::Context& ctx, store::Recording& r) = 0;
  // ErrNotFound when there is no such row.
  virtual base::Result<store::Recording> Recording(const base::Context& ctx, std::string_view id) = 0;
  // By start_at, then created_at.
  virtual base::Result<std::vector<store::Recording>> ListRecordings(const base::Context& ctx,
                                                                     const store::RecordingFilter& filter) = 0;
  // The same list through a reader, row by row: the last committed rows,
  // without waiting for another component's open transaction, and beside
  // other readers instead of one at a time (the API's listing of a whole
  // library). fn gets each row with its channel's name ("" for a channel
  // not stored); the row is one record read again for each row, valid only
  // during the call, and fn must not call the store (it runs while the
  // reader is held). The first error (a step's, or a row that does not
  // read) ends the walk and is returned; the rows before it were given.
  using RecordingVisitor = std::function<void(const store::Recording& row, std::string_view channel_name)>;
  virtual base::Error EachCommittedRecording(const base::Context& ctx, const store::RecordingFilter& filter,
                                             const RecordingVisitor& fn) = 0;
  // The recording's segments and the recording, in one transaction.
  virtual base::Error DeleteRecording(const base::Context& ctx, std::string_view id) = 0;
  // The bytes of every recording; 0 also when the sum fails. Read pool.
  virtual int64_t RecordingsBytes(const base::Context& ctx) = 0;

  virtual base::Error InsertSegment(const base::Context& ctx, const store::Segment& seg) = 0;
  // Writes bytes, ended_at and closed of (recording_id, seq).
  virtual base::Error UpdateSegment(const base::Context& ctx, const store::Segment& seg) = 0;
  // In one transaction: each listed part's new path, then the recording's
  // file_rel and updated_at = now.
  virtual base::Error RepointSegments(const base::Context& ctx, std::string_view recording_id,
                                      std::string_view file_rel, const std::map<int64_t, std::string>& paths) = 0;
  // By seq.
  virtual base::Result<std::vector<store::Segment>> Segments(const base::Context& ctx,
                                                             std::string_view recording_id) = 0;

  // Fills an empty id and a zero created_at, in the caller's record too.
  virtual base::Error InsertRule(const base::Context& ctx, store::Rule& r) = 0;
  // Every rule by created_at.
  virtual base::Result<std::vector<store::Rule>> Rules(const base::Context& ctx) = 0;
  // True when a row was removed. The rule's recordings stay.
  virtual base::Result<bool> DeleteRule(const base::Context& ctx, std::string_view id) = 0;
};

}  // namespace luram::store
