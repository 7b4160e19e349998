// Our multicast DNS responder and browser (RFC 6762, DNS-SD per RFC 6763),
// over IPv4 on UDP 5353: a registration probes for its instance name (taking
// "<name> #2", "#3", ... when another host answers for it), announces its
// PTR, SRV, TXT and address records on each of its interfaces, answers
// queries that arrive there (legacy unicast queries from other ports
// included), re-announces a new TXT at once, and says goodbye when shut
// down. A browse asks from a port of its own, so the answers come back to it
// directly.
//
// Thread-safety: Register and Browse may be called from any task; each
// registration answers on a task of its own, and its calls may come from any
// task.
#pragma once

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/discovery/responder.h"

namespace luram::discovery {

struct MdnsOptions {
  int port = 5353;
  // The host label the SRV record points at ("<label>.local."). Empty: the
  // system's host name with "-luram" added, so the announcement never
  // contests the names the host's own responder defends.
  std::string host_label;
  base::Duration probe_interval = std::chrono::milliseconds(250);
  base::Duration announce_interval = std::chrono::seconds(1);
  base::Duration query_interval = std::chrono::seconds(1);
};

std::unique_ptr<Responder> NewMdnsResponder(MdnsOptions options = {});

}  // namespace luram::discovery
