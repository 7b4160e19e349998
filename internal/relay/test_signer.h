// A room holder for the relay's tests: a certificate issued by a test CA,
// its room, and signatures by its key under the relay's signing rule.
//
// Thread-safety: immutable once made.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/security/identity.h"
#include "internal/testutil/test_ca.h"

namespace luram::relay::testing {

class Holder {
 public:
  Holder() {
    testutil::CertAndKey ck = testutil::TestCA().IssueServer();
    auto id = security::Identity::FromPEM(ck.cert_pem, ck.key_pem, "");
    EXPECT_TRUE(id.has_value());
    id_.emplace(std::move(*id));
  }

  const std::string& room() const { return id_->Fingerprint(); }
  const std::string& cert_der() const { return id_->CertDER(); }

  // ECDSA over SHA-256, DER.
  std::string Sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    std::string sig;
    if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, id_->PrivateKey()) == 1 &&
        EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
      sig.resize(n);
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size());
      sig.resize(n);
    }
    EVP_MD_CTX_free(md);
    EXPECT_FALSE(sig.empty());
    return sig;
  }

 private:
  std::optional<security::Identity> id_;
};

}  // namespace luram::relay::testing
