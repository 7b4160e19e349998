// The frame of the local JSON API: the router of the HTTPS port with its
// access classes (open, local administrator, device token), the device-token
// check with its throttled last-seen writes, the request log, the ingress
// port's address gate, and the idempotent-command wrapper. The reply and
// body helpers that carry JSON are in api_json.h.
//
// Thread-safety: the handlers built here are immutable and may serve any
// number of requests at once. LastSeen may be used from any task; its
// destructor joins its writer task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/httpx/handler.h"
#include "internal/httpx/router.h"
#include "internal/pairing/manager.h"
#include "internal/store/device_store.h"

namespace luram::app {

// The throttled last-seen bookkeeping of paired devices: the first
// authenticated request of a device writes its last_seen at once, later ones
// at most once a minute. The writes run on a task of their own, so a request
// never waits for the store.
class LastSeen {
 public:
  LastSeen(store::DeviceStore* st, const base::Clock* clock = &base::SystemClock());
  ~LastSeen();
  LastSeen(const LastSeen&) = delete;
  LastSeen& operator=(const LastSeen&) = delete;

  // Queues a last-seen write for the device when 60 s have passed since its
  // last one. A write that fails, or finds the queue full, is dropped; the
  // next chance comes a minute later.
  void Touch(const store::Device& device);

  // Blocks until every queued write has been made (tests).
  void WaitIdle();

  // The addresses paired devices used lately, for the listeners: a
  // connection from one of them is never closed to make room for a
  // stranger's. Only addresses seen on this machine's own listeners count
  // (not over direct access or the relay); the newest 64 of the last day.
  void NotePeer(const httpx::ServerRequest& r);
  bool TrustedPeer(std::string_view ip) const;

 private:
  void Run();

  store::DeviceStore* st_;
  const base::Clock* clock_;
  std::mutex mu_;
  std::unordered_map<std::string, base::Time> seen_;
  mutable std::mutex peers_mu_;
  std::unordered_map<std::string, base::Time> peers_;  // address -> last authenticated request
  int pending_ = 0;
  base::Signal idle_;
  base::Queue<std::pair<std::string, int64_t>> writes_{256};
  base::Thread writer_;
};

// What the API needs of the server that serves it; App (internal/server)
// implements it.
class APIHost {
 public:
  virtual ~APIHost() = default;
  // The device rows and the command log: the pairing routes and the
  // idempotent commands need no other table.
  virtual store::DeviceStore& Devices() = 0;
  virtual pairing::Manager& Pairing() = 0;
  virtual LastSeen& Seen() = 0;
  // The content of admin.key; never empty once the server is built.
  virtual std::string AdminKey() const = 0;
  // The CIDR ranges of the ingress port's allow-list.
  virtual std::vector<std::string> IngressAllow() const = 0;
  // Wakes the status loop without waiting.
  virtual void Changed() = 0;
};

// Adds routes to a router while a handler below is built.
using RouteMount = std::function<void(httpx::Router&)>;

// The HTTPS port's handler: the routes that mount adds (the caller's, the
// pairing routes among them), wrapped in the request log. Each call builds a new router; each surface
// calls it once. Fails, naming the pattern, when a route could not be
// registered: a server that answered 404 where a route was meant must not
// start.
base::Result<httpx::Handler> APIFrame(const RouteMount& mount = {});

// The plain-HTTP ingress port's handler: the routes that mount adds (the
// info route and the web page) for peers inside the allow-list, plain 403
// "forbidden" for every other peer. Fails as APIFrame does.
base::Result<httpx::Handler> IngressFrame(APIHost& host, const RouteMount& mount = {});

// The device-token check around h: a request without a valid bearer token
// gets 401 with "WWW-Authenticate"; otherwise the device is touched and put
// into the request's Context, the body limit applies, and h runs.
httpx::Handler Auth(APIHost& host, int64_t body_limit, httpx::Handler h);

// The device that Auth attached to the request; nullptr on open and
// administrator routes.
const store::Device* DeviceOf(const httpx::ServerRequest& r);

// True only for a local-surface request whose "X-Luram-Admin" header equals
// the admin key, compared in constant time.
bool CheckAdmin(const APIHost& host, const httpx::ServerRequest& r);

// Whether an IP address (its host part when a port follows) lies in one of
// the CIDR ranges; ranges that do not parse are skipped.
bool IngressAllowed(const std::vector<std::string>& allow, std::string_view remote);

// Writes the request log line after h returns: only for statuses of 400 and
// more, or for every request when LURAM_DEBUG_HTTP is exactly "1". The
// method and path are cut (LoggedText), and 4xx lines keep to a
// RequestLogBudget per handler.
httpx::Handler LogRequests(httpx::Handler h);

// A peer's text as a log line holds it: past kLoggedTextMax bytes cut, with
// its whole length noted ("/aaaa… (60000 bytes)").
inline constexpr size_t kLoggedTextMax = 256;
std::string LoggedText(std::string_view text);

// How many 4xx lines the request log writes: kPerPeer a minute from one
// address (an IPv6 /64 counting as one), kTotal a minute in all.
class RequestLogBudget {
 public:
  static constexpr int kPerPeer = 10;
  static constexpr int kTotal = 60;
  static constexpr size_t kMaxPeers = 1024;
  static constexpr auto kWindow = std::chrono::minutes(1);

  // -1 when the line is not to be written; else how many lines of this
  // address were left out since its last written one.
  int Admit(std::string_view peer, std::chrono::steady_clock::time_point now);

 private:
  struct Peer {
    int lines = 0;    // written in this window
    int skipped = 0;  // left out since the last written
  };
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_start_{};
  int total_ = 0;
  std::unordered_map<std::string, Peer> peers_;
};

// The command id of an idempotency key: "http:", the device id's length in
// bytes, ":", the device id, ":", the key. The length makes it unambiguous:
// no two devices' keys give the same id, whatever ":"s they hold.
std::string CommandID(std::string_view device_id, std::string_view key);

}  // namespace luram::app
