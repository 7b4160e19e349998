/*
 * Reads PAT and PMT sections out of single packets, without joining a section that continues in
 * the next one. Observe must see the PAT before it can recognise PMT packets, whose contents
 * ParsePMT then reads independently of the tracker.
 */
#include "internal/tsproc/psi.h"

#include <algorithm>

namespace luram::tsproc {

namespace {

// A type not listed here can still become the content PID, as the first stream of a PMT without a
// listed type.
bool IsVideoStreamType(uint8_t t) {
  switch (t) {
    case 0x01:
    case 0x02:
    case 0x10:
    case 0x1B:
    case 0x24:
    case 0x42:
    case 0xD1:
    case 0xEA:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<PMTInfo> ParsePMT(const uint8_t* p) {
  if (!PUSI(p)) return std::nullopt;
  int a = PayloadOffset(p);
  if (a < 0) return std::nullopt;
  int s = a + 1 + p[a];  // the pointer field skips to the section
  // The 12 fixed bytes must fit before any is read; this check comes first because s can lie past
  // the packet.
  if (s + 12 > kPacketSize || p[s] != 0x02) return std::nullopt;
  int len = ((p[s + 1] & 0x0F) << 8) | p[s + 2];
  int end = std::min(s + 3 + len - 4, kPacketSize);  // the CRC ends the section
  PMTInfo info;
  int pcr = ((p[s + 8] & 0x1F) << 8) | p[s + 9];
  if (pcr != kNullPID) info.pcr_pid = pcr;
  int info_len = ((p[s + 10] & 0x0F) << 8) | p[s + 11];
  int first = -1;
  for (int e = s + 12 + info_len; e + 5 <= end; e += 5 + (((p[e + 3] & 0x0F) << 8) | p[e + 4])) {
    int pid = ((p[e + 1] & 0x1F) << 8) | p[e + 2];
    if (first < 0) first = pid;
    if (IsVideoStreamType(p[e])) {
      info.content_pid = pid;
      break;
    }
  }
  if (info.content_pid < 0) info.content_pid = first;
  return info;
}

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
  // Here s is the byte before the section, unlike in ParsePMT. With s = 4 and length 13, entries
  // run from 13 to 17: one program.
  int s = a + p[a];  // the pointer field skips to the section
  if (s + 9 > kPacketSize || p[s + 1] != 0) return;
  int len = ((p[s + 2] & 0x0F) << 8) | p[s + 3];
  int end = std::min(s + len, kPacketSize);  // the CRC begins at s + len
  std::bitset<8192> found;
  int first = -1;
  for (int e = s + 9; e + 4 <= end; e += 4) {
    int program = (p[e] << 8) | p[e + 1];
    if (program == 0) continue;
    int pid = ((p[e + 2] & 0x1F) << 8) | p[e + 3];
    found.set(pid);
    if (first < 0) first = pid;
  }
  // The set is replaced whole, so PIDs of vanished programs are forgotten.
  if (found.any()) {
    pmt_ = found;
    first_pmt_ = first;
  }
}

}  // namespace luram::tsproc
