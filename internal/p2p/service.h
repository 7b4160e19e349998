// The direct-access service: accepts the app's offers and answers them with
// the server's candidates, punches the NAT with probes, admits and serves
// QUIC connections whose streams carry HTTP/1.1 into the handler it is
// given, and keeps STUN rounds going while the app is active.
//
// Thread-safety: every method may be called from any task at once. One
// lock guards the maps and the exchanges' mutable parts; it is never held
// while sending, waiting for STUN, logging or closing connections. The
// punch bursts of all exchanges run on one task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread.h"
#include "internal/httpx/handler.h"
#include "internal/p2p/candidates.h"
#include "internal/p2p/mux_conn.h"
#include "internal/p2p/stun.h"
#include "internal/p2p/transport.h"
#include "internal/p2p/wire.h"

namespace luram::httpx {
class Server;
}

namespace luram::p2p {

class ChanListener;
class Service;
class SlotAdmission;

struct Config {
  int port = 0;  // 0: 47824; below 0: a port the system chooses
  // Absent: the built-in servers; empty: no STUN at all.
  std::optional<std::vector<std::string>> stun_servers;
  std::string cert_pem, key_pem;  // the server's identity; required
  std::string cert_sha256;        // copied into every answer
  httpx::Handler handler;         // required
  bool enabled = false;
  std::function<void(std::string_view line)> logf;  // may be empty
  const base::Clock* clock = nullptr;               // null: the system clock
  // Zero or less: the default.
  base::Duration probe_every{};       // 200 ms
  base::Duration probe_for{};         // 10 s
  base::Duration request_ttl{};       // 120 s
  base::Duration keep_alive_every{};  // 25 s
  base::Duration stun_timeout{};      // 1.5 s
  // 16; a device holds a quarter of them at most (at least 2), and
  // handshakes not yet completed half of them (2 a device). When its share
  // or all are held, a device's completed handshake takes the place of its
  // own session silent longest; never of another device's.
  int max_sessions = 0;
  base::Duration write_timeout{};  // a reply's write without progress: 60 s
  // Absent: the interfaces' host candidates for the port.
  std::function<std::vector<Candidate>(int port)> host_candidates;
  // The QUIC endpoint; required.
  TransportFactory transport;
  // Where the socket binds ("" all addresses, dual stack); tests narrow it.
  std::string bind_host;
};

struct Answer {
  std::string nonce;  // the offer's text as received
  int64_t created_at = 0;
  std::vector<Candidate> candidates;
  int quic_port = 0;
  std::string cert_sha256;
  // The JSON object, without a line end.
  std::string JSON() const;
};

struct Status {
  bool enabled = false;
  std::string nat_type;
  AddrPort srflx;  // invalid while unknown
  int sessions = 0;
  int64_t last_success_at = 0;  // 0: never
  std::string last_error;
  int port = 0;
  // The JSON object; without "srflx" and "port" unless full.
  std::string JSON(bool full) const;
};

// An offer refused because the service holds as many as it keeps: its
// device's or everyone's. The offer route answers it with 429.
const base::Error& ErrTooManyOffers();

// What the service holds for the offers, for tests and a busy server's
// status.
struct OfferHolding {
  size_t exchanges = 0;  // accepted offers still stored
  size_t seen = 0;       // nonces remembered against replays
  size_t punching = 0;   // exchanges whose probes go out now
};

// One accepted offer.
class Exchange {
 public:
  // Records the answer's sending and starts punching.
  void Start();
  // Ends the exchange without punching, with reason as the last error.
  void Fail(std::string_view reason);
  const Answer& answer() const { return answer_; }
  const std::string& tag() const { return tag_; }

 private:
  friend class Service;
  Exchange() = default;

