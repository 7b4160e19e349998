// How a relay is set up: where it listens, how it speaks TLS or trusts a
// proxy in front of it, its limits and its push service; and the command
// line of the luram-relay program that fills them in.
//
// Thread-safety: plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/relay/apns.h"

namespace luram::relay {

// The tunable limits; tests shrink the times. "One address" in a limit is
// one IPv4 address (an IPv4-mapped one counting as its IPv4) or one IPv6
// /64, which a single host holds whole: a household behind either counts
// as one, as it does behind a carrier's NAT.
struct Limits {
  // A control message longer than this ends its link (close code 1009).
  size_t max_control_message = 64 * 1024;
  // Streams of one room, waiting or joined.
  int max_streams_per_room = 128;
  // A control link with nothing received, or a stream with nothing passed
  // either way, for this long is closed.
  base::Duration idle = std::chrono::minutes(10);
  // The server has this long to dial the data link of an opened stream.
  base::Duration join_timeout = std::chrono::seconds(15);
  // Bytes from a client go to the server in messages of at most this many
  // (and never more than a stream's window, 32 KiB).
  size_t max_data_message = 1024 * 1024;
  // From the upgrade of a control link to its valid "auth".
  base::Duration auth_timeout = std::chrono::seconds(20);
  // Each of: the TLS handshake, a request's header and body, a WebSocket
  // opening or closing handshake.
  base::Duration request_timeout = std::chrono::seconds(20);
  // The body of a signed request.
  size_t max_request_body = 64 * 1024;
  // A page listing lapses this long after its announce.
  base::Duration listing_lifetime = std::chrono::minutes(15);
  // Rooms listed under one tag (a household has a few servers), and rooms
  // one address signs requests of within a listing's life (an address may
  // be a carrier's NAT in front of hundreds of homes; a claim costs some
  // 130 bytes): past these an announce or push is answered 429.
  int max_rooms_per_tag = 16;
  int max_rooms_per_address = 1024;
  // Connections at once, of every kind; 0: as many as the descriptor limit
  // leaves room for. Past it a new connection is closed as it is accepted.
  int max_connections = 0;
  // Connections at once from one address (never more than half of the
  // total); the proxy named at start is not held to it. A home's server
  // dials one data link per stream of its room.
  int max_connections_per_ip = 256;
  // TLS handshakes under way at once from one address (the proxy's aside):
  // each holds some 47 KiB until it ends or the request timeout passes.
  int max_handshakes_per_ip = 16;
  // Client streams at once from one address into one room, and into all
  // rooms together, well below a room's own limit: one address cannot fill
  // a room.
  int max_streams_per_client_per_room = 16;
  int max_streams_per_client = 64;
  // Pushes of one room waiting or being delivered (one at a time), and
  // pushes waiting in all; past either a push is answered 503 at once.
  int max_pushes_per_room = 4;
  int max_pushes_waiting = 256;
};

struct Options {
  std::string listen = "0.0.0.0:8080";  // "host:port"; port 0 picks a free one
  int threads = 0;                      // event loops; 0: one per core
  // TLS from these files (PEM chain and key); both empty: plain HTTP.
  std::string tls_cert_file;
  std::string tls_key_file;
  // The address of the proxy in front of the relay: from its connections
  // the client's address is the last entry of proxy_header. Empty: every
  // client address is the TCP peer's.
  std::string proxy;
  std::string proxy_header = "X-Forwarded-For";
  Limits limits;
  // Push delivery; absent: push requests get 503.
  std::optional<APNsConfig> apns;
  // Where log lines go; absent: nowhere.
  std::function<void(const std::string&)> logf;
  const base::Clock* clock = &base::SystemClock();
};

// The options of a command line (the arguments after the program name).
// "--help" gives the error "help" with the usage in Usage().
base::Result<Options> ParseFlags(const std::vector<std::string>& args);
std::string Usage();

}  // namespace luram::relay
