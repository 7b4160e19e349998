// Fuzzes what the relay reads from the servers it joins: the first byte
// picks the reader (a control message, a data link's query, a push or an
// announce body), the rest is its input. Whatever comes, nothing crashes; a
// control message that reads survives its own encoding, and a body that
// checks out names the room of its certificate.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/dvrproto/control.h"
#include "internal/dvrproto/proto.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t pick = in.Byte();
  const std::string_view text = in.Rest();
  switch (pick % 4) {
    case 0:
      if (auto c = dvrproto::DecodeControl(text)) {
        auto again = dvrproto::DecodeControl(dvrproto::EncodeControl(*c));
        Check(again.has_value());
      }
      break;
    case 1:
      if (auto p = dvrproto::ParseDataQuery(text)) Check(p->room.size() == 64 && !p->id.empty());
      break;
    default: {
      const base::Time now = base::FromUnix(1'700'000'000);
      auto r = pick % 4 == 2 ? dvrproto::VerifyPushBody(text, now) : dvrproto::VerifyAnnounceBody(text, now);
      if (r) Check(r->room == dvrproto::Fingerprint(r->cert_der));
      break;
    }
  }
  return 0;
}
