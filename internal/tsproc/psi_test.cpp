/*
 * Checks which PIDs the tracker learns from a PAT and what ParsePMT reads from a PMT, including
 * sections that the packet's end cuts off. The local PAT builder can shape sections freely, with
 * several programs, a foreign table id or a shifted start. What was learned is tested from
 * outside, by observing a further packet on a PID and looking at its classification.
 */
#include "internal/tsproc/psi.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/testutil/ts_gen.h"

namespace luram::tsproc {
namespace {

using testutil::PATPacket;

// A PAT packet with the given (program, pid) entries, table id and pointer field.
std::vector<uint8_t> PAT(std::vector<std::pair<int, int>> entries, int table_id = 0, int pointer = 0,
                         int extra_len = 0) {
  // With pointer 176 the fixed fields reach index 188, so they need this room until the resize
  // cuts the packet to size.
  std::vector<uint8_t> p(200, 0xFF);  // room for a section that overruns
  p[0] = 0x47;
  p[1] = 0x40;
  p[2] = 0x00;
  p[3] = 0x10;
  p[4] = static_cast<uint8_t>(pointer);
  int s = 4 + pointer;  // the section starts at s + 1
  // The length counts what follows it: 5 fixed bytes, 4 per entry and 4 for the CRC. One program
  // gives 13.
  int len = 5 + 4 * static_cast<int>(entries.size()) + 4 + extra_len;
  p[s + 1] = static_cast<uint8_t>(table_id);
  p[s + 2] = static_cast<uint8_t>(0xB0 | (len >> 8));
  p[s + 3] = static_cast<uint8_t>(len);
  p[s + 4] = 0;
  p[s + 5] = 1;
  p[s + 6] = 0xC1;
  p[s + 7] = 0;
  p[s + 8] = 0;
  int e = s + 9;
  for (auto [program, pid] : entries) {
    // The length still counts the entries left out here, as in a section that continues in the
    // next packet. From byte 13, 43 of the 50 entries fit, so 0x22A is the last PID.
    if (e + 4 > 188) break;
    p[e] = static_cast<uint8_t>(program >> 8);
    p[e + 1] = static_cast<uint8_t>(program);
    p[e + 2] = static_cast<uint8_t>(0xE0 | (pid >> 8));
    p[e + 3] = static_cast<uint8_t>(pid);
    e += 4;
  }
  // The CRC bytes keep the 0xFF fill. Read as an entry they would name PID 0x1FFF, which is what
  // the CRC case looks for.
  p.resize(188);
  return p;
}

std::vector<uint8_t> On(int pid) { return testutil::RawPacket(pid, 0, true); }

TEST(PSITracker, LearnsPMTPIDsFromThePAT) {
  std::vector<std::pair<int, int>> many;
  for (int i = 0; i < 50; ++i) many.push_back({i + 1, 0x200 + i});
  // With pointer 176 the fixed fields would end one byte past the packet, so nothing is learned
  // and the first PID stays -1.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> pats;  // observed in order
    std::vector<int> pmt;                    // PIDs then classified as PMT
    std::vector<int> not_pmt;
    int first;  // the first program's PMT PID
  } cases[] = {
      {"one program", {PATPacket(0x1000)}, {0x1000}, {0x100, 0}, 0x1000},
      {"several programs", {PAT({{1, 0x30}, {2, 0x31}})}, {0x30, 0x31}, {0x32}, 0x30},
      {"network PID entry is not a PMT", {PAT({{0, 0x10}, {1, 0x30}})}, {0x30}, {0x10}, 0x30},
      {"a PAT without programs keeps the last set", {PAT({{1, 0x30}}), PAT({{0, 0x10}})}, {0x30}, {0x10}, 0x30},
      {"a newer PAT replaces the set", {PAT({{1, 0x30}}), PAT({{1, 0x40}})}, {0x40}, {0x30}, 0x40},
      {"another table id is ignored", {PAT({{1, 0x30}}, 0x02)}, {}, {0x30}, -1},
      {"pointer field skips to the section", {PAT({{1, 0x30}}, 0, 20)}, {0x30}, {}, 0x30},
      {"section continued: read to the packet's end", {PAT(many)}, {0x200, 0x22A}, {0x22B}, 0x200},
      {"section past the end of the packet", {PAT({{1, 0x30}}, 0, 176)}, {}, {0x30}, -1},
      {"CRC bytes are not entries", {PAT({{1, 0x30}}, 0, 0, 0)}, {0x30}, {0x1FFF}, 0x30},
  };
  for (const Case& c : cases) {
    PSITracker t;
    for (const auto& pat : c.pats) {
      PSITracker::Kind k = t.Observe(pat.data());
      EXPECT_TRUE(k.pat && !k.pmt) << c.name;
    }
    EXPECT_EQ(t.FirstPMTPID(), c.first) << c.name;
    for (int pid : c.pmt) EXPECT_TRUE(t.Observe(On(pid).data()).pmt) << c.name << " pid " << pid;
    for (int pid : c.not_pmt) {
      // Observe treats PID 0 as the PAT itself, so it is not probed like the others.
      if (pid == 0) continue;
      EXPECT_FALSE(t.Observe(On(pid).data()).pmt) << c.name << " pid " << pid;
    }
  }
}

TEST(PSITracker, OnlyAPATStartIsParsed) {
  PSITracker t;
  auto pat = PATPacket(0x1000);
  pat[1] &= ~0x40;  // a continuation of a section
  PSITracker::Kind k = t.Observe(pat.data());
  // The packet still counts as PAT by its PID alone, though nothing is learned from it.
  EXPECT_TRUE(k.pat);
  EXPECT_FALSE(t.Observe(On(0x1000).data()).pmt);
}

TEST(ParsePMT, NamesTheClockAndThePicture) {
  // Where pmt is false the two PIDs are placeholders that are not compared. Audio alone shows the
  // fallback to the first stream.
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool pmt;
    int pcr_pid, content_pid;
  } cases[] = {
      {"video and audio", testutil::PMTPacket(0x1000, 0x100, 0x100, 0x101), true, 0x100, 0x100},
      {"the clock on the audio", testutil::PMTPacket(0x1000, 0x101, 0x200, 0x101), true, 0x101, 0x200},
      {"audio alone", testutil::PMTPacket(0x1000, 0x101, -1, 0x101), true, 0x101, 0x101},
      {"no clock", testutil::PMTPacket(0x1000, -1, 0x100, 0x101), true, -1, 0x100},
      {"a PAT", PATPacket(0x1000), false, 0, 0},
      {"no section start", testutil::RawPacket(0x1000, 0), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PMTInfo> got = ParsePMT(c.packet.data());
    ASSERT_EQ(got.has_value(), c.pmt);
    if (!got) continue;
    EXPECT_EQ(got->pcr_pid, c.pcr_pid);
    EXPECT_EQ(got->content_pid, c.content_pid);
  }
  // A pointer field or lengths that run past the packet read nothing beyond it.
  std::vector<uint8_t> bad = testutil::PMTPacket(0x1000, 0x100, 0x100, 0x101);
  // 0xB7 is 183, which puts the section at 5 + 183 = 188, the first byte past the packet; 0xFF
  // goes further still.
  for (int v : {0xB7, 0xFF}) {
    bad[4] = static_cast<uint8_t>(v);
    EXPECT_FALSE(ParsePMT(bad.data()));
  }
  bad = testutil::PMTPacket(0x1000, 0x100, 0x100, 0x101);
  bad[6] = 0xBF;   // a section length of 4095
  bad[15] = 0xFF;  // a program info length beyond the packet
  auto got = ParsePMT(bad.data());
  ASSERT_TRUE(got);
  // The end is capped at 188 and the first stream entry would lie beyond it, so no stream is read,
  // yet the section still counts as a PMT.
  EXPECT_EQ(got->content_pid, -1);
}

}  // namespace
}  // namespace luram::tsproc
