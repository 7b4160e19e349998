/*
 * Parses the test vectors once, on first use, and turns hex texts into bytes; an unreadable file
 * or a malformed hex text aborts the whole test program.
 */
#include "internal/webtunnel/vectors_testing.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/syserr.h"
#include "internal/webtunnel/srp.h"

namespace luram::webtunnel::testing {

const nlohmann::json& Vectors() {
  static const nlohmann::json v = [] {
    auto text = base::ReadWholeFile(kVectorsPath);
    if (!text) {
      std::fprintf(stderr, "vectors: %s\n", text.error().Message().c_str());
      std::abort();
    }
    return nlohmann::json::parse(*text);
  }();
  return v;
}

std::string Unhex(const std::string& hex) {
  // An odd count of digits gets a leading zero: "abc" becomes "0abc", the bytes 0a bc.
  auto b = ParseHexBytes(hex.size() % 2 ? "0" + hex : hex);
  if (!b) std::abort();
  return *b;
}

}  // namespace luram::webtunnel::testing
