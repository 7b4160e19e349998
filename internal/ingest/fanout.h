// The fan-out hands the spliced output of one ingest to any number of
// readers: the recorder's part writers, which must lose nothing, and live
// viewers, which are dropped when they cannot keep up. Data is a log of
// chunks addressed by absolute stream offsets: a reader that joins late
// starts with what is retained, a live viewer starts at a random-access
// point, and every reader first gets the PAT and PMT in force where it
// starts, so that a player can decode at once. Chunks are shared by the log
// and every reader, never copied and never changed.
//
// Thread-safety: Append, MaxLosslessLag and Close are called by the engine's
// run task; Subscribe from any task; a Subscription's C and Close from its
// reader's task. One mutex guards the shared state and is held only briefly;
// the drop callback runs on the appending task without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/sync.h"
#include "internal/tsproc/psi.h"

namespace luram::ingest {

// An immutable run of stream bytes, sharing the storage it lies in.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::vector<uint8_t> bytes);
  Buffer(std::shared_ptr<const std::vector<uint8_t>> owner, size_t off, size_t len)
      : owner_(std::move(owner)), off_(off), len_(len) {}

  const uint8_t* data() const { return owner_ ? owner_->data() + off_ : nullptr; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> span() const { return {data(), len_}; }
  // The bytes from `from` to the end, sharing the storage.
  Buffer Suffix(size_t from) const { return Buffer(owner_, off_ + from, len_ - from); }
  // The storage this buffer lies in (to tell shared from copied).
  const std::vector<uint8_t>* storage() const { return owner_.get(); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  size_t off_ = 0;
  size_t len_ = 0;
};

// Storage for buffers, taken back when the last holder of a buffer lets go
// of it: an ingest that appends a large buffer for every read would
// otherwise have the allocator map fresh pages (a page fault each) for every
// one. Up to `keep` vectors of at most `max_capacity` bytes wait for reuse;
// a vector is handed out again only for a buffer of about its size, so that
// a slow stream's small buffers never pin large storage in the fan-out's
// log. A buffer that outlives its pool is freed.
//
// Thread-safety: any task may take and wrap; the last holder of a buffer may
// drop it on any task.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static std::shared_ptr<BufferPool> New(size_t keep, size_t max_capacity);

  // An empty vector with room for at least `want` bytes and at most about
  // twice that: one handed back when one fits, else a new one.
  std::unique_ptr<std::vector<uint8_t>> Take(size_t want);
  // A vector of exactly n bytes, to read into: its bytes are what the last
  // user left, so that one handed back at that size costs no clearing.
  std::unique_ptr<std::vector<uint8_t>> TakeSized(size_t n);
  // The bytes of v (its first len) as a buffer whose storage comes back to
  // the pool once the last copy of it is gone.
  Buffer Wrap(std::unique_ptr<std::vector<uint8_t>> v);
  Buffer Wrap(std::unique_ptr<std::vector<uint8_t>> v, size_t len);
  // Hands v back at once (it was not used).
  void Give(std::unique_ptr<std::vector<uint8_t>> v);

 private:
  BufferPool(size_t keep, size_t max_capacity) : keep_(keep), max_capacity_(max_capacity) {}
  // A vector handed back with room for about want, as it was left.
  std::unique_ptr<std::vector<uint8_t>> Reuse(size_t want);

  const size_t keep_;
  const size_t max_capacity_;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

struct SubscribeOptions {
  bool lossless = false;      // a part writer: dropped only beyond the lossless limit
  bool from_live = false;     // start at the newest random-access point
  int64_t max_lag_bytes = 0;  // a lossy reader's limit; 0 or less: 8 MiB
  // Without from_live: the offset to start at, or the oldest retained byte
  // when that is later (a reader taken up again after a drop starts where
  // it stopped, or as close after as is still held); below 0: the oldest
  // retained byte.
  int64_t from_offset = -1;
};

// One reader of the stream. Every buffer holds whole 188-byte packets.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // The buffers, in stream order; closed (after the buffers already queued)
  // when the reader is closed, dropped, or has read everything of a closed
  // fan-out.
  virtual base::Queue<Buffer>& C() = 0;
  // Ends the reading; idempotent. The queue closes soon after, read or not.
  virtual void Close() = 0;
  // Whether the fan-out dropped this reader for falling too far behind: its
  // queue then closes while the stream goes on.
  virtual bool Dropped() = 0;
  // How far the reader was behind the head when it was dropped; 0 while it
  // is not. The drop is the reader's own loss: its owner reports it.
  virtual int64_t DroppedBehind() = 0;
  // The stream offset of the first byte this reader was given (after the
  // tables that precede it), and of the next byte it would be handed: once
  // the queue is drained, just past the last byte the reader took.
  virtual int64_t Start() = 0;
  virtual int64_t Next() = 0;
};

inline constexpr int64_t kDefaultRetain = 8 << 20;
inline constexpr int64_t kDefaultLosslessLimit = int64_t{256} << 20;
inline constexpr int64_t kDefaultMaxLag = 8 << 20;
inline constexpr size_t kSubscriptionQueue = 16;
inline constexpr size_t kMaxMarks = 64;

struct FanoutSettings {
  int64_t retain = kDefaultRetain;  // bytes kept behind the head for late joiners
  int64_t lossless_limit = kDefaultLosslessLimit;
  // Called for every reader dropped at an append, outside the lock, on the
  // appending task, for the owner of the stream to log: the loss is the
  // reader's, not the stream's. May be empty.
  std::function<void(bool lossless, int64_t lag)> on_drop;
};

// The detail of the "gap" incident that reports a dropped reader, and of the
// log line of its drop.
std::string DropDetail(bool lossless, int64_t lag);

class Fanout : public std::enable_shared_from_this<Fanout> {
 public:
  static std::shared_ptr<Fanout> New(FanoutSettings settings = {});
  ~Fanout();

