// A certificate authority made at test time, for TLS tests on loopback: the
// client trusts the CA's certificate (an injected trust store), the test
// server presents a certificate that the CA issued.
//
// Thread-safety: a TestCA is immutable once made; Issue may be called from
// any task.
#pragma once

#include <string>
#include <vector>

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

}  // namespace luram::testutil
