/*
 * Checks the addresses a peer offers and gathers the server's own. Offered text goes through
 * ToAddrPort, which trims, parses, unmaps and then filters. Gathering walks the interfaces, unmaps
 * each address, lets ClassifyHostAddr name or reject it, and collects the two families apart so
 * that each has its own limit.
 */
#include "internal/p2p/candidates.h"

#include <sys/socket.h>

#include <algorithm>

#include "internal/base/text.h"

namespace luram::p2p {
namespace {

constexpr std::string_view kVirtualIfacePrefixes[] = {"docker", "br-",     "veth",  "virbr", "cni",    "flannel",
                                                      "vmnet",  "vboxnet", "lxcbr", "lxdbr", "podman", "hassio"};

constexpr size_t kMaxCandidatesPerFamily = 6;

// An interface address as an IP address (an IPv4-mapped one stays mapped).
IPAddr InterfaceIP(const discovery::IfAddress& a) {
  if (a.family == AF_INET) return IPAddr::V4(a.bytes.data());
  if (a.family == AF_INET6) return IPAddr::V6(a.bytes.data());
  return IPAddr();
}

}  // namespace

std::optional<AddrPort> Candidate::ToAddrPort() const {
  std::string_view text = base::TrimSpace(addr);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  auto ip = IPAddr::Parse(text);
  if (!ip || port < 1 || port > 65535) return std::nullopt;
  AddrPort ap = UnmapAP(AddrPort{*ip, static_cast<uint16_t>(port)});
  if (ap.ip.IsUnspecified() || ap.ip.IsMulticast()) return std::nullopt;
  return ap;
}

std::string ClassifyHostAddr(const IPAddr& in) {
  IPAddr ip = in.Unmap();
  if (!ip.valid() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() || ip.IsUnspecified() ||
      ip.IsMulticast()) {
    return "";
  }
  if (ip.Is4()) return "host";
  // Masking the lowest bit lets both 0xfc and 0xfd match, the two halves of fc00::/7.
  if ((ip.bytes()[0] & 0xfe) == 0xfc) return "host";
  return "v6";
}

bool IsVirtualIface(std::string_view name) {
  std::string lower = base::Lower(name);
  return std::any_of(std::begin(kVirtualIfacePrefixes), std::end(kVirtualIfacePrefixes),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

std::vector<Candidate> HostCandidates(const std::vector<discovery::Interface>& interfaces, int port, bool v4_only) {
  std::vector<Candidate> v4, v6;
  std::vector<IPAddr> taken;
  for (const auto& ifc : interfaces) {
    if (!ifc.up || ifc.loopback || IsVirtualIface(ifc.name)) continue;
    for (const auto& a : ifc.addresses) {
      IPAddr ip = InterfaceIP(a).Unmap();
      std::string kind = ClassifyHostAddr(ip);
      if (kind.empty() || (v4_only && ip.Is6())) continue;
      // The list spans all interfaces: an address found on two of them is offered once, at its
      // first place.
      if (std::find(taken.begin(), taken.end(), ip) != taken.end()) continue;
      taken.push_back(ip);
      Candidate c{ip.String(), port, std::move(kind)};
      // Split by the text, as the app reads it.
      auto& part = c.addr.find(':') == std::string::npos ? v4 : v6;
      // A full family drops its further addresses, but the scan goes on because the other family
      // may still have room.
      if (part.size() < kMaxCandidatesPerFamily) part.push_back(std::move(c));
    }
  }
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

std::vector<Candidate> HostCandidates(int port, bool v4_only) {
  return HostCandidates(discovery::ListInterfaces(), port, v4_only);
}

}  // namespace luram::p2p
