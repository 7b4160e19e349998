// Sealing of single column values: AES-256-GCM under the 32-byte key of
// secret.key. A sealed value is a 12-byte random nonce, the ciphertext and the
// 16-byte tag, with no additional data, so it can move between rows and
// columns.
//
// Thread-safety: a Sealer holds no per-call state; Seal and Open may run on
// any task at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace luram::store {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

class Sealer {
 public:
  // Fails for a key that is not 32 bytes long.
  static base::Result<Sealer> New(std::string_view key);

  // The sealed bytes: nonce, ciphertext, tag.
  base::Result<std::string> Seal(std::string_view plain) const;
  // The plaintext; "sealed blob too short" below 12 bytes, the cipher's
  // "message authentication failed" for another key or any damage.
  base::Result<std::string> Open(std::string_view blob) const;

 private:
  std::string key_;
};

// Reads secret.key in data_dir, or makes it (32 random bytes, mode 600) when
// it does not exist. A key of another length fails and is left as it is.
base::Result<Sealer> LoadOrCreateSealer(const std::string& data_dir);

// The sealer of key, or the cipher library's error for an unusable key
// (Sealer::New as a free function).
inline base::Result<Sealer> NewSealer(std::string_view key) { return Sealer::New(key); }

}  // namespace luram::store
