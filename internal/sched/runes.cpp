/*
 * Decodes UTF-8 one code point at a time and builds case mapping and caseless comparison on that.
 * MapRunes and EqualFold advance by the size Next returns, while IsSpace takes a code point
 * already decoded.
 */
#include "internal/sched/runes.h"

#include <utf8proc.h>

#include "internal/base/text.h"

namespace luram::sched::runes {

Rune Next(std::string_view s) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // Size 1 on failure keeps the callers' loops moving and lets decoding resume at the very next
  // byte.
  if (n <= 0 || cp < 0) return {kReplacement, 1, false};
  return {cp, static_cast<int>(n), true};
}

bool IsSpace(int32_t cp) {
  if (cp <= 0x7F) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  // U+0085 is a control character by category, so the switch below would miss it.
  if (cp == 0x85) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

namespace {

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = Next(s.substr(i));
    i += r.size;
    base::AppendRune(out, map(r.cp));
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, utf8proc_tolower); }

std::string ToUpper(std::string_view s) { return MapRunes(s, utf8proc_toupper); }

// Either mapping may match: final and medial sigma differ in lower case but share a capital. The
// two indexes advance separately because case partners can differ in encoded length.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ra = Next(a.substr(i));
    auto rb = Next(b.substr(j));
    if (!ra.valid || !rb.valid) {
      if (ra.valid || rb.valid || a[i] != b[j]) return false;
    } else if (ra.cp != rb.cp && utf8proc_tolower(ra.cp) != utf8proc_tolower(rb.cp) &&
               utf8proc_toupper(ra.cp) != utf8proc_toupper(rb.cp)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace luram::sched::runes
