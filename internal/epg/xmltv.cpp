#include "internal/epg/xmltv.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/text.h"
#include "internal/epg/xml_tokenizer.h"
#include "internal/sched/sched.h"

namespace luram::epg {

namespace {

// The labels of documents that are read as ISO-8859-1. Windows-1252 and
// ISO-8859-15 differ from it in a few code points only; reading them as
// Latin-1 keeps every letter with a diacritic right.
constexpr std::array<std::string_view, 7> kLatin1Labels = {"cp1252",     "latin1",      "latin-1",     "iso8859-1",
                                                           "iso-8859-1", "iso-8859-15", "windows-1252"};

std::unique_ptr<Reader> CharsetFor(std::string_view label, Reader* rest) {
  std::string lower(label);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view l : kLatin1Labels) {
    if (lower == l) return std::make_unique<Latin1Reader>(rest);
  }
  return nullptr;  // any other label: the bytes are taken as UTF-8
}

// Text from the document as it is kept: valid UTF-8 (a stray byte of a
// mislabelled document becomes U+FFFD, as does NUL), optionally trimmed,
// then cut to the limit.
std::string Kept(std::string_view raw, size_t limit, bool trim) {
  std::string valid;
  std::string_view v = raw;
  if (!base::ValidUTF8(raw) || raw.find('\0') != std::string_view::npos) {
    valid = base::ToValidUTF8(raw);
    for (size_t at; (at = valid.find('\0')) != std::string::npos;) valid.replace(at, 1, "\xEF\xBF\xBD");
    v = valid;
  }
  if (trim) v = TrimSpace(v);
  return std::string(ClipUTF8(v, limit));
}

enum class Child { kOther, kTitle, kSubTitle, kDesc, kCategory, kEpisode, kIcon };

Child Classify(std::string_view name) {
  if (name == "title") return Child::kTitle;
  if (name == "sub-title") return Child::kSubTitle;
  if (name == "desc") return Child::kDesc;
  if (name == "category") return Child::kCategory;
  if (name == "episode-num") return Child::kEpisode;
  if (name == "icon") return Child::kIcon;
  return Child::kOther;
}

// One programme element as read: the raw texts of the first element of
// each kind, the episode number as the walk left it, the last icon source.
struct Decoded {
  std::string start, stop, channel;
  std::string title, sub_title, desc, category, icon;
  bool have_title = false, have_sub = false, have_desc = false, have_cat = false;
  std::string episode;
  bool episode_done = false;

  void Reset() {
    start.clear(), stop.clear(), channel.clear();
    title.clear(), sub_title.clear(), desc.clear(), category.clear(), icon.clear();
    have_title = have_sub = have_desc = have_cat = false;
    episode.clear();
    episode_done = false;
  }

  bool Wants(Child c) const {
    switch (c) {
      case Child::kTitle:
        return !have_title;
      case Child::kSubTitle:
        return !have_sub;
      case Child::kDesc:
        return !have_desc;
      case Child::kCategory:
        return !have_cat;
      case Child::kEpisode:
        return !episode_done;
      default:
        return false;
    }
  }

  void Take(Child c, std::string& text, const std::string& system) {
    auto first = [&](bool& have, std::string& field) {
      if (have) return;
      have = true;
      field.swap(text);
    };
    switch (c) {
      case Child::kTitle:
        return first(have_title, title);
      case Child::kSubTitle:
        return first(have_sub, sub_title);
      case Child::kDesc:
        return first(have_desc, desc);
      case Child::kCategory:
        return first(have_cat, category);
      case Child::kEpisode: {
        // The first non-empty xmltv_ns number wins; without one, the last
        // non-empty number of any system.
        if (episode_done) return;
        std::string v = Kept(text, kEpisodeLimit, true);
        if (v.empty()) return;
        episode = std::move(v);
        if (system == "xmltv_ns") episode_done = true;
        return;
      }
      default:
        return;
    }
  }
};

// Reads the rest of a programme element whose start tag was just read. When
// wanted is false the content is only walked to the element's end.
base::Error DecodeProgramme(XMLTokenizer& tz, bool wanted, Decoded& d) {
  int depth = 0;
  Child cur = Child::kOther;
  std::string text, system;
  tz.WantText(false);
  for (;;) {
    auto t = tz.Next();
    if (!t) return t.error();
    const XMLToken& tok = **t;
    switch (tok.kind) {
      case TokenKind::kStart:
        if (++depth != 1 || !wanted) {
          tz.WantText(false);
          break;
        }
        cur = Classify(tok.name);
        text.clear();
        system.clear();
        for (const XMLAttr& a : tok.attrs) {
          if (cur == Child::kIcon && a.name == "src") d.icon = a.value;
          if (cur == Child::kEpisode && a.name == "system") system = a.value;
        }
        tz.WantText(d.Wants(cur));
        break;
      case TokenKind::kText:
        if (depth == 1 && text.size() < kMaxText) text.append(tok.text, 0, kMaxText - text.size());
        break;
      case TokenKind::kEnd:
        if (depth == 0) {
          tz.WantText(false);
          return {};
        }
        if (depth == 1 && wanted) {
          d.Take(cur, text, system);
          cur = Child::kOther;
        }
        --depth;
        // Back in a child after a nested element: its own text goes on.
        tz.WantText(wanted && depth == 1 && d.Wants(cur));
        break;
      case TokenKind::kEndOfDocument:
        return base::Errorf("unexpected end of document inside <programme>");
    }
  }
}

int DigitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string_view ClipUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::optional<int64_t> ParseTime(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return std::nullopt;
  // Every programme has two times: no find_first_of (a memchr per byte) and
  // no string for what fits on the stack.
  size_t cut = 0;
  while (cut < s.size() && s[cut] != ' ' && s[cut] != '+' && s[cut] != '-') ++cut;
  std::string_view digits = s.substr(0, cut);
  std::string_view zone = cut == s.size() ? std::string_view() : TrimSpace(s.substr(cut));

  char padded[14];
  size_t n = std::min<size_t>(digits.size(), 14);
  std::memcpy(padded, digits.data(), n);
  std::memset(padded + n, '0', 14 - n);
  std::string_view d(padded, 14);
  if (!AllDigits(d)) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{DigitsValue(std::string_view(d).substr(0, 4))},
                     month{static_cast<unsigned>(DigitsValue(std::string_view(d).substr(4, 2)))},
                     day{static_cast<unsigned>(DigitsValue(std::string_view(d).substr(6, 2)))}};
  int hh = DigitsValue(std::string_view(d).substr(8, 2));
  int mm = DigitsValue(std::string_view(d).substr(10, 2));
  int ss = DigitsValue(std::string_view(d).substr(12, 2));
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  int64_t t = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + hh * 3600 + mm * 60 + ss;

