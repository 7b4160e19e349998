/*
 * Turns raw bytes into readable or transportable text and back: UTF-8 decoding and repair,
 * Go-style quoting, durations and numbers, trimming, ASCII case, hexadecimal and percent escapes.
 * DecodeRune is the base: validation, repair, Quote, TrimSpace and Excerpt walk a string by the
 * size it returns, which is at least 1 while bytes are left, so their loops end. Excerpt takes its
 * escapes from Quote, and the list search combines TrimSpace with EqualFold. Calls share no state,
 * and input that cannot be read comes back as -1, nullopt or U+FFFD.
 */
#include "internal/base/text.h"

#include <charconv>
#include <cmath>

#include <utf8proc.h>

namespace luram::base {

DecodedRune DecodeRune(std::string_view s) {
  // Size 0 comes back for empty input alone. A loop that steps by size has to test for the end
  // first, or it would never finish.
  if (s.empty()) return {-1, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  // The bounds test precedes the read, so a sequence cut off at the end of s is refused without
  // reading past it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms. C3 A9 gives (3 << 6)
  // | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {static_cast<int32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      int32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      // E0 80 AF has the right shape but computes to 0x2F, and ED A0 80 to 0xD800; the value test
      // refuses both.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      int32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  // One byte, whatever length the lead byte promised, so that the next call resumes right behind
  // it. A trailing E6 97 therefore counts as two invalid bytes.
  return {-1, 1};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (d.rune < 0) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // A first guess, not a limit: each invalid byte grows to the three bytes EF BF BD.
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (d.rune < 0) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(int32_t r) {
  // Latin-1 is settled by ranges: 0xA0 (no-break space) and 0xAD (soft hyphen) count as
  // unprintable, so Quote escapes them.
  if (r < 0x100) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Separators, controls, format characters, private use and unassigned code points end here;
    // U+200B and U+3000 are escaped for that reason.
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and drops bits above the digits asked for. digits must not exceed
// 8, or the shift would pass the width of v.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (d.rune < 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    int32_t r = d.rune;
    // Has to come before IsPrint, which accepts both characters and would let them through
    // unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

namespace {

// The fraction of v / 10^prec as ".123", trailing zeros left out (nothing
// when the fraction is zero), written backwards from end; v becomes the
// integer part.
char* FmtFrac(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* FmtInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Filled from the back, as digits come out lowest first. The longest result, Duration::min(),
  // takes 25 bytes.
  char buf[40];
  char* end = buf + sizeof(buf);
  char* w = end;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, since the lowest int64_t has no positive counterpart and negating it as
  // signed would overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kMicro = 1000, kMilli = 1000'000, kSecond = 1000'000'000;
  if (u < kSecond) {
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      *--w = 'n';
    } else if (u < kMilli) {
      // The two bytes of the micro sign, C2 B5, go in last byte first because the buffer fills
      // backwards.
      prec = 3;
      *--w = '\xB5';
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FmtFrac(w, u, prec);
    w = FmtInt(w, u);
  } else {
    *--w = 's';
    // 5400 s: the fraction is empty and u becomes 5400, which gives "0s"; 90 minutes give "30m",
    // and the hour left gives "1h", together "1h30m0s".
    w = FmtFrac(w, u, 9);
    w = FmtInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

std::optional<int64_t> WholeNumber(double v) {
  // The limit is 2^53, excluded because 2^53 + 1 rounds to the same double. It also keeps the cast
  // below within int64_t.
  if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) >= 9.007199254740992e15) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(v);
  // Zero is exempt, or it would print as 0e+00. Fixed form is thus kept to magnitudes from 1e-6 up
  // to 1e21, which bounds its length well inside buf.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (sci) {
    // e-07 reads e-7, as JSON encoders print it.
    size_t n = out.size();
    // Only a two-digit negative exponent can have a leading zero here, since positive ones start
    // at 21. 2.5e-10 has a 1 in that place and stays.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

namespace {

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The -1 of an invalid byte also lands here and is no space, so TrimSpace stops at broken
      // input.
      return r >= 0x2000 && r <= 0x200A;
  }
}

char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The result is a view into the caller's bytes and lives no longer than they do.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (!IsSpaceRune(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // The last rune starts at most three continuation bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune r = DecodeRune(s.substr(start));
    // The decoded rune must reach the very end. In "a \x80" the walk back stops at the blank,
    // which ends one byte early; trimming it would cut the stray byte instead.
    if (r.rune < 0 || start + r.size != s.size() || !IsSpaceRune(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Working by bytes is sound for UTF-8: the bytes of a multi-byte sequence are all 0x80 or above
  // and never look like ASCII letters.
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string WithoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out += c;
  }
  return out;
}

std::string Excerpt(std::string_view s, size_t max_runes) {
  size_t cut = 0;
  // Advances by whole runes, so the cut never splits a valid character. Runes are counted before
  // escaping: a newline counts once though it prints as two characters.
  for (size_t n = 0; n < max_runes && cut < s.size(); ++n) cut += static_cast<size_t>(DecodeRune(s.substr(cut)).size);
  std::string quoted = Quote(s.substr(0, cut));
  // Quote returns at least its two quote marks, so the subtraction holds for empty input too.
  std::string out = quoted.substr(1, quoted.size() - 2);
  if (cut < s.size()) out += "\u2026";
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

bool ListHasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  for (;;) {
    size_t comma = list.find(',', pos);
    // After a trailing comma pos equals the list's size, which substr accepts and answers with an
    // empty item. An empty token would match such an item.
    std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (EqualFold(TrimSpace(item), token)) return true;
    if (comma == std::string_view::npos) return false;
    pos = comma + 1;
  }
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) AppendHex(out, c, 2);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: in "ab%4" the test is 4 < 4, so the escape is refused. A
      // bad first digit makes lo -1 as well, and one test covers both.
      int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
      if (lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Decoded bytes are not looked at again: "%2541" gives "%41", and "%2B" stays a plus even
      // with plus_is_blank.
      i += 2;
    } else if (plus_is_blank && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "%" is missing on purpose of the output: text that is already escaped gets escaped again,
  // "%20" becoming "%2520".
  static constexpr std::string_view kKept = "-_.~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int64_t Digits(std::string_view s, size_t pos, size_t n) {
  // Compared by subtraction because pos + n could wrap around for a huge n. With n 0 and pos
  // inside s or at its end the result is 0.
  if (pos > s.size() || n > s.size() - pos) return -1;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    // Up to 18 digits always fit an int64_t; callers keep n within that.
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace luram::base
