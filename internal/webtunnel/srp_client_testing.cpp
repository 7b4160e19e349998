/*
 * Runs the client's half of the SRP exchange so tests can hold it against the server. The
 * constructor derives A from the secret exponent; Process then takes the salt, p and the server's
 * B and computes u, S, K and both proofs; CheckM2 compares the server's answer with the stored
 * one. A replaced A must be set before Process, because u and the proofs hash it.
 */
#include "internal/webtunnel/srp_client_testing.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "internal/webtunnel/bignum.h"

namespace luram::webtunnel::testing {

SRPClient::SRPClient(std::string a) : a_(std::move(a)) {
  auto ctx = bn::NewCtx();
  auto ea = bn::FromBytes(a_);
  auto A = bn::New();
  bn::ModExpSecret(A.get(), bn::GroupG(), ea.get(), ctx.get());
  A_ = bn::To(A.get());
}

SRPClient SRPClient::Random() {
  std::string a(32, '\0');
  bn::Check(RAND_bytes(reinterpret_cast<unsigned char*>(a.data()), 32), "RAND_bytes");
  return SRPClient(std::move(a));
}

base::Error SRPClient::Process(std::string_view salt, std::string_view p, const BigInt& B) {
  auto ctx = bn::NewCtx();
  auto b = bn::From(B);
  auto rem = bn::New();
  bn::Check(BN_mod(rem.get(), b.get(), bn::GroupN(), ctx.get()), "BN_mod");
  if (B.IsZero() || BN_is_zero(rem.get())) return base::Errorf("srp: invalid B");
  std::string padA = Pad(A_);
  std::string padB = Pad(B);
  BigInt u = BigInt::FromBytes(HashBytes({padA, padB}));
  if (u.IsZero()) return base::Errorf("srp: invalid u");
  auto x = bn::From(PrivateX(salt, p));
  // base = (B - k * g^x) mod N, brought into [0, N); exponent a + u*x.
  auto gx = bn::New();
  bn::ModExpSecret(gx.get(), bn::GroupG(), x.get(), ctx.get());
  auto kgx = bn::New();
  bn::Check(BN_mod_mul(kgx.get(), bn::GroupK(), gx.get(), bn::GroupN(), ctx.get()), "BN_mod_mul");
  auto base = bn::New();
  // BN_mod_sub returns a non-negative remainder even when k*g^x exceeds B.
  bn::Check(BN_mod_sub(base.get(), b.get(), kgx.get(), bn::GroupN(), ctx.get()), "BN_mod_sub");
  auto ux = bn::New();
  auto uu = bn::From(u);
  // The product stays unreduced, since exponents do not wrap at N.
  bn::Check(BN_mul(ux.get(), uu.get(), x.get(), ctx.get()), "BN_mul");
  auto exp = bn::New();
  auto ea = bn::FromBytes(a_);
  bn::Check(BN_add(exp.get(), ea.get(), ux.get()), "BN_add");
  auto S = bn::New();
  // The base equals g^b, so S is g^(b*(a + u*x)), the same as the server's (A * v^u)^b. Adding
  // multiples of N to A leaves S alone but changes u and the proofs.
  bn::ModExpSecret(S.get(), base.get(), exp.get(), ctx.get());
  u_ = u;
  S_ = bn::To(S.get());
  K_ = HashBytes({Pad(S_)});
  M1_ = HashBytes({padA, padB, K_});
  M2_ = HashBytes({padA, M1_, K_});
  return {};
}

bool SRPClient::CheckM2(std::string_view m2) const {
  // Without the emptiness test, an empty m2 would pass before Process has succeeded.
  return !M2_.empty() && m2.size() == M2_.size() && CRYPTO_memcmp(m2.data(), M2_.data(), M2_.size()) == 0;
}

}  // namespace luram::webtunnel::testing
