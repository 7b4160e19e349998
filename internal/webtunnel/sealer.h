// The sealing of tunnel records after an SRP handshake: each record payload
// becomes one AES-256-GCM message (ciphertext followed by the 16-byte tag, no
// additional data) whose nonce is 4 zero bytes and the direction's record
// counter as u64 big-endian. The counter moves only when a record is sealed
// or opened successfully, so a forged record can never shift the sequence.
//
// Thread-safety: a RecordSealer is not synchronised; the tunnel seals only
// under its write lock (so counter order is wire order) and opens only from
// its single reader.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace luram::webtunnel {

// "cipher: message authentication failed".
const base::Error& ErrOpenFailed();

class RecordSealer {
 public:
  // A sealer on a 32-byte direction key; an error for any other length.
  static base::Result<std::unique_ptr<RecordSealer>> New(std::string_view key);
  ~RecordSealer();
  RecordSealer(const RecordSealer&) = delete;
  RecordSealer& operator=(const RecordSealer&) = delete;

  // Seals with the current counter, then advances it.
  std::string Seal(std::string_view plain);
  // The same for the concatenation of parts, appended to dst: lets a
  // sender build a whole record in one reused buffer.
  void SealAppend(std::string& dst, std::initializer_list<std::string_view> parts);
  // Opens with the current counter and advances it on success; ErrOpenFailed
  // (counter unchanged) when the message does not authenticate.
  base::Result<std::string> Open(std::string_view sealed);
  // The same into plain, whose storage is reused; plain is emptied on failure.
  base::Error OpenInto(std::string_view sealed, std::string& plain);

  // The number of the next record in this direction.
  uint64_t counter() const { return ctr_; }
  // The 12-byte nonce of record number ctr.
  static std::string Nonce(uint64_t ctr);

 private:
  struct Cipher;
  explicit RecordSealer(std::unique_ptr<Cipher> cipher);
  std::unique_ptr<Cipher> cipher_;
  uint64_t ctr_ = 0;
};

}  // namespace luram::webtunnel
