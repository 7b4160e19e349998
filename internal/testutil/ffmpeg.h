// Test fixtures made by ffmpeg at test time: short MPEG-TS clips of a test
// picture and a tone, encoded for real.
//
// Thread-safety: each call runs its own ffmpeg process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace luram::testutil {

// Runs `ffmpeg -hide_banner -loglevel error -y <args>`; fails the running
// test (with ffmpeg's complaint) and returns false when ffmpeg is missing or
// fails.
bool RunFFmpeg(const std::string& args);

struct ClipOptions {
  double seconds = 4;
  std::string size = "160x90";
  int fps = 25;
  int gop = 25;
  std::string source = "testsrc";  // a lavfi video source
  int tone_hz = 440;
  double ts_offset = 0;  // seconds added to every timestamp (-output_ts_offset)
  std::string muxrate;   // e.g. "2M": constant rate padded with null packets
};

// An H.264 + AAC transport stream made by ffmpeg into path; empty on failure.
std::vector<uint8_t> MakeClip(const std::string& path, const ClipOptions& o = {});
// The same made in a temporary folder of its own, as text bytes (what
// tests write as part files); empty on failure.
std::string MakeClipBytes(const ClipOptions& o = {});

// Remuxes a transport stream without re-encoding, shifting its timestamps.
std::vector<uint8_t> RemuxShifted(const std::string& in, const std::string& out, double ts_offset);

}  // namespace luram::testutil
