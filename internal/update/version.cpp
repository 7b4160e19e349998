/*
 * Turns version texts into three numbers plus a pre-release text and puts two of them in order.
 * Parsing trims the text, drops a leading "v", cuts off the build text and then the pre-release
 * text, and reads the rest as numbers; a failure gives a default result with valid false.
 * Comparing parses both sides, decides by the numbers first and then walks the pre-release texts
 * field by field. No state is kept between calls.
 */
#include "internal/update/version.h"

#include <limits>

namespace luram::update {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// White space as the feed's texts carry it (ASCII: a version is ASCII).
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number of at most 63 bits, leading zeros allowed.
bool ParseNumber(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With d = 7 the bound is
    // 922337203685477580, so 9223372036854775807 still fits; with d = 8 it drops by one and
    // 9223372036854775808 is refused.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

ParsedVersion ParseVersion(std::string_view text) {
  ParsedVersion out;
  std::string_view s = Trim(text);
  // Trimmed again behind the "v", so "v 1.2" parses. A capital "V" stays in place and fails as a
  // number.
  if (!s.empty() && s.front() == 'v') s = Trim(s.substr(1));
  // The build text goes first: in "1.2+meta-1" the hyphen belongs to it and must not start a
  // pre-release text.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    out.pre = std::string(s.substr(dash + 1));
  }
  int64_t nums[3] = {0, 0, 0};
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A fourth part is refused before nums is indexed. An empty part, as in "1..2" or an empty
    // text, fails in ParseNumber.
    if (parts == 3 || !ParseNumber(part, &nums[parts])) return ParsedVersion{};
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.valid = true;
  out.major = nums[0];
  out.minor = nums[1];
  out.patch = nums[2];
  return out;
}

int NaturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = IsDigit(a[i]), db = IsDigit(b[j]);
    if (da && db) {
      // A run too long for 64 bits counts as the largest value.
      auto run = [](std::string_view s, size_t* k) {
        uint64_t v = 0;
        bool over = false;
        // The index moves on after an overflow too, so the whole run is consumed and comparing
        // resumes behind it.
        for (; *k < s.size() && IsDigit(s[*k]); ++*k) {
          unsigned d = static_cast<unsigned>(s[*k] - '0');
          if (!over && v > (std::numeric_limits<uint64_t>::max() - d) / 10) over = true;
          if (!over) v = v * 10 + d;
        }
        return over ? std::numeric_limits<uint64_t>::max() : v;
      };
      uint64_t x = run(a, &i), y = run(b, &j);
      if (x != y) return x < y ? -1 : 1;
      continue;
    }
    // A digit sorts before any other byte, so "1" is lower than "a".
    if (da != db) return da ? -1 : 1;
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  bool a_out = i >= a.size(), b_out = j >= b.size();
  if (a_out && b_out) return 0;
  return a_out ? -1 : 1;
}

VersionOrder CompareVersions(std::string_view a, std::string_view b) {
  ParsedVersion x = ParseVersion(a), y = ParseVersion(b);
  if (!x.valid || !y.valid) return {};
  auto cmp = [](int64_t p, int64_t q) { return p < q ? -1 : (p > q ? 1 : 0); };
  for (int c : {cmp(x.major, y.major), cmp(x.minor, y.minor), cmp(x.patch, y.patch)}) {
    if (c != 0) return {c, true};
  }
  if (x.pre == y.pre) return {0, true};
  // A release comes after its pre-releases.
  if (x.pre.empty()) return {1, true};
  if (y.pre.empty()) return {-1, true};
  std::string_view p = x.pre, q = y.pre;
  for (;;) {
    size_t dp = p.find('.'), dq = q.find('.');
    // Fields are compared one by one, so a dot separates and never counts as a byte. "beta.2" and
    // "beta.10" tie on "beta", then 2 < 10 decides.
    int c = NaturalCompare(p.substr(0, dp), q.substr(0, dq));
    if (c != 0) return {c, true};
    bool p_last = dp == std::string_view::npos, q_last = dq == std::string_view::npos;
    if (p_last || q_last) {
      if (p_last && q_last) return {0, true};
      // The shared fields tie, so the text with fewer of them is lower.
      return {p_last ? -1 : 1, true};
    }
    p = p.substr(dp + 1);
    q = q.substr(dq + 1);
  }
}

bool IsDevBuild(std::string_view version) {
  std::string v(Trim(version));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The search covers the whole text, so "dev" in the build text counts too, although ParseVersion
  // drops that.
  return !ParseVersion(v).valid || v.find("dev") != std::string::npos;
}

bool IsSafeVersionText(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  for (char c : version) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace luram::update
