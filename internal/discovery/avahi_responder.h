// The program's mDNS/DNS-SD facility: the host's Avahi daemon, reached over
// the system D-Bus through the Avahi client library. The daemon owns port
// 5353, the host name and its defence, probing, rate limits and goodbyes;
// we hand it our service records, one per interface. A name another host
// (or another client of the daemon) holds makes the registration move on
// to "<name> #2", "#3", ... Without a daemon, Register fails at once
// ("avahi: Daemon not running") and the owner retries later; when the
// daemon goes away, the registration is no longer Alive.
//
// Avahi's event loop (its threaded poll) lives inside the responder; every
// call below blocks only on D-Bus round trips to the daemon.
//
// Thread-safety: Register and Browse may be called from any task, and a
// registration's calls from any task except Avahi's own.
#pragma once

#include <chrono>
#include <memory>

#include "internal/base/clock.h"
#include "internal/discovery/responder.h"

namespace luram::discovery {

struct AvahiOptions {
  // How long Register waits for the daemon to establish the announcement
  // (probing takes about a second); past it the registration is returned
  // still in progress.
  base::Duration establish_timeout = std::chrono::seconds(5);
  // After this many collisions in a row the name is given up.
  int max_alternatives = 50;
};

std::unique_ptr<Responder> NewAvahiResponder(AvahiOptions options = {});

}  // namespace luram::discovery
