/*
 * Turns free text into keys that match across spelling variants. Fold reads code points with
 * runes::Next, lower-cases each one and settles it by the first rule that applies: plain ASCII,
 * the Latin table, then the Unicode category. SeriesKey and EpisodeIdentity build on it, though an
 * episode number is only trimmed, lower-cased and stripped of spaces, so its punctuation survives.
 */
#include <utf8proc.h>

#include <array>

#include "internal/base/text.h"
#include "internal/sched/runes.h"
#include "internal/sched/sched.h"

namespace luram::sched {

namespace {

// The Latin letters with diacritics that fold to ASCII, all between U+00DF
// and U+017E. Upper-case forms reach the table through lower-casing. Other
// letters (ð, þ, ħ, Greek, Cyrillic, ...) stay as they are: folding is
// deliberately not a decomposition, so it stays stable across Unicode
// versions and keeps letters that have no ASCII base.
constexpr int32_t kFoldFirst = 0xDF;
constexpr int32_t kFoldLast = 0x17E;

struct FoldEntry {
  int32_t cp;
  const char* ascii;
};

constexpr FoldEntry kFoldEntries[] = {
    {0xE0, "a"},  {0xE1, "a"},   {0xE2, "a"},  {0xE3, "a"},  {0xE4, "a"},  {0xE5, "a"},  {0x101, "a"}, {0x103, "a"},
    {0x105, "a"}, {0xE6, "ae"},  {0xE7, "c"},  {0x107, "c"}, {0x10D, "c"}, {0x10F, "d"}, {0x111, "d"}, {0xE8, "e"},
    {0xE9, "e"},  {0xEA, "e"},   {0xEB, "e"},  {0x113, "e"}, {0x119, "e"}, {0x11B, "e"}, {0x11F, "g"}, {0xEC, "i"},
    {0xED, "i"},  {0xEE, "i"},   {0xEF, "i"},  {0x12B, "i"}, {0x131, "i"}, {0x142, "l"}, {0xF1, "n"},  {0x144, "n"},
    {0x148, "n"}, {0xF2, "o"},   {0xF3, "o"},  {0xF4, "o"},  {0xF5, "o"},  {0xF6, "o"},  {0xF8, "o"},  {0x14D, "o"},
    {0x151, "o"}, {0x153, "oe"}, {0x159, "r"}, {0x15B, "s"}, {0x161, "s"}, {0x15F, "s"}, {0xDF, "ss"}, {0x165, "t"},
    {0x163, "t"}, {0xF9, "u"},   {0xFA, "u"},  {0xFB, "u"},  {0xFC, "u"},  {0x16B, "u"}, {0x16F, "u"}, {0x171, "u"},
    {0xFD, "y"},  {0xFF, "y"},   {0x17A, "z"}, {0x17C, "z"}, {0x17E, "z"},
};
static_assert(std::size(kFoldEntries) == 61);

using FoldTable = std::array<const char*, kFoldLast - kFoldFirst + 1>;

// Slots without an entry stay null, which FoldReplacement hands on as "no replacement"; U+00F0, at
// index 0x11, is one of them.
constexpr FoldTable MakeFoldTable() {
  FoldTable t{};
  for (const auto& e : kFoldEntries) t[e.cp - kFoldFirst] = e.ascii;
  return t;
}

constexpr FoldTable kFoldTable = MakeFoldTable();

const char* FoldReplacement(int32_t cp) {
  if (cp < kFoldFirst || cp > kFoldLast) return nullptr;
  return kFoldTable[cp - kFoldFirst];
}

enum class Kind { kKeep, kDrop, kSeparate };

// Only decimal digits count among the numbers, and only nonspacing marks vanish: superscript two
// and enclosing marks reach the default and split words.
Kind Classify(int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return Kind::kKeep;
    case UTF8PROC_CATEGORY_MN:
      return Kind::kDrop;
    default:
      return Kind::kSeparate;
  }
}

}  // namespace

std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool separated = false;
  for (size_t i = 0; i < s.size();) {
    auto r = runes::Next(s.substr(i));
    // An invalid byte reads as U+FFFD, a symbol: it separates words.
    int32_t cp = r.valid ? utf8proc_tolower(r.cp) : runes::kReplacement;
    if (cp < 0x80 && ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))) {
      out.push_back(static_cast<char>(cp));
      separated = false;
    } else if (const char* ascii = FoldReplacement(cp)) {
      out.append(ascii);
      separated = false;
    } else {
      switch (cp < 0x80 ? Kind::kSeparate : Classify(cp)) {
        case Kind::kKeep:
          if (cp == r.cp) {
            out.append(s.substr(i, r.size));
          } else {
            base::AppendRune(out, cp);
          }
          separated = false;
          break;
        case Kind::kDrop:
          // The flag stays as it was, so a mark between two spaces cannot let a second space
          // through.
          break;
        case Kind::kSeparate:
          // The first separator after a word writes the space at once, so "a - b" gets one space
          // for three separators. Leading separators write none, and a trailing one is removed
          // after the loop.
          if (!out.empty() && !separated) out.push_back(' ');
          separated = true;
          break;
      }
    }
    i += r.size;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string SeriesKey(std::string_view title) { return Fold(title); }

// A non-blank number decides alone: title and subtitle are then ignored, so "S01E02" gives
// "ep:s01e02" whatever the series.
std::string EpisodeIdentity(std::string_view title, std::string_view sub_title, std::string_view episode_num) {
  auto num = base::TrimSpace(episode_num);
  if (!num.empty()) {
    std::string key = "ep:";
    for (char c : runes::ToLower(num)) {
      // No byte of a multi-byte UTF-8 character equals 0x20, so going byte by byte cannot break
      // one.
      if (c != ' ') key.push_back(c);
    }
    return key;
  }
  auto sub = Fold(sub_title);
  if (sub.empty()) return "";
  // Fold never emits "|", so the divider stays unambiguous even when the title folds to nothing.
  return "st:" + Fold(title) + "|" + sub;
}

}  // namespace luram::sched
