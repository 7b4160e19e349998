// A small MPEG-TS generator for tests: PAT, PMT, a video and an audio
// elementary stream in PES packets with PTS/DTS, PCR on a chosen PID,
// random-access flags, null packets, and full control of the timeline and of
// the content (frame k always carries the same payload bytes, so a test can
// replay content, restart the encoder on another timeline, or loop a clip).
//
// Uses only the standard library, so fuzz seeds can be built with it too.
// Thread-safety: a TSGen belongs to one test task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace luram::testutil {

struct TSGenOptions {
  int pmt_pid = 0x1000;
  int video_pid = 0x100;
  int audio_pid = 0x101;  // -1: no audio
  int pcr_pid = 0x100;    // -1: no PCR anywhere
  int fps = 25;
  int video_bytes = 3000;     // payload bytes of one video frame
  int audio_bytes = 400;      // payload bytes of the audio PES sent with each frame
  int gop = 25;               // every gop-th frame is a random-access point; 0: none
  int psi_every = 5;          // PAT and PMT before every psi_every-th frame; 0: never
  bool video_dts = true;      // video PES carry a DTS one frame before the PTS
  bool timestamps = true;     // false: PES without PTS/DTS
  int null_packets = 0;       // null packets after each frame
  int64_t pts = 900'000;      // DTS of the first frame (90 kHz)
  int64_t pcr_lead = 63'000;  // the PCR runs this far (90 kHz) behind the DTS
  uint32_t seed = 1;          // content of frame k depends on (seed, k) only
};

class TSGen {
 public:
  explicit TSGen(TSGenOptions o = {});

  // The next n frames, each with its audio (and PSI when due), as packets.
  std::vector<uint8_t> Frames(int n);
  // Frames covering the given seconds of content.
  std::vector<uint8_t> Seconds(double s);

  // Timeline and content of the next frame.
  int64_t NextDTS() const { return dts_; }
  void SetDTS(int64_t dts) { dts_ = dts; }
  int64_t NextFrame() const { return frame_; }
  void SetFrame(int64_t k) { frame_ = k; }
  int64_t FrameTicks() const { return 90'000 / o_.fps; }
  // Continuity counters start again from v on every PID (a new encoder).
  void ResetCC(int v);

  TSGenOptions& options() { return o_; }

 private:
  void AppendFrame(std::vector<uint8_t>& out);

  TSGenOptions o_;
  int64_t dts_;
  int64_t frame_ = 0;
  int64_t emitted_ = 0;  // frames made, for PSI and GOP cadence
  int cc_[8192] = {};
};

// Helpers for crafted packets.

// A PES packet: header with the given timestamps, then payload.
std::vector<uint8_t> PESBytes(int stream_id, std::optional<int64_t> pts, std::optional<int64_t> dts,
                              std::span<const uint8_t> payload);
// Cuts a PES (or any payload) into packets of pid; the first gets PUSI, the
// PCR (27 MHz) and the random-access flag when given; the last is padded
// with adaptation stuffing. cc runs on from its value.
void Packetize(std::vector<uint8_t>& out, int pid, std::span<const uint8_t> pes, int& cc,
               std::optional<int64_t> pcr = std::nullopt, bool random_access = false);
// A single-section PAT listing one program, and that program's PMT.
std::vector<uint8_t> PATPacket(int pmt_pid, int cc = 0);
std::vector<uint8_t> PMTPacket(int pmt_pid, int pcr_pid, int video_pid, int audio_pid, int cc = 0);
// One packet of pid with the given flags and a payload of 0xFF bytes.
std::vector<uint8_t> RawPacket(int pid, int cc, bool pusi = false, bool payload = true);
// MPEG-2 CRC-32 of a PSI section.
uint32_t Crc32MPEG(std::span<const uint8_t> b);

}  // namespace luram::testutil
