/*
 * Checks the packet field functions against hand-built packets, and the packet walk against byte
 * streams with junk in them and cuts at awkward places. Make fills a packet with 0xFF and sets its
 * header, and PESStart lays a PES header over that, so that a case can put a field exactly at the
 * packet's end or one byte past it. The walk tests join generated packets instead, insert junk and
 * feed the result to a PacketReader in pieces. Case names go into the failure messages, since many
 * cases share one assertion.
 */
#include "internal/tsproc/packet.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "internal/testutil/ts_gen.h"

namespace luram::tsproc {
namespace {

using Packet = std::array<uint8_t, kPacketSize>;

// A packet of pid with the given adaptation field length (-1: none) and payload flag.
Packet Make(int pid, int af_len, bool payload, uint8_t af_flags = 0) {
  Packet p;
  // With this fill the payload holds no 00 00 01 start code, so a packet straight from here serves
  // as one without a PES start.
  p.fill(0xFF);
  p[0] = kSyncByte;
  p[1] = static_cast<uint8_t>(pid >> 8);
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>((af_len >= 0 ? 0x20 : 0) | (payload ? 0x10 : 0) | 0x07);
  if (af_len >= 0) {
    p[4] = static_cast<uint8_t>(af_len);
    // An adaptation field of length 0 has no flags byte: byte 5 is then the first payload byte and
    // stays 0xFF.
    if (af_len > 0) p[5] = af_flags;
  }
  return p;
}

// A PES start of stream id with the PTS_DTS flags, its header at offset a.
Packet PESStart(int a, uint8_t stream_id, int flags, uint8_t header_len = 10) {
  // The payload starts at 5 plus the adaptation length, so a header at 20 needs a length of 15.
  // Offset 4 is reached only without an adaptation field.
  Packet p = Make(0x100, a == 4 ? -1 : a - 5, true);
  p[1] |= 0x40;
  uint8_t* e = p.data() + a;
  // The shift turns flags 3 into 0xC0 (PTS and DTS), 2 into 0x80 (PTS only) and 1 into 0x40. The
  // default header length of 10 has room for two 5-byte timestamps, whose bytes stay 0xFF.
  uint8_t hdr[] = {0, 0, 1, stream_id, 0, 0, 0x80, static_cast<uint8_t>(flags << 6), header_len};
  // The bound keeps a header placed near the end from being written past the array.
  for (size_t i = 0; i < sizeof hdr && a + i < kPacketSize; ++i) e[i] = hdr[i];
  return p;
}

TEST(Packet, HeaderFields) {
  Packet p = Make(0x1ABC & 0x1FFF, -1, true);
  p[1] |= 0x40;
  // 0x3B sets the adaptation and payload bits above counter 11, and byte 1 carries PUSI above the
  // PID's high bits, so a missing mask would show in CC or PID.
  p[3] = 0x3B;
  EXPECT_EQ(PID(p.data()), 0x1ABC & 0x1FFF);
  EXPECT_TRUE(PUSI(p.data()));
  EXPECT_TRUE(HasAdaptation(p.data()));
  EXPECT_TRUE(HasPayload(p.data()));
  EXPECT_EQ(CC(p.data()), 0x0B);
}

// Length 182 puts the payload at 5 + 182 = 187, the last byte; 183 gives 188, which leaves none.
// The row without payload shows that the random access flag is read regardless.
TEST(Packet, PayloadOffsetAndRandomAccess) {
  struct Case {
    const char* name;
    int af_len;
    bool payload;
    uint8_t flags;
    int offset;
    bool rai;
  } cases[] = {
      {"payload only", -1, true, 0, 4, false},
      {"no payload", 10, false, 0x40, -1, true},
      {"adaptation of 10", 10, true, 0, 15, false},
      {"adaptation ends at the last byte", 182, true, 0, 187, false},
      {"adaptation claims the whole packet", 183, true, 0, -1, false},
      {"empty adaptation: no flags byte", 0, true, 0x40, 5, false},
      {"random access", 1, true, 0x40, 6, true},
  };
  for (const Case& c : cases) {
    Packet p = Make(0x100, c.af_len, c.payload, c.flags);
    if (c.af_len == 0) p[5] = 0x40;  // the first payload byte, not a flags byte
    EXPECT_EQ(PayloadOffset(p.data()), c.offset) << c.name;
    EXPECT_EQ(RandomAccess(p.data()), c.rai) << c.name;
  }
}

// The signed range is half open: wrap/2 - 1 stays positive, while wrap/2 itself becomes -wrap/2. A
// PTS 90'000 below the wrap reads as one second back.
TEST(Packet, ModAndSignedDelta) {
  struct Case {
    int64_t v, wrap, mod, delta;
  } cases[] = {
      {0, kPCRWrap, 0, 0},
      {-1, kPCRWrap, kPCRWrap - 1, -1},
      {kPCRWrap + 5, kPCRWrap, 5, 5},
      {kPCRWrap / 2 - 1, kPCRWrap, kPCRWrap / 2 - 1, kPCRWrap / 2 - 1},
      {kPCRWrap / 2, kPCRWrap, kPCRWrap / 2, -1'288'490'188'800},
      {-kPCRWrap / 2, kPCRWrap, kPCRWrap / 2, -kPCRWrap / 2},
      {kPTSWrap - 90'000, kPTSWrap, kPTSWrap - 90'000, -90'000},
      {int64_t{1} << 32, kPTSWrap, int64_t{1} << 32, -(int64_t{1} << 32)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mod(c.v, c.wrap), c.mod) << c.v;
    EXPECT_EQ(SignedDelta(c.v, c.wrap), c.delta) << c.v;
  }
}

TEST(Packet, PCRRoundTrip) {
  // 299 is the largest extension over base 0, and 300 carries into the base. The last two values
  // lie outside the range and are reduced into it.
  struct Case {
    int64_t set, read;
  } cases[] = {
      {0, 0},        {299, 299},         {300, 300}, {123'456'789'012, 123'456'789'012}, {kPCRWrap - 1, kPCRWrap - 1},
      {kPCRWrap, 0}, {-1, kPCRWrap - 1},
  };
  for (const Case& c : cases) {
    // Length 7 is the shortest field that holds a PCR: one flags byte and six PCR bytes. The
    // absent cases below take away one condition each.
    Packet p = Make(0x100, 7, true, 0x10);
    SetPCR(p.data(), c.set);
    PCRValue v = PCR(p.data());
    EXPECT_TRUE(v.present);
    EXPECT_EQ(v.value, c.read) << c.set;
    EXPECT_EQ(p[10] & 0x7E, 0x7E) << "reserved bits";
  }
  struct Absent {
    const char* name;
    Packet p;
  } absent[] = {
      {"no adaptation", Make(0x100, -1, true)},
      {"adaptation too short", Make(0x100, 6, true, 0x10)},
      {"flag clear", Make(0x100, 7, true, 0x40)},
  };
  for (const Absent& a : absent) EXPECT_FALSE(PCR(a.p.data()).present) << a.name;
}

TEST(Packet, TimestampFieldRoundTrip) {
  // 0x1'2345'6789 has bit 32 set, so the bits that share the first byte with the prefix are
  // exercised too; kPTSWrap - 1 sets all 33.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{0x1'2345'6789}, kPTSWrap - 1}) {
    uint8_t b[5] = {0x30, 0, 0, 0, 0};
    WriteTS(b, v);
    EXPECT_EQ(ReadTS(b), v);
    EXPECT_EQ(b[0] & 0xF0, 0x30) << "the top four bits stay";
    EXPECT_EQ(b[0] & 1, 1);
    EXPECT_EQ(b[2] & 1, 1);
    EXPECT_EQ(b[4] & 1, 1);
  }
}

TEST(Packet, PESHeaderOffsets) {
  struct Case {
    const char* name;
    Packet p;
    int pts, dts;
  };
  Packet no_pusi = PESStart(4, 0xE0, 3);
  no_pusi[1] &= ~0x40;
  Packet bad_marker = PESStart(4, 0xE0, 3);
  // The top two bits of this byte must be 10; 0x40 makes them 01.
  bad_marker[4 + 6] = 0x40;
  Packet no_start = PESStart(4, 0xE0, 3);
  no_start[4 + 2] = 0x02;
  // The PTS lies 9 bytes into the header and the DTS 14, hence 13 and 18 from offset 4. From 170
  // the DTS would take bytes 184 to 188, one too many; from 175 the PTS already would.
  Case cases[] = {
      {"PTS and DTS", PESStart(4, 0xE0, 3), 13, 18},
      {"PTS only", PESStart(4, 0xC0, 2), 13, -1},
      {"no timestamps", PESStart(4, 0xE0, 0), -1, -1},
      {"DTS flag alone", PESStart(4, 0xE0, 1), -1, -1},
      {"header after adaptation", PESStart(20, 0xE0, 3), 29, 34},
      {"DTS would pass the end", PESStart(170, 0xE0, 3), 179, -1},
      {"header would pass the end", PESStart(175, 0xE0, 3), -1, -1},
      {"padding stream", PESStart(4, 0xBE, 3), -1, -1},
      {"private stream 2", PESStart(4, 0xBF, 3), -1, -1},
      {"no PUSI", no_pusi, -1, -1},
      {"marker bits", bad_marker, -1, -1},
      {"no start code", no_start, -1, -1},
  };
  for (const Case& c : cases) {
    PESOffsets o = PESHeaderOffsets(c.p.data());
    EXPECT_EQ(o.pts, c.pts) << c.name;
    EXPECT_EQ(o.dts, c.dts) << c.name;
  }
}

TEST(Packet, ShiftPESWrapsAndKeepsOthers) {
  std::vector<uint8_t> payload(100, 0xAB);
  // The PTS is 10 ticks below the wrap, so a shift of 20 carries it to 10, while the DTS stays
  // below the wrap: each field wraps on its own.
  auto pes = testutil::PESBytes(0xE0, kPTSWrap - 10, kPTSWrap - 3610, payload);
  std::vector<uint8_t> ts;
  int cc = 0;
  testutil::Packetize(ts, 0x100, pes, cc);
  ShiftPES(ts.data(), 20);
  PESTimes t = PESTimestamps(ts.data());
  ASSERT_TRUE(t.has_pts && t.has_dts);
  EXPECT_EQ(t.pts, 10);
  EXPECT_EQ(t.dts, kPTSWrap - 3590);
  std::vector<uint8_t> before = ts;
  ShiftPES(ts.data(), 0);
  EXPECT_EQ(ts, before);
  Packet plain = Make(0x100, -1, true);
  Packet copy = plain;
  ShiftPES(plain.data(), 1000);
  EXPECT_EQ(plain, copy) << "a packet without a PES start is left alone";
}

TEST(Packet, PESPayloadStartAndVideo) {
  struct Case {
    const char* name;
    Packet p;
    int start;
    bool video;
  };
  Packet no_pusi = PESStart(4, 0xE0, 2, 5);
  no_pusi[1] &= ~0x40;
  // The payload follows 9 fixed bytes and the header length: 4 + 9 + 5 = 18. A padding stream has
  // only 6 fixed bytes, and 100 + 9 + 200 is capped at 188. Without PUSI the start is still found
  // from the bytes, but the packet is not taken as a video start.
  Case cases[] = {
      {"video with 5 header bytes", PESStart(4, 0xE0, 2, 5), 18, true},
      {"audio", PESStart(4, 0xC0, 2, 5), 18, false},
      {"padding: no optional header", PESStart(4, 0xBE, 0), 10, false},
      {"header length past the end", PESStart(100, 0xE1, 2, 200), 188, true},
      {"continuation packet", Make(0x100, -1, true), -1, false},
      {"start without PUSI", no_pusi, 18, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PESPayloadStart(c.p.data()), c.start) << c.name;
    EXPECT_EQ(IsVideoPESStart(c.p.data()), c.video) << c.name;
  }
}

std::vector<uint8_t> Packets(int n, int first_cc = 0) {
  std::vector<uint8_t> b;
  for (int i = 0; i < n; ++i) {
    // Consecutive counters give away a packet that is lost, doubled or out of order.
    auto p = testutil::RawPacket(0x100, first_cc + i);
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

TEST(PacketReader, CutsAndResynchronises) {
  const auto five = Packets(5);
  auto with = [](std::vector<uint8_t> b, size_t at, std::vector<uint8_t> junk) {
    b.insert(b.begin() + static_cast<long>(at), junk.begin(), junk.end());
    return b;
  };
  // Five packets are 940 bytes. Without the last 40, four packets take 752 and 148 stay held; pure
  // garbage is dropped, not held.
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::vector<size_t> cuts;  // feed boundaries
    int packets;               // whole packets handed out
    size_t held;
  } cases[] = {
      {"whole packets", five, {}, 5, 0},
      {"100 then 88 bytes", Packets(1), {100}, 1, 0},
      {"cut in every packet", five, {1, 190, 400, 563, 939}, 5, 0},
      {"garbage between packets", with(five, 376, std::vector<uint8_t>(50, 0x00)), {}, 5, 0},
      {"garbage with an unconfirmed sync byte", with(five, 376, {0x00, 0x47, 0x01, 0x47, 0x47, 0x02}), {}, 5, 0},
      {"garbage before the first packet", with(five, 0, {0x01, 0x02, 0x03}), {}, 5, 0},
      {"garbage split across feeds", with(five, 188, std::vector<uint8_t>(300, 0x11)), {200, 450}, 5, 0},
      {"partial last packet is held", std::vector<uint8_t>(five.begin(), five.end() - 40), {}, 4, 148},
      {"nothing but garbage", std::vector<uint8_t>(1000, 0x12), {}, 0, 0},
  };
  for (const Case& c : cases) {
    PacketReader r;
    int n = 0;
    bool whole = true;
    size_t prev = 0;
    std::vector<size_t> cuts = c.cuts;
    // The end of the input is the last boundary, so a case without cuts is one single feed.
    cuts.push_back(c.input.size());
    for (size_t cut : cuts) {
      r.Feed(std::span(c.input).subspan(prev, cut - prev), [&](const uint8_t* p) {
        whole = whole && p[0] == kSyncByte && PID(p) == 0x100 && CC(p) == n % 16;
        ++n;
      });
      prev = cut;
    }
    EXPECT_EQ(n, c.packets) << c.name;
    EXPECT_TRUE(whole) << c.name;
    EXPECT_EQ(r.Held(), c.held) << c.name;
  }
}

TEST(PacketReader, AnyCuttingGivesTheSamePackets) {
  // Junk that leaves a partial packet without a sync byte at its head, and
  // unconfirmed sync bytes near the cuts.
  std::vector<uint8_t> in = Packets(40);
  // Inserted behind the PID, these bytes push the packet's own last three past its 188, where the
  // walk has to resynchronise.
  in.insert(in.begin() + 188 * 7 + 3, {0x00, 0x47, 0x11});
  // A run longer than a packet lets its first sync bytes confirm later ones, so false packets come
  // out. The test asks for the same packets under every cutting, not for the original 40.
  in.insert(in.begin() + 188 * 20, 250, 0x47);
  in.insert(in.begin() + 188 * 30 + 100, {0x47});
  auto walk = [&](const std::vector<size_t>& sizes) {
    PacketReader r;
    std::vector<uint8_t> got;
    size_t at = 0;
    for (size_t k = 0; at < in.size(); ++k) {
      size_t n = std::min(sizes[k % sizes.size()], in.size() - at);
      // The bytes are copied at once because p may point into the reader's join buffer, which a
      // later feed overwrites.
      r.Feed(std::span(in).subspan(at, n), [&](const uint8_t* p) { got.insert(got.end(), p, p + kPacketSize); });
      at += n;
    }
    return std::pair(got, r.Held());
  };
  const auto whole = walk({in.size()});
  ASSERT_GT(whole.first.size(), 30u * kPacketSize);
  // Sizes 187 and 189 move the cut by one byte per packet, so it passes through the different
  // positions within a packet.
  for (const std::vector<size_t>& sizes :
       std::vector<std::vector<size_t>>{{1}, {7}, {187}, {188}, {189}, {100, 88}, {376, 1}, {5, 400, 33, 1000}}) {
    EXPECT_EQ(walk(sizes), whole) << "first feed size " << sizes[0];
  }
}

TEST(PacketReader, SyncByteWithinTheLastPacketLengthIsTaken) {
  // Fewer bytes than a packet are held as they are; with the next feed the
  // sync byte near the end of the input is taken without confirmation.
  std::vector<uint8_t> in = {0x01, 0x02};
  auto one = Packets(1);
  in.insert(in.end(), one.begin(), one.end() - 20);
  PacketReader r;
  int n = 0;
  r.Feed(in, [&](const uint8_t*) { ++n; });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(r.Held(), 170u);
  // The 170 held bytes and these 20 make 190. The sync byte at 2 is accepted because its packet
  // ends at 2 + 188 = 190, the end of the input. A wrong counter adds 100, so the check for 1
  // covers count and content.
  r.Feed(std::span(one).last(20), [&](const uint8_t* p) { n += CC(p) == 0 ? 1 : 100; });
  EXPECT_EQ(n, 1);
  r.Reset();
  EXPECT_EQ(r.Held(), 0u);
}

}  // namespace
}  // namespace luram::tsproc
