// One recording's part writer. Not for other components.
//
// Thread-safety: a Writer runs on the job's writer task alone and owns the
// job's writer fields (recorder_internal.h) while it runs; it takes the
// recorder's locks only for the byte budget, the disk flag and the rows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/recorder/recorder_impl.h"

namespace luram::recorder {

// Takes the job's stream from its fan-out reader into its part files, in
// whole packets within the disk budget, until the job is stopped, the stream
// ends, the disk fails or the part leaves its path; a reader dropped for
// falling behind goes on in a part of its own. Then it settles how the job
// ended: the stop that asked for the end finalises the row, else the job's
// end is handed to the recorder.
class Writer {
 public:
  Writer(Recorder::Impl& rec, std::shared_ptr<Job> job);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes until the job ends, and settles it; closes the job's done event.
  void Run();

 private:
  // One chunk from the reader, or its end; false when the writer ends.
  bool Turn();
  // The reader has nothing more: dropped behind a stream that goes on, the
  // writer takes up in the next part; else the stream ended.
  bool ReaderDrained();
  // Re-frames a chunk into whole packets around a piece carried over from
  // the one before, and puts them.
  bool Reframe(const uint8_t* p, size_t n);
  // The start of a packet whose end has not arrived yet, dropped with an
  // incident.
  void DropCarry();
  // Takes n bytes of whole packets within the budget; false when the
  // writer must stop.
  bool Put(const uint8_t* p, int64_t n);
  // Buffers or writes len bytes, so that writes stay large either way.
  void Store(const uint8_t* p, size_t len);
  // Moves the buffer to the file; a failure is the job's write error.
  bool Drain();
  // Writes len bytes to the part; a failure is the job's write error.
  bool WriteOut(const uint8_t* p, size_t len);
  // The periodic sync and row update, when due.
  bool FlushWhenDue();
  // Sets the stop reason of a writer that its disk stopped; false.
  bool StopForDisk(std::string reason);

  // Writes the buffer, syncs the part and updates the segment and row; a
  // final flush also closes the part at a whole packet.
  void Flush(bool final);
  void WriteBack();
  void CountWhatTheFileHolds();
  void ClosePart();
  void SaveProgress(bool final);

  // After the fan-out dropped the job's reader: closes its part and goes on
  // in the next one from where the reader stopped (or the oldest byte still
  // held). False when the writer must end instead, with the job's stop
  // reason set (and disk_stop_ when the disk is why).
  bool TakeUpAfterDrop();
  // The seconds that bytes of the job's stream last, at its mean rate so
  // far (to a tenth): the bytes carry no clock the writer could read.
  double StreamSeconds(int64_t bytes);
  int64_t TakeBudget(int64_t n);
  // The part is still at its path; a part found elsewhere is marked gone.
  bool PartAtItsPath();

  // The steps after the last write.
  void Finish();
  void NoteDropLoss();
  void SettleGonePart();
  void NoteDiskFull();
  void HandOver();

  Recorder::Impl& rec_;
  std::shared_ptr<Job> job_;
  base::Context bg_;
  base::Queue<ingest::Buffer>* q_;
  std::chrono::steady_clock::time_point last_flush_;
  bool disk_stop_ = false;
  // The start of a packet whose end has not arrived yet. A stream that
  // breaks its framing is this recording's fault alone: the piece waits
  // for its end, and is dropped with an incident when what follows does
  // not continue it.
  std::vector<uint8_t> carry_;
  // Asked to stop, the writer still takes what had arrived by then, and
  // no more: a live stream would otherwise keep it busy for ever.
  std::optional<size_t> left_after_stop_;
};

}  // namespace luram::recorder
