// What travels over the direct-access socket besides QUIC: the shape of the
// 40-byte hole-punch probe, the STUN Binding request and the decoding of
// Binding responses (RFC 5389), and the rule that tells the three kinds of
// datagram apart. All of it reads outside input, so all of it is fuzzed:
// this file keeps to the standard library and zlib (for the fingerprint's
// CRC-32), and the fuzz targets build it with clang alone.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/p2p/addr.h"

namespace luram::p2p {

// ---- Probes

inline constexpr std::string_view kProbeMagic = "LURAMP2P";
inline constexpr size_t kProbeSize = 40;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kTagSize = 16;

using Nonce = std::array<uint8_t, kNonceSize>;
using ProbeTag = std::array<uint8_t, kTagSize>;

// At least 8 bytes, the first 8 the magic: a probe for the demultiplexer,
// whatever its length.
bool IsProbe(std::string_view datagram);

struct ParsedProbe {
  Nonce nonce;
  ProbeTag tag;
};
// Exactly 40 bytes beginning with the magic: its nonce and tag.
std::optional<ParsedProbe> ParseProbe(std::string_view datagram);

// ---- STUN

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
using StunTxID = std::array<uint8_t, 12>;

// The STUN shape: at least 20 bytes, the first byte's two top bits zero,
// the magic cookie in bytes 4 to 7, a header length that is a multiple of 4
// and that the datagram holds.
bool IsSTUN(std::string_view datagram);

// The 20-byte Binding request: type 0x0001, length 0, the cookie, tx.
std::string EncodeBindingRequest(const StunTxID& tx);

// Why a response gave no address; its text is StunErrorText.
enum class StunError {
  kNone,
  kNotBindingResponse,  // "stun: not a binding response"
  kErrorResponse,       // "stun: error response"
  kMalformed,           // "stun: malformed message"
  kBadFingerprint,      // "stun: bad fingerprint"
  kNoMappedAddress,     // "stun: no mapped address"
};
std::string_view StunErrorText(StunError e);

struct BindingResponse {
  AddrPort mapped;  // as the server wrote it (not unmapped)
  StunTxID tx{};    // all zero only when the datagram lacks the STUN shape
  StunError error = StunError::kNone;
};

// The mapped address of a Binding success response: the last parsable
// XOR-MAPPED-ADDRESS, else the last parsable MAPPED-ADDRESS. A FINGERPRINT,
// when there is one, must match the bytes before it. The transaction id is
// filled in whenever the datagram has the STUN shape, errors included, so a
// failure reaches the query that waits for it.
BindingResponse DecodeBindingResponse(std::string_view datagram);

// The address and port of a MAPPED-ADDRESS value (xored false) or of an
// XOR-MAPPED-ADDRESS value (xored true, undone with the cookie and, for
// IPv6, tx); nullopt for a family other than 1 or 2 or a value too short.
std::optional<AddrPort> ParseAddressAttr(std::string_view value, bool xored, const StunTxID& tx);

// ---- QUIC headers

// The length of the connection ids the endpoint gives itself, which short
// headers carry without a length.
inline constexpr size_t kQuicCidLen = 18;
// The most a connection id may hold in the versions we speak.
inline constexpr size_t kQuicMaxCidLen = 20;
// A packet protection sample is taken 4 bytes past the start of the packet
// number and is 16 bytes long: no packet of any kind is shorter.
inline constexpr size_t kQuicSampleRoom = 4 + 16;
// The smallest first datagram a client may send, and so the smallest one
// that earns any answer from a stranger.
inline constexpr size_t kQuicMinInitial = 1200;

// Whether a QUIC datagram holds a whole header a server may read: for a
// long header the version and both connection ids with their lengths (ids
// of at most 20 bytes unless the version is one to negotiate), for a short
// one our connection id; then room for the packet protection sample. An
// empty datagram, a version negotiation packet (a server never gets one)
// and everything cut short fail. The QUIC library's decoders assert on
// some of these (an empty datagram ends the process), so nothing reaches
// them before this holds.
bool QuicHeaderFits(std::string_view datagram);

// ---- Demultiplexing

enum class DatagramKind { kProbe, kSTUN, kQUIC };

// Probes first (by their magic alone), then the STUN shape, else QUIC.
DatagramKind ClassifyDatagram(std::string_view datagram);

}  // namespace luram::p2p