  // Adds b (whole packets, as the splicer returns them) at the head. Nothing
  // for an empty buffer or after Close.
  void Append(Buffer b);
  void Append(std::vector<uint8_t> b) { Append(Buffer(std::move(b))); }

  // A new reader; it keeps this fan-out alive. A reader made after Close
  // hands out the retained data and ends.
  std::unique_ptr<Subscription> Subscribe(const SubscribeOptions& opts = {});

  // The largest lag of the lossless readers, 0 without one: the bytes from
  // the first one a reader has not taken to the head, counting those that
  // wait in its queue, since those too are held until it writes them. (The
  // drop limits count from the cursor, past the queue.)
  int64_t MaxLosslessLag();

  // The engine ended: readers drain what is retained and end.
  void Close();

  // Offsets of the oldest retained byte and just past the newest.
  int64_t Base();
  int64_t Head();

 private:
  class Sub;
  struct Chunk {
    int64_t off;
    Buffer b;
  };
  struct PSIMark {
    int64_t off;
    bool pat;
    std::shared_ptr<const std::vector<uint8_t>> pkt;  // a 188-byte copy
  };

  explicit Fanout(FanoutSettings settings) : settings_(std::move(settings)) {}
  void TrimLocked();
  void PruneMarksLocked();
  std::vector<uint8_t> PrefixLocked(int64_t start) const;
  // The part of the chunk holding cursor from cursor on; empty when none does.
  Buffer SliceLocked(int64_t cursor) const;
  void Pump(Sub* s);
  void Stop(Sub* s);

  const FanoutSettings settings_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<Chunk> chunks_;
  int64_t base_ = 0;
  int64_t head_ = 0;
  std::unordered_set<Sub*> subs_;
  bool closed_ = false;
  tsproc::PSITracker psi_;
  std::deque<PSIMark> marks_;
  std::deque<int64_t> rai_;
};

}  // namespace luram::ingest
