/*
 * Seals and opens records with AES-256-GCM under a key fixed in New. The nonce comes from a
 * counter that is not part of the record, so both ends must count alike: one object seals, its
 * counterpart opens, and records are opened in the order they were sealed. Sealing and opening
 * advance the same counter, so one object cannot do both for a stream without losing step.
 */
#include "internal/webtunnel/sealer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace luram::webtunnel {
namespace {

constexpr int kGcmTag = 16;

[[noreturn]] void SealerFault(const char* what) {
  // A cipher with a valid key and nonce cannot fail; going on would send a
  // record under a nonce that may be reused.
  std::fprintf(stderr, "webtunnel: sealer: %s failed\n", what);
  std::abort();
}

}  // namespace

const base::Error& ErrOpenFailed() {
  static const base::Error e = base::Error::New("cipher: message authentication failed");
  return e;
}

// Freeing a null context does nothing, so New can return early with only one of them allocated.
struct RecordSealer::Cipher {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ~Cipher() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

RecordSealer::RecordSealer(std::unique_ptr<Cipher> cipher) : cipher_(std::move(cipher)) {}
// Defined below Cipher because unique_ptr needs the complete type to delete it.
RecordSealer::~RecordSealer() = default;

base::Result<std::unique_ptr<RecordSealer>> RecordSealer::New(std::string_view key) {
  if (key.size() != 32) return base::Fail(base::Errorf("crypto/aes: invalid key size {}", key.size()));
  auto c = std::make_unique<Cipher>();
  c->seal = EVP_CIPHER_CTX_new();
  c->open = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // The key is set once; each record only sets its nonce.
  if (!c->seal || !c->open || EVP_EncryptInit_ex(c->seal, EVP_aes_256_gcm(), nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(c->open, EVP_aes_256_gcm(), nullptr, k, nullptr) != 1) {
    return base::Fail(base::Errorf("webtunnel: cipher setup failed"));
  }
  return std::unique_ptr<RecordSealer>(new RecordSealer(std::move(c)));
}

std::string RecordSealer::Nonce(uint64_t ctr) {
  std::string n(12, '\0');
  // Four zero bytes, then the counter in big-endian order: 258 (0x0102) puts 01 in byte 10 and 02
  // in byte 11.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<char>(ctr >> (56 - 8 * i));
  return n;
}

std::string RecordSealer::Seal(std::string_view plain) {
  std::string out;
  SealAppend(out, {plain});
  return out;
}

void RecordSealer::SealAppend(std::string& dst, std::initializer_list<std::string_view> parts) {
  std::string nonce = Nonce(ctr_);
  size_t total = 0;
  for (auto p : parts) total += p.size();
  size_t at = dst.size();
  // GCM ciphertext is as long as its plaintext, so "head" plus 9 bytes of parts grows to 4 + 9 +
  // 16 = 29. The resize may move the storage, so no part may point into dst.
  dst.resize(at + total + kGcmTag);
  auto* o = reinterpret_cast<unsigned char*>(dst.data() + at);
  if (EVP_EncryptInit_ex(cipher_->seal, nullptr, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    SealerFault("nonce");
  }
  size_t done = 0;
  for (auto p : parts) {
    if (p.empty()) continue;
    int len = 0;
    if (EVP_EncryptUpdate(cipher_->seal, o + done, &len, reinterpret_cast<const unsigned char*>(p.data()),
                          static_cast<int>(p.size())) != 1) {
      SealerFault("encrypt");
    }
    done += static_cast<size_t>(len);
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(cipher_->seal, o + done, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_->seal, EVP_CTRL_GCM_GET_TAG, kGcmTag, o + total) != 1) {
    SealerFault("tag");
  }
  // Every failure above aborts, so a record handed back has used up its nonce.
  ++ctr_;
}

base::Result<std::string> RecordSealer::Open(std::string_view sealed) {
  std::string plain;
  if (auto err = OpenInto(sealed, plain)) return base::Fail(err);
  return plain;
}

base::Error RecordSealer::OpenInto(std::string_view sealed, std::string& plain) {
  // Exactly 16 bytes passes: that is a sealed empty plaintext, a tag alone.
  if (sealed.size() < static_cast<size_t>(kGcmTag)) {
    plain.clear();
    return ErrOpenFailed();
  }
  size_t body = sealed.size() - kGcmTag;
  std::string nonce = Nonce(ctr_);
  // Decryption writes here before the tag is checked, which is why the failure path wipes the
  // buffer. sealed must not point into plain.
  plain.resize(body);
  auto* o = reinterpret_cast<unsigned char*>(plain.data());
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  int len = 0;
  int fin = 0;
  unsigned char tag[kGcmTag];
  std::copy_n(in + body, kGcmTag, tag);
  // The tag has to be set before the final call, the step that compares it.
  if (EVP_DecryptInit_ex(cipher_->open, nullptr, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      (body > 0 && EVP_DecryptUpdate(cipher_->open, o, &len, in, static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(cipher_->open, EVP_CTRL_GCM_SET_TAG, kGcmTag, tag) != 1 ||
      EVP_DecryptFinal_ex(cipher_->open, o + len, &fin) != 1) {
    // Nothing of a forged record is kept.
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return ErrOpenFailed();
  }
  // Reached only by a record that verified; a refused one leaves the counter alone, so the genuine
  // record can still open.
  ++ctr_;
  return {};
}

}  // namespace luram::webtunnel
