#include "internal/tsproc/psi.h"

#include <algorithm>

namespace luram::tsproc {

PSITracker::Kind PSITracker::Observe(const uint8_t* p) {
  int pid = PID(p);
  if (pid == 0) {
    if (PUSI(p)) ParsePAT(p);
    return {true, false};
  }
  return {false, pmt_.test(pid)};
}

void PSITracker::ParsePAT(const uint8_t* p) {
  int a = PayloadOffset(p);
  if (a < 0) return;
  int s = a + p[a];  // the pointer field skips to the section
  if (s + 9 > kPacketSize || p[s + 1] != 0) return;
  int len = ((p[s + 2] & 0x0F) << 8) | p[s + 3];
  int end = std::min(s + len, kPacketSize);  // the CRC begins at s + len
  std::bitset<8192> found;
  for (int e = s + 9; e + 4 <= end; e += 4) {
    int program = (p[e] << 8) | p[e + 1];
    if (program != 0) found.set(((p[e + 2] & 0x1F) << 8) | p[e + 3]);
  }
  if (found.any()) pmt_ = found;
}

}  // namespace luram::tsproc
