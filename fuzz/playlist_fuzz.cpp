// Fuzzes the HLS playlist parser: master playlists and media playlists, as
// a provider serves them, resolved against a few kinds of playlist URL.
// Whatever the text, variants come highest bandwidth first, every segment
// has a reference, durations stay finite and within their bounds, and the
// segments of a window are numbered one after another.
//
// Built with afl++ by scripts/fuzz.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/ingest/hls.h"

using namespace luram;
using luram::fuzz::Check;

namespace {

const char* const kBases[] = {
    "http://prov.example/live/ch1/master.m3u8",
    "https://[::1]:8443/a/b/index.m3u8?token=x&y=1",
    "http://10.0.0.1:8080/",
    "not a url",
};

bool TagSeconds(double d) { return std::isfinite(d) && (d == 0 || (d >= 0.1 && d <= 3600)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string base = kBases[in.Byte() % std::size(kBases)];
  std::string_view text = in.Rest();

  int sequence_tags = 0;
  for (std::string_view line : ingest::PlaylistLines(text)) {
    Check(!line.empty());
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) ++sequence_tags;
    ingest::AttrInt(line, "BANDWIDTH");
  }

  auto variants = ingest::ParseMaster(text, base);
  for (size_t i = 0; i < variants.size(); i++) {
    Check(!variants[i].url.empty());
    if (i > 0) Check(variants[i - 1].bw >= variants[i].bw);
  }

  ingest::MediaPlaylist m = ingest::ParseMedia(text, base);
  Check(m.final_url == base);
  Check(TagSeconds(m.target));
  for (size_t i = 0; i < m.segs.size(); i++) {
    Check(!m.segs[i].url.empty());
    Check(TagSeconds(m.segs[i].dur));
    // Segments before the sequence tag count from 0, those after it from
    // the tag's number, one after another.
    if (i > 0 && sequence_tags <= 1) Check(m.segs[i].seq == m.segs[i - 1].seq + 1 || m.segs[i].seq == m.seq);
  }
  return 0;
}
