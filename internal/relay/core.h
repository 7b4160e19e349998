// What the relay's connections share, for the relay's own files only: the
// Core every connection holds, the list of live connections a stopping
// relay closes, and the functions that start each kind of connection.
//
// Beast instantiates its WebSocket and HTTP machinery once per stream type
// and per operation, which made one file holding every connection too big
// for a build machine. So each kind of connection is a template in its own
// header, compiled in files of its own (a WebSocket session over AnyStream
// only, HTTP once per stream type), and the kinds meet only through the
// Start functions below.
//
// Thread-safety: Core's members are set before the loops run and read-only
// after, except the live list (behind live_mu), serials and the directory,
// which is safe from every loop.
#pragma once

#include <fmt/format.h>
#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"
#include "internal/relay/apns.h"
#include "internal/relay/directory.h"
#include "internal/relay/endpoints.h"
#include "internal/relay/options.h"
#include "internal/relay/push_queue.h"
#include "internal/relay/tls_stream.h"

namespace luram::relay::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using Request = http::request<http::string_body>;

// A stopping relay waits this long at most for its links to answer its
// closes. A peer may have megabytes to read before it sees the close, and
// as many to send before its answer: cutting that short resets the
// connection, and the peer loses the close with what it had not read.
inline constexpr auto kFarewell = std::chrono::seconds(10);

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Core;

// Runs loop until it stops. A handler that throws ends only its own work:
// the failure is logged and the loop goes on with every other connection.
void RunGuarded(Core& core, asio::io_context& loop);

// Every live connection, so that a stopping relay can close them all.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Core& core);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Ends the connection at once; called with every loop stopped.
  virtual void Shutdown() = 0;
  // The relay is stopping, its loops still run: the connection says so to
  // its peer and ends (posted to its strand; callable from any thread).
  virtual void GoingAway() = 0;

  Session* prev_ = nullptr;
  Session* next_ = nullptr;

 protected:
  Core& core_;
};

class ConnectionCaps;

// One accepted connection's share of the caps, given back when it ends.
class ConnSlot {
 public:
  ConnSlot(ConnectionCaps& caps, std::string share) : caps_(caps), share_(std::move(share)) {}
  ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;

 private:
  ConnectionCaps& caps_;
  std::string share_;  // the key the connection counts under
};

// The connections open now, in total and per address: per IPv4 address
// (an IPv4-mapped one as its IPv4), and per IPv6 /64, which one host holds
// whole and takes a fresh address of for every connection if it likes.
class ConnectionCaps {
 public:
  // total and per_ip as they apply; exempt: an address held to the total
  // only (the proxy in front of the relay).
  void Set(int total, int per_ip, std::string exempt);
  // A slot for a connection from ip, or null with why ("total" or
  // "address") when a cap is reached.
  std::unique_ptr<ConnSlot> Take(const std::string& ip, const char*& why);
  int total() const { return total_; }
  int per_ip() const { return per_ip_; }

 private:
  friend class ConnSlot;
  void Give(const std::string& share);

  std::mutex mu_;
  std::unordered_map<std::string, int> open_;  // by netx::ShareKey
  int count_ = 0;
  int total_ = 1;
  int per_ip_ = 1;
  std::string exempt_;
};

// One event loop's turn among the client addresses whose streams have
// bytes to pass: each address's next piece waits its turn, and the
// addresses take turns one piece at a time, so that one address's many
// streams cannot fill the loop's queue ahead of everyone else's work (a
// page, a handshake, another home's stream). With no one else waiting, an
// address's pieces follow one another at once.
//
// Thread-safety: only on its loop's thread (each loop runs on one).
class FairTurn {
 public:
  explicit FairTurn(asio::io_context& loop) : loop_(loop) {}
  FairTurn(const FairTurn&) = delete;
  FairTurn& operator=(const FairTurn&) = delete;

  // Runs go when ip's turn comes, on the loop. The many addresses of one
  // IPv6 /64 are one host's and take one turn (netx::ShareKey).
  void Wait(const std::string& ip, std::function<void()> go);
  // Lets go of every piece still waiting (the loop has stopped).
  void Clear();
  asio::io_context& loop() { return loop_; }

 private:
  void Schedule();
  void RunOne();

  asio::io_context& loop_;
  std::unordered_map<std::string, std::deque<std::function<void()>>> waiting_;
  std::deque<std::string> order_;  // shares with a piece waiting, in turn
  bool scheduled_ = false;
};

// What every connection shares; it outlives them all.
struct Core {
  Options opts;
  Limits limits;
  std::unique_ptr<Directory> directory;
  std::unique_ptr<APNs> apns;
  std::unique_ptr<Endpoints> endpoints;
  std::function<void(const std::string&)> logf;
  std::optional<asio::ssl::context> tls;
  std::unique_ptr<PushQueue> pushes;
  std::atomic<uint64_t> serials{0};
  ConnectionCaps conns;
  // TLS handshakes under way, per address: a slow ClientHello holds
  // OpenSSL's connection object until the request timeout.
  ConnectionCaps handshakes;

  // Each loop's turn; set before the loops run.
  std::vector<std::unique_ptr<FairTurn>> turns;
  // The turn of the loop that runs ex; null for a loop the relay did not
  // make (a test's own), whose pieces go at once.
  FairTurn* TurnOf(const asio::any_io_executor& ex);

  std::mutex live_mu;
  Session* live = nullptr;

  void Add(Session* s);
  void Remove(Session* s);
  std::vector<std::shared_ptr<Session>> Live();
  size_t LiveCount();

  // The client's address: the TCP peer's, or, on a connection from the
  // proxy named at start, the last entry of its header.
  std::string ClientIP(const std::string& peer, const Request& req) const;
};

// An accepted connection: its HTTP requests, then perhaps an upgrade to one
// of the WebSockets below. peer is the TCP peer's address.
void StartPlainHTTP(Core& core, tcp::socket socket, std::string peer, std::unique_ptr<ConnSlot> slot);
void StartTlsHTTP(Core& core, tcp::socket socket, std::string peer, std::unique_ptr<ConnSlot> slot);

class AnyStream;

// Runs fn for session s; whatever fn throws ends that session alone: it is
// logged under what and the session is shut down.
template <class F>
void Guarded(Core& core, Session& s, std::string_view what, F&& fn) noexcept {
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    core.logf(fmt::format("relay/session_failed in={} err={}", what, base::Quote(e.what())));
  } catch (...) {
    core.logf(fmt::format("relay/session_failed in={} err=unknown", what));
  }
  s.Shutdown();
}

// A server's control link (/v1/server) of room, from its upgrade request.
void StartControlLink(Core& core, AnyStream&& stream, std::string room, Request req);

// A client's end of a stream (/v1/client, /v1/app) from ip.
void StartClientEnd(Core& core, AnyStream&& stream, std::string room, Request req, std::string ip);

// The server's data link of stream id, joined to the client's end that
// waited for it (a waiter the directory handed out for a client end).
void StartDataEnd(Core& core, AnyStream&& stream, std::string room, Request req, std::string id,
                  std::shared_ptr<StreamWaiter> waiter);

}  // namespace luram::relay::detail
