// Field functions of 188-byte MPEG-TS packets and of the PES headers they
// start, the wrapped-clock arithmetic of PCR (27 MHz) and PTS/DTS (90 kHz),
// and the packet walk with resynchronisation that every byte-stream reader
// of the ingest shares.
//
// Thread-safety: every function here is pure apart from writing the packet it
// is given; a PacketReader belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace luram::tsproc {

inline constexpr int kPacketSize = 188;
inline constexpr uint8_t kSyncByte = 0x47;
inline constexpr int kNullPID = 8191;
// PCR: 33-bit base x 300 + extension; PTS/DTS: 33 bits.
inline constexpr int64_t kPCRWrap = (int64_t{1} << 33) * 300;
inline constexpr int64_t kPTSWrap = int64_t{1} << 33;
inline constexpr int64_t kPCRHz = 27'000'000;
inline constexpr int64_t kPTSHz = 90'000;

// Every function taking `p` reads (and the setters write) one whole packet of
// kPacketSize bytes.
inline int PID(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }
inline bool PUSI(const uint8_t* p) { return p[1] & 0x40; }
inline bool HasAdaptation(const uint8_t* p) { return p[3] & 0x20; }
inline bool HasPayload(const uint8_t* p) { return p[3] & 0x10; }
inline int CC(const uint8_t* p) { return p[3] & 0x0F; }

// Where the payload starts; -1 without payload or when the adaptation field
// claims the whole packet.
inline int PayloadOffset(const uint8_t* p) {
  if (!HasPayload(p)) return -1;
  if (!HasAdaptation(p)) return 4;
  int a = 5 + p[4];
  return a > 187 ? -1 : a;
}

inline bool RandomAccess(const uint8_t* p) { return HasAdaptation(p) && p[4] != 0 && (p[5] & 0x40); }
// The discontinuity indicator: the stream itself says its clock starts anew.
inline bool DiscontinuityIndicator(const uint8_t* p) { return HasAdaptation(p) && p[4] != 0 && (p[5] & 0x80); }

// The remainder of v by m, never negative.
inline int64_t Mod(int64_t v, int64_t m) {
  int64_t r = v % m;
  return r < 0 ? r + m : r;
}

// A difference of two wrapped clock values, brought into [-wrap/2, wrap/2).
inline int64_t SignedDelta(int64_t d, int64_t wrap) {
  int64_t half = wrap / 2;
  return Mod(d + half, wrap) - half;
}

// The 33-bit timestamp of a 5-byte PES field, and its inverse (which keeps
// the top four bits of the first byte and sets the marker bits).
int64_t ReadTS(const uint8_t* b);
void WriteTS(uint8_t* b, int64_t v);

struct PCRValue {
  int64_t value = 0;
  bool present = false;
};
PCRValue PCR(const uint8_t* p);
// Requires a packet whose PCR is present; v is first reduced to the PCR range.
void SetPCR(uint8_t* p, int64_t v);

struct PESOffsets {
  int pts = -1;
  int dts = -1;
};
// Where the PTS and DTS fields of a PES header starting in p lie (-1 when absent).
PESOffsets PESHeaderOffsets(const uint8_t* p);

struct PESTimes {
  int64_t pts = 0;
  bool has_pts = false;
  int64_t dts = 0;
  bool has_dts = false;
};
PESTimes PESTimestamps(const uint8_t* p);

// Moves the PTS and DTS present in p by delta 90 kHz ticks (mod 2^33).
void ShiftPES(uint8_t* p, int64_t delta);

// Where the PES payload starts in p (at most kPacketSize), -1 when p does not
// start a PES.
int PESPayloadStart(const uint8_t* p);

// p starts a PES of a video stream (stream ids 0xE0..0xEF).
bool IsVideoPESStart(const uint8_t* p);

// The position of the next packet start after a lost sync at i: the first
// later 0x47 that is confirmed by another 0x47 one packet further, or whose
// packet would end at or past the end of b; b.size() when there is none.
size_t Resync(std::span<const uint8_t> b, size_t i);

// Cuts a byte stream that arrives in reads of any length into whole packets:
// the bytes after the last whole packet of one read are held back and lead
// the next one.
class PacketReader {
 public:
  // Calls fn(const uint8_t* packet) for every whole packet of the held bytes
  // followed by b. fn must not call back into this reader.
  template <typename Fn>
  void Feed(std::span<const uint8_t> b, Fn&& fn) {
    std::span<const uint8_t> in = b;
    size_t i = 0;
    if (!tail_.empty()) {
      const size_t t = tail_.size();
      if (tail_[0] == kSyncByte && t + b.size() >= static_cast<size_t>(kPacketSize)) {
        // Only the packet that straddles the two reads is joined; the walk
        // then goes on in b exactly where it would in the joined bytes.
        joined_.assign(tail_.begin(), tail_.end());
        joined_.insert(joined_.end(), b.begin(), b.begin() + static_cast<long>(kPacketSize - t));
        tail_.clear();
        fn(joined_.data());
        i = kPacketSize - t;
      } else {
        joined_.assign(tail_.begin(), tail_.end());
        joined_.insert(joined_.end(), b.begin(), b.end());
        tail_.clear();
        in = joined_;
      }
    }
    const size_t n = in.size();
    while (n - i >= static_cast<size_t>(kPacketSize)) {
      if (in[i] == kSyncByte) {
        fn(in.data() + i);
        i += kPacketSize;
      } else {
        i = Resync(in, i);
      }
    }
    tail_.assign(in.begin() + i, in.end());
  }

  // Forgets the held bytes (a connection ended mid-packet).
  void Reset() { tail_.clear(); }
  size_t Held() const { return tail_.size(); }
  std::span<const uint8_t> HeldBytes() const { return tail_; }

 private:
  std::vector<uint8_t> tail_;
  std::vector<uint8_t> joined_;  // kept for its storage
};

}  // namespace luram::tsproc
