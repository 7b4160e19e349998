/*
 * Takes the public key out of a DER certificate and checks signatures with it, using OpenSSL.
 * PublicKeyOfCert writes the key in the same SubjectPublicKeyInfo form that VerifySignature
 * parses, so the output of the first can be stored and handed to the second later. Bytes that
 * cannot be parsed end in an error or in false.
 */
#include "internal/relay/keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace luram::relay {

base::Result<std::string> PublicKeyOfCert(std::string_view cert_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())),
                                                   &X509_free);
  // Trailing bytes after the certificate would be outside what the room's
  // hash names a certificate: refuse them too.
  if (!cert || p != reinterpret_cast<const unsigned char*>(cert_der.data() + cert_der.size())) {
    return base::Fail(base::Errorf("bad certificate"));
  }
  // The get0 call lends a pointer that cert still owns: key must not be freed here, nor used after
  // cert is gone.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return base::Fail(base::Errorf("bad certificate"));
  // Called with a null output, i2d_PUBKEY only returns the length; the second call below writes
  // that many bytes.
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return base::Fail(base::Errorf("bad certificate"));
  std::string out(static_cast<size_t>(n), '\0');
  auto* q = reinterpret_cast<unsigned char*>(out.data());
  i2d_PUBKEY(key, &q);
  return out;
}

bool VerifySignature(std::string_view public_key, std::string_view message, std::string_view sig) {
  const auto* p = reinterpret_cast<const unsigned char*>(public_key.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key.size())), &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return false;
  // Ed25519 signs the text itself; every other key its SHA-256.
  const EVP_MD* digest = EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative number on an error, so only 1
  // counts as a match.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace luram::relay
