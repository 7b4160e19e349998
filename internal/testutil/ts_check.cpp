/*
 * Walks a buffer in 188-byte steps and collects faults as text instead of stopping at the first.
 * The last counter, PCR and decoding time are kept per PID and compared with the next ones, while
 * a single clock, set by whichever PID last carried a PCR, bounds the presentation times that
 * follow it.
 */
#include "internal/testutil/ts_check.h"

#include <sstream>

namespace luram::testutil {

namespace {

constexpr int64_t kPCRWrap = (int64_t{1} << 33) * 300;
constexpr int64_t kTSWrap = int64_t{1} << 33;
// Muxers keep presentation within a second or two of the clock.
constexpr int64_t kMaxPTSLead = 5 * 90'000;

// Turns a difference of two wrapping counters into the shortest signed distance, from -wrap/2 up
// to but not including wrap/2. A timestamp going from 2^33 - 10 to 5 has a raw difference of 15 -
// 2^33, which comes out as a step of 15 rather than a huge jump back.
int64_t Wrapped(int64_t d, int64_t wrap) {
  d %= wrap;
  if (d < 0) d += wrap;
  return d >= wrap / 2 ? d - wrap : d;
}

// The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit that the masks and
// shifts drop.
int64_t Stamp(const uint8_t* b) {
  return ((int64_t{b[0]} & 0x0E) << 29) | (int64_t{b[1]} << 22) | ((int64_t{b[2]} & 0xFE) << 14) |
         (int64_t{b[3]} << 7) | (b[4] >> 1);
}

}  // namespace

std::string TSReport::Summary() const {
  std::ostringstream s;
  s << packets << " packets, " << problems.size() << " problems";
  for (size_t i = 0; i < problems.size() && i < 10; ++i) s << "\n  " << problems[i];
  return s.str();
}

TSReport CheckTS(std::span<const uint8_t> ts) {
  TSReport r;
  auto problem = [&](int64_t n, const std::string& what) {
    r.problems.push_back("packet " + std::to_string(n) + ": " + what);
  };
  if (ts.size() % 188 != 0) r.problems.push_back("length " + std::to_string(ts.size()) + " is not whole packets");
  std::map<int, int> last_cc;
  std::map<int, int64_t> last_pcr, last_dts;
  // The program clock, from whichever PID carries it: a presentation time
  // far from it is a timestamp that was moved without the clock (or the
  // reverse), which players show as a freeze or a jump.
  bool have_clock = false;
  int64_t clock = 0;  // 90 kHz
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const uint8_t* p = ts.data() + off;
    const int64_t n = r.packets++;
    if (p[0] != 0x47) {
      problem(n, "no sync byte");
      continue;
    }
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const bool pusi = p[1] & 0x40;
    const int afc = (p[3] >> 4) & 3;
    const bool payload = afc & 1, adaptation = afc & 2;
    const int cc = p[3] & 0x0F;
    if (pid != 0x1FFF) {
      auto it = last_cc.find(pid);
      if (it != last_cc.end()) {
        // The counter moves only with payload, and 15 is followed by 0. A repeated payload packet
        // is therefore reported as well. The value seen becomes the new reference either way, so
        // one gap gives one problem.
        int want = payload ? (it->second + 1) & 0x0F : it->second;
        if (cc != want) {
          problem(n, "pid " + std::to_string(pid) + " continuity " + std::to_string(it->second) + " -> " +
                         std::to_string(cc));
        }
      }
      last_cc[pid] = cc;
    }
    int at = 4;
    if (adaptation) {
      int len = p[4];
      at = 5 + len;
      // Seven bytes are the least that hold the flags byte and the six PCR bytes.
      if (len >= 7 && (p[5] & 0x10)) {
        int64_t base = (int64_t{p[6]} << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
        int64_t pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
        ++r.pcrs;
        auto it = last_pcr.find(pid);
        if (it != last_pcr.end()) {
          int64_t d = Wrapped(pcr - it->second, kPCRWrap);
          if (d <= 0) problem(n, "pid " + std::to_string(pid) + " PCR steps back by " + std::to_string(-d));
          if (d > r.max_pcr_step) r.max_pcr_step = d;
        }
        last_pcr[pid] = pcr;
        have_clock = true;
        clock = pcr / 300;
      }
    }
    // Fourteen bytes reach the end of the PTS: nine of fixed PES header and five of timestamp.
    // Starts with less room are skipped.
    if (!payload || !pusi || at + 14 > 188) continue;
    const uint8_t* e = p + at;
    if (e[0] != 0 || e[1] != 0 || e[2] != 1 || e[3] < 0xC0 || e[3] > 0xEF || (e[6] & 0xC0) != 0x80) continue;
    int flags = e[7] >> 6;
    if (!(flags & 2)) continue;
    int64_t t = Stamp(e + 9);
    if (have_clock) {
      int64_t lead = Wrapped(t - clock, kTSWrap);
      if (lead > kMaxPTSLead || lead < -kMaxPTSLead) {
        problem(n, "pid " + std::to_string(pid) + " PTS " + std::to_string(lead / 90) + " ms from the PCR");
      }
    }
    // With both stamps present the DTS follows the PTS; otherwise the PTS stands in as the
    // decoding time.
    if (flags == 3 && at + 19 <= 188) t = Stamp(e + 14);
    ++r.pes_starts[pid];
    r.dts[pid].push_back(t);
    auto it = last_dts.find(pid);
    if (it != last_dts.end()) {
      int64_t d = Wrapped(t - it->second, kTSWrap);
      if (d <= 0) problem(n, "pid " + std::to_string(pid) + " DTS does not advance (" + std::to_string(d) + ")");
      if (d > r.max_dts_step) r.max_dts_step = d;
    }
    last_dts[pid] = t;
  }
  return r;
}

}  // namespace luram::testutil
