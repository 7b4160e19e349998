#include "internal/security/sha256.h"

#include <openssl/evp.h>

namespace luram::security {

Sha256::Sha256() : md_(EVP_MD_CTX_new()) { ok_ = md_ && EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) == 1; }

Sha256::~Sha256() { EVP_MD_CTX_free(md_); }

void Sha256::Update(const void* data, size_t n) {
  if (ok_ && n > 0) ok_ = EVP_DigestUpdate(md_, data, n) == 1;
}

std::string Sha256::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!ok_ || EVP_DigestFinal_ex(md_, out, &len) != 1) return "";
  ok_ = false;
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace luram::security
