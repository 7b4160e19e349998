/*
 * Reads a file whole and hashes it with OpenSSL's EVP_Digest.
 */
#include "internal/testutil/digest.h"

#include <openssl/evp.h>

#include "internal/testutil/tempdir.h"

namespace luram::testutil {

std::string FileSHA256(const std::string& path) {
  std::string data = ReadFile(path);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  // The explicit length keeps zero bytes inside the digest.
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace luram::testutil
