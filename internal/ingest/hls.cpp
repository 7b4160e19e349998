#include "internal/ingest/hls.h"
#include "internal/base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/httpx/client.h"

namespace luram::ingest {
namespace {

// A reference that does not resolve stays as written.
std::string ResolveRef(const std::string& base, std::string_view ref) {
  auto r = httpx::ResolveReference(base, std::string(ref));
  return r ? *r : std::string(ref);
}

int64_t Int(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

double Number(std::string_view s) {
  s = base::TrimSpace(s);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// A media sequence number: the segments after it are numbered on from it,
// and the source's "none delivered yet" is -1, so one that is negative or
// so large that the numbering could overflow counts as 0, like a number
// that does not parse.
constexpr int64_t kMaxMediaSequence = std::numeric_limits<int64_t>::max() / 2;
int64_t Sequence(std::string_view s) {
  int64_t v = Int(s);
  return v < 0 || v > kMaxMediaSequence ? 0 : v;
}

// A duration tag's seconds: what is not positive counts as absent (0), the
// rest is kept between 0.1 s and an hour, so that the reload and starvation
// arithmetic never overflows on what a provider writes.
double TagSeconds(std::string_view s) {
  double v = Number(s);
  return v <= 0 ? 0 : std::clamp(v, 0.1, 3600.0);
}

}  // namespace

std::vector<std::string_view> PlaylistLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

int64_t AttrInt(std::string_view line, std::string_view name) {
  std::string key = std::string(name) + "=";
  size_t at = line.find(key);
  if (at == std::string_view::npos) return 0;
  std::string_view v = line.substr(at + key.size());
  v = v.substr(0, v.find_first_of(",\r\n"));
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return Int(v);
}

std::vector<HLSVariant> ParseMaster(std::string_view text, const std::string& base_url) {
  std::vector<HLSVariant> out;
  auto lines = PlaylistLines(text);
  for (size_t i = 0; i < lines.size(); i++) {
    if (!lines[i].starts_with("#EXT-X-STREAM-INF")) continue;
    int64_t bw = AttrInt(lines[i], "BANDWIDTH");
    for (size_t j = i + 1; j < lines.size(); j++) {
      if (lines[j].starts_with("#")) continue;
      out.push_back(HLSVariant{bw, ResolveRef(base_url, lines[j])});
      i = j;
      break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const HLSVariant& a, const HLSVariant& b) { return a.bw > b.bw; });
  return out;
}

MediaPlaylist ParseMedia(std::string_view text, const std::string& base_url) {
  MediaPlaylist m;
  m.final_url = base_url;
  int64_t next = 0;
  double dur = 0;
  bool discontinuity = false;
  for (std::string_view line : PlaylistLines(text)) {
    if (line.starts_with("#EXT-X-TARGETDURATION:")) {
      m.target = TagSeconds(line.substr(22));
    } else if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
      m.seq = Sequence(line.substr(22));
      next = m.seq;
    } else if (line.starts_with("#EXTINF:")) {
      std::string_view v = line.substr(8);
      dur = TagSeconds(v.substr(0, v.find(',')));
    } else if (line == "#EXT-X-ENDLIST") {
      m.end_list = true;
    } else if (line == "#EXT-X-DISCONTINUITY") {
      discontinuity = true;
    } else if (line.starts_with("#")) {
      continue;
    } else {
      m.segs.push_back(HLSSegment{next++, ResolveRef(base_url, line), dur, discontinuity});
      dur = 0;
      discontinuity = false;
    }
  }
  return m;
}

}  // namespace luram::ingest
