/*
 * Sorts and decodes datagrams by reading big-endian fields at fixed offsets, checking each length
 * before touching the bytes it covers. ClassifyDatagram tries the probe magic, then the STUN
 * shape, and calls the rest QUIC, which proves nothing about the header; QuicHeaderFits is the
 * separate check for that. DecodeBindingResponse takes its bounds from IsSTUN, walks the
 * attributes and hands address values to ParseAddressAttr. No state is kept between calls.
 */
#include "internal/p2p/wire.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace luram::p2p {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint32_t kFingerprintXor = 0x5354554E;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: as an int, a top byte of 0x80 or more shifted by 24 would
// run into the sign bit.
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Plain char may be signed; 0xc0 would then be negative and pass for less than 0x40 in IsSTUN.
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The versions the QUIC library reads headers of itself (1, the two forms
// of 2, the last drafts of 1); any other is answered with a version
// negotiation packet.
bool IsQuicVersionSpoken(uint32_t v) {
  // The range takes in drafts 29 to 32: 0x1d is 29 and 0x20 is 32.
  return v == 0x00000001 || v == 0x6b3343cf || v == 0x709a50c4 || (v >= 0xff00001d && v <= 0xff000020);
}

}  // namespace

bool IsProbe(std::string_view datagram) {
  return datagram.size() >= kProbeMagic.size() && datagram.substr(0, kProbeMagic.size()) == kProbeMagic;
}

std::optional<ParsedProbe> ParseProbe(std::string_view datagram) {
  if (datagram.size() != kProbeSize || !IsProbe(datagram)) return std::nullopt;
  ParsedProbe p;
  // The nonce fills bytes 8 to 23 and the tag bytes 24 to 39. The tag is copied here, not checked.
  std::memcpy(p.nonce.data(), datagram.data() + 8, kNonceSize);
  std::memcpy(p.tag.data(), datagram.data() + 8 + kNonceSize, kTagSize);
  return p;
}

bool IsSTUN(std::string_view datagram) {
  if (datagram.size() < kStunHeaderSize) return false;
  const uint8_t* p = Bytes(datagram);
  if (p[0] >= 0x40) return false;
  if (Be32(p + 4) != kStunMagicCookie) return false;
  size_t length = Be16(p + 2);
  // Bytes after the body are allowed: a body of 12 needs 32 bytes and passes in a datagram of 36.
  return length % 4 == 0 && kStunHeaderSize + length <= datagram.size();
}

