/*
 * Derives the keys of an established TLS 1.3 connection from its two traffic secrets and uses them
 * to seal and open single records in memory. New picks the cipher and hash for the suite, copies
 * both secrets and expands each into a key and an IV. Seal and Open then handle framing, content
 * type and padding around Crypt, which does the AEAD step for either direction. Each direction
 * counts its own records, and the count enters the nonce, so records must be processed in exactly
 * the order they travel. A key update replaces one direction's secret, key and IV and restarts its
 * count, leaving the other direction alone.
 */
#include "internal/relay/tls_records.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/sslerr.h>

#include <cstring>
#include <string_view>

namespace luram::relay::detail {

namespace {

constexpr uint8_t kLegacyVersion[2] = {0x03, 0x03};

// One cipher context a thread, keyed afresh for every record and wiped
// after it: an idle link holds none, and a closed one leaves no key.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Null when the context could not be allocated, which Crypt checks. Nothing may be expected to
// survive in it between calls, since objects on one thread share it.
EVP_CIPHER_CTX* ThreadCipher() {
  thread_local CipherCtx c;
  return c.ctx;
}

// HKDF-Expand-Label of RFC 8446 with an empty context; out_size is at most
// the hash's size, as every use here is.
bool ExpandLabel(uint8_t hash_size, std::span<const uint8_t> secret, std::string_view label, uint8_t* out,
                 size_t out_size) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // Two length bytes, one label length byte, up to 32 bytes of prefixed label and the empty
  // context's length byte. The longest label used here, "traffic upd", takes 6 + 11 = 17 of the
  // 32; the copies below are not bounds-checked, so a longer label needs this sum redone.
  uint8_t info[2 + 1 + 32 + 1];
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(out_size >> 8);
  info[n++] = static_cast<uint8_t>(out_size);
  info[n++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // no context

  // Fetched once per process and shared by all threads; a failed fetch stays null, so every later
  // derivation fails too.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  if (!kctx) return false;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The arrays are writable because the parameter constructor takes a non-const char pointer.
  static char sha256[] = "SHA256", sha384[] = "SHA384";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, hash_size == 48 ? sha384 : sha256, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, n),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(kctx, out, out_size, params) == 1;
  EVP_KDF_CTX_free(kctx);
  return ok;
}

}  // namespace

std::unique_ptr<TlsRecords> TlsRecords::New(uint16_t suite, std::span<const uint8_t> read_secret,
                                            std::span<const uint8_t> write_secret) {
  std::unique_ptr<TlsRecords> r(new TlsRecords());
  switch (suite) {
    case 0x1301:
      r->cipher_ = EVP_aes_128_gcm();
      r->hash_size_ = 32;
      break;
    case 0x1302:
      r->cipher_ = EVP_aes_256_gcm();
      r->hash_size_ = 48;
      break;
    case 0x1303:
      r->cipher_ = EVP_chacha20_poly1305();
      r->hash_size_ = 32;
      break;
    default:
      return nullptr;
  }
  if (!r->cipher_) return nullptr;
  const int key_size = EVP_CIPHER_get_key_length(r->cipher_);
  if (key_size <= 0 || static_cast<size_t>(key_size) > r->read_.key.size()) return nullptr;
  r->key_size_ = static_cast<uint8_t>(key_size);
  // Must stay ahead of the copies: hash_size_ is 32 or 48, so a secret that passes fits the
  // 48-byte array.
  if (read_secret.size() != r->hash_size_ || write_secret.size() != r->hash_size_) return nullptr;
  std::memcpy(r->read_.secret.data(), read_secret.data(), read_secret.size());
  std::memcpy(r->write_.secret.data(), write_secret.data(), write_secret.size());
  if (!r->Keys(r->read_) || !r->Keys(r->write_)) return nullptr;
  return r;
}

TlsRecords::~TlsRecords() {
  OPENSSL_cleanse(&read_, sizeof read_);
  OPENSSL_cleanse(&write_, sizeof write_);
}

// Restarting the count is sound only because the key and IV change with it; calling this again on
// an unchanged secret would repeat nonces.
bool TlsRecords::Keys(Direction& d) const {
  std::span<const uint8_t> secret(d.secret.data(), hash_size_);
  d.seq = 0;
  return ExpandLabel(hash_size_, secret, "key", d.key.data(), key_size_) &&
         ExpandLabel(hash_size_, secret, "iv", d.iv.data(), d.iv.size());
}

// Each secret is derived from the one before it, so both ends must update the same number of times
// and at the same record.
bool TlsRecords::Next(Direction& d) const {
  std::array<uint8_t, kMaxSecret> next{};
  if (!ExpandLabel(hash_size_, std::span<const uint8_t>(d.secret.data(), hash_size_), "traffic upd", next.data(),
                   hash_size_)) {
    return false;
  }
  // Replaced only once the derivation has succeeded, since the old secret is its input.
  d.secret = next;
  OPENSSL_cleanse(next.data(), next.size());
  return Keys(d);
}

