// The ingest engine keeps one provider channel flowing for as long as the
// recorder wants it. One engine runs per channel of an account: it opens the
// channel through the source of the account kind, reads it continuously,
// reconnects after every close or failure with the waits of the reconnect
// policy, passes every byte through the frozen-stream detector and the
// splicer so that successive connections become one continuous transport
// stream, and appends the result to the fan-out that part writers and live
// viewers read. What goes wrong is reported as an Incident whose kind and
// detail text the recorder's failure classifier reads: those texts are a
// contract and must not change.
//
// The package is reached from outside through the replaceable functions
// Start, NewGovernor (governor.h) and ProbeSlots, and the Ingest and
// Subscription interfaces.
//
// Thread-safety: every Ingest method may be called from any task. The
// OnIncident and Logf callbacks are called from the engine's run task and
// its helper tasks (HLS segments, the governor's users), without any engine
// lock held, possibly from two tasks at once. Do not drop the last reference
// to an Ingest from inside one of its callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/httpx/client.h"
#include "internal/ingest/fanout.h"
#include "internal/ingest/governor.h"
#include "internal/ingest/policy.h"
#include "internal/ingest/provider_http.h"

namespace luram::ingest {

// The account as the engine needs it; Start keeps its own copy.
struct Account {
  std::string id{};
  std::string kind{};  // "m3u", "xtream" or "stalker"
  std::string name{};
  std::string base{};  // Xtream base URL
  std::string username{};
  std::string password{};
  std::string portal{};  // Stalker portal URL
  std::string mac{};     // Stalker MAC address
  std::string stb_type{};
  std::string timezone{};
  int max_slots = 0;  // streams the provider allows at once
  bool force_ipv4 = false;
  std::string user_agent{};            // empty: the source's default
  std::vector<std::string> mirrors{};  // further base URLs
};

struct Channel {
  std::string key{};         // the store channel's stable key
  std::string name{};        // in every log line
  std::string stream_ref{};  // M3U: the URL; Xtream: the stream id; Stalker: the command
};

struct Incident {
  base::Time at{};
  std::string kind{};
  double seconds = 0;    // length of a content hole; 0 for most kinds
  std::string detail{};  // credentials masked
};

using IncidentFunc = std::function<void(const Incident&)>;
// Receives one finished log line (tagged and masked).
using LogFunc = std::function<void(std::string_view line)>;

struct Options {
  Governor governor;         // the process-wide governor; empty: a private one
  IncidentFunc on_incident;  // may be empty
  LogFunc logf;              // may be empty
  std::string data_dir;      // for a private governor only

