/*
 * Makes test clips by running the ffmpeg command and reading the file it wrote back into memory. A
 * failed run is recorded as a test failure in RunFFmpeg, and the clip functions then return no
 * bytes.
 */
#include "internal/testutil/ffmpeg.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdio>

#include "internal/testutil/tempdir.h"

namespace luram::testutil {

bool RunFFmpeg(const std::string& args) {
  // 2>&1 sends ffmpeg's error text into the pipe, so that the failure message can show it.
  std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "cannot run ffmpeg";
    return false;
  }
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // The pipe is read to its end first, so ffmpeg cannot block on a full one. A missing ffmpeg
  // shows up here, as the shell's exit status, not at popen.
  int rc = pclose(f);
  if (rc != 0) {
    ADD_FAILURE() << "ffmpeg failed (is it installed and on PATH?): " << cmd << "\n" << out;
    return false;
  }
  return true;
}

namespace {

std::vector<uint8_t> Slurp(const std::string& path) {
  std::string s = ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

std::vector<uint8_t> MakeClip(const std::string& path, const ClipOptions& o) {
  std::string args = fmt::format(
      "-f lavfi -i {}=size={}:rate={}:duration={} -f lavfi -i sine=frequency={}:duration={} "
      "-c:v libx264 -preset ultrafast -tune zerolatency -g {} -pix_fmt yuv420p -c:a aac -b:a 64k "
      "-output_ts_offset {} {} -f mpegts {}",
      o.source, o.size, o.fps, o.seconds, o.tone_hz, o.seconds, o.gop, o.ts_offset,
      o.muxrate.empty() ? "" : "-muxrate " + o.muxrate, path);
  if (!RunFFmpeg(args)) return {};
  return Slurp(path);
}

// -c copy keeps the encoded frames as they are, so only the container and its timestamps change.
std::vector<uint8_t> RemuxShifted(const std::string& in, const std::string& out, double ts_offset) {
  if (!RunFFmpeg(fmt::format("-i {} -map 0 -c copy -output_ts_offset {} -f mpegts {}", in, ts_offset, out))) {
    return {};
  }
  return Slurp(out);
}

std::string MakeClipBytes(const ClipOptions& o) {
  TempDir t;
  auto bytes = MakeClip(t.Join("clip.ts"), o);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace luram::testutil
