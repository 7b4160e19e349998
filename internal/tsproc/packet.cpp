/*
 * Reads and rewrites the clock fields of single transport stream packets in place, and finds a
 * packet boundary again after sync is lost. PESHeaderOffsets does the bounds and header checks for
 * PESTimestamps and ShiftPES, which touch only the offsets it reports, a negative one meaning
 * absent. Timestamps are split across bytes, so the shifts of each reader and its writer must
 * mirror each other.
 */
#include "internal/tsproc/packet.h"

#include <algorithm>

namespace luram::tsproc {

int64_t ReadTS(const uint8_t* b) {
  return (int64_t{(b[0] >> 1) & 0x07} << 30) | (int64_t{b[1]} << 22) | (int64_t{b[2] >> 1} << 15) |
         (int64_t{b[3]} << 7) | (b[4] >> 1);
}

void WriteTS(uint8_t* b, int64_t v) {
  // The upper four bits, which hold the prefix, stay as they were; the marker bits in bytes 0, 2
  // and 4 are set to 1.
  b[0] = static_cast<uint8_t>((b[0] & 0xF0) | ((v >> 29) & 0x0E) | 0x01);
  b[1] = static_cast<uint8_t>(v >> 22);
  b[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 0x01);
  b[3] = static_cast<uint8_t>(v >> 7);
  b[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 0x01);
}

PCRValue PCR(const uint8_t* p) {
  // A PCR needs an adaptation field length of at least 7: one flags byte and six PCR bytes.
  if (!HasAdaptation(p) || p[4] < 7 || !(p[5] & 0x10)) return {};
  int64_t base =
      (int64_t{p[6]} << 25) | (int64_t{p[7]} << 17) | (int64_t{p[8]} << 9) | (int64_t{p[9]} << 1) | (p[10] >> 7);
  int64_t ext = ((p[10] & 0x01) << 8) | p[11];
  return {base * 300 + ext, true};
}

void SetPCR(uint8_t* p, int64_t v) {
  // Only the six PCR bytes are written, so the packet must already carry the field. For v =
  // 27,000,001 the base is 90,000 and the extension 1.
  v = Mod(v, kPCRWrap);
  int64_t base = v / 300;
  int64_t ext = v % 300;
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
  p[11] = static_cast<uint8_t>(ext);
}

namespace {

bool StartCodeAt(const uint8_t* p, int a) { return p[a] == 0 && p[a + 1] == 0 && p[a + 2] == 1; }

// Stream ids whose PES carries no optional header (padding, private 2, ECM...).
bool WithoutOptionalHeader(uint8_t id) {
  switch (id) {
    case 0xBC:
    case 0xBE:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

}  // namespace

PESOffsets PESHeaderOffsets(const uint8_t* p) {
  if (!PUSI(p)) return {};
  int a = PayloadOffset(p);
  if (a < 0 || a + 14 > kPacketSize || !StartCodeAt(p, a)) return {};
  if (WithoutOptionalHeader(p[a + 3]) || (p[a + 6] & 0xC0) != 0x80) return {};
  int flags = p[a + 7] >> 6;
  // A DTS that would cross the packet end is left out and the PTS still reported: with a = 170, a
  // + 19 is 189, so the result is {179, -1}.
  if (flags == 3 && a + 19 <= kPacketSize) return {a + 9, a + 14};
  if (flags & 2) return {a + 9, -1};
  return {};
}

PESTimes PESTimestamps(const uint8_t* p) {
  PESOffsets o = PESHeaderOffsets(p);
  PESTimes t;
  if (o.pts >= 0) t = {ReadTS(p + o.pts), true, 0, false};
  if (o.dts >= 0) {
    t.dts = ReadTS(p + o.dts);
    t.has_dts = true;
  }
  return t;
}

void ShiftPES(uint8_t* p, int64_t delta) {
  if (delta == 0) return;
  PESOffsets o = PESHeaderOffsets(p);
  if (o.pts >= 0) WriteTS(p + o.pts, Mod(ReadTS(p + o.pts) + delta, kPTSWrap));
  if (o.dts >= 0) WriteTS(p + o.dts, Mod(ReadTS(p + o.dts) + delta, kPTSWrap));
}

int PESPayloadStart(const uint8_t* p) {
  int a = PayloadOffset(p);
  if (a < 0 || a + 9 > kPacketSize || !StartCodeAt(p, a)) return -1;
  if (WithoutOptionalHeader(p[a + 3])) return a + 6;
  return std::min(a + 9 + p[a + 8], kPacketSize);
}

bool IsVideoPESStart(const uint8_t* p) {
  if (!PUSI(p)) return false;
  int a = PayloadOffset(p);
  return a >= 0 && a + 4 <= kPacketSize && StartCodeAt(p, a) && (p[a + 3] & 0xF0) == 0xE0;
}

size_t Resync(std::span<const uint8_t> b, size_t i) {
  const size_t n = b.size();
  for (size_t j = i + 1; j < n; ++j) {
    const void* hit = std::memchr(b.data() + j, kSyncByte, n - j);
    if (!hit) break;
    j = static_cast<const uint8_t*>(hit) - b.data();
    // A sync byte too near the end to be checked against the one a packet later is accepted
    // unconfirmed.
    if (j + kPacketSize >= n || b[j + kPacketSize] == kSyncByte) return j;
  }
  return n;
}

}  // namespace luram::tsproc
