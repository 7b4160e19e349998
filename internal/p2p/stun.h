// STUN over the direct-access socket: one Binding query with its resends,
// the handling of responses that the demultiplexer passes on, the
// resolution of a configured server, and the round over the configured
// servers that learns the server-reflexive address and judges the NAT.
//
// StunRounds is the part of the direct-access service that does this; the
// service embeds it and hands it its one lock, which guards StunState, the
// open queries and the service's last error alike.
//
// Thread-safety: Round, Query and OnSTUN may run on any task at once
// (rounds are mutually exclusive: a second one returns at once). StateLocked
// is read with the service's lock held. None of them holds the lock while
// it sends, waits or logs.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/p2p/addr.h"
#include "internal/p2p/candidates.h"
#include "internal/p2p/mux_conn.h"
#include "internal/p2p/wire.h"

namespace luram::p2p {

// The decoding errors of a Binding response, one value per text: compare
// with base::Is. Success for StunError::kNone.
base::Error StunDecodeError(StunError e);

// 12 bytes from the secure random source; aborts the process when it fails.
StunTxID NewTxID();

// The server's address and port for a configured "host:port": a literal
// address (IPv6 in brackets) as it is, unmapped; a name looked up for IPv4
// only, its first answer. Fails with the split's or the port's error as
// they come, or "resolve HOST: <cause>" (ctx's end included, so the round's
// deadline bounds the lookup).
base::Result<AddrPort> ResolveSTUN(const base::Context& ctx, std::string_view server);

// The timing of queries and rounds; tests shrink it.
struct StunTiming {
  // When a query sends its request, counted from its start.
  std::array<base::Duration, 4> sends = {std::chrono::milliseconds(0), std::chrono::milliseconds(250),
                                         std::chrono::milliseconds(750), std::chrono::milliseconds(1250)};
  base::Duration query_timeout = std::chrono::milliseconds(1500);  // the service's STUNTimeout
  base::Duration round_margin = std::chrono::seconds(2);           // a round's deadline: timeout + this
  base::Duration fail_log_every = std::chrono::minutes(10);
};

// What the rounds learnt, under the service's lock.
struct StunState {
  AddrPort srflx;                    // invalid until a round succeeds
  base::Time srflx_at{};             // when srflx was learnt
  std::string nat_type = "unknown";  // "open", "cone", "symmetric" or "unknown"
  base::Time last_stun{};            // end of the last completed round; zero until one
  base::Time stun_err_log{};         // the last "p2p/stun_failed" line
};

// What the rounds need of the service that embeds them.
struct StunDeps {
  std::mutex* mu = nullptr;          // the service's lock; required
  std::string* last_err = nullptr;   // the service's last error, under *mu; required
  std::vector<std::string> servers;  // "host:port" each; empty: no rounds at all
  // The service's host candidates; called without *mu held.
  std::function<std::vector<Candidate>()> host_candidates;
  // The service's context (one without end before the service starts).
  std::function<base::Context()> context;
  std::function<void(std::string_view line)> logf;  // may be empty
  const base::Clock* clock = nullptr;               // the service's Now; null: the system clock
  // Sends a request from the shared socket (MuxConn::WriteAP); required.
  std::function<base::Error(std::string_view datagram, const AddrPort& to)> send;
  StunTiming timing;
};

class StunRounds {
 public:
  explicit StunRounds(StunDeps deps);
  StunRounds(const StunRounds&) = delete;
  StunRounds& operator=(const StunRounds&) = delete;

  // One round: every server (full) or only the first. Returns once it has
  // stored its outcome, within the query timeout plus the margin; at once
  // when there are no servers or another round runs.
  void Round(bool full);

  // One Binding query to server: the mapped address (unmapped), the error
  // of the response that ended it, the send error, or the context's error
  // once ctx ends or the query timeout passes.
  base::Result<AddrPort> Query(const base::Context& ctx, const AddrPort& server);

  // The demultiplexer's STUN handler: hands the decoded response to the
  // query that waits for its transaction id, without blocking; anything
  // else is dropped. The sender is not compared with the server.
  void OnSTUN(std::string datagram, const Path& path);

  // Whether ip is the address of one of the host candidates (ports aside).
  bool IsLocalAddr(const IPAddr& ip) const;

  // Read with *deps.mu held.
  const StunState& StateLocked() const { return state_; }

 private:
  struct Outcome {
    AddrPort mapped;
    base::Error err;
  };
  using Slot = base::Queue<Outcome>;

  static bool LocalIn(const std::vector<Candidate>& hosts, const IPAddr& ip);

  const StunDeps deps_;
  std::atomic<bool> busy_{false};
  StunState state_;                                    // under *deps_.mu
  std::map<StunTxID, std::shared_ptr<Slot>> pending_;  // under *deps_.mu
};

}  // namespace luram::p2p
