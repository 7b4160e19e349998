// LAN discovery: the companion app finds the server on the home network by
// an mDNS/DNS-SD announcement of "_luram-server._tcp" in "local." and by a
// UDP probe ("LURAM-SERVER?") on the discovery port, answered with the
// server's public description as JSON to senders on one of our links. The
// announcement goes through the host's Avahi daemon; without one, mDNS is
// reported down and retried at each tick while the UDP probe still answers.
// One Service does both and keeps them alive: it re-registers the
// announcement when the interfaces change, when the registration died or
// when a self-browse misses it twice, and re-binds the UDP port when a read
// fails or the responder stops answering its own probe.
//
// What is announced comes from the info function that the application core
// supplies; it is called outside the service's lock, except when an Update
// refreshes the TXT strings, so it must take no lock of this service.
//
// Thread-safety: Run is called once, from the task that owns the service;
// Update, Status and the free functions may be called from any task at any
// time. Update never blocks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/discovery/interfaces.h"
#include "internal/discovery/responder.h"

namespace luram::base {
class Context;
}

namespace luram::discovery {

class UdpSocket;

inline constexpr std::string_view kServiceType = "_luram-server._tcp";
inline constexpr std::string_view kDomain = "local.";
inline constexpr int kDefaultUDPPort = 47823;
// The first is the one Probe sends.
inline constexpr std::string_view kRequestWords[] = {"LURAM-SERVER?", "LURAM-STATION?"};

// The server's public description.
struct Info {
  std::string sid;
  std::string name;
  int v = 1;
  bool pair = false;  // the pairing window is open
  std::string fp;     // the first 16 hex digits of the certificate's fingerprint
  int port = 0;       // where the HTTPS API actually listens
  std::string platform;
  std::string version;
  std::string cert_sha256;  // JSON "certSHA256"
};

// The five TXT strings: "sid=", "name=", "v=", "pair=" ("1"/"0"), "fp=".
std::vector<std::string> TxtStrings(const Info& info);
// The trimmed server name (or "Luram Server"), then " (" + the sid's first
// four characters + ")" when the sid has that many.
std::string InstanceName(const Info& info);
// Compact JSON with the keys in order: sid, name, v, pair, fp, port, then
// platform, version and certSHA256 when not empty.
std::string InfoJSON(const Info& info);
// The Info in a JSON text, or nothing when it is not an object of the
// right shape.
std::optional<Info> ParseInfoJSON(std::string_view text);

struct Status {
  bool mdns = false;           // the announcement is registered
  bool mdns_verified = false;  // the last self-browse saw it
  bool udp = false;            // the UDP responder is bound
  int udp_port = 0;            // the port last bound
  std::string last_error;      // "mdns: ..." or "udp: ..."; the most recent failure
};
// JSON keys mdns, mdnsVerified, udp, udpPort, lastError (omitted when empty).
std::string StatusJSON(const Status& s);

// Every wait of the service, so tests can shrink them.
struct Timing {
  base::Duration tick = std::chrono::seconds(60);
  base::Duration watchdog = std::chrono::seconds(30);
  base::Duration self_probe_timeout = std::chrono::seconds(1);
  base::Duration browse = std::chrono::seconds(4);
  base::Duration backoff_first = std::chrono::seconds(1);
  // The back-off doubles while below this: 1, 2, 4, 8, 16, 32, 32, ... s.
  base::Duration backoff_cap = std::chrono::seconds(30);
};

struct Config {
  std::function<Info()> info;      // required; cheap and never failing
  int udp_port = kDefaultUDPPort;  // 0: a port the system chooses
  // Empty: every address, as the server runs. Tests name a loopback address
  // so that nothing outside the machine can reach the responder.
  std::string udp_host;
  std::function<void(std::string_view)> log;           // empty: the "discovery" tag
  std::shared_ptr<Responder> responder;                // empty: the host's Avahi daemon
  std::function<std::vector<Interface>()> interfaces;  // empty: the system's
  const base::Clock* clock = nullptr;                  // empty: the system clock
  Timing timing;
  bool self_check = true;
};

class Service {
 public:
  // Fails without an info function or with a negative UDP port.
  static base::Result<std::unique_ptr<Service>> New(Config cfg);
  ~Service();

  // Serves the UDP responder and keeps the announcement until ctx ends;
  // returns after every task it started has stopped and the announcement
  // has been withdrawn.
  void Run(const base::Context& ctx);

  // Asks for the TXT strings to be refreshed (or the announcement to be
  // made when none is); a nudge while one is pending is dropped.
  void Update();

  // A copy of the current status.
  discovery::Status Status() const;

 private:
  explicit Service(Config cfg);
  void RegisterMDNS(const base::Context& ctx);
  void RefreshTxt(const base::Context& ctx);
  bool SelfBrowse(const base::Context& ctx);
  void RunUDP(const base::Context& ctx);
  void ServeUDP(const base::Context& ctx, UdpSocket& sock, int port);
  void Watchdog(const base::Context& ctx, UdpSocket& sock, int port, base::Event* done);
  void Log(std::string_view line) const { log_(line); }

  Config cfg_;
  std::function<void(std::string_view)> log_;
  const base::Clock* clock_;
  base::Signal update_;

  mutable std::mutex mu_;
  std::unique_ptr<Registration> reg_;
  std::string signature_;
  discovery::Status status_;
};

// Sends the first request word to address ("host:port"), waits for one reply
// of up to 2048 bytes and decodes it; nothing on any failure. One deadline,
// timeout from now, covers the write and the read.
std::optional<Info> Probe(const std::string& address, base::Duration timeout);

}  // namespace luram::discovery
