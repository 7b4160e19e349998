/*
 * Makes the signed fields of a relay request: it draws a nonce, passes room, time and nonce to the
 * caller's callback, and signs the text that comes back.
 */
#include "internal/dvrpush/envelope.h"

#include "internal/base/text.h"
#include "internal/dvrproto/proto.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"

namespace luram::dvrpush {

base::Result<Envelope> SignEnvelope(const security::Identity& identity, base::Time now, const SignedText& text) {
  if (identity.PrivateKey() == nullptr || identity.ChainDER().empty()) {
    return base::Fail(base::Errorf("certificate without a signing key"));
  }
  // 16 bytes give 32 hex digits, the length the relay's check demands.
  constexpr size_t kNonceBytes = 16;
  Envelope e;
  e.room = identity.Fingerprint();
  e.nonce = base::Hex(security::RandomBytes(kNonceBytes));
  e.ts = base::UnixSeconds(now);
  // Room, ts and nonce must be set before this line.
  auto sig = dvrproto::Sign(identity.PrivateKey(), text(e.room, e.ts, e.nonce));
  if (!sig) return base::Fail(sig.error());
  e.cert = security::Base64Std(identity.CertDER());
  e.sig = security::Base64Std(*sig);
  return e;
}

}  // namespace luram::dvrpush