std::string EncodeBindingRequest(const StunTxID& tx) {
  // The zero fill also supplies the length field in bytes 2 and 3, as the request has no
  // attributes.
  std::string out(kStunHeaderSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[0] = kBindingRequest >> 8;
  p[1] = kBindingRequest & 0xff;
  p[4] = kStunMagicCookie >> 24;
  p[5] = (kStunMagicCookie >> 16) & 0xff;
  p[6] = (kStunMagicCookie >> 8) & 0xff;
  p[7] = kStunMagicCookie & 0xff;
  std::memcpy(p + 8, tx.data(), tx.size());
  return out;
}

std::string_view StunErrorText(StunError e) {
  switch (e) {
    case StunError::kNone:
      return "";
    case StunError::kNotBindingResponse:
      return "stun: not a binding response";
    case StunError::kErrorResponse:
      return "stun: error response";
    case StunError::kMalformed:
      return "stun: malformed message";
    case StunError::kBadFingerprint:
      return "stun: bad fingerprint";
    case StunError::kNoMappedAddress:
      return "stun: no mapped address";
  }
  return "";
}

std::optional<AddrPort> ParseAddressAttr(std::string_view value, bool xored, const StunTxID& tx) {
  if (value.size() < 4) return std::nullopt;
  const uint8_t* p = Bytes(value);
  uint16_t port = Be16(p + 2);
  // The port is masked with the cookie's upper half, 0x2112: 8080 is 0x1f90 and becomes 0x3e82, or
  // 16002.
  if (xored) port ^= kStunMagicCookie >> 16;
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  switch (p[1]) {
    case 1: {
      if (value.size() < 8) return std::nullopt;
      uint8_t ip[4];
      for (int i = 0; i < 4; ++i) ip[i] = xored ? p[4 + i] ^ cookie[i] : p[4 + i];
      return AddrPort{IPAddr::V4(ip), port};
    }
    case 2: {
      if (value.size() < 20) return std::nullopt;
      uint8_t ip[16];
      for (int i = 0; i < 16; ++i) {
        // The cookie masks address bytes 0 to 3 and the transaction id the other twelve, so byte 4
        // uses tx[0] and byte 15 uses tx[11].
        uint8_t mask = i < 4 ? cookie[i] : tx[i - 4];
        ip[i] = xored ? p[4 + i] ^ mask : p[4 + i];
      }
      return AddrPort{IPAddr::V6(ip), port};
    }
    default:
      return std::nullopt;
  }
}

BindingResponse DecodeBindingResponse(std::string_view datagram) {
  BindingResponse r;
  if (!IsSTUN(datagram)) {
    r.error = StunError::kNotBindingResponse;
    return r;
  }
  const uint8_t* p = Bytes(datagram);
  std::memcpy(r.tx.data(), p + 8, r.tx.size());
  uint16_t type = Be16(p);
  if (type == kBindingError) {
    r.error = StunError::kErrorResponse;
    return r;
  }
  if (type != kBindingSuccess) {
    r.error = StunError::kNotBindingResponse;
    return r;
  }
  // The shape test guarantees the datagram holds the whole body.
  const size_t end = kStunHeaderSize + Be16(p + 2);
  std::optional<AddrPort> mapped, xor_mapped;
  size_t pos = kStunHeaderSize;
  // pos never passes end, so the unsigned subtraction cannot wrap.
  while (end - pos >= 4) {
    uint16_t attr = Be16(p + pos);
    size_t len = Be16(p + pos + 2);
    size_t value_at = pos + 4;
    // Comparing with what is left keeps value_at within bounds; a zero length passes and gives an
    // empty value.
    if (len > end - value_at) {
      r.error = StunError::kMalformed;
      return r;
    }
    std::string_view value = datagram.substr(value_at, len);
    if (attr == kAttrMappedAddress) {
      if (auto a = ParseAddressAttr(value, false, r.tx)) mapped = a;
    } else if (attr == kAttrXorMappedAddress) {
      if (auto a = ParseAddressAttr(value, true, r.tx)) xor_mapped = a;
    } else if (attr == kAttrFingerprint) {
      if (len != 4) {
        r.error = StunError::kMalformed;
        return r;
      }
      // The sum covers the header and all attributes before this one. The header's length is
      // summed as it arrived, so the sender must have counted the fingerprint in it beforehand.
      // The walk goes on after a match.
      uLong crc = crc32(0L, Z_NULL, 0);
      crc = crc32(crc, p, static_cast<uInt>(pos));
      if ((static_cast<uint32_t>(crc) ^ kFingerprintXor) != Be32(p + value_at)) {
        r.error = StunError::kBadFingerprint;
        return r;
      }
    }
    // The body's length is a multiple of 4, so the filler stays inside it.
    pos = std::min(end, value_at + ((len + 3) & ~size_t{3}));
  }
  if (xor_mapped) {
    r.mapped = *xor_mapped;
  } else if (mapped) {
    r.mapped = *mapped;
  } else {
    r.error = StunError::kNoMappedAddress;
  }
  return r;
}

bool QuicHeaderFits(std::string_view datagram) {
  if (datagram.empty()) return false;
  const uint8_t* p = Bytes(datagram);
  const size_t n = datagram.size();
  if (!(p[0] & 0x80)) return n >= 1 + kQuicCidLen + kQuicSampleRoom;
  // Form byte, version, the destination id's length and id, the source
  // id's length and id.
  if (n < 7) return false;
  const uint32_t version = Be32(p + 1);
  if (version == 0) return false;
  const size_t dcid_len = p[5];
  // This also covers the source id's length byte read next: with a destination id of 8 bytes, 15
  // bytes are needed and that byte is p[14].
  if (n < 7 + dcid_len) return false;
  const size_t scid_len = p[6 + dcid_len];
  const size_t header = 7 + dcid_len + scid_len;
  // Two ids of 8 bytes make a header of 23, so 43 bytes are the least that pass.
  if (n < header + kQuicSampleRoom) return false;
  // A version we do not speak is answered with ours, whatever its ids.
  if (!IsQuicVersionSpoken(version)) return true;
  return dcid_len <= kQuicMaxCidLen && scid_len <= kQuicMaxCidLen;
}

DatagramKind ClassifyDatagram(std::string_view datagram) {
  // The magic's 'L' is 0x4c, which the STUN shape excludes but a QUIC short header may begin with,
  // so this test has to come before the QUIC fallback.
  if (IsProbe(datagram)) return DatagramKind::kProbe;
  if (IsSTUN(datagram)) return DatagramKind::kSTUN;
  return DatagramKind::kQUIC;
}

}  // namespace luram::p2p
