// OpenSSL big numbers for this component's own sources only (never include
// it from a public header): owning handles and conversions to BigInt.
//
// Thread-safety: plain values; a BnCtx belongs to one task.
#pragma once

#include <memory>
#include <string>

#include <openssl/bn.h>

#include "internal/webtunnel/srp.h"

namespace luram::webtunnel::bn {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

// Aborts when OpenSSL cannot allocate: nothing sensible can follow.
Bn New();
BnCtx NewCtx();
Bn From(const BigInt& x);
Bn FromBytes(const std::string& bytes);
BigInt To(const BIGNUM* x);
// The group's constants, built once.
const BIGNUM* GroupN();
const BIGNUM* GroupG();
const BIGNUM* GroupK();
// r = base^exp mod N, in constant time in exp.
void ModExpSecret(BIGNUM* r, const BIGNUM* base, const BIGNUM* exp, BN_CTX* ctx);
// Aborts on an OpenSSL failure that arithmetic on valid values cannot have.
void Check(int ok, const char* what);

}  // namespace luram::webtunnel::bn
