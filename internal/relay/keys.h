// The keys of the relay's signed messages: a room holder's public key taken
// from its certificate, and the check of a signature made with it under the
// relay's signing rule (ECDSA over the SHA-256 of the text in DER, or pure
// Ed25519).
//
// Thread-safety: stateless functions, callable from any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace luram::relay {

// The public key of a DER certificate as SubjectPublicKeyInfo DER; fails
// with "bad certificate" when the bytes are no certificate.
base::Result<std::string> PublicKeyOfCert(std::string_view cert_der);

// Whether sig is a signature of message by the key (SubjectPublicKeyInfo
// DER). Any failure to read the key or the signature is a refusal.
bool VerifySignature(std::string_view public_key, std::string_view message, std::string_view sig);

}  // namespace luram::relay
