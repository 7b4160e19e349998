/*
 * Reads the system's interface table into plain values and derives everything else from those
 * values. ListInterfaces groups the table's entries by name; CandidateInterfaces filters on flags,
 * IsVirtualInterface judges one interface, and UsableInterfaces combines the two. The signature
 * and the local addresses are both built on that usable set, so they follow the same choice of
 * interfaces. OnLink instead searches the full list, loopback and virtual interfaces included.
 * Addresses are kept as raw network-order bytes, and IPv4-mapped IPv6 ones are treated as IPv4
 * when they are classified or printed.
 */
#include "internal/discovery/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "internal/base/text.h"
#include "internal/netx/cidr.h"

namespace luram::discovery {
namespace {

int PrefixLength(const sockaddr* mask, int family) {
  if (!mask) return family == AF_INET ? 32 : 128;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Compared case-blind, so "vEthernet" matches Hyper-V's "vEthernet (WSL)".
constexpr std::string_view kVirtualPrefixes[] = {"docker", "hassio",    "veth", "br-",   "virbr",    "vmnet", "vnic",
                                                 "cni",    "flannel",   "cali", "weave", "kube",     "lxc",   "lxd",
                                                 "podman", "tailscale", "zt",   "utun",  "awdl",     "llw",   "anpi",
                                                 "ap1",    "bridge",    "gif",  "stf",   "vEthernet"};

// An interface address as the network library spells it.
boost::asio::ip::address AsAddress(const IfAddress& a) {
  if (a.family == AF_INET) return boost::asio::ip::address_v4(a.V4());
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

// Docker's default bridge and Home Assistant's supervisor networks.
bool InContainerNetwork(uint32_t v4) {
  for (std::string_view range : {"172.17.0.0/16", "172.30.32.0/23", "172.30.232.0/23"}) {
    if (netx::InCIDR(boost::asio::ip::address_v4(v4), range)) return true;
  }
  return false;
}

}  // namespace

// An IPv4-mapped address is ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four IPv4
// bytes.
bool IfAddress::IsV4() const {
  if (family == AF_INET) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return family == AF_INET6 && std::memcmp(bytes.data(), kMapped, 12) == 0;
}

uint32_t IfAddress::V4() const {
  const uint8_t* p = family == AF_INET ? bytes.data() : bytes.data() + 12;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// 0xa9fe is 169.254. For IPv6 the prefix ends two bits into the second byte, hence the mask 0xc0:
// fe80 to febf match, fec0 does not.
bool IfAddress::IsLinkLocalUnicast() const {
  if (IsV4()) return (V4() >> 16) == 0xa9fe;
  return family == AF_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

std::string IfAddress::IP() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    const uint8_t* p = family == AF_INET ? bytes.data() : bytes.data() + 12;
    inet_ntop(AF_INET, p, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::string IfAddress::PrefixForm() const {
  // A mapped address is written as the IPv4 address it stands for, with its
  // prefix counted over the IPv4 bits.
  int bits = prefix;
  if (family == AF_INET6 && IsV4()) bits = std::max(0, prefix - 96);
  return IP() + "/" + std::to_string(bits);
}

// Works on a local value and copies it at the end, so *out is unchanged when the text is refused.
bool ParsePrefix(const std::string& text, IfAddress* out) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string ip = text.substr(0, slash);
  std::string len = text.substr(slash + 1);
  // At most three digits and nothing else reach std::stoi, so it can neither throw nor overflow.
  // Without the check it would accept "2a" as 2 and "-1" as a negative length.
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  IfAddress a;
  a.prefix = std::stoi(len);
  if (inet_pton(AF_INET, ip.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    if (a.prefix > 32) return false;
  } else if (inet_pton(AF_INET6, ip.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    if (a.prefix > 128) return false;
  } else {
    return false;
  }
  *out = a;
  return true;
}

// getifaddrs yields one entry per address, so an interface with several addresses comes up several
// times and is merged by name here.
std::vector<Interface> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<Interface> out;
  std::map<std::string, size_t> by_name;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    // The map stores positions, not pointers, because push_back may move the elements of out.
    // out.size() is taken before the push, so it is the position the new interface will get.
    auto [pos, fresh] = by_name.try_emplace(it->ifa_name, out.size());
    if (fresh) {
      Interface ifc;
      ifc.name = it->ifa_name;
      ifc.index = static_cast<int>(if_nametoindex(it->ifa_name));
      out.push_back(std::move(ifc));
    }
    Interface& ifc = out[pos->second];
    ifc.up = ifc.up || (it->ifa_flags & IFF_UP);
    ifc.multicast = ifc.multicast || (it->ifa_flags & IFF_MULTICAST);
    ifc.loopback = ifc.loopback || (it->ifa_flags & IFF_LOOPBACK);
    // An entry may carry no address. Its interface stays in the list with its flags, as it does
    // for families other than IPv4 and IPv6.
    if (!it->ifa_addr) continue;
    int family = it->ifa_addr->sa_family;
    IfAddress a;
    if (family == AF_INET) {
      a.family = AF_INET;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    } else if (family == AF_INET6) {
      a.family = AF_INET6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    a.prefix = PrefixLength(it->ifa_netmask, family);
    ifc.addresses.push_back(a);
  }
  // Names and addresses have been copied by now, so nothing in out points into the freed list.
  freeifaddrs(list);
  return out;
}

std::vector<Interface> CandidateInterfaces(const std::vector<Interface>& all) {
  std::vector<Interface> out;
  for (const auto& ifc : all) {
    if (ifc.up && ifc.multicast && !ifc.loopback) out.push_back(ifc);
  }
  return out;
}

// The name decides first. After that, a single IPv4 address outside the container networks is
// enough to make the interface a real one.
bool IsVirtualInterface(const Interface& ifc) {
  std::string lower = base::Lower(ifc.name);
  for (std::string_view prefix : kVirtualPrefixes) {
    // The prefix is lower-cased too, since the table holds mixed-case entries such as "vEthernet".
    if (lower.starts_with(base::Lower(prefix))) return true;
  }
  // With unread addresses the list says nothing, so the name alone has decided.
  if (!ifc.addresses_known) return false;
  int v4 = 0;
  for (const auto& a : ifc.addresses) {
    if (!a.IsV4()) continue;
    ++v4;
    if (!InContainerNetwork(a.V4())) return false;
  }
  // Without any IPv4 address there is no evidence of a container network, so the answer is false.
  return v4 > 0;
}

std::vector<Interface> UsableInterfaces(const std::vector<Interface>& all) {
  std::vector<Interface> candidates = CandidateInterfaces(all);
  std::vector<Interface> real;
  for (const auto& ifc : candidates) {
    if (!IsVirtualInterface(ifc)) real.push_back(ifc);
  }
  // Falling back to the candidates keeps discovery working where only bridges exist, as under WSL.
  // The result is empty only when there is no candidate either.
  return real.empty() ? candidates : real;
}

std::string InterfaceSignature(const std::vector<Interface>& all) {
  std::vector<std::string> parts;
  for (const auto& ifc : UsableInterfaces(all)) {
    // The index tells an interface re-created under the same name and
    // address from the one the announcement was made on.
    for (const auto& a : ifc.addresses) {
      parts.push_back(fmt::format("{}#{}={}", ifc.name, ifc.index, a.PrefixForm()));
    }
  }
  // Sorting makes the text independent of the order in which the system lists interfaces and
  // addresses; otherwise a mere reordering would look like a change.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// The prefix tested is that of the interface address; the prefix stored in ip plays no part.
bool OnLink(const IfAddress& ip, int ifindex, const std::vector<Interface>& all) {
  const boost::asio::ip::address sender = AsAddress(ip);
  for (const auto& ifc : all) {
    if (ifindex != 0 && ifc.index != ifindex) continue;
    for (const auto& a : ifc.addresses) {
      if (netx::InNetwork(AsAddress(a), a.prefix, sender)) return true;
    }
  }
  return false;
}

// The caller's buffer must be large enough for the family it names, since the address is read
// through the matching sockaddr type. *out is left alone for other families.
bool AddressOf(const sockaddr* sa, IfAddress* out) {
  IfAddress a;
  if (sa->sa_family == AF_INET) {
    a.family = AF_INET;
    a.prefix = 32;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    a.family = AF_INET6;
    a.prefix = 128;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else {
    return false;
  }
  *out = a;
  return true;
}

std::vector<std::string> LocalAddresses(const std::vector<Interface>& all) {
  std::vector<std::string> out;
  for (const auto& ifc : UsableInterfaces(all)) {
    for (const auto& a : ifc.addresses) {
      if (!a.IsLinkLocalUnicast()) out.push_back(a.IP());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> LocalAddresses() { return LocalAddresses(ListInterfaces()); }

// "NAS.example.com." gives nas.example.com, nas and nas.local. For "vm.local" the third name
// equals the first and is dropped.
std::vector<std::string> HostNames(std::string_view system_name) {
  std::string name = base::Lower(base::TrimSpace(system_name));
  while (name.ends_with('.')) name.pop_back();
  std::vector<std::string> out;
  if (name.empty()) return out;
  auto add = [&out](std::string n) {
    // A linear search is enough for at most three names and keeps the order in which they were
    // added.
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  };
  std::string label = name.substr(0, name.find('.'));
  add(name);
  add(label);
  // A name that starts with a dot has an empty first label, which would otherwise add a bare
  // ".local".
  if (!label.empty()) add(label + ".local");
  return out;
}

std::vector<std::string> HostNames() {
  char buf[256] = {};
  // The last byte stays zero, so the text is terminated even when the name fills the rest of the
  // buffer.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return HostNames(buf);
}

}  // namespace luram::discovery
