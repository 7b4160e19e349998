/*
 * Turns the luram-relay command line into Options. ParseFlags walks the arguments once, splits
 * each flag into a name and a value and stores the value in the field the name picks, with numbers
 * going through Count and times through DurationFlag. Rules that join several flags, such as the
 * TLS pair and the push set, are checked after the loop, because flags may come in any order. A
 * field that no flag names keeps the default its struct declares.
 */
#include "internal/relay/options.h"

#include <charconv>
#include <map>

#include "internal/base/text.h"
#include "internal/netx/conn.h"

namespace luram::relay {
namespace {

// Reads a decimal number that must fill the whole of v and lie within min and max, both included.
// For --threads (1 to 1024), "2" passes, while "0", "2x", "" and a number too large for int64_t
// all get the same error.
base::Result<int64_t> Count(const std::string& flag, const std::string& v, int64_t min, int64_t max) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use without calling that an error, so the
  // end pointer has to be compared too: "2x" parses as 2 and leaves "x".
  if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max) {
    return base::Fail(base::Errorf("--{}: want a whole number from {} to {}, got {}", flag, min, max, base::Quote(v)));
  }
  return n;
}

// "250ms", "15s", "10m", "1h".
base::Result<base::Duration> DurationFlag(const std::string& flag, const std::string& v) {
  // Whatever follows the digits must match one of these keys exactly. "250ms" leaves "ms" and
  // gives 250 milliseconds; "10" leaves an empty unit, which is not in the map, and is refused.
  static const std::map<std::string, base::Duration> units = {{"ms", std::chrono::milliseconds(1)},
                                                              {"s", std::chrono::seconds(1)},
                                                              {"m", std::chrono::minutes(1)},
                                                              {"h", std::chrono::hours(1)}};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  auto unit = units.find(std::string(end, v.data() + v.size()));
  // Zero and negative times are refused. The upper bound keeps the product below in range:
  // 1'000'000 hours are 3.6e18 nanoseconds, which still fits a signed 64-bit count.
  if (ec != std::errc() || end == v.data() || n <= 0 || n > 1'000'000 || unit == units.end()) {
    return base::Fail(base::Errorf("--{}: want a duration such as 250ms, 15s or 10m, got {}", flag, base::Quote(v)));
  }
  return n * unit->second;
}

}  // namespace

// The defaults in this text are typed by hand: a default changed in Options, Limits or APNsConfig
// must be changed here as well.
std::string Usage() {
  return R"(usage: luram-relay [flags]

Listening:
  --listen HOST:PORT         address to listen on (default 0.0.0.0:8080)
  --threads N                event loops (default: one per core)
  --tls-cert FILE            TLS certificate chain (PEM); with --tls-key
  --tls-key FILE             its private key (PEM); without both: plain HTTP
  --proxy ADDRESS            the proxy in front of the relay: on its
                             connections the client address is taken from
                             the last entry of --proxy-header
  --proxy-header NAME        default X-Forwarded-For

Limits (one address: an IPv4 address or an IPv6 /64):
  --max-control-message N    bytes of one control message (default 65536)
  --max-streams-per-room N   streams of one room, waiting or joined (128)
  --max-client-streams-per-room N
                             streams from one client address into one
                             room (16)
  --max-client-streams N     streams from one client address in all (64)
  --max-pushes-per-room N    pushes of one room waiting or delivered (4)
  --max-pushes-waiting N     pushes waiting in all (256)
  --max-connections N        connections at once (default: what the
                             descriptor limit leaves room for)
  --max-connections-per-ip N connections at once from one address (256;
                             at most half of --max-connections)
  --max-handshakes-per-ip N  TLS handshakes under way from one address (16)
  --idle-timeout D           close a silent link or stream after D (10m)
  --join-timeout D           time for the server's data link (15s)
  --max-data-message N       bytes per message towards the server (1048576)
  --auth-timeout D           time for a control link's auth (20s)
  --request-timeout D        TLS, HTTP and WebSocket handshakes (20s)

Push (all of key, key id, team id and topic, or none):
  --apns-key FILE            the .p8 key; must not be readable by others
  --apns-key-id ID
  --apns-team-id ID
  --apns-topic BUNDLE-ID
  --apns-production-url URL  default https://api.push.apple.com
  --apns-sandbox-url URL     default https://api.sandbox.push.apple.com
  --apns-ca FILE             PEM roots to trust instead of the system's
)";
}

