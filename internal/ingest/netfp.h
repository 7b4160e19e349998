// The network fingerprint: a short digest of the addresses by which this
// machine reaches the outside (every IPv4 address, every IPv6 /64 prefix) of
// the interfaces that are up. A provider's ban or rate limit applies to the
// address it saw; when the fingerprint changes, the governor lifts the
// silences set under the old one.
//
// Thread-safety: every function may be called from any task at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace luram::ingest {

// One address of one interface, as the system lists it.
struct NetAddress {
  bool up = false;
  bool loopback = false;  // the interface is a loopback interface
  bool ipv6 = false;
  std::array<uint8_t, 16> ip{};  // an IPv4 address uses the first 4 bytes
};

// The key of one address: "4:192.0.2.20" for IPv4 (IPv4-mapped IPv6
// included), "6:" + the /64 prefix as 16 hex digits + "::/64" for other IPv6;
// "" for addresses that say nothing about the network (loopback, link-local
// unicast and multicast, unspecified).
std::string FingerprintKey(const NetAddress& a);

// The fingerprint of a set of addresses: the first 8 bytes of the SHA-256 of
// the sorted, distinct keys of up, non-loopback interfaces joined by ",", as
// 16 lower-case hex digits; "" when no address gives a key.
std::string FingerprintOf(const std::vector<NetAddress>& addrs);

// The addresses of this machine's interfaces; empty when they cannot be
// listed.
std::vector<NetAddress> ListNetAddresses();

// The fingerprint of this machine's interfaces now; "" without a usable
// address. Reads only local tables; sends nothing.
std::string AddressFingerprint();

}  // namespace luram::ingest
