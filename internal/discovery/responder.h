// The mDNS/DNS-SD facility that discovery announces through and browses
// with, as a small interface: the service's watch loop is tested against a
// fake, and the program uses the host's Avahi daemon (avahi_responder.h).
//
// Thread-safety: implementations allow every call from any task; a
// Registration's calls may run while a browse runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/discovery/interfaces.h"

namespace luram::base {
class Context;
}

namespace luram::discovery {

// What one registration announces.
struct Announcement {
  std::string instance;  // free text, e.g. "Luram Server (a1b2)"
  std::string service;   // "_luram-server._tcp"
  std::string domain;    // "local."
  int port = 0;
  std::vector<std::string> txt;
  std::vector<Interface> interfaces;  // where it is announced and answered
};

// One service seen by a browse.
struct BrowseEntry {
  std::string instance;
  std::string host;  // the SRV target, e.g. "nas.local"
  int port = 0;
  std::vector<std::string> txt;
  std::vector<std::string> addresses;
};

// A live announcement. Destroying it shuts it down.
class Registration {
 public:
  virtual ~Registration() = default;
  // The instance name finally used (another one when the first collided).
  virtual std::string Instance() const = 0;
  // Replaces the TXT strings and announces them at once.
  virtual base::Error SetTxt(std::vector<std::string> txt) = 0;
  // False once the announcement can no longer be answered (the daemon went
  // away or refused it), so the owner registers again.
  virtual bool Alive() const = 0;
  // Withdraws the announcement; idempotent.
  virtual void Shutdown() = 0;
};

class Responder {
 public:
  virtual ~Responder() = default;
  // Announces a.instance and answers for it until the registration ends.
  // Waits a bounded time for the announcement to be established; fails with
  // ctx's error when ctx ends first.
  virtual base::Result<std::unique_ptr<Registration>> Register(const base::Context& ctx, const Announcement& a) = 0;
  // Browses service.domain until ctx ends, pushing what it sees onto out
  // without waiting (entries that do not fit are dropped). Returns at once
  // with an error when the browse cannot start; otherwise when ctx ends.
  virtual base::Error Browse(const base::Context& ctx, const std::string& service, const std::string& domain,
                             base::Queue<BrowseEntry>* out) = 0;
};

}  // namespace luram::discovery
