// Address candidates of the offer exchange: the record both sides send, the
// check of an address the app offers, and the server's own host candidates
// from its network interfaces.
//
// Thread-safety: pure functions, except HostCandidates without a list,
// which reads the system's interface table and may run on any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/discovery/interfaces.h"
#include "internal/p2p/addr.h"

namespace luram::p2p {

// One candidate: its JSON keys are "addr", "port" and "kind"
// (candidate_json.h).
struct Candidate {
  std::string addr;  // IP text; IPv6 may stand in square brackets
  int port = 0;
  std::string kind;  // "host", "v6" or "srflx" from the server; free text from the app

  // The candidate as an address and port, unmapped and without a zone, when
  // it is usable: a port from 1 to 65535, an address that is neither
  // unspecified nor multicast. Loopback, private and link-local pass.
  std::optional<AddrPort> ToAddrPort() const;

  bool operator==(const Candidate&) const = default;
};

// The kind of an interface address as a host candidate, after unmapping:
// "" for invalid, loopback, link-local, unspecified and multicast
// addresses; "host" for any other IPv4 address and for IPv6 unique local
// addresses (fc00::/7); "v6" for every other IPv6 address.
std::string ClassifyHostAddr(const IPAddr& ip);

// Bridges and tunnels of container and virtual-machine software, by the
// lower-cased name's prefix.
bool IsVirtualIface(std::string_view name);

// The host candidates for the UDP port over the given interfaces, in their
// order: interfaces that are down, loopback or virtual are skipped, and so
// are addresses without a kind, repeats, and IPv6 addresses when v4_only.
// At most 6 IPv4 candidates, then at most 6 IPv6 ones.
std::vector<Candidate> HostCandidates(const std::vector<discovery::Interface>& interfaces, int port, bool v4_only);
// The same over the system's interfaces (discovery::ListInterfaces); empty
// when they cannot be listed.
std::vector<Candidate> HostCandidates(int port, bool v4_only);

}  // namespace luram::p2p
