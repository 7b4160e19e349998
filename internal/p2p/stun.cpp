/*
 * Learns the address a STUN server sees for the shared socket and judges the NAT from several such
 * answers. A round resolves its servers in parallel tasks and runs one query against each resolved
 * address; the reports are weighed after the tasks have joined. A query and the response handler
 * meet in a map from transaction id to a one-place queue: the query registers its id before
 * sending, and the handler looks the id up and pushes the decoded outcome. The map, the learnt
 * state and the last error share the embedding service's mutex, which is released before sending,
 * waiting or logging.
 */
#include "internal/p2p/stun.h"

#include <netdb.h>
#include <sys/socket.h>

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/netx/lookup.h"

namespace luram::p2p {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

base::Error AddressError(std::string_view addr, std::string_view why) {
  return base::Errorf("address {}: {}", addr, why);
}

// host and port of "host:port" or "[host]:port", with the errors a reader
// of addresses expects: a missing port, too many colons, a stray bracket.
base::Result<HostPort> SplitServer(std::string_view text) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return base::Fail(AddressError(text, kMissingPort));
  std::string_view host;
  size_t j = 0, k = 0;
  // front() has a character to read here, because the search above found a colon.
  if (text.front() == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return base::Fail(AddressError(text, "missing ']' in address"));
    if (end + 1 == text.size()) return base::Fail(AddressError(text, kMissingPort));
    // The last colon must directly follow the bracket. In "[2001:db8::1]x:3478" the bracket is at
    // 12 and the last colon at 14, and the 'x' at 13 makes it a missing port; "[::1]:1:2" has a
    // colon there, hence too many colons.
    if (end + 1 != i) {
      return base::Fail(AddressError(text, text[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, i);
    if (host.find(':') != std::string_view::npos) return base::Fail(AddressError(text, kTooManyColons));
  }
  // j and k step past the brackets already consumed, so a second '[' or ']' is still caught.
  // Without brackets both are 0 and the whole text is searched.
  if (text.substr(j).find('[') != std::string_view::npos) {
    return base::Fail(AddressError(text, "unexpected '[' in address"));
  }
  if (text.substr(k).find(']') != std::string_view::npos) {
    return base::Fail(AddressError(text, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(text.substr(i + 1))};
}

base::Result<uint16_t> ParsePort16(std::string_view text) {
  auto syntax = [&] { return base::Errorf("port {}: invalid syntax", base::Quote(text)); };
  // from_chars stops quietly at the first non-digit, so "80x" would pass as 80 without this check.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(syntax());
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // ec catches digit strings too long for 64 bits, the comparison catches values such as 65536;
  // both give the same message.
  if (ec != std::errc() || v > 65535) return base::Fail(base::Errorf("port {}: value out of range", base::Quote(text)));
  return static_cast<uint16_t>(v);
}

// The cause of a failed lookup without the lookup's own prefix.
base::Error ResolveError(std::string_view host, const base::Error& err) {
  // Only the message is rebuilt; err stays wrapped, so base::Is can still find a cancelled context
  // in it.
  if (const auto* failed = base::As<netx::LookupError>(err)) {
    return base::WrapMsg(err, fmt::format("resolve {}: {}", host, failed->text));
  }
  base::Error cause = err.Cause() ? err.Cause() : err;
  return base::WrapMsg(cause, fmt::format("resolve {}: {}", host, cause.Message()));
}

}  // namespace

base::Error StunDecodeError(StunError e) {
  // Indexed by the enum's numeric value, so the entries must keep the order of StunError; the
  // empty error at 0 stands for success.
  static const base::Error kinds[] = {
      base::Error(),
      base::Errorf(std::string(StunErrorText(StunError::kNotBindingResponse))),
      base::Errorf(std::string(StunErrorText(StunError::kErrorResponse))),
      base::Errorf(std::string(StunErrorText(StunError::kMalformed))),
      base::Errorf(std::string(StunErrorText(StunError::kBadFingerprint))),
      base::Errorf(std::string(StunErrorText(StunError::kNoMappedAddress))),
  };
  return kinds[static_cast<size_t>(e)];
}

StunTxID NewTxID() {
  StunTxID tx;
  // Responses are matched by transaction id alone, so carrying on with a predictable id is not an
  // option.
  if (RAND_bytes(tx.data(), static_cast<int>(tx.size())) != 1) {
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
  return tx;
}

base::Result<AddrPort> ResolveSTUN(const base::Context& ctx, std::string_view server) {
  if (auto literal = ParseAddrPort(server)) return UnmapAP(*literal);
  auto split = SplitServer(server);
  if (!split) return base::Fail(split.error());
  // Checked before the lookup, so a bad port fails without any name resolution.
  auto port = ParsePort16(split->port);
  if (!port) return base::Fail(port.error());
  auto ips = netx::LookupHost(ctx, split->host, AF_INET);
  if (!ips) return base::Fail(ResolveError(split->host, ips.error()));
  std::optional<IPAddr> first;
  // An empty list and a first entry that does not parse both end as "no address"; later entries
  // are not tried.
  if (!ips->empty()) first = IPAddr::Parse(ips->front());
  if (!first) {
    return base::Fail(base::Errorf("resolve {}: no address", split->host));
  }
  return AddrPort{first->Unmap(), *port};
}

StunRounds::StunRounds(StunDeps deps) : deps_(std::move(deps)) {}

base::Result<AddrPort> StunRounds::Query(const base::Context& ctx, const AddrPort& server) {
  StunTxID tx = NewTxID();
  // Shared ownership lets OnSTUN push into the slot after this query has returned and erased its
  // entry.
  auto slot = std::make_shared<Slot>(1);
  {
    std::scoped_lock lock(*deps_.mu);
    // Must precede the first send: an answer whose id is not yet registered is dropped.
    pending_[tx] = slot;
  }
  struct Unregister {
    StunRounds* self;
    StunTxID tx;
    ~Unregister() {
      std::scoped_lock lock(*self->deps_.mu);
      self->pending_.erase(tx);
    }
  } unregister{this, tx};

  auto timed = base::WithTimeout(ctx, deps_.timing.query_timeout);
  const base::Context& qctx = timed.first;
  const base::CancelFunc& cancel = timed.second;
  auto finish = [&](Outcome o) -> base::Result<AddrPort> {
    cancel();
    if (o.err) return base::Fail(o.err);
    return o.mapped;
  };
  const std::string request = EncodeBindingRequest(tx);
  const auto start = std::chrono::steady_clock::now();
  // Send times count from start, so delays do not add up. With the default schedule, if the second
  // send happens at 260 ms the next wait is 490 ms, up to 750. The wait comes before the send, so
  // an answer at 300 ms returns without a third request.
  for (base::Duration at : deps_.timing.sends) {
    auto left = std::max(base::Duration::zero(), base::Duration(start + at - std::chrono::steady_clock::now()));
    if (auto got = slot->Pop(qctx, left)) return finish(std::move(*got));
    // An empty Pop means either that the next send is due or that the context ended; this tells
    // them apart.
    if (auto err = qctx.Err()) return finish({{}, err});
    if (auto err = deps_.send(request, server)) return finish({{}, err});
  }
  // After the last send the wait is bounded by qctx alone: from 1250 to 1500 ms by default.
  if (auto got = slot->Pop(qctx)) return finish(std::move(*got));
  base::Error err = qctx.Err();
  return finish({{}, err ? err : base::DeadlineExceeded()});
}

void StunRounds::OnSTUN(std::string datagram, const Path&) {
  BindingResponse r = DecodeBindingResponse(datagram);
  // Other decoding errors go on to the query and end it with that error.
  if (r.error == StunError::kNotBindingResponse) return;
  std::shared_ptr<Slot> slot;
  {
    std::scoped_lock lock(*deps_.mu);
    auto it = pending_.find(r.tx);
    if (it == pending_.end()) return;
    slot = it->second;
  }
  // A full slot already holds the answer that ended the query: a late
  // duplicate goes nowhere.
  (void)slot->TryPush(Outcome{UnmapAP(r.mapped), StunDecodeError(r.error)});
}

bool StunRounds::LocalIn(const std::vector<Candidate>& hosts, const IPAddr& ip) {
  // Both sides lose the IPv4 mapping and the zone, so "fe80::1%lo" matches "fe80::1".
  IPAddr want = ip.Unmap().WithoutZone();
  return std::any_of(hosts.begin(), hosts.end(), [&](const Candidate& c) {
    auto ap = c.ToAddrPort();
    if (ap) return ap->ip == want;
    auto parsed = IPAddr::Parse(c.addr);
    return parsed && parsed->Unmap().WithoutZone() == want;
  });
}

bool StunRounds::IsLocalAddr(const IPAddr& ip) const {
  return deps_.host_candidates && LocalIn(deps_.host_candidates(), ip);
}

void StunRounds::Round(bool full) {
  if (deps_.servers.empty()) return;
  // The exchange tests and claims the flag in one step; Release frees it on whichever path the
  // round ends.
  if (busy_.exchange(true)) return;
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false); }
  } release{busy_};

  // One deadline covers lookup and query together, 3.5 s by default, while Query applies its own
  // shorter timeout inside it.
  auto timed = base::WithTimeout(deps_.context ? deps_.context() : base::Context(),
                                 deps_.timing.query_timeout + deps_.timing.round_margin);
  const base::Context& ctx = timed.first;
  const size_t asked = full ? deps_.servers.size() : 1;
  struct Report {
    AddrPort server;
    AddrPort mapped;
    base::Error err;
  };
  // One slot per server, written only by its task: nothing blocks on a
  // report.
  std::vector<Report> reports(asked);
  {
    base::TaskGroup tasks;
    for (size_t i = 0; i < asked; ++i) {
      tasks.Go("stun-query", [this, &reports, &ctx, i] {
        Report& r = reports[i];
        auto server = ResolveSTUN(ctx, deps_.servers[i]);
        if (!server) {
          r.err = server.error();
          return;
        }
        r.server = *server;
        auto mapped = Query(ctx, *server);
        if (mapped) {
          r.mapped = *mapped;
        } else {
          r.err = mapped.error();
        }
      });
    }
    // The tasks hold references to reports and ctx, so both must outlive this wait, and reports
    // may be read only after it.
    tasks.Wait();
  }
  timed.second();

  std::vector<const Report*> successes;
  const Report* last_failure = nullptr;
  // Walks in configuration order, so the first success is that of the earliest listed server that
  // answered, whatever the arrival order.
  for (const Report& r : reports) {
    if (r.err) {
      last_failure = &r;
    } else {
      successes.push_back(&r);
    }
  }
  // Read before the lock: the service's source of host candidates may take
  // locks of its own.
  std::vector<Candidate> hosts;
  if (!successes.empty() && deps_.host_candidates) hosts = deps_.host_candidates();

  std::vector<std::string> lines;
  {
    std::scoped_lock lock(*deps_.mu);
    base::Time now = (deps_.clock ? *deps_.clock : base::SystemClock()).Now();
    state_.last_stun = now;
    if (successes.empty()) {
      *deps_.last_err = "stun_failed";
      // A zero time means nothing was logged yet. The limit is inclusive: a failure exactly ten
      // minutes after the last line is logged again.
      if (last_failure &&
          (state_.stun_err_log == base::Time{} || now - state_.stun_err_log >= deps_.timing.fail_log_every)) {
        state_.stun_err_log = now;
        lines.push_back(fmt::format("p2p/stun_failed err={}", last_failure->err.Message()));
      }
    } else {
      AddrPort previous = state_.srflx;
      state_.srflx = successes.front()->mapped;
      state_.srflx_at = now;
      if (*deps_.last_err == "stun_failed") deps_.last_err->clear();

      // Starts from the current verdict, so a round that proves nothing new keeps it.
      std::string type = state_.nat_type;
      if (LocalIn(hosts, state_.srflx.ip)) {
        type = "open";
      } else if (successes.size() >= 2) {
        std::set<std::string> server_ips, mappings;
        for (const Report* r : successes) {
          server_ips.insert(r->server.ip.String());
          mappings.insert(r->mapped.String());
        }
        if (server_ips.size() >= 2) type = mappings.size() == 1 ? "cone" : "symmetric";
      } else if (type == "cone" && previous.valid() && previous != state_.srflx) {
        // The old mapping that proved "cone" is gone and this round lacks a second success to
        // prove it again. "symmetric" is left as it is.
        type = "unknown";
      }
      if (type != state_.nat_type || previous != state_.srflx) {
        lines.push_back(fmt::format("p2p/nat type={} srflx={}", type, state_.srflx.String()));
      }
      state_.nat_type = type;
    }
  }
  if (deps_.logf) {
    for (const auto& line : lines) deps_.logf(line);
  }
}

}  // namespace luram::p2p
