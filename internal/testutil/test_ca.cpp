/*
 * Makes short-lived X.509 certificates and keys with OpenSSL for TLS tests. MakeCert builds and
 * signs each certificate around a key from NewKey, and the result leaves as PEM text or, for
 * TestIdentity, as DER beside a raw key. TestCA keeps only PEM strings and parses them again for
 * each certificate it issues, so concurrent calls share no OpenSSL object of the CA.
 */
#include "internal/testutil/test_ca.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/text.h"

namespace luram::testutil {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) ADD_FAILURE() << "EC key generation failed";
  return k;
}

std::string CertPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The BIO still owns the bytes behind data, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

Cert ParseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return c;
}

Key ParseKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the subject and issuer certificates from which values such as "hash" and
  // "keyid:always" are computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) {
    ADD_FAILURE() << "bad certificate extension " << value;
    return;
  }
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key with this common name, signed by issuer (itself when
// issuer is null).
Cert MakeCert(EVP_PKEY* key, const char* cn, bool ca, X509* issuer, EVP_PKEY* issuer_key,
              const std::string& alt_names = "IP:127.0.0.1,IP:::1,DNS:localhost") {
  Cert c(X509_new());
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial's DER form needs no leading zero byte and stays within 16
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  // The order matters: the subject key identifier is a hash of the public key set above, and a
  // self-signed certificate's authority key identifier is then read from the subject key
  // identifier just added.
  AddExt(c.get(), signer, NID_subject_key_identifier, "hash");
  AddExt(c.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExt(c.get(), signer, NID_subject_alt_name, alt_names.c_str());
  }
  // Signing comes last because the signature covers everything set above. With no issuer_key the
  // certificate's own key signs it.
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

}  // namespace

TestCA::TestCA() {
  Key key = NewKey();
  Cert cert = MakeCert(key.get(), "Luram Test CA", true, nullptr, nullptr);
  ca_ = {CertPEM(cert.get()), KeyPEM(key.get())};
}

CertAndKey TestCA::IssueServer(const std::vector<std::string>& names) const {
  std::string alt;
  for (const auto& n : names) {
    if (!alt.empty()) alt += ',';
    // An address is an IP entry, anything else a DNS name.
    alt +=
        (n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos ? "IP:" : "DNS:") +
        n;
  }
  if (alt.empty()) alt = "IP:127.0.0.1,IP:::1,DNS:localhost";
  Cert ca_cert = ParseCert(ca_.cert_pem);
  Key ca_key = ParseKey(ca_.key_pem);
  Key key = NewKey();
  // The first name doubles as the common name, while alt carries the full list.
  Cert cert =
      MakeCert(key.get(), names.empty() ? "localhost" : names.front().c_str(), false, ca_cert.get(), ca_key.get(), alt);
  return {CertPEM(cert.get()), KeyPEM(key.get())};
}

CertAndKey SelfSignedServer() {
  Key key = NewKey();
  Cert cert = MakeCert(key.get(), "localhost", false, nullptr, nullptr);
  return {CertPEM(cert.get()), KeyPEM(key.get())};
}

TestIdentity::TestIdentity(const std::string& name) {
  Key key = NewKey();
  Cert cert = MakeCert(key.get(), name.c_str(), false, nullptr, nullptr);
  unsigned char* der = nullptr;
  // Given a null der, i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free
  // once copied.
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) {
    ADD_FAILURE() << "certificate encoding failed";
    // A length of 0 still puts one entry, an empty one, in chain_der_, so front() stays valid here
    // and in CertDER.
    n = 0;
  }
  chain_der_.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(chain_der_.front().data(), chain_der_.front().size(), md, &len, EVP_sha256(), nullptr);
  fingerprint_ = base::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
  // Ownership moves from the smart pointer to key_, which the destructor frees; callers of
  // PrivateKey only borrow it.
  key_ = key.release();
}

TestIdentity::~TestIdentity() { EVP_PKEY_free(key_); }

}  // namespace luram::testutil
