// The computer's network interfaces as discovery judges them: which ones the
// announcement goes out on (real ones, not the bridges and tunnels that
// container and VPN software add), the signature that tells the watch that
// they changed, and the addresses the state snapshot and the web page show.
//
// Thread-safety: pure functions, except ListInterfaces, which reads the
// system's table and may be called from any task.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct sockaddr;

namespace luram::discovery {

// One address of an interface with its prefix length.
struct IfAddress {
  int family = 0;                   // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};  // the first 4 for AF_INET
  int prefix = 0;

  // 192.168.1.20 or fe80::1, without the prefix length.
  std::string IP() const;
  // 192.168.1.20/24, as the interface signature writes it.
  std::string PrefixForm() const;
  // True for IPv4 and for IPv4-mapped IPv6 addresses.
  bool IsV4() const;
  // The IPv4 address in host order; only meaningful when IsV4.
  uint32_t V4() const;
  // 169.254.0.0/16 and fe80::/10.
  bool IsLinkLocalUnicast() const;
};

struct Interface {
  std::string name;
  int index = 0;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  bool addresses_known = true;  // false when the addresses could not be read
  std::vector<IfAddress> addresses;
};

// Every interface of the system with its flags and addresses; empty when the
// table cannot be read.
std::vector<Interface> ListInterfaces();

// Up, multicast-capable and not loopback.
std::vector<Interface> CandidateInterfaces(const std::vector<Interface>& all);

// Container bridges, VPN tunnels and the like, by name prefix or by every
// IPv4 address lying in a container network.
bool IsVirtualInterface(const Interface& ifc);

// The candidates that are not virtual, or every candidate when none remains.
std::vector<Interface> UsableInterfaces(const std::vector<Interface>& all);

// "eth0=192.168.1.20/24,..." over the usable interfaces, sorted.
std::string InterfaceSignature(const std::vector<Interface>& all);

// The addresses of the usable interfaces without link-local ones, sorted as
// texts; duplicates stay.
std::vector<std::string> LocalAddresses(const std::vector<Interface>& all);
// The same over the system's interfaces.
std::vector<std::string> LocalAddresses();

// The names the host's mDNS daemon announces this machine under, from the
// system's host name: that name, its first label and the label in
// ".local", lower-cased, without a trailing dot or duplicates; none for an
// empty name.
std::vector<std::string> HostNames(std::string_view system_name);
// The same for the system's host name.
std::vector<std::string> HostNames();

// True when ip lies inside the prefix of an address of the interface with
// index ifindex (of any interface when ifindex is 0): a sender on one of our
// links, loopback included. An IPv4-mapped address counts as IPv4.
bool OnLink(const IfAddress& ip, int ifindex, const std::vector<Interface>& all);

// The address of an AF_INET or AF_INET6 socket address, with a full-length
// prefix; false for other families.
bool AddressOf(const sockaddr* sa, IfAddress* out);

// Parses "192.168.1.20/24" or "fe80::1/64" (tests and fakes build
// interfaces from such texts); false for anything else.
bool ParsePrefix(const std::string& text, IfAddress* out);

}  // namespace luram::discovery
