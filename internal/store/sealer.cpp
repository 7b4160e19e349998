/*
 * Encrypts and authenticates single values with OpenSSL, and obtains the key from disk.
 * LoadOrCreateSealer reads or creates the key file and passes the bytes to Sealer::New, which
 * checks their length again. Seal and Open then share one layout, so a change to the order or size
 * of its parts in one must be made in the other, and makes values already stored unreadable.
 */
#include "internal/store/sealer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/syserr.h"
#include "internal/store/file_errors.h"
#include "internal/store/store.h"

namespace luram::store {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const base::Error& AuthFailed() {
  static const base::Error e = base::Errorf("cipher: message authentication failed");
  return e;
}

}  // namespace

base::Result<Sealer> Sealer::New(std::string_view key) {
  if (key.size() != kKeySize) return base::Fail(base::Errorf("crypto/aes: invalid key size {}", key.size()));
  Sealer s;
  s.key_ = std::string(key);
  return s;
}

base::Result<std::string> Sealer::Seal(std::string_view plain) const {
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // The nonce must be new for each call: repeating one under the same key breaks GCM. Sealing the
  // same text twice therefore gives different bytes, so sealed values cannot be compared for
  // equality.
  if (RAND_bytes(p, kNonceSize) != 1) return base::Fail(base::Errorf("seal: no randomness"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The ciphertext is as long as the text, so 5 bytes become 12 + 5 + 16 = 33. The tag exists only
  // after the final step, hence its place last in the chain.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         p) != 1 ||
      EVP_EncryptUpdate(ctx.get(), p + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), p + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, p + kNonceSize + plain.size()) != 1) {
    return base::Fail(base::Errorf("seal: cipher failure"));
  }
  return out;
}

base::Result<std::string> Sealer::Open(std::string_view blob) const {
  if (blob.size() < kNonceSize) return base::Fail(base::Errorf("sealed blob too short"));
  if (blob.size() < kNonceSize + kTagSize) return base::Fail(AuthFailed());
  auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  size_t n = blob.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char tag[kTagSize];
  std::copy(p + kNonceSize + n, p + blob.size(), tag);
  // The tag has to be set before the final step, which checks it. Until that succeeds, out holds
  // unverified plaintext, so it is returned only afterwards.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         p) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, p + kNonceSize,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    return base::Fail(AuthFailed());
  }
  return out;
}

base::Result<Sealer> LoadOrCreateSealer(const std::string& data_dir) {
  std::string path = data_dir + "/secret.key";
  auto key = base::ReadWholeFile(path);
  if (!key) {
    // Only a missing file leads to a new key. Replacing one that merely could not be read would
    // make every value sealed under it unreadable.
    if (!base::IsErrno(key.error(), ENOENT)) {
      const base::SysError* se = base::As<base::SysError>(key.error());
      return base::Fail(se ? detail::DataFileError(se->op, path, se->errnum) : key.error());
    }
    std::string fresh(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeySize) != 1) {
      return base::Fail(base::Errorf("read random: no randomness"));
    }
    // The key is on disk before anything can be sealed with it; a failed write returns no sealer.
    if (auto err = WriteFileAtomic(path, fresh, 0600)) return base::Fail(base::Wrap(err, "write key file"));
    key = std::move(fresh);
  }
  if (key->size() != kKeySize) {
    return base::Fail(base::Errorf("key file {}: want 32 bytes, got {}", path, key->size()));
  }
  ::chmod(path.c_str(), 0600);
  return Sealer::New(*key);
}

}  // namespace luram::store
