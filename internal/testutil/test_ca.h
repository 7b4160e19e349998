// A certificate authority made at test time, for TLS tests on loopback: the
// client trusts the CA's certificate (an injected trust store), the test
// server presents a certificate that the CA issued.
//
// Thread-safety: a TestCA is immutable once made; Issue may be called from
// any task.
#pragma once

#include <string>
#include <string_view>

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

  // The names a server certificate is issued for by default.
  static constexpr std::string_view kLoopbackNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

  // A server certificate signed by the CA for names, written as OpenSSL's
  // subjectAltName list ("DNS:relay.example,IP:192.0.2.1"); by default
  // 127.0.0.1, ::1 and localhost.
  CertAndKey IssueServer(std::string_view names = kLoopbackNames) const;

 private:
  CertAndKey ca_;
};

// A server certificate for the same names that signs itself: no trust store
// of a test accepts it.
CertAndKey SelfSignedServer();

}  // namespace luram::testutil
