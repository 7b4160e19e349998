// A running SHA-256 over bytes fed in pieces: the verified copies of the
// recordings mover and the checked downloads of the updater.
//
// Thread-safety: an object belongs to one task at a time.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace luram::security {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the digest could not be set up (out of memory); Update then
  // does nothing and Final gives "".
  bool ok() const { return ok_; }
  void Update(const void* data, size_t n);
  // The 32 digest bytes; call once, after the last Update.
  std::string Final();

 private:
  evp_md_ctx_st* md_;
  bool ok_ = false;
};

}  // namespace luram::security
