// DNS messages as multicast DNS carries them (RFC 1035 framing with the mDNS
// cache-flush and unicast-response bits): parsing of what arrives from the
// network, and writing of what the responder and the browser send.
//
// Parsing never trusts the packet: labels, name lengths, compression
// pointers (only backwards, a bounded number of hops) and record lengths are
// checked, and any fault rejects the whole message.
//
// Uses the standard library only, so the fuzzer can build it on its own.
// Thread-safety: pure functions and plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace luram::discovery::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassANY = 255;

inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

// A domain name as its labels; a label may hold any byte, dots included
// (instance names are free text).
using Name = std::vector<std::string>;

// "Luram Server (a1b2)._luram-server._tcp.local" split at the dots; for the
// fixed names of the protocol, whose labels hold no dot.
Name NameFromDotted(std::string_view dotted);
// Compared without regard to ASCII case, as DNS names are.
bool SameName(const Name& a, const Name& b);
// Labels joined with dots, for logs and tests.
std::string NameText(const Name& n);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  bool unicast_response = false;  // the top bit of the class
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  bool cache_flush = false;  // the top bit of the class
  uint32_t ttl = 0;
  // PTR and SRV: the name pointed to.
  Name target;
  // SRV.
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  // TXT: the character strings in order.
  std::vector<std::string> txt;
  // A (the first 4 bytes) and AAAA.
  std::array<uint8_t, 16> address{};
  // Record data of other types, as received.
  std::string raw;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
  // Standard query or response (opcode 0); mDNS uses nothing else.
  bool IsStandard() const { return ((flags >> 11) & 0xf) == 0; }
};

// The message, or nothing when the packet is not a well-formed DNS message.
std::optional<Message> Parse(std::string_view wire);

// The wire form with names compressed; nothing when a name or a text cannot
// be written (a label over 63 bytes, a name over 255, a TXT string over 255).
std::optional<std::string> Serialize(const Message& m);

}  // namespace luram::discovery::dns
