// PSITracker tells PAT and PMT packets apart in a transport stream: it learns
// the PMT PIDs from the latest usable PAT.
//
// Thread-safety: none; one tracker belongs to one task (or one lock).
#pragma once

#include <bitset>
#include <cstdint>

#include "internal/tsproc/packet.h"

namespace luram::tsproc {

class PSITracker {
 public:
  struct Kind {
    bool pat = false;
    bool pmt = false;
  };

  // Classifies one packet; a PAT that starts in it (PUSI) is parsed first.
  Kind Observe(const uint8_t* p);

  bool IsPMTPID(int pid) const { return pmt_.test(pid); }

 private:
  // Learns the PMT PIDs of a PAT section that starts in p, as far as p goes.
  // A PAT without any program leaves the known PIDs as they are.
  void ParsePAT(const uint8_t* p);

  std::bitset<8192> pmt_;
};

}  // namespace luram::tsproc
