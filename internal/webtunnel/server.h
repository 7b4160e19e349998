// The web tunnel server: serves one tunnel per byte stream it is handed (a
// page WebSocket, a relayed stream). It reads the magic, runs the clear JSON
// handshake (SRP over the credential the application supplies, or the
// password-less local mode on trusted surfaces), then carries the page's
// requests into an HTTP handler, several at once, streaming each response
// back under credit. It pings, drops idle tunnels, caps open tunnels,
// streams, the handshakes under way and each address's share of them, and
// locks SRP sign-in on a surface (remote, or the home network) for everybody
// there after repeated wrong passwords.
//
// Thread-safety: a Server's Serve runs on many tasks at once, one per
// tunnel, each blocking for the life of its tunnel. A Limiter may be shared
// by any number of servers and tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/handler.h"
#include "internal/netx/conn.h"
#include "internal/webtunnel/srp.h"

namespace luram::webtunnel {

// How far the surface that carried the stream is trusted.
enum class Trust : int {
  kRemote = 0,   // relayed streams; page connections from outside the home
  kLan = 1,      // page connections from the home network
  kTrusted = 2,  // the server's own computer, and the ingress listener
};
// "remote", "lan" or "trusted"; any other value prints as "remote".
std::string TrustString(Trust t);

// The SRP credential of a surface.
struct Credential {
  std::string kind;  // "setup", "password" or "code"
  std::string salt;  // bytes
  BigInt verifier;
  int iter = 0;  // below 1 is announced as the default count
};

// The credential for a surface; nullopt with a refusal code (empty means
// "no_password") when there is none.
using CredentialFunc = std::function<std::pair<std::optional<Credential>, std::string>(Trust)>;

// The wrong-password lockout: Max failures within Window lock for Lock.
class Limiter {
 public:
  Limiter(int max, base::Duration window, base::Duration lock, const base::Clock& clock);
  // True while a lock runs.
  bool Locked();
  // Records a failure; true when the limiter is locked afterwards.
  bool Fail();

 private:
  const int max_;
  const base::Duration window_;
  const base::Duration lock_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::deque<base::Time> fails_;
  base::Time until_{};
};

// 10 failures within 15 minutes lock for 15 minutes.
std::shared_ptr<Limiter> NewLimiter(const base::Clock& clock = base::SystemClock());

// Zero and negative values take the defaults.
struct Config {
  httpx::Handler handler;  // every tunneled request
  CredentialFunc credential;
  // Wrong-password lockouts, one per surface: remote tunnels count against
  // limiter, home-network ones (lan and trusted) against home_limiter.
  std::shared_ptr<Limiter> limiter;              // default: NewLimiter()
  std::shared_ptr<Limiter> home_limiter;         // default: NewLimiter()
  std::function<void(const std::string&)> logf;  // a formatted line; default drops it
  // Open tunnels at once (past their handshake). Those of the trusted
  // surface count but are never refused: the server's own computer always
  // gets its page.
  int max_tunnels = 0;  // 64
  // Handshakes under way (from the start of Serve, before anything is read,
  // to the tunnel's opening or the refusal), of every address together and
  // from one address. Over the total a newcomer takes the place of the
  // oldest handshake that has not sent its hello, else of the oldest of the
  // address that holds the most, so connections that say nothing and hellos
  // that never prove anything cannot keep the owner's out. The trusted surface's
  // handshakes count only against their address's share.
  int max_handshakes = 0;              // 32
  int max_handshakes_per_peer = 0;     // 8
  base::Duration ping_every{};         // 25 s
  base::Duration idle_timeout{};       // 90 s; checked every sixth of it
  base::Duration handshake_timeout{};  // 30 s, from the start of Serve
  base::Duration write_timeout{};      // 60 s per record write
  RandomSource random;                 // default: CryptoRandom()
};

// A handshake refused with a reply to the client; read with base::As.
struct HandshakeError {
  std::string code;
  std::string Message() const { return "webtunnel: handshake refused: " + code; }
};

// The tunnel session every tunneled request carries.
struct Session {
  std::string kind;  // the credential's kind, or "trusted" in local mode
  Trust trust = Trust::kRemote;
  std::string peer;  // as given to Serve
  // Kind and trust: "password/remote".
  std::string String() const { return kind + "/" + TrustString(trust); }
};

extern const base::ContextKey<Session> kSessionKey;
base::Context WithSession(const base::Context& ctx, Session s);
// The session of a tunneled request; nullopt for one that came otherwise.
std::optional<Session> SessionFrom(const base::Context& ctx);

// The address a tunneled request reports for the peer text given to
// Serve: "host:port" as that IP and port, so a loopback peer is loopback;
// any other text ("relay:" and the address the relay reported) as the
// network name with no IP, which no loopback or home-network check takes
// for a local peer, whatever address follows the prefix. String() gives
// the text back either way.
netx::Addr PeerAddr(const std::string& peer);

// Thrown by a handler to end its request quietly (no panic line): the
// stream ends as if the handler had returned.
struct HandlerAbort {};

// What one Serve call needs beyond the stream.
struct ServeOptions {
  // The lockout the handshake counts against instead of its surface's.
  Limiter* limiter = nullptr;
  // Called once the handshake has succeeded, before the tunnel runs.
  std::function<void(const Session&)> opened;
};

class Server {
 public:
  ~Server();
  // Serves one tunnel on conn until it ends and closes conn on every way
  // out. Returns an error made from HandshakeError when the handshake was
  // refused with a reply, any other error otherwise (bad magic, a read or
  // write failure, the end of the stream, a record that fails to open).
  // The end of ctx cancels every request stream; the read loop itself ends
  // only when conn fails or closes.
  base::Error Serve(const base::Context& ctx, netx::Conn& conn, Trust trust, const std::string& peer,
                    const ServeOptions& opts = {});
  // Connections inside Serve now.
  int Active() const { return active_.load(); }
  // Handshakes under way from the address of this peer text, and of every
  // address (a handshake closed for a newcomer no longer counts).
  int Handshakes(const std::string& peer) const;
  int Handshakes() const;

 private:
  class PeerSlot;
  struct Handshake;
  friend std::unique_ptr<Server> NewServer(Config cfg);
  explicit Server(Config cfg) : cfg_(std::move(cfg)) {}
  // The address a peer's share is counted under: its IP, or the whole text
  // for a peer without one ("relay:" and the reported address).
  static std::string PeerKey(const std::string& peer);
  // Takes out the handshake a newcomer replaces, for the caller to close
  // outside mu_; under mu_.
  std::shared_ptr<Handshake> TakeVictimLocked();
  // One handshake fewer for the address; under mu_.
  void DropShareLocked(const std::string& key);
  Config cfg_;
  std::atomic<int> active_{0};
  std::atomic<int> open_{0};  // tunnels past their handshake
  mutable std::mutex mu_;
  // Under mu_: the handshakes that count, by arrival, and how many of them
  // each address holds (by PeerKey).
  std::map<uint64_t, std::shared_ptr<Handshake>> handshakes_;
  std::map<std::string, int> per_peer_;
  uint64_t next_handshake_ = 1;
};

std::unique_ptr<Server> NewServer(Config cfg);

}  // namespace luram::webtunnel
