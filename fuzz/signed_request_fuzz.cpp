// Fuzzes the relay's unauthenticated signed requests (POST /v1/push and
// /v1/web/announce) from the body as received to the push read for
// delivery. The first byte picks the kind; the rest is the body. The seeds
// are signed and carry the room of their certificate at the clock used
// here, so mutations reach the member reading and the push behind the
// signature. Whatever comes, nothing throws or crashes; a body that checks
// out names the room of its certificate, and its push member is an object
// that stands in the body as received.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/dvrproto/proto.h"
#include "internal/relay/signed_request.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const bool push = in.Byte() % 2 == 0;
  const std::string_view body = in.Rest();
  const base::Time now = base::FromUnix(1'700'000'000);
  if (push) {
    auto r = dvrproto::VerifyPushBody(body, now);
    if (!r) return 0;
    Check(r->room == dvrproto::Fingerprint(r->cert_der));
    Check(!r->push_json.empty() && r->push_json.front() == '{' && r->push_json.back() == '}');
    Check(body.find(r->push_json) != std::string_view::npos);
    if (auto p = relay::ParsePush(r->push_json)) Check(p->targets.size() <= relay::kMaxTargets);
  } else {
    auto r = dvrproto::VerifyAnnounceBody(body, now);
    if (r) Check(r->room == dvrproto::Fingerprint(r->cert_der) && (r->tag.empty() || dvrproto::ValidTag(r->tag)));
  }
  return 0;
}
