/*
 * Parses, classifies, formats and converts IP addresses held as a family, 16 bytes and a zone.
 * Text enters through Parse or ParseAddrPort and socket addresses through FromSockaddr; both
 * routes end in the V4 and V6 builders, which set the family that the predicates test. String and
 * SockaddrFor lead back out. Unmap and Mapped move an address between the two families, and most
 * range checks use Unmap to judge a mapped address by its IPv4 rules.
 */
#include "internal/p2p/addr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace luram::p2p {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// Only the first 4 bytes are filled; the other 12 stay zero, which the defaulted operator== relies
// on because it compares all 16.
IPAddr IPAddr::V4(const uint8_t bytes[4]) {
  IPAddr a;
  a.family_ = Family::kV4;
  std::memcpy(a.bytes_.data(), bytes, 4);
  return a;
}

IPAddr IPAddr::V6(const uint8_t bytes[16], std::string zone) {
  IPAddr a;
  a.family_ = Family::kV6;
  std::memcpy(a.bytes_.data(), bytes, 16);
  a.zone_ = std::move(zone);
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // The C library reads up to a NUL: "192.0.2.7\0junk" is no address.
  if (text.empty() || text.size() > 100 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::string zone;
  // The split is at the first '%', so a zone may itself contain one; "fe80::1%" with nothing after
  // it is refused.
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  uint8_t buf[16];
  if (zone.empty() && inet_pton(AF_INET, s.c_str(), buf) == 1) return V4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return V6(buf, std::move(zone));
  return std::nullopt;
}

bool IPAddr::Is4In6() const { return Is6() && std::memcmp(bytes_.data(), kMappedPrefix, 12) == 0; }

IPAddr IPAddr::Unmap() const {
  if (Is4In6()) return V4(bytes_.data() + 12);
  return *this;
}

IPAddr IPAddr::WithoutZone() const {
  IPAddr a = *this;
  a.zone_.clear();
  return a;
}

IPAddr IPAddr::Mapped() const {
  if (!Is4()) return *this;
  uint8_t buf[16];
  std::memcpy(buf, kMappedPrefix, 12);
  std::memcpy(buf + 12, bytes_.data(), 4);
  return V6(buf);
}

bool IPAddr::IsUnspecified() const {
  if (!valid()) return false;
  size_t n = Is4() ? 4 : 16;
  return std::all_of(bytes_.begin(), bytes_.begin() + n, [](uint8_t b) { return b == 0; });
}

bool IPAddr::IsLoopback() const {
  // The unmapped copy is IPv4, so this recursion goes one level deep.
  if (Is4In6()) return Unmap().IsLoopback();
  if (Is4()) return bytes_[0] == 127;
  if (!Is6()) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddr::IsMulticast() const {
  if (Is4In6()) return Unmap().IsMulticast();
  // The top four bits 1110 cover 224 to 239: 239 is 0xef, and 0xef & 0xf0 is 0xe0.
  if (Is4()) return (bytes_[0] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (Is4In6()) return Unmap().IsLinkLocalUnicast();
  if (Is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // The /10 prefix ends two bits into the second byte: 0xbf & 0xc0 is 0x80, so febf:: matches,
  // while fec0:: gives 0xc0 and does not.
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  if (Is4In6()) return Unmap().IsLinkLocalMulticast();
  if (Is4()) return bytes_[0] == 224 && bytes_[1] == 0 && bytes_[2] == 0;
  // The low four bits of the second byte are the scope; the flag bits above them are ignored.
  return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  if (!Is6()) return "invalid IP";
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string out = buf;
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::string AddrPort::String() const {
  if (!ip.valid()) return "invalid AddrPort";
  std::string port_text = std::to_string(port);
  if (ip.Is4()) return ip.String() + ":" + port_text;
  return "[" + ip.String() + "]:" + port_text;
}

std::optional<AddrPort> ParseAddrPort(std::string_view text) {
  // The last colon is the separator, since an IPv6 host has colons of its own. For "[2001:db8::1]"
  // without a port the rest is "1]", which the digit check refuses.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  // At most five digits get here, so the value is 99999 at most and from_chars cannot fail or
  // overflow; only the range is left to check.
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return std::nullopt;
  std::optional<IPAddr> ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    ip = IPAddr::Parse(host.substr(1, host.size() - 2));
    if (ip && !ip->Is6()) return std::nullopt;  // [192.0.2.7]:1 is no form of an address
  } else {
    ip = IPAddr::Parse(host);
    if (ip && !ip->Is4()) return std::nullopt;  // IPv6 needs its brackets
  }
  if (!ip) return std::nullopt;
  return AddrPort{*ip, static_cast<uint16_t>(value)};
}

AddrPort UnmapAP(const AddrPort& ap) { return AddrPort{ap.ip.Unmap().WithoutZone(), ap.port}; }

// Clearing the whole storage first leaves the fields not set below, such as the flow label and
// scope id, at zero. With a family given, the address is unmapped first and then mapped again for
// AF_INET6, so both spellings of an IPv4 peer give the same bytes.
socklen_t SockaddrFor(const AddrPort& ap, sockaddr_storage* ss, int family) {
  std::memset(ss, 0, sizeof *ss);
  IPAddr ip = family == 0 ? ap.ip : ap.ip.Unmap();
  if (family == AF_INET6) ip = ip.Mapped();
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(ap.port);
    std::memcpy(&in->sin_addr, ip.bytes(), 4);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(ap.port);
  // An invalid address leaves the zeros in place, so it comes out as :: with the port.
  if (ip.valid()) std::memcpy(&in6->sin6_addr, ip.bytes(), 16);
  // The zone is read from ap because Unmap may have dropped it from ip. if_nametoindex gives 0 for
  // an unknown name, which leaves the scope unset.
  if (!ap.ip.zone().empty()) in6->sin6_scope_id = if_nametoindex(ap.ip.zone().c_str());
  return sizeof *in6;
}

// The family field decides how the memory is read, so sa must point to a full structure of that
// family.
AddrPort FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return AddrPort{IPAddr::V4(reinterpret_cast<const uint8_t*>(&in->sin_addr)), ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return AddrPort{IPAddr::V6(in6->sin6_addr.s6_addr), ntohs(in6->sin6_port)};
  }
  return AddrPort{};
}

}  // namespace luram::p2p
