/*
 * Computes both stages of an SRP-6a sign-in over OpenSSL: the stored verifier from a password,
 * then the server's half of the exchange. A password passes through PasswordKey, PrivateX and
 * VerifierFromKey to give v; NewSRPServer turns v and a random b into B, SetA takes the client's A
 * and derives K and M1, and Verify compares the proof, so they must run in that order. SessionKeys
 * then splits K into two keys. BigInt carries numbers between these steps, while the bn helpers
 * convert them to OpenSSL's BIGNUM and share one lazily built group. Bad input comes back as an
 * error; a failed library call aborts.
 */
#include "internal/webtunnel/srp.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <utf8proc.h>

#include "internal/base/text.h"
#include "internal/webtunnel/bignum.h"

namespace luram::webtunnel {

namespace bn {

// Only the value 1 passes. Callers holding a null pointer hand in 0, and those whose function
// reports success otherwise must map it to 1 first.
void Check(int ok, const char* what) {
  if (ok == 1) return;
  std::fprintf(stderr, "webtunnel: %s failed\n", what);
  std::abort();
}

Bn New() {
  Bn b(BN_new());
  if (!b) Check(0, "BN_new");
  return b;
}

// BN_CTX_secure_new places temporaries on OpenSSL's secure heap when the process has set one up,
// and on the ordinary heap otherwise.
BnCtx NewCtx() {
  BnCtx c(BN_CTX_secure_new());
  if (!c) Check(0, "BN_CTX_new");
  return c;
}

Bn FromBytes(const std::string& bytes) {
  Bn b(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  if (!b) Check(0, "BN_bin2bn");
  return b;
}

Bn From(const BigInt& x) { return FromBytes(x.bytes()); }

BigInt To(const BIGNUM* x) {
  // Zero has a byte count of 0, so it gives an empty string, which is also how BigInt holds zero.
  std::string out(BN_num_bytes(x), '\0');
  BN_bn2bin(x, reinterpret_cast<unsigned char*>(out.data()));
  return BigInt::FromBytes(out);
}

namespace {

constexpr const char* kGroupNHex =
    "ac6bdb41324a9a9bf166de5e1389582faf72b6651987ee07fc3192943db56050"
    "a37329cbb4a099ed8193e0757767a13dd52312ab4b03310dcd7f48a9da04fd50"
    "e8083969edb767b0cf6095179a163ab3661a05fbd5faaae82918a9962f0b93b8"
    "55f97993ec975eeaa80d740adbf4ff747359d041d5c33ea71d281e446b14773b"
    "ca97b43a23fb801676bd207a436c6481f1d2b9078717461a5b9d32e688f87748"
    "544523b524b0d57d5ea77a2775d2ecfa032cfbdbf52fb3786160279004e57ae6"
    "af874e7303ce53299ccc041c7bc308d82a5698f3a8d0c38271ae35f8e9dbfbb6"
    "94b5c803d89f7ae435de236d525f54759b65e372fcd68ef20fa7111f9e4aff73";

struct Group {
  Bn n, g, k;
  Group() {
    BIGNUM* raw = nullptr;
    // BN_hex2bn returns the number of digits it read, not 1, hence the mapping before Check.
    Check(BN_hex2bn(&raw, kGroupNHex) > 0 ? 1 : 0, "BN_hex2bn");
    n.reset(raw);
    g = New();
    Check(BN_set_word(g.get(), 2), "BN_set_word");
    // Works from the members n and g: calling N() or G() here would enter TheGroup() again while
    // its static is still being built. Both values are padded to 256 bytes, so g is hashed as 255
    // zero bytes followed by 02.
    std::string h = HashBytes({Pad(To(n.get())), Pad(To(g.get()))});
    k = FromBytes(h);
  }
};

const Group& TheGroup() {
  // Built on first use; the language makes concurrent first callers wait until the constructor is
  // done. The pointers handed out below stay owned by this object.
  static const Group group;
  return group;
}

}  // namespace

const BIGNUM* GroupN() { return TheGroup().n.get(); }
const BIGNUM* GroupG() { return TheGroup().g.get(); }
const BIGNUM* GroupK() { return TheGroup().k.get(); }

// Sets r to base^exp mod N, for exponents that must not show in the timing. The constant-time flag
// has to sit on the exponent, and exp is const, so a flagged copy is used. The Montgomery method
// needs an odd modulus, which N is.
void ModExpSecret(BIGNUM* r, const BIGNUM* base, const BIGNUM* exp, BN_CTX* ctx) {
  Bn e(BN_dup(exp));
  if (!e) Check(0, "BN_dup");
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  Check(BN_mod_exp_mont_consttime(r, base, e.get(), GroupN(), ctx, nullptr), "BN_mod_exp");
}

}  // namespace bn

BigInt BigInt::FromBytes(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && bytes[i] == '\0') ++i;
  BigInt out;
  out.bytes_.assign(bytes.substr(i));
  return out;
}

BigInt BigInt::FromUint(uint64_t v) {
  std::string b(8, '\0');
  // Writes the most significant byte first: 7 becomes seven zero bytes and 07, which FromBytes
  // cuts to the single byte 07.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
  return FromBytes(b);
}

std::string BigInt::Hex() const {
  if (bytes_.empty()) return "0";
  std::string out = HexBytes(bytes_);
  // The first byte is never zero, so at most one leading zero digit can appear: bytes 0a ff read
  // "0aff" and come out as "aff".
  return out[0] == '0' ? out.substr(1) : out;
}

const base::Error& ErrSRPInvalid() {
  static const base::Error e = base::Error::New("srp: invalid value or proof");
  return e;
}

base::Result<BigInt> ParseBigHex(std::string_view text, size_t max_digits) {
  static const base::Error bad = base::Error::New("srp: bad integer");
  if (text.empty() || text.size() > max_digits) return base::Fail(bad);
  // Each digit is checked here: the big-number parser would take a sign and
  // stop quietly at the first character it does not know.
  std::string bytes((text.size() + 1) / 2, '\0');
  // An odd count leaves the top half of the first byte zero. For "1f0", odd is 1 and the digits
  // land in bytes 0, 1 and 1, giving 01 f0.
  size_t odd = text.size() % 2;
  for (size_t i = 0; i < text.size(); ++i) {
    int d = base::HexDigit(text[i]);
    if (d < 0) return base::Fail(bad);
    size_t pos = (i + odd) / 2;
    bytes[pos] = static_cast<char>((static_cast<unsigned char>(bytes[pos]) << 4) | d);
  }
  return BigInt::FromBytes(bytes);
}

std::string HexBytes(std::string_view bytes) { return base::Hex(bytes); }

base::Result<std::string> ParseHexBytes(std::string_view text) {
  static const base::Error bad = base::Error::New("srp: bad hex");
  if (text.size() % 2 != 0) return base::Fail(bad);
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = base::HexDigit(text[2 * i]);
    int lo = base::HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(bad);
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

BigInt N() { return bn::To(bn::GroupN()); }
BigInt G() { return bn::To(bn::GroupG()); }
BigInt Multiplier() { return bn::To(bn::GroupK()); }

std::string Pad(const BigInt& x) {
  const std::string& b = x.bytes();
  // Also keeps the subtraction below from wrapping for a value longer than 256 bytes.
  if (b.size() >= 256) return b;
  return std::string(256 - b.size(), '\0') + b;
}

std::string HashBytes(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) bn::Check(0, "EVP_MD_CTX_new");
  bn::Check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), "sha256");
  // The parts run together with no separator or length between them, so {"ab", "c"} hashes like
  // {"a", "bc"}. Fixed-width parts, such as padded numbers, keep the boundaries fixed.
  for (auto p : parts) bn::Check(EVP_DigestUpdate(ctx, p.data(), p.size()), "sha256");
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  bn::Check(EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), nullptr), "sha256");
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string PasswordKey(std::string_view password, std::string_view salt, int iter) {
  if (iter < 1) iter = kDefaultIter;
  utf8proc_uint8_t* nfc = nullptr;
  // Composes the text so that one password typed in two Unicode forms gives one key: "e" followed
  // by U+0301 becomes the bytes c3 a9. A negative result, as for invalid UTF-8, selects the raw
  // password bytes on the next line.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(password.data()),
                                    static_cast<utf8proc_ssize_t>(password.size()), &nfc,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::string text = n >= 0 ? std::string(reinterpret_cast<char*>(nfc), n) : std::string(password);
  // utf8proc_map allocates its result with malloc, so free is the matching release; on failure the
  // pointer is null and this does nothing.
  std::free(nfc);
  std::string out(32, '\0');
  bn::Check(PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iter,
                              EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data())),
            "pbkdf2");
  // OPENSSL_cleanse is used because a plain memset on a string about to die may be optimised away.
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

