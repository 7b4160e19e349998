// HLS playlists as the M3U source reads them: master playlists (variants
// by bandwidth) and media playlists (segments with sequence numbers and
// durations). Parsing is lenient: a provider's odd line is skipped, never
// fatal; references are resolved against the URL the playlist came from.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace luram::ingest {

struct HLSVariant {
  int64_t bw = 0;  // bits per second
  std::string url;
};

struct HLSSegment {
  int64_t seq = 0;
  std::string url;
  double dur = 0;              // seconds
  bool discontinuity = false;  // announced: its timeline does not follow the segment before
};

struct MediaPlaylist {
  double target = 0;  // target duration, seconds
  int64_t seq = 0;    // sequence number of the first segment
  std::vector<HLSSegment> segs;
  bool end_list = false;
  std::string final_url;  // where it was read from, after redirects
};

// The lines of a playlist, trimmed, without empty ones.
std::vector<std::string_view> PlaylistLines(std::string_view text);

// The integer value of attribute name in a tag line; 0 when absent or not a
// number.
int64_t AttrInt(std::string_view line, std::string_view name);

// The variants of a master playlist, highest bandwidth first (equal ones in
// file order); empty for a media playlist.
std::vector<HLSVariant> ParseMaster(std::string_view text, const std::string& base_url);

// A media sequence number below 0 or above 2^62 - 1 counts as 0.
MediaPlaylist ParseMedia(std::string_view text, const std::string& base_url);

}  // namespace luram::ingest
