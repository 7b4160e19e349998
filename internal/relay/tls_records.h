// The records of an established TLS 1.3 connection, sealed and opened with
// its traffic keys; for the relay's TLS stream only. OpenSSL makes the
// connection and its keys; once the handshake is over the stream keeps
// these keys, a few hundred bytes, instead of OpenSSL's connection object,
// which holds 13 KiB for as long as the link lives. The relay holds tens
// of thousands of links that are idle nearly all the time. The AEAD and the
// key derivation are OpenSSL's; what is here is the record framing, the
// nonces and the key updates.
//
// Thread-safety: none; one object per connection, used from its strand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_st;

namespace luram::relay::detail {

class TlsRecords {
 public:
  static constexpr size_t kHeader = 5;
  static constexpr size_t kTag = 16;
  static constexpr size_t kMaxPlain = 16384;
  // A protected record's body: the content, its type, padding and the tag.
  static constexpr size_t kMaxBody = kMaxPlain + 256;
  static constexpr size_t kMaxSecret = 48;

  enum class Type : uint8_t { kAlert = 21, kHandshake = 22, kData = 23 };

  // The keys for suite (its two-byte code: TLS_AES_128_GCM_SHA256,
  // TLS_AES_256_GCM_SHA384 or TLS_CHACHA20_POLY1305_SHA256) from the
  // traffic secrets of the two directions. nullptr for another suite, a
  // secret that is not the suite's hash long, or a derivation that failed.
  static std::unique_ptr<TlsRecords> New(uint16_t suite, std::span<const uint8_t> read_secret,
                                         std::span<const uint8_t> write_secret);
  ~TlsRecords();
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // What a received header says: the size of the body that follows, or
  // the fatal alert that ends the link because no protected record of TLS
  // 1.3 has such a header, with OpenSSL's reason code for it.
  struct Header {
    size_t body = 0;
    uint8_t alert = 0;  // 0: none, the body follows
    int reason = 0;
  };
  static Header ReadHeader(const uint8_t (&header)[kHeader]);

  // The body size a received header announces, or 0 when ReadHeader
  // refuses it.
  static size_t BodySize(const uint8_t (&header)[kHeader]) {
    const Header h = ReadHeader(header);
    return h.alert == 0 ? h.body : 0;
  }

  static constexpr size_t SealedSize(size_t plain) { return kHeader + plain + 1 + kTag; }

  // Seals plain (at most kMaxPlain bytes) as one record of type into out,
  // SealedSize(plain) bytes. False when OpenSSL fails.
  bool Seal(Type type, std::span<const uint8_t> plain, uint8_t* out);

  // Opens the record of header and body in place: on success the content
  // is body's first bytes. On failure reason is OpenSSL's reason code for
  // what was wrong (a bad tag, an unknown content type, content too long).
  struct Opened {
    Type type = Type::kData;
    size_t size = 0;
  };
  bool Open(const uint8_t (&header)[kHeader], uint8_t* body, size_t body_size, Opened& out, int& reason);

  // The next keys of one direction, after a KeyUpdate message.
  bool UpdateRead() { return Next(read_); }
  bool UpdateWrite() { return Next(write_); }

 private:
  struct Direction {
    std::array<uint8_t, kMaxSecret> secret{};
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 12> iv{};
    uint64_t seq = 0;
  };
  TlsRecords() = default;
  bool Keys(Direction& d) const;
  bool Next(Direction& d) const;
  bool Crypt(bool seal, Direction& d, const uint8_t (&header)[kHeader], uint8_t* data, size_t size, uint8_t* tag);

  const evp_cipher_st* cipher_ = nullptr;  // the suite's AEAD
  uint8_t hash_size_ = 32;
  uint8_t key_size_ = 16;
  Direction read_;
  Direction write_;
};

}  // namespace luram::relay::detail
