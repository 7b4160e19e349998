// PSITracker tells PAT and PMT packets apart in a transport stream: it learns
// the PMT PIDs from the latest usable PAT.
//
// Thread-safety: none; one tracker belongs to one task (or one lock).
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

#include "internal/tsproc/packet.h"

namespace luram::tsproc {

// What a program's PMT names: the PID of its clock and of its picture.
struct PMTInfo {
  int pcr_pid = -1;      // -1: none (the PMT names PID 8191)
  int content_pid = -1;  // the first video stream, else the first stream; -1: none
};
// The PMT section that starts in p (PUSI), as far as p goes; nothing when p
// holds no PMT section.
std::optional<PMTInfo> ParsePMT(const uint8_t* p);

class PSITracker {
 public:
  struct Kind {
    bool pat = false;
    bool pmt = false;
  };

  // Classifies one packet; a PAT that starts in it (PUSI) is parsed first.
  Kind Observe(const uint8_t* p);

  bool IsPMTPID(int pid) const { return pmt_.test(pid); }
  // The PMT PID of the first program the latest usable PAT lists; -1 before
  // one. A multiplex of several programs is recorded by its first.
  int FirstPMTPID() const { return first_pmt_; }

 private:
  // Learns the PMT PIDs of a PAT section that starts in p, as far as p goes.
  // A PAT without any program leaves the known PIDs as they are.
  void ParsePAT(const uint8_t* p);

  std::bitset<8192> pmt_;
  int first_pmt_ = -1;
};

}  // namespace luram::tsproc