  Service* s_ = nullptr;
  std::string k_;
  std::string device_;
  std::string device_key_;  // device_ trimmed and lower-cased
  Nonce nonce_{};
  std::string tag_;
  std::vector<AddrPort> cands_;
  Answer answer_;
  base::Time accepted_{};
  base::Time expires_{};
  // Under the service's lock.
  std::set<std::pair<std::string, uint16_t>> learned_;
  base::Time started_{};
  bool punched_ = false, session_ = false, finished_ = false;
  std::chrono::steady_clock::time_point punch_deadline_{}, next_burst_{};
};

class Service {
 public:
  // Binds the socket and builds the endpoint and the HTTP server; starts
  // nothing.
  static base::Result<std::unique_ptr<Service>> New(Config cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Start(const base::Context& ctx);
  // Closes every connection with "shutdown", then the endpoint, the HTTP
  // server and the socket. Safe before Start; idempotent.
  void Close();

  void SetEnabled(bool on);
  bool Enabled() const { return enabled_.load(); }
  // Moves the keep-alive window's end forward, never back.
  void KeepAliveUntil(base::Time t);
  Status GetStatus();
  int port() const { return port_; }

  // An accepted offer; nullptr when stale, replayed or switched off; or the
  // reason it is refused.
  base::Result<std::shared_ptr<Exchange>> Accept(std::string_view secret, std::string_view device_id,
                                                 std::string_view body);

  // The admission hook given to the endpoint.
  base::Result<std::shared_ptr<Admission>> Admit(const AddrPort& remote);
  // Connections holding a slot, from admission to their end.
  int Slots() const;
  OfferHolding Holding() const;

 private:
  friend class Exchange;
  struct Open {
    std::shared_ptr<QuicConn> conn;
    std::shared_ptr<Exchange> ex;
    std::shared_ptr<SlotAdmission> slot;  // null for a connection admitted elsewhere
    uint64_t seq = 0;                     // the order of opening
    bool replaced = false;                // closed for its device's newer session
  };

  explicit Service(Config cfg);
  void Log(std::string_view line) const;
  base::Time Now() const { return clock_->Now(); }
  std::vector<Candidate> GatherCandidates();
  void StartPunch(Exchange* ex);
  void FailExchange(Exchange& ex, std::string_view reason);
  void OnProbe(std::string datagram, const Path& path);
  void PunchLoop();
  void PunchTurns(const base::Context& ctx, std::unique_lock<std::mutex>& lock);
  void AcceptLoop();
  void ServeConn(std::shared_ptr<QuicConn> conn);
  void Maintain();
  void CloseConns(std::string_view reason);
  // Under mu_: for a connection admitted in place of one of its device's
  // own sessions, that session (silent longest, then oldest), given up
  // already; nullptr when none is needed. Sets *refuse when one is needed
  // and none is left.
  std::shared_ptr<QuicConn> TakeOverLocked(const SlotAdmission& slot, bool* refuse);
  std::shared_ptr<Exchange> ExchangeForLocked(const AddrPort& remote, base::Time now);
  bool RefusalLogDueLocked(base::Time now);

  Config cfg_;
  const base::Clock* clock_;
  std::unique_ptr<MuxConn> mux_;
  int port_ = 0;
  bool v4_ = false;
  std::unique_ptr<StunRounds> stun_;
  std::unique_ptr<QuicTransport> tr_;
  std::unique_ptr<httpx::Server> hs_;
  std::shared_ptr<ChanListener> hl_;  // the streams' way to hs_
  std::shared_ptr<struct SlotCount> slots_;
  std::atomic<bool> enabled_{false};

  mutable std::mutex mu_;
  std::condition_variable punch_cv_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool running_ = false, closed_ = false;
  base::Time started_{};
  struct Seen {
    base::Time until;                   // counts as seen before this
    std::optional<base::Time> offered;  // the offer's own time, when it had one
    std::string device;                 // whose offer it was (a DeviceKey)
  };
  // The nonces a device's offers used, oldest first (some may be gone from
  // seen_ already), and the latest offer time of a nonce let go early: an
  // offer of that time or before may be its replay, and counts as stale.
  struct DeviceOffers {
    std::deque<std::string> nonces;
    std::optional<base::Time> floor;
  };
  // Under mu_: whether one more offer of the device fits, making room among
  // its own; the refusal's log reason when not.
  std::string_view OfferRoomLocked(const std::string& device, base::Time now);
  void RememberNonceLocked(const std::string& device, const std::string& hex, base::Time now,
                           std::optional<base::Time> offered);
  void RefuseOffer(std::string_view device, std::string_view reason);
  // Whether the exchange, once answered, still sends probes.
  static bool PunchingLocked(const Exchange& ex);

  std::map<Nonce, std::shared_ptr<Exchange>> exchanges_;
  std::map<std::string, Seen> seen_;
  std::map<std::string, DeviceOffers> devices_;  // by the device id, trimmed and lower-cased
  base::Time offer_refused_log_{};
  std::map<QuicConn*, Open> conns_;
  uint64_t opened_ = 0;  // connections served so far
  std::vector<std::shared_ptr<Exchange>> punching_;
  base::Time last_ok_{};
  std::string last_err_;
  base::Time keep_until_{};
  base::Time refused_log_{};
  base::TaskGroup tasks_;
};

}  // namespace luram::p2p
