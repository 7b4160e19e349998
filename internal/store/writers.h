// The two streaming writers of the store: a channel push, which holds the
// writer connection in one transaction from its beginning to its Commit or
// Abort, and a guide fetch's programme writer, which takes the connection
// only for each batch of at most kProgrammeBatch rows.
//
// Thread-safety: a writer is used by the one task that began it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/records.h"
#include "internal/store/sqlite.h"

namespace luram::store {

class Store;

// One open channel replacement, made by Store::BeginChannelReplace. Until
// Commit or Abort (or its destruction, which aborts) every other use of the
// writer connection waits, so the caller must end it on every path.
class ChannelWriter {
 public:
  ChannelWriter(ChannelWriter&&) = default;
  ChannelWriter& operator=(ChannelWriter&&) = delete;
  ~ChannelWriter() { Abort(); }

  // Inserts or replaces one channel (its folded name stored for search).
  // Counts the call also when the statement fails; after a failure the
  // caller must Abort.
  base::Error Add(const Channel& c);
  // Records the generation label, the push time and the count in
  // channel_meta and commits.
  base::Error Commit(std::string_view generation);
  // Rolls everything back; the channel table is as before the push.
  void Abort();

  int64_t count() const { return count_; }

 private:
  friend class Store;
  ChannelWriter(Lease lease, Tx tx, Stmt stmt) : lease_(std::move(lease)), tx_(std::move(tx)), stmt_(std::move(stmt)) {}

  // Destroyed in reverse: the statement, then the transaction, then the
  // connection goes back to its pool.
  Lease lease_;
  Tx tx_;
  Stmt stmt_;
  int64_t count_ = 0;
  bool open_ = true;
};

// Rows a programme writer buffers before it writes them in one transaction.
inline constexpr size_t kProgrammeBatch = 2000;

// One guide fetch of one source, made by Store::BeginProgrammes. Rows are
// written with this fetch's generation; Finish then drops the source's rows
// of older generations, so the guide is never empty during a fetch.
class ProgrammeWriter {
 public:
  ProgrammeWriter(ProgrammeWriter&&) = default;
  ProgrammeWriter& operator=(ProgrammeWriter&&) = default;

  // Buffers p (with this writer's source id), skipping a blocked guide id
  // without error; a full batch is written at once and its error returned.
  base::Error Add(Programme p);
  // Writes what is left, deletes this source's rows of other generations,
  // then, for each source this one precedes, that source's rows for the
  // guide ids this source now has. The rows written in all.
  base::Result<int64_t> Finish(const std::vector<std::string>& lower_source_ids);

  // Rows committed so far (also after a failure).
  int64_t total() const { return total_; }
  // This fetch's generation, Unix nanoseconds of the store's clock.
  int64_t generation() const { return gen_; }

 private:
  friend class Store;
  ProgrammeWriter(Store* s, const base::Context& ctx, std::string source_id, StringSet blocked, int64_t gen)
      : s_(s), ctx_(ctx), source_id_(std::move(source_id)), blocked_(std::move(blocked)), gen_(gen) {}
  base::Error Flush();

  Store* s_;
  base::Context ctx_;
  std::string source_id_;
  std::vector<Programme> batch_;
  int64_t total_ = 0;
  StringSet blocked_;
  int64_t gen_;
};

}  // namespace luram::store