// Returns the first error met, or the filled options. A flag given twice is no error: the later
// value replaces the earlier one.
base::Result<Options> ParseFlags(const std::vector<std::string>& args) {
  Options o;
  APNsConfig apns;
  bool any_apns = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--help" || a == "-h") return base::Fail(base::Errorf("help"));
    if (!a.starts_with("--")) return base::Fail(base::Errorf("unexpected argument {}", base::Quote(a)));
    std::string name = a.substr(2), value;
    // The split is at the first '=', so a value may hold more of them: "--a=b=c" gives the name
    // "a" and the value "b=c". Without a '=', the next argument is the value, and advancing i
    // keeps the loop from reading it again as a flag.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return base::Fail(base::Errorf("--{} needs a value", name));
    }
    Limits& l = o.limits;
    // The branches below report a failure here instead of returning, and the check at the end of
    // the loop body turns it into the result.
    base::Error err;
    // Works for both the int and the size_t limits: the cast takes its type from the field. The
    // max passed in must therefore fit that field. A refused value leaves the field as it was.
    auto count = [&](int64_t min, int64_t max, auto& into) {
      auto n = Count(name, value, min, max);
      if (n)
        into = static_cast<std::remove_reference_t<decltype(into)>>(*n);
      else
        err = n.error();
    };
    auto duration = [&](base::Duration& into) {
      auto d = DurationFlag(name, value);
      if (d)
        into = *d;
      else
        err = d.error();
    };
    if (name == "listen") {
      o.listen = value;
    } else if (name == "threads") {
      count(1, 1024, o.threads);
    } else if (name == "tls-cert") {
      o.tls_cert_file = value;
    } else if (name == "tls-key") {
      o.tls_key_file = value;
    } else if (name == "proxy") {
      // Stored in canonical form because the relay compares it with the peer address as text. An
      // empty result means that value was no IP address, so host names are refused.
      o.proxy = netx::CanonicalIP(value);
      if (o.proxy.empty()) err = base::Errorf("--proxy: want an IP address, got {}", base::Quote(value));
    } else if (name == "proxy-header") {
      o.proxy_header = value;
    } else if (name == "max-control-message") {
      count(1024, 16 << 20, l.max_control_message);
    } else if (name == "max-streams-per-room") {
      count(1, 1 << 20, l.max_streams_per_room);
    } else if (name == "max-client-streams-per-room") {
      count(1, 1 << 20, l.max_streams_per_client_per_room);
    } else if (name == "max-client-streams") {
      count(1, 1 << 20, l.max_streams_per_client);
    } else if (name == "max-pushes-per-room") {
      count(1, 1 << 20, l.max_pushes_per_room);
    } else if (name == "max-pushes-waiting") {
      count(1, 1 << 24, l.max_pushes_waiting);
    } else if (name == "max-connections") {
      // The smallest total is 2, since one address may hold at most half of it and that half must
      // be at least one connection.
      count(2, 1 << 24, l.max_connections);
    } else if (name == "max-connections-per-ip") {
      count(1, 1 << 24, l.max_connections_per_ip);
    } else if (name == "max-handshakes-per-ip") {
      count(1, 1 << 24, l.max_handshakes_per_ip);
    } else if (name == "idle-timeout") {
      duration(l.idle);
    } else if (name == "join-timeout") {
      duration(l.join_timeout);
    } else if (name == "max-data-message") {
      count(1024, 64 << 20, l.max_data_message);
    } else if (name == "auth-timeout") {
      duration(l.auth_timeout);
    } else if (name == "request-timeout") {
      duration(l.request_timeout);
    } else if (name.starts_with("apns-")) {
      // Set by every flag of this family, so that --apns-ca alone is also held to the four
      // required push flags below.
      any_apns = true;
      if (name == "apns-key")
        apns.key_file = value;
      else if (name == "apns-key-id")
        apns.key_id = value;
      else if (name == "apns-team-id")
        apns.team_id = value;
      else if (name == "apns-topic")
        apns.topic = value;
      else if (name == "apns-production-url")
        apns.production_url = value;
      else if (name == "apns-sandbox-url")
        apns.sandbox_url = value;
      else if (name == "apns-ca")
        apns.ca_file = value;
      else
        err = base::Errorf("unknown flag --{}", name);
    } else {
      err = base::Errorf("unknown flag --{}", name);
    }
    if (err) return base::Fail(err);
  }
  // True when exactly one of the two files is named; both or neither is fine.
  if (o.tls_cert_file.empty() != o.tls_key_file.empty()) {
    return base::Fail(base::Errorf("--tls-cert and --tls-key go together"));
  }
  if (any_apns) {
    if (apns.key_file.empty() || apns.key_id.empty() || apns.team_id.empty() || apns.topic.empty()) {
      return base::Fail(base::Errorf("push needs --apns-key, --apns-key-id, --apns-team-id and --apns-topic"));
    }
    // Moved in only when a push flag was given: an absent apns is what tells the relay that push
    // is off.
    o.apns = std::move(apns);
  }
  return o;
}

}  // namespace luram::relay
