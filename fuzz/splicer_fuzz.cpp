// Fuzzes the splicer and the PSI tracker with arbitrary bytes cut into reads
// of arbitrary length, with reconnections between them. Whatever the input,
// the output is whole packets whose continuity counters never break, and
// every reconnection ends in at most one splice event (a clock that breaks
// inside a connection ends in events of its own, marked in_stream);
// splicing in place gives the same bytes as splicing into a new buffer.
//
// Built by scripts/fuzz with clang and libFuzzer; the code under test uses
// only the standard library.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/tsproc/packet.h"
#include "internal/tsproc/psi.h"
#include "internal/tsproc/splicer.h"

using namespace luram::tsproc;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first bytes steer the cuts; the rest is the stream.
  uint32_t rng = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24);
  rng |= 1;
  std::span<const uint8_t> in(data + 4, size - 4);

  int events = 0;
  int reconnects = 0;
  SplicerSettings st;
  st.on_splice = [&](const SpliceEvent& e) {
    if (!e.in_stream) ++events;
    Check(e.dropped_bytes >= 0 && e.dropped_bytes % kPacketSize == 0);
    Check(e.gap_seconds >= 0 || e.gap_seconds == -1);
  };
  st.max_skip_bytes = 64 * kPacketSize;
  Splicer s(st);
  SplicerSettings quiet = st;
  quiet.on_splice = nullptr;
  Splicer in_place(quiet);
  std::vector<uint8_t> buf;
  PSITracker in_psi, out_psi;
  PacketReader reader;
  int last_cc[8192];
  for (int& c : last_cc) c = -1;

  size_t pos = 0;
  while (pos < in.size()) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    size_t n = std::min<size_t>(1 + rng % 1500, in.size() - pos);
    if (rng % 11 == 0 && pos > 0) {
      s.Reconnected();
      in_place.Reconnected();
      reader.Reset();
      ++reconnects;
    }
    auto read = in.subspan(pos, n);
    pos += n;
    reader.Feed(read, [&](const uint8_t* p) {
      Check(p[0] == kSyncByte);
      in_psi.Observe(p);
      PESTimestamps(p);
      PESPayloadStart(p);
    });
    std::vector<uint8_t> out = s.Feed(read);
    Check(out.size() % kPacketSize == 0);
    buf.assign(in_place.Held().begin(), in_place.Held().end());
    buf.insert(buf.end(), read.begin(), read.end());
    std::span<const uint8_t> same = in_place.FeedInPlace(buf);
    Check(same.size() == out.size() && std::equal(same.begin(), same.end(), out.begin()));
    for (size_t i = 0; i < out.size(); i += kPacketSize) {
      const uint8_t* p = out.data() + i;
      Check(p[0] == kSyncByte);
      out_psi.Observe(p);
      int pid = PID(p);
      if (pid == kNullPID) continue;
      if (last_cc[pid] >= 0) Check(CC(p) == (HasPayload(p) ? (last_cc[pid] + 1) & 0x0F : last_cc[pid]));
      last_cc[pid] = CC(p);
    }
  }
  Check(events <= reconnects);
  s.ContentSeconds();
  return 0;
}