  if (!zone.empty()) {
    char z[6];
    size_t zn = 0;
    for (char c : zone) {
      if (c == ':') continue;
      if (zn == sizeof z) break;  // too long for an offset already
      z[zn++] = c;
    }
    std::string_view zv(z, zn);
    if (zv.size() == 5 && (zv[0] == '+' || zv[0] == '-') && AllDigits(zv.substr(1))) {
      int oh = DigitsValue(zv.substr(1, 2));
      int om = DigitsValue(zv.substr(3, 2));
      if (oh <= 24 && om <= 59) {
        int64_t offset = (oh * 60 + om) * 60;
        t += zv[0] == '+' ? -offset : offset;
      }
    }
  }
  return t;
}

base::Result<int64_t> Parse(Reader& r, const ParseFilter& filter, const AddFunc& add) {
  XMLTokenizer tz(&r, kParseBuffer, CharsetFor);
  int64_t count = 0;
  bool root_seen = false;
  Decoded d;
  for (;;) {
    auto t = tz.Next();
    if (!t) return base::Fail(t.error());
    const XMLToken& tok = **t;
    if (tok.kind == TokenKind::kEndOfDocument) {
      if (!tz.SawElement()) return base::Fail(base::Errorf("no XML element in the document"));
      return count;
    }
    if (tok.kind != TokenKind::kStart) continue;
    // A captive portal or block page answered with 200 is no guide: taking
    // it for an empty one would wipe the source's programmes.
    if (!root_seen) {
      root_seen = true;
      if (tok.name != "tv") {
        return base::Fail(base::Errorf("root element is <{}>, not <tv>", base::ToValidUTF8(tok.name.substr(0, 64))));
      }
      continue;
    }
    if (tok.name != "programme") continue;

    d.Reset();
    for (const XMLAttr& a : tok.attrs) {
      if (a.name == "start")
        d.start = a.value;
      else if (a.name == "stop")
        d.stop = a.value;
      else if (a.name == "channel")
        d.channel = a.value;
    }
    std::string channel(TrimSpace(d.channel));
    bool wanted = !channel.empty() && (!filter.keep || filter.keep(channel));
    if (base::Error err = DecodeProgramme(tz, wanted, d)) return base::Fail(err);
    ++count;
    if (!wanted) continue;

    std::optional<int64_t> start = ParseTime(d.start);
    if (!start) continue;
    std::optional<int64_t> stop = ParseTime(d.stop);
    if (!stop || *stop <= *start) stop = *start + kDefaultLength;
    if (filter.to != 0 && *start > filter.to) continue;
    if (filter.from != 0 && *stop < filter.from) continue;

    store::Programme p;
    p.epg_id = std::move(channel);
    p.start = *start;
    p.stop = *stop;
    p.title = Kept(d.title, kTitleLimit, true);
    p.sub_title = Kept(d.sub_title, kSubTitleLimit, true);
    p.category = Kept(d.category, kCategoryLimit, true);
    p.descr = Kept(d.desc, kDescrLimit, true);
    p.icon_url = Kept(d.icon, kIconLimit, false);
    p.episode_num = std::move(d.episode);
    p.series_key = sched::SeriesKey(p.title);
    if (base::Error err = add(std::move(p))) return base::Fail(err);
  }
}

}  // namespace luram::epg
