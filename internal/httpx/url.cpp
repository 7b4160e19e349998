#include "internal/httpx/url.h"

#include <algorithm>
#include <cctype>

#include "internal/base/text.h"
#include "internal/httpx/client.h"

namespace luram::httpx {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Every byte but the letters, the digits and those in kept as %XX.
std::string Escape(std::string_view s, std::string_view kept, bool plus_for_blank) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, "-_.~", true); }

// One form for every path segment we build, the console's included.
std::string PathEscape(std::string_view s) { return base::EscapePathSegment(s); }

std::string QueryUnescape(std::string_view s) {
  std::string plain(s);
  std::replace(plain.begin(), plain.end(), '+', ' ');
  int n = 0;
  char* out = curl_easy_unescape(nullptr, plain.data(), static_cast<int>(plain.size()), &n);
  if (!out) return plain;
  std::string decoded(out, static_cast<size_t>(n));
  curl_free(out);
  return decoded;
}

}  // namespace luram::httpx
