#include "internal/webtunnel/sealer.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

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

struct RecordSealer::Cipher {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ~Cipher() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

RecordSealer::RecordSealer(std::unique_ptr<Cipher> cipher) : cipher_(std::move(cipher)) {}
RecordSealer::~RecordSealer() = default;

base::Result<std::unique_ptr<RecordSealer>> RecordSealer::New(std::string_view key) {
  if (key.size() != 32) return base::Fail(base::Errorf("crypto/aes: invalid key size {}", key.size()));
  auto c = std::make_unique<Cipher>();
  c->seal = EVP_CIPHER_CTX_new();
  c->open = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // The key is set once; each record only sets its nonce.
  if (!c->seal || !c->open ||
      EVP_EncryptInit_ex(c->seal, EVP_aes_256_gcm(), nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(c->open, EVP_aes_256_gcm(), nullptr, k, nullptr) != 1) {
    return base::Fail(base::Errorf("webtunnel: cipher setup failed"));
  }
  return std::unique_ptr<RecordSealer>(new RecordSealer(std::move(c)));
}

std::string RecordSealer::Nonce(uint64_t ctr) {
  std::string n(12, '\0');
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<char>(ctr >> (56 - 8 * i));
  return n;
}

std::string RecordSealer::Seal(std::string_view plain) {
  std::string nonce = Nonce(ctr_);
  std::string out(plain.size() + kGcmTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int fin = 0;
  if (EVP_EncryptInit_ex(cipher_->seal, nullptr, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    SealerFault("nonce");
  }
  if (!plain.empty() &&
      EVP_EncryptUpdate(cipher_->seal, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    SealerFault("encrypt");
  }
  if (EVP_EncryptFinal_ex(cipher_->seal, o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_->seal, EVP_CTRL_GCM_GET_TAG, kGcmTag, o + plain.size()) != 1) {
    SealerFault("tag");
  }
  ++ctr_;
  return out;
}

base::Result<std::string> RecordSealer::Open(std::string_view sealed) {
  if (sealed.size() < static_cast<size_t>(kGcmTag)) return base::Fail(ErrOpenFailed());
  size_t body = sealed.size() - kGcmTag;
  std::string nonce = Nonce(ctr_);
  std::string out(body, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  int len = 0;
  int fin = 0;
  std::string tag(sealed.substr(body));
  if (EVP_DecryptInit_ex(cipher_->open, nullptr, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      (body > 0 && EVP_DecryptUpdate(cipher_->open, o, &len, in, static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(cipher_->open, EVP_CTRL_GCM_SET_TAG, kGcmTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(cipher_->open, o + len, &fin) != 1) {
    return base::Fail(ErrOpenFailed());
  }
  ++ctr_;
  return out;
}

}  // namespace luram::webtunnel
