#include <re2/re2.h>

#include <string_view>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/sched/runes.h"
#include "internal/sched/sched.h"

namespace luram::sched {

namespace {

// A leading country tag, in the forms providers use: "[UK]", "(uk)", "|UK|"
// (the closing character need not match the opening one), "UK:", "UK|", and
// "UK - " with upper-case letters only. Alternation is leftmost-first, so the
// first form that matches wins. Matched as Latin-1: the pattern is ASCII, and
// a name with invalid UTF-8 behind the tag must still split.
const RE2& CountryTagPattern() {
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return new RE2(R"([ \t\n\r\f]*(?:)"
                   R"([\[(|][ \t\n\r\f]*([A-Za-z]{2,3})[ \t\n\r\f]*[\])|])"
                   R"(|([A-Za-z]{2,3})[ \t\n\r\f]*[:|])"
                   R"(|([A-Z]{2,3})[ \t\n\r\f]+-[ \t\n\r\f]+))"
                   R"([ \t\n\r\f]*)",
                   opts);
  }();
  return *re;
}

// Quality and variant words that tell copies of one channel apart, in
// folded form.
const std::unordered_set<std::string_view>& NoiseWords() {
  static const auto* const words = new std::unordered_set<std::string_view>{
      "hd",
      "fhd",
      "uhd",
      "sd",
      "4k",
      "8k",
      "hdr",
      "hevc",
      "h265",
      "h264",
      "x265",
      "x264",
      "1080p",
      "1080i",
      "1080",
      "720p",
      "720",
      "2160p",
      "2160",
      "576p",
      "576i",
      "50fps",
      "60fps",
      "25fps",
      "fps",
      "raw",
      "backup",
      "alt",
      "vip",
      "multi",
      "hq",
      "lq",
      "low",
      "high",
      "orig",
      "original",
      "\u1D34\u1D30",
      "\u1DA0\u1D34\u1D30",
      "\u1D41\u1D34\u1D30",
      "\u02E2\u1D30",
      "\u02B0\u1D48",
      "fullhd",
      "full",
      "dolby",
      "atmos",
      "vision",
      "dv",
  };
  return *words;
}

// Calls fn with each word of a folded text (words are separated by single
// spaces).
template <typename Fn>
void ForEachWord(std::string_view folded, Fn fn) {
  while (!folded.empty()) {
    auto sp = folded.find(' ');
    fn(folded.substr(0, sp));
    if (sp == std::string_view::npos) break;
    folded.remove_prefix(sp + 1);
  }
}

bool OneOf(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (w == s) return true;
  }
  return false;
}

}  // namespace

TaggedName SplitCountryTag(std::string_view name) {
  re2::StringPiece m[4];
  const RE2& re = CountryTagPattern();
  if (re.Match(name, 0, name.size(), RE2::ANCHOR_START, m, 4)) {
    auto rest = name.substr(m[0].size());
    if (!base::TrimSpace(rest).empty()) {
      const auto& letters = !m[1].empty() ? m[1] : !m[2].empty() ? m[2] : m[3];
      std::string tag(letters.data(), letters.size());
      for (char& c : tag) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return {std::string(rest), std::move(tag)};
    }
  }
  return {std::string(name), ""};
}

std::string ChannelBaseName(std::string_view name) {
  auto folded = Fold(SplitCountryTag(name).rest);
  const auto& noise = NoiseWords();
  std::string out;
  ForEachWord(folded, [&](std::string_view w) {
    if (noise.contains(w)) return;
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  });
  return out;
}

std::string ChannelCountry(std::string_view name, std::string_view country) {
  auto c = base::TrimSpace(country);
  if (!c.empty()) return runes::ToUpper(c);
  return SplitCountryTag(name).tag;
}

int QualityRank(std::string_view name) {
  int rank = 2;
  bool full_hd = false;
  ForEachWord(Fold(name), [&](std::string_view w) {
    if (full_hd) return;
    if (OneOf(w, {"fhd", "fullhd", "1080", "1080i", "1080p", "\u1DA0\u1D34\u1D30"})) {
      full_hd = true;
    } else if (OneOf(w, {"hd", "720", "720p", "\u1D34\u1D30", "\u02B0\u1D48"})) {
      rank = 3;
    } else if (OneOf(w, {"4k", "uhd", "2160", "2160p", "\u1D41\u1D34\u1D30"})) {
      if (rank == 2) rank = 1;
    } else if (OneOf(w, {"sd", "576i", "576p", "\u02E2\u1D30"})) {
      if (rank == 2) rank = 0;
    }
  });
  return full_hd ? 4 : rank;
}

bool SameChannel(std::string_view name_a, std::string_view epg_a, std::string_view country_a, std::string_view name_b,
                 std::string_view epg_b, std::string_view country_b) {
  auto base_a = ChannelBaseName(name_a);
  if (base_a.empty() || base_a != ChannelBaseName(name_b)) return false;
  if (!epg_a.empty() && !epg_b.empty() && !runes::EqualFold(epg_a, epg_b)) {
    return false;
  }
  auto ca = ChannelCountry(name_a, country_a);
  auto cb = ChannelCountry(name_b, country_b);
  return ca.empty() || cb.empty() || ca == cb;
}

}  // namespace luram::sched
