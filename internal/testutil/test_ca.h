// A certificate authority made at test time, for TLS tests on loopback: the
// client trusts the CA's certificate (an injected trust store), the test
// server presents a certificate that the CA issued.
//
// Thread-safety: a TestCA is immutable once made; Issue may be called from
// any task.
#pragma once

#include <string>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace luram::testutil {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  // A fresh CA with an EC P-256 key, valid from an hour ago for a day.
  TestCA();

  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A server certificate signed by the CA for these names (addresses or
  // DNS names); none given: for 127.0.0.1, ::1 and localhost.
  CertAndKey IssueServer(const std::vector<std::string>& names = {}) const;

 private:
  CertAndKey ca_;
};

// A server certificate for the same names that signs itself: no trust store
// of a test accepts it.
CertAndKey SelfSignedServer();

// A server identity made at test time: an EC P-256 key and a self-signed
// certificate for it, for the tests of what signs with an identity key and
// shows its certificate (the relay protocol and link), which must not need
// the server's own identity code to run.
class TestIdentity {
 public:
  // A fresh key and a certificate with name as its common name.
  explicit TestIdentity(const std::string& name);
  ~TestIdentity();
  TestIdentity(const TestIdentity&) = delete;
  TestIdentity& operator=(const TestIdentity&) = delete;

  // The certificate chain in DER: the certificate alone.
  const std::vector<std::string>& ChainDER() const { return chain_der_; }
  const std::string& CertDER() const { return chain_der_.front(); }
  evp_pkey_st* PrivateKey() const { return key_; }
  // The SHA-256 of the certificate's DER in lower-case hex.
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  std::vector<std::string> chain_der_;
  evp_pkey_st* key_ = nullptr;
  std::string fingerprint_;
};

}  // namespace luram::testutil
