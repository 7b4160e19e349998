#include "internal/security/tokens.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/base/base64.h"

namespace luram::security {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string Base64Std(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64Form::kStd); }
std::string Base64URL(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64Form::kURLRaw); }
std::optional<std::string> DecodeBase64Std(std::string_view text) {
  return base::Base64Decode(text, base::Base64Form::kStd);
}

std::optional<std::string> DecodeBase64Any(std::string_view text) {
  std::optional<std::string> got;
  for (auto form :
       {base::Base64Form::kStd, base::Base64Form::kStdRaw, base::Base64Form::kURL, base::Base64Form::kURLRaw}) {
    if (!got) got = base::Base64Decode(text, form);
  }
  return got;
}

std::string NewToken() { return Base64URL(RandomBytes(32)); }

std::string HashToken(std::string_view token) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSHA256(std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool VerifyInheritProof(std::string_view secret, std::string_view nonce, std::string_view device_id,
                        std::string_view proof) {
  std::string msg;
  msg.reserve(nonce.size() + device_id.size());
  msg.append(nonce);
  msg.append(device_id);
  std::string want = HmacSHA256(secret, msg);
  std::optional<std::string> got = DecodeBase64Any(proof);
  if (!got) return false;
  return ConstantTimeEqual(*got, want);
}

}  // namespace luram::security