BigInt PrivateX(std::string_view salt, std::string_view p) { return BigInt::FromBytes(HashBytes({salt, p})); }

BigInt VerifierFromKey(std::string_view salt, std::string_view p) {
  auto ctx = bn::NewCtx();
  auto x = bn::From(PrivateX(salt, p));
  auto v = bn::New();
  bn::ModExpSecret(v.get(), bn::GroupG(), x.get(), ctx.get());
  return bn::To(v.get());
}

// The full path from password to v. The intermediate p is enough to compute v without the
// password, so it is wiped before returning.
BigInt Verifier(std::string_view password, std::string_view salt, int iter) {
  std::string p = PasswordKey(password, salt, iter);
  BigInt v = VerifierFromKey(salt, p);
  OPENSSL_cleanse(p.data(), p.size());
  return v;
}

RandomSource CryptoRandom() {
  return [](unsigned char* out, size_t n) -> base::Error {
    // RAND_bytes reports success only with 1; the empty Error returned below means no failure.
    if (RAND_bytes(out, static_cast<int>(n)) != 1) return base::Errorf("crypto/rand: failed");
    return {};
  };
}

namespace {

std::string Hkdf(std::string_view K, std::string_view info) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!pctx) bn::Check(0, "hkdf");
  static constexpr std::string_view kLabel = "pilot-zag-v4";
  std::string out(32, '\0');
  size_t len = out.size();
  // The chain stops at the first failing call, and derive_init must come before the setters. On
  // entry len has to hold the room in out, 32 bytes.
  bn::Check(EVP_PKEY_derive_init(pctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(pctx, reinterpret_cast<const unsigned char*>(kLabel.data()),
                                                static_cast<int>(kLabel.size())) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(pctx, reinterpret_cast<const unsigned char*>(K.data()),
                                               static_cast<int>(K.size())) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(info.data()),
                                                static_cast<int>(info.size())) == 1 &&
                    EVP_PKEY_derive(pctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1
                ? 1
                : 0,
            "hkdf");
  EVP_PKEY_CTX_free(pctx);
  return out;
}

}  // namespace