TlsRecords::Header TlsRecords::ReadHeader(const uint8_t (&header)[kHeader]) {
  // After the handshake every record is protected: a plain
  // change_cipher_spec, alert or handshake record is an unexpected one.
  if (header[0] != static_cast<uint8_t>(Type::kData)) {
    return {.alert = SSL_AD_UNEXPECTED_MESSAGE, .reason = SSL_R_BAD_RECORD_TYPE};
  }
  if (header[1] != kLegacyVersion[0] || header[2] != kLegacyVersion[1]) {
    return {.alert = SSL_AD_DECODE_ERROR, .reason = SSL_R_WRONG_VERSION_NUMBER};
  }
  // Big-endian: bytes 0x40 0x11 give 16401, a full 16384-byte content with its type byte and tag.
  const size_t size = (static_cast<size_t>(header[3]) << 8) | header[4];
  if (size > kMaxBody) return {.alert = SSL_AD_RECORD_OVERFLOW, .reason = SSL_R_ENCRYPTED_LENGTH_TOO_LONG};
  // Without room for its tag a record cannot be authenticated.
  if (size < kTag) return {.alert = SSL_AD_BAD_RECORD_MAC, .reason = SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC};
  return {.body = size};
}

// Encrypts or decrypts size bytes in place, with the header authenticated but not encrypted. The
// tag is written when sealing and read when opening.
bool TlsRecords::Crypt(bool seal, Direction& d, const uint8_t (&header)[kHeader], uint8_t* data, size_t size,
                       uint8_t* tag) {
  // A sequence number is never used twice under one key; 2^64 records
  // cannot come, but a wrapped counter would repeat a nonce.
  if (d.seq == UINT64_MAX) return false;
  std::array<uint8_t, 12> nonce = d.iv;
  // The count is XORed big-endian into the last eight IV bytes, leaving the first four as they
  // are. For record 1 only byte 11 changes; for record 256 only byte 10.
  for (int i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(d.seq >> (8 * i));
  EVP_CIPHER_CTX* c = ThreadCipher();
  if (!c) return false;
  int out = 0;
  bool ok = EVP_CipherInit_ex(c, cipher_, nullptr, d.key.data(), nonce.data(), seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(c, nullptr, &out, header, kHeader) == 1 &&
            EVP_CipherUpdate(c, data, &out, data, static_cast<int>(size)) == 1;
  // When opening, the expected tag has to be set before the final call, which compares it; when
  // sealing, the tag exists only after that call.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1;
  int last = 0;
  ok = ok && EVP_CipherFinal_ex(c, data + out, &last) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, tag) == 1;
  // The context outlives the link: it keeps no key of it.
  static constexpr uint8_t kNoKey[32] = {};
  (void)EVP_CipherInit_ex(c, nullptr, nullptr, kNoKey, nullptr, -1);
  OPENSSL_cleanse(nonce.data(), nonce.size());
  if (!ok) return false;
  // A record that fails to open does not advance the count.
  ++d.seq;
  return true;
}

bool TlsRecords::Seal(Type type, std::span<const uint8_t> plain, uint8_t* out) {
  if (plain.size() > kMaxPlain) return false;
  // Five bytes of content make a body of 5 + 1 + 16 = 22, and a record of 27 with its header. No
  // padding is added.
  const size_t body = plain.size() + 1 + kTag;
  uint8_t header[kHeader] = {static_cast<uint8_t>(Type::kData), kLegacyVersion[0], kLegacyVersion[1],
                             static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
  std::memcpy(out, header, kHeader);
  uint8_t* data = out + kHeader;
  // memmove lets plain overlap its destination in out.
  if (!plain.empty()) std::memmove(data, plain.data(), plain.size());
  // The real type travels encrypted behind the content; the outer header shows application data
  // for every record.
  data[plain.size()] = static_cast<uint8_t>(type);
  return Crypt(true, write_, header, data, plain.size() + 1, data + plain.size() + 1);
}

// The body is overwritten by decryption even when this fails, so its bytes mean nothing unless
// true is returned.
bool TlsRecords::Open(const uint8_t (&header)[kHeader], uint8_t* body, size_t body_size, Opened& out, int& reason) {
  reason = 0;
  if (body_size < kTag || body_size > kMaxBody) {
    reason = body_size < kTag ? SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC : SSL_R_ENCRYPTED_LENGTH_TOO_LONG;
    return false;
  }
  const size_t inner = body_size - kTag;
  if (!Crypt(false, read_, header, body, inner, body + inner)) {
    reason = SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC;
    return false;
  }
  // The content type is the last byte that is not padding.
  size_t end = inner;
  while (end > 0 && body[end - 1] == 0) --end;
  // Nothing but zeros means the record carries no content type.
  if (end == 0) {
    reason = SSL_R_UNEXPECTED_RECORD;
    return false;
  }
  const uint8_t type = body[end - 1];
  if (type != static_cast<uint8_t>(Type::kAlert) && type != static_cast<uint8_t>(Type::kHandshake) &&
      type != static_cast<uint8_t>(Type::kData)) {
    reason = SSL_R_UNEXPECTED_RECORD;
    return false;
  }
  // The body limit alone does not ensure this: a 16640-byte body without padding would hold 16640
  // - 16 - 1 = 16623 bytes of content.
  if (end - 1 > kMaxPlain) {
    reason = SSL_R_DATA_LENGTH_TOO_LONG;
    return false;
  }
  out.type = static_cast<Type>(type);
  out.size = end - 1;
  return true;
}

}  // namespace luram::relay::detail
