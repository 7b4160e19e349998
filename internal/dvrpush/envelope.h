// The signed fields that every request of a server to the relay carries
// (pushes and web announces): the room, a fresh nonce, the time and the
// certificate, with the signature over the text that the kind of request
// makes of room, time and nonce.
//
// Thread-safety: a pure function over a shared, read-only identity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace luram::security {
class Identity;
}

namespace luram::dvrpush {

struct Envelope {
  std::string room;
  std::string cert;  // standard Base64 of the certificate's DER
  int64_t ts = 0;
  std::string nonce;
  std::string sig;  // standard Base64 of the DER signature
};

using SignedText = std::function<std::string(std::string_view room, int64_t ts, std::string_view nonce)>;

// "certificate without a signing key" when the identity cannot sign.
base::Result<Envelope> SignEnvelope(const security::Identity& identity, base::Time now, const SignedText& text);

}  // namespace luram::dvrpush