  // Replaceable for tests; the defaults are the real ones.
  const base::Clock* clock = nullptr;  // time and sleeps; nullptr: the system clock
  // The clock that connections are timed by (the stall closer, the pace of
  // the content, the frozen judgement, holes between connections) and that
  // the reconnect policy measures its windows and streaks on, while
  // incidents carry wall-clock times. Empty: the steady clock, or with a
  // clock of a test's own, that clock's time.
  std::function<base::Duration()> monotonic;
  Timings timings;
  ProviderHTTPConfig http;
  std::function<int64_t(int64_t)> rand;  // jitter's random source
};

inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateBackoff = "backoff";
inline constexpr std::string_view kStateStreaming = "streaming";
inline constexpr std::string_view kStateStopped = "stopped";

struct Stats {
  std::string state;
  int64_t bytes_out = 0;    // spliced bytes handed to the fan-out
  int64_t connections = 0;  // successful opens
  int64_t reconnects = 0;   // successful opens after the first
  double longest_gap_sec = 0;
  base::Time started_at{};
};

// One running upstream.
class Ingest {
 public:
  virtual ~Ingest() = default;
  // Closed when the run task has finished (after the fan-out is closed and
  // the state is "stopped").
  virtual base::Event& Done() = 0;
  // The first terminal error, or success (also after a plain Stop).
  virtual base::Error Err() = 0;
  // Another client (the app playing from the provider) now holds one of the
  // account's connections: the next refusal within 120 s is not taken for
  // this engine's own lingering connection.
  virtual void NoteForeignStream() = 0;
  virtual ingest::Stats Stats() = 0;
  // Ends the engine; idempotent, does not wait (see Done).
  virtual void Stop() = 0;
  virtual std::unique_ptr<Subscription> Subscribe(const SubscribeOptions& opts) = 0;
};

// Starts an engine for the channel; never fails and never blocks. The engine
// ends on Stop, on ctx's end, or on a terminal error.
using StartFunc = std::shared_ptr<Ingest> (*)(const base::Context& ctx, Account account, Channel channel,
                                              Options options);
extern StartFunc Start;
std::shared_ptr<Ingest> StartIngest(const base::Context& ctx, Account account, Channel channel, Options options);

// The slot probe of the App: how many streams an account allows. Both parts
// may be set together (a refused account still names its count).
struct SlotProbe {
  int slots = 1;
  base::Error err;
};
using ProbeSlotsFunc = SlotProbe (*)(const base::Context& ctx, const Governor& governor, const Account& account);
// Starts as the Xtream source's player_api probe (DefaultProbeSlots in
// xtream.h, set in sources.cpp); every failure but a refused status carries
// 0 slots.
extern ProbeSlotsFunc ProbeSlots;

// The identity under which the governor counts an account's slots and
// streams, and how many slots it has.
std::string AccountKey(const Account& a);
int SlotMax(const Account& a);

// ---- The source interface, for the sources of each account kind. ----

// A readable connection body.
class Body {
 public:
  virtual ~Body() = default;
  // Up to n bytes: the count, 0 at the end, or an error. Blocks; the end of
  // the Context handed to Source::Open interrupts it with an error.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // After a Read: whether its bytes do not follow the ones before (an HLS
  // packager that restarted, segments that left the playlist); the engine
  // splices them as after a reconnection.
  virtual bool NewTimeline() { return false; }
  // After a Read: whether its bytes begin a timeline that the source
  // announced as new (an HLS discontinuity tag). The splicer restamps it to
  // follow what came before, whatever its clock says, unless its first
  // pictures were already written (a loop that flags every pass).
  virtual bool Discontinuity() { return false; }
  // How much content the source hands over at once (an HLS segment, as
  // the source paces it): that much lag behind real time is its delivery,
  // not a slow provider. Zero for a continuous stream.
  virtual base::Duration DeliveryStep() { return {}; }
  // Releases the connection; called once, by the reading task.
  virtual void Close() = 0;
};

struct Opened {
  std::unique_ptr<Body> body;
  std::string via;  // names the peer or path, for the log
};

// What a source may use of its engine. Valid for the source's whole life;
// Logf and Incident may be called from any task.
class SourceHost {
 public:
  virtual ~SourceHost() = default;
  virtual const Account& account() const = 0;
  virtual const Channel& channel() const = 0;
  virtual const std::shared_ptr<GovImpl>& governor() const = 0;
  virtual const std::shared_ptr<httpx::Client>& client() const = 0;
  virtual const std::string& account_key() const = 0;
  virtual const base::Clock& clock() const = 0;
  virtual const Timings& timings() const = 0;
  // The engine's provider HTTP settings, for clients a source builds itself.
  virtual const ProviderHTTPConfig& http_config() const = 0;
  // The engine's own context: it ends when the engine ends, never with one
  // connection. Tasks of the source that outlive a connection derive from it.
  virtual const base::Context& context() const = 0;
  // A log line (tagged and masked by the engine).
  virtual void Logf(const std::string& line) = 0;
  virtual void Incident(std::string_view kind, const std::string& detail, double seconds) = 0;
};

// The provider protocol of one account kind. Open, Close and the optional
// capabilities run on the engine's run task.
class Source {
 public:
  virtual ~Source() = default;
  // A connection to the channel, bound to ctx: its end interrupts the body.
  // Failures are UpstreamError, GovernorError, TerminalError or ctx's error.
  virtual base::Result<Opened> Open(const base::Context& ctx) = 0;
  // The engine ends: releases what the source holds beyond a connection.
  virtual void Close() = 0;
  // The governor host to blame for a failing place; "" when unknown.
  virtual std::string HostFor(const std::string& /*where*/) { return ""; }
  // Moves to the next mirror; false when there is none to move to.
  virtual bool RotateMirror() { return false; }
  // Whether the source can check the account, and the check.
  virtual bool CanVerify() { return false; }
  virtual VerifyResult Verify(const base::Context&) { return {}; }
};

using SourceFactory = base::Result<std::unique_ptr<Source>> (*)(SourceHost& host);

// The source of the account's kind ("m3u", "xtream", "stalker"), or an error
// wrapping ErrInvalidConfig (another kind, or the source's terminal error
// for a configuration fault); the engine ends on it. Defined beside the
// sources (sources.cpp).
base::Result<std::unique_ptr<Source>> NewSource(SourceHost& host);

}  // namespace luram::ingest
