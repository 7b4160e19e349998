#include "internal/security/tokens.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace luram::security {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes one of the four forms; nullopt when the text is not in it. Line
// ends are skipped, as the clients' base64 decoders skip them.
std::optional<std::string> Decode(std::string_view in, std::string_view alphabet, bool padded) {
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  std::string chars;
  chars.reserve(in.size());
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    chars += c;
  }
  if (padded) {
    // Whole quads; up to two pads end the last one. A pad anywhere else is
    // outside the alphabet below.
    if (chars.size() % 4 != 0) return std::nullopt;
    for (int k = 0; k < 2 && !chars.empty() && chars.back() == '='; ++k) chars.pop_back();
  } else if (chars.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(chars.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : chars) {
    int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string Base64Std(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }
std::string Base64URL(std::string_view bytes) { return Encode(bytes, kURLAlphabet, false); }
std::optional<std::string> DecodeBase64Std(std::string_view text) {
  return Decode(text, kStdAlphabet, true);
}

std::optional<std::string> DecodeBase64Any(std::string_view text) {
  std::optional<std::string> got = Decode(text, kStdAlphabet, true);
  if (!got) got = Decode(text, kStdAlphabet, false);
  if (!got) got = Decode(text, kURLAlphabet, true);
  if (!got) got = Decode(text, kURLAlphabet, false);
  return got;
}

std::string NewToken() { return Base64URL(RandomBytes(32)); }

std::string HashToken(std::string_view token) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSHA256(std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool VerifyInheritProof(std::string_view secret, std::string_view nonce, std::string_view device_id,
                        std::string_view proof) {
  std::string msg;
  msg.reserve(nonce.size() + device_id.size());
  msg.append(nonce);
  msg.append(device_id);
  std::string want = HmacSHA256(secret, msg);
  std::optional<std::string> got = DecodeBase64Any(proof);
  if (!got) return false;
  return ConstantTimeEqual(*got, want);
}

}  // namespace luram::security
