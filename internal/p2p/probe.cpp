/*
 * Makes and checks the keyed tags of hole-punch probes. EncodeProbe and VerifyProbe both go
 * through ProbeMAC, so sender and receiver hash the same bytes; VerifyProbe parses the packet,
 * recomputes the tag for one role after the other and reports the one that matches.
 */
#include "internal/p2p/probe.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace luram::p2p {

std::string_view ProbeRoleLabel(ProbeRole role) {
  switch (role) {
    case ProbeRole::kOpening:
      return "probe";
    case ProbeRole::kReply:
      return "ans";
    case ProbeRole::kNone:
      break;
  }
  return "";
}

ProbeTag ProbeMAC(std::string_view key, ProbeRole role, const Nonce& nonce) {
  std::string_view label = ProbeRoleLabel(role);
  // The 8 spare bytes hold the label without a terminator: "probe" takes 5 and "ans" 3. A label of
  // more than 8 bytes would overrun msg in the second copy.
  uint8_t msg[kNonceSize + 8];
  std::memcpy(msg, nonce.data(), kNonceSize);
  std::memcpy(msg + kNonceSize, label.data(), label.size());
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // An empty key is still a key: never the null pointer, which OpenSSL
  // reads as "the key set before".
  static const char kEmpty = 0;
  const void* key_data = key.empty() ? &kEmpty : key.data();
  HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), msg, kNonceSize + label.size(), digest, &digest_len);
  ProbeTag tag;
  std::memcpy(tag.data(), digest, tag.size());
  OPENSSL_cleanse(digest, sizeof digest);
  return tag;
}

std::string EncodeProbe(std::string_view key, ProbeRole role, const Nonce& nonce) {
  ProbeTag tag = ProbeMAC(key, role, nonce);
  std::string out(kProbeMagic);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return out;
}

VerifiedProbe VerifyProbe(std::string_view key, std::string_view packet) {
  VerifiedProbe out;
  auto parsed = ParseProbe(packet);
  if (!parsed) return out;
  // kNone is not tried, so a result of kNone can only mean that parsing failed or that neither tag
  // matched.
  for (ProbeRole role : {ProbeRole::kOpening, ProbeRole::kReply}) {
    ProbeTag want = ProbeMAC(key, role, parsed->nonce);
    if (CRYPTO_memcmp(want.data(), parsed->tag.data(), kTagSize) == 0) {
      out.role = role;
      out.nonce = parsed->nonce;
      return out;
    }
  }
  return out;
}

}  // namespace luram::p2p
