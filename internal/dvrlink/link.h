// The relay link: one outbound WebSocket to the relay service (the control
// link) on which the server proves it holds its identity key and the relay
// asks for streams; for each stream a second WebSocket (a data link), handed
// to the relay surface as an ordinary connection. Reconnects with a doubling
// back-off on the injected clock, and reports its status.
//
// Thread-safety: Run runs on one task for the server's life. SetEnabled,
// Enabled and Status may be called from any task at any time. Each data
// link runs on a task of its own; destroying the Link (after Run returned)
// closes the data links still open and joins their tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/conn.h"

struct evp_pkey_st;

namespace luram::dvrlink {

// The times and limits of the link, in one place so that tests shrink them.
struct Timing {
  base::Duration min_backoff = std::chrono::seconds(1);
  base::Duration max_backoff = std::chrono::seconds(60);
  // A session that lasted longer starts the back-off anew.
  base::Duration long_session = std::chrono::seconds(60);
  base::Duration control_dial = std::chrono::seconds(20);
  base::Duration control_read = std::chrono::seconds(20);  // challenge, ready
  base::Duration control_write = std::chrono::seconds(10);
  base::Duration ping_interval = std::chrono::seconds(30);
  base::Duration pong_wait = std::chrono::seconds(20);
  base::Duration data_dial = std::chrono::seconds(15);
  // Data links open or dialling at once; "open"s past it are not dialled.
  int max_data_links = 256;
  // The drop is logged at most this often.
  base::Duration drop_log_every = std::chrono::minutes(1);
};

// The relay base URL the build was given: what an empty Config.url, and a
// server whose configuration and environment name none, use.
std::string_view BuiltInURL();

// How the WebSockets are dialled.
struct DialConfig {
  // Trust roots for wss in PEM; empty: the system's.
  std::string ca_pem{};
};

struct Config {
  // Relay base URL, "ws" or "wss"; empty: the built-in default endpoint.
  std::string url{};
  // The identity's certificate chain (DER, leaf first) and its private key,
  // which must outlive the Link.
  std::vector<std::string> chain_der{};
  evp_pkey_st* key = nullptr;
  // The room; empty: the fingerprint of the leaf.
  std::string fingerprint{};
  std::string version{};
  bool enabled = false;
  // Receives each opened stream with the client's address as the relay saw
  // it; owns the connection from then on. Called on the data link's task;
  // it should return quickly.
  std::function<void(std::unique_ptr<netx::Conn>, std::string ip)> accept{};
  DialConfig dial{};
  std::function<void(const std::string&)> logf{};  // empty: no log
  const base::Clock* clock = nullptr;              // empty: the system clock
  // The random part of a wait: a duration from 0 to half inclusive; empty:
  // uniform.
  std::function<base::Duration(base::Duration half)> jitter{};
  Timing timing{};
};

struct Status {
  bool enabled = false;
  std::string state{};  // "disabled", "connecting", "online", "offline"
  std::string url{};
  std::optional<int64_t> since{};  // Unix seconds of the last change
  std::string last_error{};
  int64_t streams = 0;
  int64_t streams_total = 0;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  int64_t reconnects = 0;
  // Filled by the server's web-announce loop, not the link: why the relay
  // does not list the page (its last announce failed), empty while it does
  // or while the page is off.
  std::string listing_error{};
};

// The Status as JSON, keys in the order above, since, lastError and
// listingError left out when empty.
std::string StatusJSON(const Status& s);

// The wait as the log writes it: rounded to 100 ms ("700ms", "1.5s").
std::string RetryText(base::Duration wait);

class Link {
 public:
  // Fails with "relay URL must be ws(s)://host: %q", "relay: API certificate
  // without a signing key" or the room's error.
  static base::Result<std::unique_ptr<Link>> New(Config cfg);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Runs the control link until ctx ends. Call once, on its own task.
  void Run(const base::Context& ctx);

  // Switches the link on or off; off ends the running control session at
  // once (open data links go on). Never blocks.
  void SetEnabled(bool on);
  bool Enabled() const;
  // A snapshot; readable after Run returned.
  ::luram::dvrlink::Status Status() const;

 private:
  struct State;
  explicit Link(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace luram::dvrlink
