// Fuzzes how a UDP probe reads a server's description: whatever a sender
// puts in the reply, parsing never crashes, and a description it accepts
// survives being written out and read back unchanged.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/base/text.h"
#include "internal/discovery/discovery.h"

using namespace luram;
using luram::fuzz::Check;

namespace {

bool Same(const discovery::Info& a, const discovery::Info& b) {
  return a.sid == b.sid && a.name == b.name && a.v == b.v && a.pair == b.pair && a.fp == b.fp && a.port == b.port &&
         a.platform == b.platform && a.version == b.version && a.cert_sha256 == b.cert_sha256;
}

bool ValidUTF8(const discovery::Info& i) {
  for (const std::string* s : {&i.sid, &i.name, &i.fp, &i.platform, &i.version, &i.cert_sha256}) {
    if (!base::ValidUTF8(*s)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto info = discovery::ParseInfoJSON(in);
  if (!info) return 0;
  std::string out = discovery::InfoJSON(*info);
  auto again = discovery::ParseInfoJSON(out);
  Check(again.has_value());
  // Text the parser accepted is valid UTF-8 (nlohmann checks it), so the
  // writer never has to replace a byte and the round trip is exact.
  if (ValidUTF8(*info)) Check(Same(*info, *again));
  Check(discovery::InfoJSON(*again) == out);
  return 0;
}
