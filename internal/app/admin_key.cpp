/*
 * Reads the administrator key from its file, or makes, stores and returns a new one.
 */
#include "internal/app/admin_key.h"

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"

namespace luram::app {
namespace {

constexpr size_t kMinAdminKey = 32;

}  // namespace

base::Result<std::string> LoadOrCreateAdminKey(const std::string& data_dir) {
  std::string path = data_dir + "/" + std::string(kAdminKeyFile);
  if (auto text = base::ReadWholeFile(path)) {
    // The file ends in a newline, which must not count toward the length or become part of the
    // key.
    std::string key(base::TrimSpace(*text));
    if (key.size() >= kMinAdminKey) return key;
  }
  std::string key = security::NewToken();
  if (auto err = store::WriteFileAtomic(path, key + "\n", 0640)) return base::Fail(err);
  return key;
}

}  // namespace luram::app
