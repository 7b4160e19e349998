// A checker of transport soundness for tests: whole 188-byte packets with
// sync bytes, continuity counters that never break per PID, PCR and
// decoding timestamps that never step back, and presentation timestamps
// that stay within a few seconds of the program clock. It parses on its own, so that it
// does not share a fault with the code it checks.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace luram::testutil {

struct TSReport {
  int64_t packets = 0;
  std::vector<std::string> problems;  // empty when the stream is sound
  int64_t pcrs = 0;
  int64_t max_pcr_step = 0;                 // largest forward PCR step, 27 MHz ticks
  int64_t max_dts_step = 0;                 // largest forward DTS (or PTS) step of any PID, 90 kHz
  std::map<int, int64_t> pes_starts;        // PES with a timestamp, by PID
  std::map<int, std::vector<int64_t>> dts;  // decoding time of each such PES, by PID

  bool Sound() const { return problems.empty(); }
  // The first few problems, one per line.
  std::string Summary() const;
};

// Checks ts. PID 8191 packets are exempt from the counter check.
TSReport CheckTS(std::span<const uint8_t> ts);

}  // namespace luram::testutil
