// The browser's side of the SRP exchange, for tests: the client computations
// written apart from the server's, so that the two meet only in the shared
// vectors and on the wire.
//
// Thread-safety: an SRPClient belongs to one task.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/webtunnel/srp.h"

namespace luram::webtunnel::testing {

class SRPClient {
 public:
  // With the secret exponent's bytes; Random draws 32.
  explicit SRPClient(std::string a);
  static SRPClient Random();

  // A = g^a mod N, or what set_A replaced it with.
  const BigInt& A() const { return A_; }
  // Sends another A (a multiple of N added, say); the hashes then use it.
  void set_A(BigInt A) { A_ = std::move(A); }

  // After the challenge: refuses B <= 0 or a multiple of N ("srp: invalid B")
  // and u = 0 ("srp: invalid u"); else computes S, K, M1 and the expected M2.
  base::Error Process(std::string_view salt, std::string_view p, const BigInt& B);

  const BigInt& u() const { return u_; }
  const BigInt& S() const { return S_; }
  const std::string& K() const { return K_; }
  const std::string& M1() const { return M1_; }
  // True when m2 is the server proof expected (constant time).
  bool CheckM2(std::string_view m2) const;
  const std::string& M2() const { return M2_; }

 private:
  std::string a_;
  BigInt A_, u_, S_;
  std::string K_, M1_, M2_;
};

}  // namespace luram::webtunnel::testing
