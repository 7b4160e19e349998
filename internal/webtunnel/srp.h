// Sign-in for the web tunnel: the SRP-6a exchange on the server's side, the
// password key and verifier, the session keys and the hex forms the handshake
// uses. The variant is this protocol's own, shared bit for bit with the
// browser page: group N of 2048 bits with g = 2, H = SHA-256 over the joined
// arguments, PAD to 256 bytes (never truncating), k = H(PAD(N) | PAD(g)),
// x = H(salt | p) with p = PBKDF2-HMAC-SHA256(NFC(password), salt, iter, 32),
// K = H(PAD(S)), M1 = H(PAD(A) | PAD(B) | K), M2 = H(PAD(A) | M1 | K), and
// session keys by HKDF-SHA256 under the label "pilot-zag-v4".
//
// Thread-safety: the free functions keep no state and may run on any task;
// an SRPServer belongs to one handshake.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace luram::webtunnel {

// An unsigned big integer held as its minimal big-endian bytes (zero holds
// none), so that no big-number library shows in this header.
class BigInt {
 public:
  BigInt() = default;
  // From big-endian bytes; leading zero bytes are dropped.
  static BigInt FromBytes(std::string_view bytes);
  static BigInt FromUint(uint64_t v);

  const std::string& bytes() const { return bytes_; }
  bool IsZero() const { return bytes_.empty(); }
  // Minimal lower-case hex without prefix ("0" for zero).
  std::string Hex() const;

  bool operator==(const BigInt&) const = default;

 private:
  std::string bytes_;
};

// The handshake's cap on A's digits: a 2048-bit value and a little slack.
inline constexpr size_t kMaxAHexDigits = 514;

// "srp: invalid value or proof": every refusal of the exchange reads alike,
// so a client cannot tell a bad A from a bad proof.
const base::Error& ErrSRPInvalid();

// Base-16 integer text of either letter case, 1 to max_digits digits,
// leading zeros allowed; anything else ("-", "0x", blanks) fails with
// "srp: bad integer" before any big-number parse.
base::Result<BigInt> ParseBigHex(std::string_view text, size_t max_digits);
// Two lower-case digits per byte.
std::string HexBytes(std::string_view bytes);
// Hex bytes of either case (an even count of digits); "srp: bad hex" else.
base::Result<std::string> ParseHexBytes(std::string_view text);

// The group's prime N (a fresh copy), the generator and the multiplier k.
BigInt N();
BigInt G();
BigInt Multiplier();
// x's big-endian bytes left-filled to 256 bytes; a longer value unchanged.
std::string Pad(const BigInt& x);
// SHA-256 over the concatenation of the parts.
std::string HashBytes(std::initializer_list<std::string_view> parts);

inline constexpr int kDefaultIter = 210000;

// p: PBKDF2-HMAC-SHA256 over the NFC form of password in UTF-8 (text that is
// not UTF-8 enters as it is), 32 bytes; iter below 1 means kDefaultIter.
std::string PasswordKey(std::string_view password, std::string_view salt, int iter);
// x = H(salt | p) as an integer.
BigInt PrivateX(std::string_view salt, std::string_view p);
// v = g^x mod N.
BigInt VerifierFromKey(std::string_view salt, std::string_view p);
BigInt Verifier(std::string_view password, std::string_view salt, int iter);

// Fills out with n random bytes, or fails.
using RandomSource = std::function<base::Error(unsigned char* out, size_t n)>;
// The cryptographic random source.
RandomSource CryptoRandom();

// (c2s, s2c): the client-to-server and server-to-client record keys from K.
std::pair<std::string, std::string> SessionKeys(std::string_view K);

// The server's side of one SRP-6a exchange.
class SRPServer {
 public:
  ~SRPServer();
  SRPServer(const SRPServer&) = delete;
  SRPServer& operator=(const SRPServer&) = delete;

  const BigInt& PublicB() const { return B_; }
  // Takes the client's A (never reduced mod N): refuses zero and multiples of
  // N, and a scrambler u of 0; a refusal stores nothing.
  base::Error SetA(const BigInt& A);
  // Checks the client's proof in constant time; M2 on success. Fails before
  // SetA succeeded and for a proof of another length.
  base::Result<std::string> Verify(std::string_view m1) const;
  // K, empty until SetA succeeded.
  const std::string& SharedKey() const { return K_; }

 private:
  friend base::Result<std::unique_ptr<SRPServer>> NewSRPServer(const BigInt& v, const RandomSource& random);
  SRPServer() = default;
  BigInt v_;
  std::string b_;  // the secret exponent's 32 bytes
  BigInt B_;
  BigInt A_;
  std::string K_;
  std::string M1_;
};

// Draws b (32 bytes) and computes B = (k*v + g^b mod N) mod N, the
// exponentiation in constant time; fails only when random fails.
base::Result<std::unique_ptr<SRPServer>> NewSRPServer(const BigInt& v, const RandomSource& random);

}  // namespace luram::webtunnel
