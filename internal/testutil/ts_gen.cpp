/*
 * Builds a transport stream in memory, one frame at a time. PESBytes puts timestamps in front of a
 * payload, Packetize cuts the result into 188-byte packets, and TSGen drives both from its
 * options, adding PAT and PMT when due. The timeline (dts_), the content index (frame_) and the
 * cadence count (emitted_) are separate, so a test can move the first two without shifting the PSI
 * or random-access rhythm. cc_ holds the next continuity counter of each PID and carries on
 * between calls.
 */
#include "internal/testutil/ts_gen.h"

#include <algorithm>
#include <cstring>

namespace luram::testutil {

namespace {

// Writes v as groups of 3, 15 and 15 bits, each closed by a marker bit of 1, with marker in the
// top four bits of the first byte. For marker 2 and v = 900000 the bytes are 21 00 37 77 41 in
// hex.
void PutTS(uint8_t* b, int marker, int64_t v) {
  b[0] = static_cast<uint8_t>((marker << 4) | ((v >> 29) & 0x0E) | 1);
  b[1] = static_cast<uint8_t>(v >> 22);
  b[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
  b[3] = static_cast<uint8_t>(v >> 7);
  b[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

// The PCR of an adaptation field that starts at byte 4 of p.
void PutPCR(uint8_t* p, int64_t pcr) {
  // A PCR is a 33-bit base at 90 kHz and a remainder of 0 to 299 at 27 MHz. The modulo wraps the
  // whole value where the base would overflow.
  int64_t v = pcr % ((int64_t{1} << 33) * 300);
  int64_t base = v / 300, ext = v % 300;
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  // This byte shares the base's last bit, six reserved bits set to 1, and the ninth bit of the
  // remainder.
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
  p[11] = static_cast<uint8_t>(ext);
}

// Deterministic payload bytes of frame k of a stream.
void FillContent(std::vector<uint8_t>& b, size_t n, uint32_t seed, int64_t k, int stream) {
  // The start state mixes seed, frame number and stream, so the video (0) and audio (1) of one
  // frame get different bytes. Nothing carries over from earlier frames, which is what makes
  // content repeatable after SetFrame.
  uint64_t x =
      (uint64_t{seed} << 40) ^ (static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(stream);
  b.resize(n);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<uint8_t>(x);
  }
}

// Appends the CRC, high byte first, and places the section after a pointer field of 0; the rest of
// the packet stays 0xFF stuffing. The section and its CRC must fit in the 183 bytes left after the
// pointer field.
std::vector<uint8_t> SectionPacket(int pid, std::vector<uint8_t> section, int cc) {
  uint32_t crc = Crc32MPEG(section);
  for (int s = 24; s >= 0; s -= 8) section.push_back(static_cast<uint8_t>(crc >> s));
  std::vector<uint8_t> p(188, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
  p[4] = 0;  // pointer field
  std::copy(section.begin(), section.end(), p.begin() + 5);
  return p;
}

}  // namespace

// Runs from the top bit down with no final inversion, so the CRC of a section with its own CRC
// appended is 0.
uint32_t Crc32MPEG(std::span<const uint8_t> b) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t c : b) {
    crc ^= uint32_t{c} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

std::vector<uint8_t> PATPacket(int pmt_pid, int cc) {
  int len = 5 + 4 + 4;  // after the length field: header rest, one entry, CRC
  // These 12 bytes and the 4 of the CRC make 16: three up to the end of the length field, then the
  // 13 that len counts.
  std::vector<uint8_t> s = {0x00,
                            static_cast<uint8_t>(0xB0 | (len >> 8)),
                            static_cast<uint8_t>(len),
                            0x00,
                            0x01,
                            0xC1,
                            0x00,
                            0x00,
                            0x00,
                            0x01,
                            static_cast<uint8_t>(0xE0 | (pmt_pid >> 8)),
                            static_cast<uint8_t>(pmt_pid)};
  return SectionPacket(0, s, cc);
}

std::vector<uint8_t> PMTPacket(int pmt_pid, int pcr_pid, int video_pid, int audio_pid, int cc) {
  std::vector<uint8_t> es;
  auto add = [&](uint8_t type, int pid) {
    // A negative PID leaves that stream out of the table. Each entry takes five bytes, so with
    // video and audio len is 9 + 10 + 4 = 23.
    if (pid < 0) return;
    es.insert(es.end(), {type, static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid), 0xF0, 0x00});
  };
  add(0x1B, video_pid);
  add(0x0F, audio_pid);
  // PID 0x1FFF in this field tells a receiver that the program has no PCR.
  int pcr = pcr_pid < 0 ? 0x1FFF : pcr_pid;
  int len = 9 + static_cast<int>(es.size()) + 4;
  std::vector<uint8_t> s = {
      0x02, static_cast<uint8_t>(0xB0 | (len >> 8)), static_cast<uint8_t>(len), 0x00, 0x01, 0xC1, 0x00,
      0x00, static_cast<uint8_t>(0xE0 | (pcr >> 8)), static_cast<uint8_t>(pcr), 0xF0, 0x00};
  s.insert(s.end(), es.begin(), es.end());
  return SectionPacket(pmt_pid, s, cc);
}

std::vector<uint8_t> RawPacket(int pid, int cc, bool pusi, bool payload) {
  std::vector<uint8_t> p(188, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((pusi ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid);
  if (payload) {
    p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
  } else {
    p[3] = static_cast<uint8_t>(0x20 | (cc & 0x0F));
    // The length byte does not count itself: 183 more bytes fill the packet with adaptation field
    // alone.
    p[4] = 183;
    p[5] = 0;
  }
  return p;
}

std::vector<uint8_t> PESBytes(int stream_id, std::optional<int64_t> pts, std::optional<int64_t> dts,
                              std::span<const uint8_t> payload) {
  // A dts must come with a pts, since the header makes room for it only then.
  int hdr = pts ? (dts ? 10 : 5) : 0;
  std::vector<uint8_t> b = {0x00,
                            0x00,
                            0x01,
                            static_cast<uint8_t>(stream_id),
                            0,
                            0,
                            0x80,
                            static_cast<uint8_t>(pts ? (dts ? 0xC0 : 0x80) : 0x00),
                            static_cast<uint8_t>(hdr)};
  // The length field counts what follows it: two flag bytes, the header length byte, the
  // timestamps and the payload. A 3000-byte frame with PTS and DTS gives 3 + 10 + 3000 = 3013.
  size_t len = 3 + hdr + payload.size();
  if (len <= 0xFFFF) {  // 0: unbounded, as for large video frames
    b[4] = static_cast<uint8_t>(len >> 8);
    b[5] = static_cast<uint8_t>(len);
  }
  b.resize(9 + hdr);
  if (pts) PutTS(b.data() + 9, dts ? 3 : 2, *pts & ((int64_t{1} << 33) - 1));
  if (dts) PutTS(b.data() + 14, 1, *dts & ((int64_t{1} << 33) - 1));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

void Packetize(std::vector<uint8_t>& out, int pid, std::span<const uint8_t> pes, int& cc, std::optional<int64_t> pcr,
               bool random_access) {
  size_t pos = 0;
  bool first = true;
  // The first flag makes an empty pes still produce one packet, which can carry a PCR.
  while (first || pos < pes.size()) {
    uint8_t p[188];
    std::memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    // Adaptation field: flags (and PCR) on the first packet, stuffing on the last.
    int af_need = 0;
    bool flags = first && (pcr || random_access);
    if (flags) af_need = pcr ? 8 : 2;  // length byte + flags (+ 6 PCR bytes)
    // Whatever the payload does not fill becomes adaptation field. A 3019-byte PES with a PCR puts
    // 176 bytes in the first packet and 184 in each of the next 15; the last takes the remaining
    // 83 and gets a field of 101 bytes, written as length 100. That makes 17 packets.
    size_t room = 184 - af_need;
    size_t take = std::min(room, pes.size() - pos);
    int af_len = static_cast<int>(184 - take);  // bytes for the adaptation field incl. its length byte
    bool has_af = af_len > 0;
    p[3] = static_cast<uint8_t>((has_af ? 0x20 : 0) | 0x10 | (cc & 0x0F));
    cc = (cc + 1) & 0x0F;
    int i = 4;
    if (has_af) {
      p[4] = static_cast<uint8_t>(af_len - 1);
      // A field of one byte is just a length of 0, with no flags byte; writing flags then would
      // land on payload.
      if (af_len >= 2) {
        p[5] = static_cast<uint8_t>((flags && random_access ? 0x40 : 0) | (flags && pcr ? 0x10 : 0));
        if (flags && pcr) {
          PutPCR(p, *pcr);
        }
      }
      i = 4 + af_len;
    }
    std::memcpy(p + i, pes.data() + pos, take);
    pos += take;
    out.insert(out.end(), p, p + 188);
    first = false;
  }
}

TSGen::TSGen(TSGenOptions o) : o_(o), dts_(o.pts) {}

void TSGen::ResetCC(int v) {
  for (int& c : cc_) c = v & 0x0F;
}

std::vector<uint8_t> TSGen::Frames(int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) AppendFrame(out);
  return out;
}

// Rounds to the nearest frame: 1.5 seconds at 25 fps is 37.5, which gives 38 frames.
std::vector<uint8_t> TSGen::Seconds(double s) { return Frames(static_cast<int>(s * o_.fps + 0.5)); }

void TSGen::AppendFrame(std::vector<uint8_t>& out) {
  const int64_t wrap = int64_t{1} << 33;
  if (o_.psi_every > 0 && emitted_ % o_.psi_every == 0) {
    auto pat = PATPacket(o_.pmt_pid, cc_[0]);
    cc_[0] = (cc_[0] + 1) & 0x0F;
    auto pmt = PMTPacket(o_.pmt_pid, o_.pcr_pid, o_.video_pid, o_.audio_pid, cc_[o_.pmt_pid]);
    cc_[o_.pmt_pid] = (cc_[o_.pmt_pid] + 1) & 0x0F;
    out.insert(out.end(), pat.begin(), pat.end());
    out.insert(out.end(), pmt.begin(), pmt.end());
  }
  const int64_t dts = dts_ % wrap;
  // The PTS runs one frame ahead of the DTS, 3600 ticks at 25 fps, or equals it when no DTS is
  // sent.
  const int64_t pts = (dts_ + (o_.video_dts ? FrameTicks() : 0)) % wrap;
  std::optional<int64_t> pcr;
  // In C++ the remainder of a negative number is negative, so wrap is added before the second
  // modulo. With dts_ at 0 and a lead of 63000 the base becomes 2^33 - 63000.
  if (o_.pcr_pid >= 0) pcr = ((dts_ - o_.pcr_lead) % wrap + wrap) % wrap * 300;
  bool rai = o_.gop > 0 && emitted_ % o_.gop == 0;

  std::vector<uint8_t> payload;
  FillContent(payload, o_.video_bytes, o_.seed, frame_, 0);
  std::optional<int64_t> v_pts, v_dts, a_pts;
  if (o_.timestamps) {
    v_pts = pts;
    if (o_.video_dts) v_dts = dts;
    a_pts = dts;
  }
  auto video = PESBytes(0xE0, v_pts, v_dts, payload);
  // A PCR on a PID without video gets a packet of its own.
  bool pcr_on_video = o_.pcr_pid == o_.video_pid;
  if (pcr && !pcr_on_video && o_.pcr_pid != o_.audio_pid) {
    uint8_t p[188];
    std::memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(o_.pcr_pid >> 8);
    p[2] = static_cast<uint8_t>(o_.pcr_pid);
    // The counter is sent but not advanced, because a packet without payload does not move it.
    p[3] = static_cast<uint8_t>(0x20 | cc_[o_.pcr_pid]);
    p[4] = 183;
    p[5] = 0x10;
    PutPCR(p, *pcr);
    out.insert(out.end(), p, p + 188);
  }
  Packetize(out, o_.video_pid, video, cc_[o_.video_pid], pcr_on_video ? pcr : std::nullopt, rai);
  if (o_.audio_pid >= 0) {
    FillContent(payload, o_.audio_bytes, o_.seed, frame_, 1);
    auto audio = PESBytes(0xC0, a_pts, std::nullopt, payload);
    Packetize(out, o_.audio_pid, audio, cc_[o_.audio_pid], o_.pcr_pid == o_.audio_pid ? pcr : std::nullopt, false);
  }
  for (int i = 0; i < o_.null_packets; ++i) {
    auto n = RawPacket(0x1FFF, 0);
    out.insert(out.end(), n.begin(), n.end());
  }
  dts_ += FrameTicks();
  ++frame_;
  ++emitted_;
}

}  // namespace luram::testutil
