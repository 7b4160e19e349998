#include "internal/httpx/url.h"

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

}  // namespace luram::httpx