// Only the info string differs between the two calls, which is enough to give each direction its
// own key.
std::pair<std::string, std::string> SessionKeys(std::string_view K) { return {Hkdf(K, "c2s"), Hkdf(K, "s2c")}; }

SRPServer::~SRPServer() {
  OPENSSL_cleanse(b_.data(), b_.size());
  OPENSSL_cleanse(K_.data(), K_.size());
}

base::Result<std::unique_ptr<SRPServer>> NewSRPServer(const BigInt& v, const RandomSource& random) {
  std::unique_ptr<SRPServer> s(new SRPServer());
  // v is kept because SetA needs it again to compute S.
  s->v_ = v;
  s->b_.assign(32, '\0');
  // b is filled before any arithmetic, so a failing source ends the call with its own error and no
  // server object.
  if (auto err = random(reinterpret_cast<unsigned char*>(s->b_.data()), s->b_.size())) {
    return base::Fail(err);
  }
  auto ctx = bn::NewCtx();
  auto b = bn::FromBytes(s->b_);
  auto gb = bn::New();
  bn::ModExpSecret(gb.get(), bn::GroupG(), b.get(), ctx.get());
  auto kv = bn::New();
  auto vv = bn::From(v);
  // B hides g^b behind k*v; the client, who can compute v = g^x, subtracts the same term.
  bn::Check(BN_mod_mul(kv.get(), bn::GroupK(), vv.get(), bn::GroupN(), ctx.get()), "BN_mod_mul");
  auto B = bn::New();
  bn::Check(BN_mod_add(B.get(), kv.get(), gb.get(), bn::GroupN(), ctx.get()), "BN_mod_add");
  s->B_ = bn::To(B.get());
  return s;
}

base::Error SRPServer::SetA(const BigInt& A) {
  if (A.IsZero()) return ErrSRPInvalid();
  auto ctx = bn::NewCtx();
  auto a = bn::From(A);
  auto rem = bn::New();
  bn::Check(BN_mod(rem.get(), a.get(), bn::GroupN(), ctx.get()), "BN_mod");
  // For A = N or 2N the base below would be zero, and so would S, whatever v and b are; the client
  // could then compute K without the password.
  if (BN_is_zero(rem.get())) return ErrSRPInvalid();
  std::string padA = Pad(A);
  std::string padB = Pad(B_);
  BigInt u = BigInt::FromBytes(HashBytes({padA, padB}));
  // With u at zero, v^u is 1 and v would drop out of S.
  if (u.IsZero()) return ErrSRPInvalid();
  // S = ((A * (v^u mod N)) mod N)^b mod N; A enters as sent, not reduced.
  auto vu = bn::New();
  auto uu = bn::From(u);
  auto vv = bn::From(v_);
  bn::Check(BN_mod_exp(vu.get(), vv.get(), uu.get(), bn::GroupN(), ctx.get()), "BN_mod_exp");
  auto base = bn::New();
  bn::Check(BN_mod_mul(base.get(), a.get(), vu.get(), bn::GroupN(), ctx.get()), "BN_mod_mul");
  auto b = bn::FromBytes(b_);
  auto S = bn::New();
  bn::ModExpSecret(S.get(), base.get(), b.get(), ctx.get());
  std::string padS = Pad(bn::To(S.get()));
  // Members are assigned only from here on, after the last refusal, so a refused A leaves them as
  // they were.
  K_ = HashBytes({padS});
  OPENSSL_cleanse(padS.data(), padS.size());
  M1_ = HashBytes({padA, padB, K_});
  A_ = A;
  return {};
}

base::Result<std::string> SRPServer::Verify(std::string_view m1) const {
  // Before SetA both K_ and M1_ are empty, and an empty m1 would match by length and content; the
  // test on K_ stops that. The length test must come before the comparison, which reads M1_.size()
  // bytes from both sides.
  if (K_.empty() || m1.size() != M1_.size() || CRYPTO_memcmp(m1.data(), M1_.data(), M1_.size()) != 0) {
    return base::Fail(ErrSRPInvalid());
  }
  return HashBytes({Pad(A_), M1_, K_});
}

}  // namespace luram::webtunnel
