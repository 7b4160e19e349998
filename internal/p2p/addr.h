// IP addresses and address-and-port pairs of the direct-access socket, and
// the one canonical form every address takes before it is compared
// (UnmapAP): a peer seen on the dual-stack socket as ::ffff:192.0.2.7 is
// the same peer as an offered 192.0.2.7.
//
// This file keeps to the standard library and the C library, so the fuzz
// targets of the packet parsers build it with clang alone.
//
// Thread-safety: values; pure functions.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace luram::p2p {

// An IPv4 or IPv6 address (IPv6 with an optional zone), or no address.
class IPAddr {
 public:
  enum class Family : uint8_t { kNone, kV4, kV6 };

  IPAddr() = default;
  static IPAddr V4(const uint8_t bytes[4]);
  static IPAddr V6(const uint8_t bytes[16], std::string zone = "");
  // "192.0.2.7", "2001:db8::1", "fe80::1%eth0", "::ffff:192.0.2.7" (kept
  // mapped: Unmap makes it IPv4); nullopt for anything else, brackets too.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool valid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  Family family() const { return family_; }
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* bytes() const { return bytes_.data(); }
  const std::string& zone() const { return zone_; }

  // The IPv4 address of a mapped one, without a zone; others unchanged.
  IPAddr Unmap() const;
  IPAddr WithoutZone() const;
  // The ::ffff:a.b.c.d form of an IPv4 address; others unchanged.
  IPAddr Mapped() const;

  bool IsUnspecified() const;         // 0.0.0.0, ::
  bool IsLoopback() const;            // 127.0.0.0/8, ::1
  bool IsMulticast() const;           // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const;    // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const;  // 224.0.0.0/24, ff02::/16

  // Dotted IPv4, compressed IPv6 with "%zone"; "invalid IP" for none.
  std::string String() const;

  bool operator==(const IPAddr& o) const = default;

 private:
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address and a UDP port.
struct AddrPort {
  IPAddr ip;
  uint16_t port = 0;

  bool valid() const { return ip.valid(); }
  // "192.0.2.7:3478", "[2001:db8::1]:3478", "invalid AddrPort".
  std::string String() const;
  bool operator==(const AddrPort& o) const = default;
};

// "192.0.2.7:3478" or "[2001:db8::1]:3478" (a zone allowed inside the
// brackets), the port 0 to 65535 in decimal; nullopt for anything else.
std::optional<AddrPort> ParseAddrPort(std::string_view text);

// The address in the form every comparison uses: IPv4-mapped IPv6 as IPv4,
// no zone; the port unchanged.
AddrPort UnmapAP(const AddrPort& ap);

// The socket address of ap, and its length. Without a family: in ap's own
// (IPv4 as AF_INET, a mapped address as it stands). For a socket of family
// AF_INET6, an IPv4 address in mapped form; for AF_INET, IPv4 as AF_INET and
// IPv6 as it is, for the system to refuse. A zone becomes the scope id.
socklen_t SockaddrFor(const AddrPort& ap, sockaddr_storage* out, int family = 0);

// The address and port of an AF_INET or AF_INET6 socket address as it
// stands (a mapped address stays mapped; no zone); invalid for any other.
AddrPort FromSockaddr(const sockaddr* sa);

}  // namespace luram::p2p
