// The server's TLS identity: one self-signed ECDSA P-256 certificate made on
// first start and kept for good in the data directory (cert.pem, key.pem).
// Its SHA-256 fingerprint names the server to its clients, in the info reply,
// the LAN announcement and the relay room. The identity gives the TLS server
// configuration of every HTTPS surface, its key for signing, and its
// certificate in DER and PEM for the parts that need them.
//
// Thread-safety: an Identity is built before any listener starts and only read
// afterwards; every method may run on any task at once. The free functions
// keep no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/netx/tls.h"

// OpenSSL's types, kept out of this header.
struct evp_pkey_st;
struct x509_st;

namespace luram::security {

inline constexpr std::string_view kCertFile = "cert.pem";
inline constexpr std::string_view kKeyFile = "key.pem";

class Identity {
 public:
  // The certificate chain: here the one DER certificate.
  const std::vector<std::string>& ChainDER() const { return chain_der_; }
  // The leaf certificate in DER and as one "CERTIFICATE" PEM block.
  const std::string& CertDER() const { return chain_der_.front(); }
  const std::string& CertPEM() const { return cert_pem_; }
  // The private key as one "EC PRIVATE KEY" PEM block (SEC 1) and its DER.
  const std::string& KeyPEM() const { return key_pem_; }
  const std::string& KeyDER() const { return key_der_; }
  // The parsed leaf and the private key; they live as long as the Identity.
  x509_st* Leaf() const { return leaf_.get(); }
  evp_pkey_st* PrivateKey() const { return key_.get(); }

  // The lowercase hex SHA-256 of the leaf's DER bytes (64 characters).
  const std::string& Fingerprint() const { return fingerprint_; }
  // Its first 16 characters, the LAN announcement's short form.
  std::string ShortFingerprint() const { return fingerprint_.substr(0, 16); }
  // The DNS names the leaf was made for (lower case), as its subject
  // alternative names list them.
  const std::vector<std::string>& DNSNames() const { return dns_names_; }
  // The path of cert.pem.
  const std::string& CertPath() const { return cert_path_; }

  // The server side of every HTTPS surface: this certificate and key only,
  // TLS 1.2 at least, no client certificates asked for.
  netx::TLSServerConfig TLSConfig() const;

  // Builds an identity from a certificate and key in PEM (the key must belong
  // to the first certificate). The errors of parsing unchanged.
  static base::Result<Identity> FromPEM(std::string_view cert_pem, std::string_view key_pem, std::string cert_path);

 private:
  Identity() = default;
  std::vector<std::string> chain_der_;
  std::string cert_pem_;
  std::string key_pem_;
  std::string key_der_;
  std::shared_ptr<x509_st> leaf_;
  std::shared_ptr<evp_pkey_st> key_;
  std::string fingerprint_;
  std::vector<std::string> dns_names_;
  std::string cert_path_;
};

// Loads cert.pem and key.pem from data_dir, or, when cert.pem does not
// exist, makes a new key and certificate for server_name and writes key.pem
// (mode 600), then cert.pem (mode 644). An existing pair is used as it is,
// whatever its dates or names say. Nothing is remade for a pair that is
// there but unusable: a cert.pem that cannot be read or holds no
// certificate fails with the error naming it, a certificate without a
// readable key with "cert present but key unreadable: ...", a key that
// cannot be parsed with the error naming key.pem, and a key of another
// certificate with "KEY does not belong to CERT: ...".
base::Result<Identity> LoadOrCreateIdentity(const std::string& data_dir, std::string_view server_name);

// The lowercase hex SHA-256 of der (64 characters).
std::string Fingerprint(std::string_view der);

// The host label of a server name: trimmed, lowered, spaces, "." and "_" as
// "-", only "-", digits and a to z kept, "-" trimmed at both ends, at most 63
// bytes; "luram-server" when nothing is left.
std::string SanitizeDNS(std::string_view name);

// The certificate pool with which a local client pins the server's own
// certificate: the certificate of cert.pem in PEM, and its fingerprint.
struct CertPool {
  std::string pem;
  std::vector<std::string> der;
  std::string fingerprint;
};
// "certificate not found" when cert.pem cannot be read or holds no PEM
// block; a block that is no certificate fails with the parser's error.
base::Result<CertPool> LoadCertPool(const std::string& data_dir);

}  // namespace luram::security
