// Fuzzes how the relay's answer to a push request is read: each member of
// the right type is taken, anything else left at its zero value. Whatever
// the answer, nothing crashes, and what was read survives its own encoding:
// encoded and read again, it is the same.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/dvrpush/push.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  dvrpush::Result r = dvrpush::ParseResult(body);
  dvrpush::Result again = dvrpush::ParseResult(dvrpush::EncodeJSON(r));
  Check(again.sent == r.sent);
  Check(again.invalid == r.invalid);
  Check(again.error == r.error);
  return 0;
}
