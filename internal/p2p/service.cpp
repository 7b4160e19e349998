/*
 * Turns a device's offer into a direct QUIC connection whose streams an HTTP server handles.
 * Accept checks the offer and stores an Exchange; starting that exchange queues it for the punch
 * loop, which sends probes until a valid one arrives, a session opens or time runs out. Admit
 * gives a handshake a slot only if its address was offered or learnt from a valid probe, and
 * ServeConn then pushes the connection's streams into the listener the HTTP server reads. mu_
 * guards the tables; where slots_->mu is needed too, it is taken second.
 */
#include "internal/p2p/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/httpx/server.h"
#include "internal/p2p/builtin_stun.h"
#include "internal/p2p/candidate_json.h"
#include "internal/p2p/chan_listener.h"
#include "internal/p2p/probe.h"
#include "internal/security/tokens.h"

namespace luram::p2p {

using namespace std::chrono_literals;

namespace {

constexpr int kDefaultPort = 47824;
constexpr size_t kMaxOfferCandidates = 16;
// Added to request_ttl for how long a nonce is remembered. At the default of 120 s that makes 720
// s, while an offer dated as far ahead as allowed passes the time test for 240 s at most.
constexpr base::Duration kSeenExtra = 10min;
constexpr base::Duration kSrflxFresh = 300s;
// An expired exchange no longer admits or answers probes; it only stays in the table this much
// longer, unless a full table drops it sooner.
constexpr base::Duration kExchangeLinger = 60s;
constexpr base::Duration kRefusalLogEvery = 60s;
constexpr base::Duration kIdleRoundEvery = 6h;
constexpr base::Duration kMaintainEvery = 5s;
// Also sizes the HTTP server's limit per peer: 16 sessions give 16 * 64 = 1024 connections.
constexpr int kMaxStreamsPerConn = 64;  // open bidirectional streams a peer may hold
// A device's share of the session slots, and the share of handshakes whose
// peer has not yet shown it owns its address (a first packet's source is
// easily forged): an app needs one session, a few while it reconnects.
int DeviceSessions(int max_sessions) { return std::max(2, max_sessions / 4); }
constexpr int kUnvalidatedPerDevice = 2;
// With 16 sessions, 8 handshakes may be under way at once, 2 of them for one device, and a device
// may hold 4 slots. The floor of 2 applies to small settings.
int UnvalidatedSessions(int max_sessions) { return std::max(2, max_sessions / 2); }
// What the offers may hold. An app needs its latest offer only: a device's
// new offer ends the punching of its older ones, and its oldest exchange
// and nonce make room for it; only what other devices hold refuses it.
constexpr size_t kMaxExchangesPerDevice = 4;
constexpr size_t kMaxExchanges = 64;
constexpr size_t kMaxPunching = 16;  // exchanges sending probes at once, one per device at most
constexpr size_t kMaxSeenPerDevice = 256;
constexpr size_t kMaxSeen = 4096;
constexpr size_t kMaxLearned = 16;  // addresses a valid probe taught one exchange
constexpr base::Duration kOfferRefusalLogEvery = 60s;

// A zero or negative setting means the default.
base::Duration OrDefault(base::Duration d, base::Duration def) { return d > base::Duration::zero() ? d : def; }

int64_t MillisSince(base::Time from, base::Time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The form in which devices are compared and counted, so " AB" and "ab" share one set of limits.
std::string DeviceKey(std::string_view device_id) { return base::Lower(base::TrimSpace(device_id)); }

// "host:2,srflx:1": the kinds of every offered candidate with their counts.
std::string KindsOf(const std::vector<Candidate>& cands) {
  std::map<std::string, int> counts;
  for (const auto& c : cands) ++counts[c.kind];
  std::vector<std::string> parts;
  for (const auto& [kind, n] : counts) parts.push_back(fmt::format("{}:{}", kind, n));
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, ","));
}

// The reason a connection's stream acceptance ended, as the session log says it.
std::string ShortReason(const base::Error& err) {
  if (base::Is(err, ErrIdleTimeout())) return "idle_timeout";
  if (base::Is(err, ErrPeerClosed())) return "peer_closed";
  if (base::Is(err, ErrLocalClosed())) return "local_closed";
  if (base::Is(err, base::Canceled())) return "shutdown";
  // An error without a short name is cut to 60 bytes, and its spaces become underscores so that it
  // stays one field of the log line.
  std::string text = err.Message().substr(0, 60);
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}

// A field that was absent or null in the JSON keeps the value given here; Accept therefore sees
// version 0 and refuses it.
struct Request {
  int64_t v = 0;
  std::string device_id, nonce;
  double created_at = 0;
  std::vector<Candidate> candidates;
  int64_t quic_port = 0;
};

// Returns nullopt for a body that is not a JSON object or has a known key of the wrong type;
// unknown keys are ignored.
std::optional<Request> ParseRequest(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    Request r;
    // Both helpers return true for a missing or null key and leave the output as it was; false
    // means the wrong type.
    auto integer = [&](const char* key, int64_t& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_number_integer()) return false;
      out = it->get<int64_t>();
      return true;
    };
    auto text = [&](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!integer("v", r.v) || !integer("quicPort", r.quic_port)) return std::nullopt;
    if (!text("deviceId", r.device_id) || !text("nonce", r.nonce)) return std::nullopt;
    if (auto it = j.find("createdAt"); it != j.end() && !it->is_null()) {
      if (!it->is_number()) return std::nullopt;
      r.created_at = it->get<double>();
    }
    if (auto it = j.find("candidates"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      // The conversion of a candidate may throw, which the handler below turns into nullopt like
      // other bad input.
      r.candidates = it->get<std::vector<Candidate>>();
    }
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The offer's time: seconds since 1970 with their fraction, or milliseconds
// above 1e12; nullopt for none.
std::optional<base::Time> OfferTime(double created_at) {
  // Written as a negated test so that NaN is refused along with zero and negative numbers.
  if (!(created_at > 0) || !std::isfinite(created_at)) return std::nullopt;
  // 1700000000000 is above 1e12 and becomes 1700000000 seconds. 500000000000 is not, so it is read
  // as seconds and refused by the next test.
  double seconds = created_at > 1e12 ? created_at / 1000 : created_at;
  if (seconds > 1e11) return std::nullopt;  // beyond any clock: no usable time
  return base::Time(std::chrono::duration_cast<base::Time::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

const base::Error& ErrTooManyOffers() {
  static const base::Error e = base::Errorf("too many offers at once");
  return e;
}

// The session slots, counted from admission, outliving the service while
// an endpoint still holds admissions. A handshake holds one before its peer
// has shown it owns its address (a first packet's source is easily forged),
// so those count apart as well; and so do the handshakes admitted in place
// of one of their own device's sessions, which take no slot from the
// others: each gives one of its device's back once it completes.
struct SlotCount {
  std::mutex mu;
  int n = 0;
  int unvalidated = 0;
  // Subtracted from n wherever the session limits are tested: with 17 slots held and one takeover
  // under way, 16 count.
  int takeovers = 0;
  struct Device {
    int n = 0, unvalidated = 0, takeovers = 0;
  };
  // An entry lives while its device holds a slot or an unfinished handshake; the destructor of an
  // admission removes it.
  std::map<std::string, Device> devices;  // by DeviceKey
};

class SlotAdmission final : public Admission {
 public:
  // Takes the slot; count's lock is held by the caller.
  SlotAdmission(std::shared_ptr<SlotCount> count, std::shared_ptr<Exchange> ex, std::string device, bool takeover)
      : count_(std::move(count)), ex_(std::move(ex)), device_(std::move(device)), takeover_(takeover) {
    SlotCount::Device& d = count_->devices[device_];
    ++d.n;
    ++d.unvalidated;
    ++count_->n;
    ++count_->unvalidated;
    if (takeover_) {
      ++d.takeovers;
      ++count_->takeovers;
    }
  }
  ~SlotAdmission() override {
    // Must not run with count's lock held. Each count is given back only if this admission still
    // has it, so a handshake that failed returns both its slot and its unvalidated place.
    std::scoped_lock lock(count_->mu);
    auto it = count_->devices.find(device_);
    if (counted_) {
      --count_->n;
      --it->second.n;
    }
    if (!validated_) {
      --count_->unvalidated;
      --it->second.unvalidated;
      if (takeover_) {
        --count_->takeovers;
        --it->second.takeovers;
      }
    }
    // A slot given up counts no more, and its device may be gone already.
    if (it != count_->devices.end() && it->second.n == 0 && it->second.unvalidated == 0) {
      count_->devices.erase(it);
    }
  }
  const std::shared_ptr<Exchange>& exchange() const { return ex_; }
  const std::string& device() const { return device_; }
  bool takeover() const { return takeover_; }
  // The handshake completed: the slot is a session's now.
  void Validated() {
    std::scoped_lock lock(count_->mu);
    // A second call must not lower the counts again.
    if (validated_) return;
    validated_ = true;
    SlotCount::Device& d = count_->devices[device_];
    --count_->unvalidated;
    --d.unvalidated;
    // From here the newcomer weighs on the limits: 17 slots less 1 takeover were 16, now they are
    // 17. ServeConn has TakeOverLocked bring that down again by taking the slot of an older
    // session.
    if (takeover_) {
      --count_->takeovers;
      --d.takeovers;
    }
  }
  // The session is being closed for a newer one of its device, which holds
  // the slot from now on; count's lock is held by the caller.
  void GiveUpLocked() {
    if (!counted_) return;
    // Keeps the destructor from giving the same slot back a second time.
    counted_ = false;
    --count_->n;
    --count_->devices[device_].n;
  }

 private:
  std::shared_ptr<SlotCount> count_;
  std::shared_ptr<Exchange> ex_;
  std::string device_;
  const bool takeover_;
  bool validated_ = false;  // under count_->mu
  bool counted_ = true;     // under count_->mu
};

namespace {

// The HTTP server owns the listener it serves; the connections' tasks push
// into the same one.
class SharedListener final : public netx::Listener {
 public:
  explicit SharedListener(std::shared_ptr<ChanListener> ln) : ln_(std::move(ln)) {}
  base::Result<std::unique_ptr<netx::Conn>> Accept(const base::Context& ctx) override { return ln_->Accept(ctx); }
  void Close() override { ln_->Close(); }
  netx::Addr LocalAddr() const override { return ln_->LocalAddr(); }

 private:
  std::shared_ptr<ChanListener> ln_;
};

}  // namespace

// The nonce goes back in the text form the offer used, and the ordered JSON type keeps the keys in
// the order written here.
std::string Answer::JSON() const {
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["nonce"] = nonce;
  j["createdAt"] = created_at;
  j["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : candidates) j["candidates"].push_back(c);
  j["quicPort"] = quic_port;
  j["certSHA256"] = cert_sha256;
  return j.dump();
}

// Only the full form shows the server's addresses, srflx and port. Values that are not set are
// left out, not written as zero or empty.
std::string Status::JSON(bool full) const {
  nlohmann::ordered_json j;
  j["enabled"] = enabled;
  j["natType"] = nat_type;
  if (full && srflx.valid()) j["srflx"] = srflx.String();
  j["sessions"] = sessions;
  if (last_success_at != 0) j["lastSuccessAt"] = last_success_at;
  if (!last_error.empty()) j["lastError"] = last_error;
  if (full && port != 0) j["port"] = port;
  return j.dump();
}

void Exchange::Start() { s_->StartPunch(this); }

// Gives up the exchange and makes the reason the last error of the status.
void Exchange::Fail(std::string_view reason) { s_->FailExchange(*this, reason); }

Service::Service(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock ? cfg_.clock : &base::SystemClock()),
      slots_(std::make_shared<SlotCount>()) {}

// Builds the parts in the order they depend on each other: the UDP socket, the STUN rounds, the
// QUIC endpoint on that socket, the HTTP server. A failing step closes what was opened before it.
// No task of the service runs until Start.
base::Result<std::unique_ptr<Service>> Service::New(Config cfg) {
  if (cfg.cert_pem.empty() || cfg.key_pem.empty() || !cfg.handler) {
    return base::Fail(base::Errorf("p2p: TLS and Handler are required"));
  }
  if (!cfg.transport) return base::Fail(base::Errorf("p2p: quic listen: no QUIC endpoint"));
  // Zero means the default port, while a negative one asks for a port of the system's choice and
  // so becomes the 0 that the bind expects.
  if (cfg.port == 0) {
    cfg.port = kDefaultPort;
  } else if (cfg.port < 0) {
    cfg.port = 0;
  }
  if (!cfg.stun_servers) cfg.stun_servers = BuiltinSTUNServers();
  cfg.probe_every = OrDefault(cfg.probe_every, 200ms);
  cfg.probe_for = OrDefault(cfg.probe_for, 10s);
  cfg.request_ttl = OrDefault(cfg.request_ttl, 120s);
  cfg.keep_alive_every = OrDefault(cfg.keep_alive_every, 25s);
  cfg.stun_timeout = OrDefault(cfg.stun_timeout, 1500ms);
  if (cfg.max_sessions <= 0) cfg.max_sessions = 16;

  std::unique_ptr<Service> s(new Service(std::move(cfg)));
  // The callbacks below hold this plain pointer. The service lives on the heap, so its address
  // stays the same when the unique_ptr is handed to the caller.
  Service* self = s.get();
  MuxConfig mc;
  mc.host = s->cfg_.bind_host;
  mc.port = s->cfg_.port;
  mc.on_probe = [self](std::string d, const Path& p) { self->OnProbe(std::move(d), p); };
  mc.on_stun = [self](std::string d, const Path& p) {
    if (self->stun_) self->stun_->OnSTUN(std::move(d), p);
  };
  auto mux = MuxConn::Listen(mc);
  // A fixed port that is taken is no reason to fail: a second try lets the system choose. port_ is
  // read from the socket afterwards, so answers and status carry the port really bound.
  if (!mux && mc.port != 0) {
    s->Log(fmt::format("p2p/bind port={} unavailable ({}): using a random port", mc.port, mux.error().Message()));
    mc.port = 0;
    mux = MuxConn::Listen(mc);
  }
  if (!mux) return base::Fail(base::Wrap(mux.error(), "p2p: bind udp"));
  s->mux_ = std::move(*mux);
  s->port_ = s->mux_->LocalAddr().port;
  s->v4_ = s->mux_->IPv4Only();
  s->enabled_.store(s->cfg_.enabled);

  StunDeps d;
  // The STUN rounds work under the service's own lock and write to its last error, which is why
  // their state is read here through StateLocked with mu_ held.
  d.mu = &s->mu_;
  d.last_err = &s->last_err_;
  d.servers = *s->cfg_.stun_servers;
  d.host_candidates = [self] {
    return self->cfg_.host_candidates ? self->cfg_.host_candidates(self->port_)
                                      : HostCandidates(self->port_, self->v4_);
  };
  // Asked for at the time of use, because ctx_ is only set by Start.
  d.context = [self] {
    std::scoped_lock lock(self->mu_);
    return self->ctx_;
  };
  d.logf = [self](std::string_view line) { self->Log(line); };
  d.clock = s->clock_;
  d.send = [self](std::string_view datagram, const AddrPort& to) { return self->mux_->WriteAP(datagram, to); };
  d.timing.query_timeout = s->cfg_.stun_timeout;
  s->stun_ = std::make_unique<StunRounds>(std::move(d));

  // The endpoint asks Admit about a remote address; what it gets back is the slot that ServeConn
  // later finds on the connection.
  auto tr = s->cfg_.transport(*s->mux_, [self](const AddrPort& remote) { return self->Admit(remote); });
  if (!tr) {
    s->mux_->Close();
    return base::Fail(base::Wrap(tr.error(), "p2p: quic listen"));
  }
  s->tr_ = std::move(*tr);

  httpx::ServerOptions o;
  o.read_header_timeout = 15s;
  o.idle_timeout = 120s;
  if (s->cfg_.write_timeout > base::Duration::zero()) o.write_timeout = s->cfg_.write_timeout;
  o.marks = netx::Marks{.direct = true};
  // Every stream of a connection comes from its one peer address, and one
  // NAT may carry all of them.
  o.max_connections_per_peer = s->cfg_.max_sessions * kMaxStreamsPerConn;
  auto handler = s->cfg_.handler;
  auto hs = httpx::Server::New(handler, o);
  if (!hs) {
    s->tr_->Close();
    s->mux_->Close();
    return base::Fail(hs.error());
  }
  s->hs_ = std::move(*hs);
  const AddrPort local = s->mux_->LocalAddr();
  s->hl_ = std::make_shared<ChanListener>(netx::Addr{"udp", local.ip.String(), local.port});
  return s;
}

Service::~Service() { Close(); }

void Service::Log(std::string_view line) const {
  if (cfg_.logf) cfg_.logf(line);
}

void Service::Start(const base::Context& ctx) {
  {
    std::scoped_lock lock(mu_);
    // Only the first call does anything, and none after Close.
    if (running_ || closed_) return;
    running_ = true;
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
    started_ = Now();
  }
  tasks_.Go("p2p-http", [this] {
    base::Context ctx;
    {
      std::scoped_lock lock(mu_);
      ctx = ctx_;
    }
    (void)hs_->Serve(ctx, std::make_unique<SharedListener>(hl_));
  });
  tasks_.Go("p2p-accept", [this] { AcceptLoop(); });
  tasks_.Go("p2p-maintain", [this] { Maintain(); });
  tasks_.Go("p2p-punch", [this] { PunchLoop(); });
  Log(fmt::format("p2p/listening udp={} enabled={}", port_, Enabled()));
}

// Later calls return at once, even while the first is still closing. The wait comes last because
// the tasks use the members closed above it, and they end only once their context is cancelled and
// their sources are closed.
void Service::Close() {
  base::CancelFunc cancel;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Copied out and called without the lock, since the hook PunchLoop puts on the context takes
    // mu_ itself. It is empty if Start never ran.
    cancel = cancel_;
  }
  punch_cv_.notify_all();
  if (cancel) cancel();
  CloseConns("shutdown");
  if (tr_) tr_->Close();
  if (hs_) hs_->Close();
  if (hl_) hl_->Close();
  if (mux_) mux_->Close();
  tasks_.Wait();
}

void Service::SetEnabled(bool on) {
  // The old value tells whether anything changed, so a repeated call neither logs nor closes.
  if (enabled_.exchange(on) == on) return;
  Log(fmt::format("p2p/enabled={}", on));
  // The flag is already off here, so a connection that ServeConn has not yet registered is turned
  // away there, and the registered ones are closed by this call.
  if (!on) CloseConns("disabled");
}

void Service::KeepAliveUntil(base::Time t) {
  std::scoped_lock lock(mu_);
  // An earlier time never shortens a later one. Until then Maintain treats the service as active
  // even without a session.
  keep_until_ = std::max(keep_until_, t);
}

Status Service::GetStatus() {
  std::scoped_lock lock(mu_);
  Status st;
  st.enabled = Enabled();
  const StunState& stun = stun_->StateLocked();
  st.nat_type = stun.nat_type;
  st.srflx = stun.srflx;
  // Counts connections being served; Slots also counts handshakes that have not completed.
  st.sessions = static_cast<int>(conns_.size());
  if (last_ok_ != base::Time{}) st.last_success_at = base::UnixSeconds(last_ok_);
  st.last_error = last_err_;
  st.port = port_;
  return st;
}

int Service::Slots() const {
  std::scoped_lock lock(slots_->mu);
  return slots_->n;
}

// Has three outcomes: an exchange to answer; null without an error for an offer to pass over in
// silence, such as a replay, a stale one or one that came while disabled; and an error for an
// offer that is malformed, has no usable address or finds no room.
base::Result<std::shared_ptr<Exchange>> Service::Accept(std::string_view secret, std::string_view device_id,
                                                        std::string_view body) {
  if (!Enabled()) return nullptr;
  auto req = ParseRequest(body);
  if (!req) return base::Fail(base::Errorf("invalid request JSON"));
  if (req->v < 1) return base::Fail(base::Errorf("unsupported request version {}", req->v));
  const std::string device = DeviceKey(device_id);
  if (DeviceKey(req->device_id) != device) return base::Fail(base::Errorf("device mismatch"));
  auto raw = security::DecodeBase64Any(base::TrimSpace(req->nonce));
  if (!raw || raw->size() != kNonceSize) return base::Fail(base::Errorf("invalid nonce"));
  Nonce nonce;
  std::copy(raw->begin(), raw->end(), nonce.begin());
  // The bytes, not the offer's text, make the key, so another base64 spelling of the same nonce is
  // still recognised as a repeat.
  const std::string hex = base::Hex(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));

  const base::Time now = Now();
  const auto offered_at = OfferTime(req->created_at);
  std::string_view full;
  {
    std::scoped_lock lock(mu_);
    if (auto it = seen_.find(hex); it != seen_.end() && now < it->second.until) return nullptr;
    // Nonces let go early are no longer in seen_; the floor stands in for them by turning away
    // offers of this device dated at or before the newest one let go.
    if (auto it = devices_.find(device);
        it != devices_.end() && offered_at && it->second.floor && *offered_at <= *it->second.floor) {
      return nullptr;
    }
    full = OfferRoomLocked(device, now);
    // Before the time test: a stale offer blocks its nonce as well.
    if (full.empty()) RememberNonceLocked(device, hex, now, offered_at);
  }
  if (!full.empty()) {
    RefuseOffer(device_id, full);
    return base::Fail(ErrTooManyOffers());
  }
  // At the default request_ttl an offer may be up to 120 s old or 120 s ahead of this clock. One
  // without a usable time is passed over too.
  if (!offered_at || *offered_at < now - cfg_.request_ttl || *offered_at > now + cfg_.request_ttl) return nullptr;

  std::vector<AddrPort> usable;
  for (Candidate c : req->candidates) {
    // Only usable, distinct addresses count towards the limit, so broken or repeated candidates do
    // not crowd out good ones.
    if (usable.size() == kMaxOfferCandidates) break;
    // A candidate without a port takes the offer's quicPort. The clamp comes before the narrowing
    // to int: 4294967297 would otherwise wrap to port 1, but becomes 65536 and stays outside the
    // port range.
    if (c.port == 0) c.port = static_cast<int>(std::clamp<int64_t>(req->quic_port, -1, 65536));
    auto ap = c.ToAddrPort();
    if (!ap) continue;
    if (std::find(usable.begin(), usable.end(), *ap) != usable.end()) continue;
    usable.push_back(*ap);
  }
  if (usable.empty()) return base::Fail(base::Errorf("no usable candidate"));

  const auto gather_start = std::chrono::steady_clock::now();
  // Runs without mu_, which GatherCandidates takes itself and which a STUN round should not hold
  // up.
  auto cands = GatherCandidates();
  const auto gather_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gather_start).count();

  auto ex = std::shared_ptr<Exchange>(new Exchange());
  ex->s_ = this;
  ex->k_ = std::string(secret);
  ex->device_ = std::string(device_id);
  ex->device_key_ = device;
  ex->nonce_ = nonce;
  ex->tag_ = hex.substr(0, 8);
  ex->cands_ = std::move(usable);
  // Taken before the gathering, so the exchange's lifetime runs from the offer's arrival.
  ex->accepted_ = now;
  ex->expires_ = now + cfg_.request_ttl;
  ex->answer_ = Answer{.nonce = req->nonce,
                       .created_at = base::UnixSeconds(Now()),
                       .candidates = std::move(cands),
                       .quic_port = port_,
                       .cert_sha256 = cfg_.cert_sha256};
  {
    std::scoped_lock lock(mu_);
    // Offers of others may have come in while this one gathered.
    full = OfferRoomLocked(device, now);
    if (full.empty()) {
      std::vector<std::map<Nonce, std::shared_ptr<Exchange>>::iterator> own;
      for (auto it = exchanges_.begin(); it != exchanges_.end(); ++it) {
        if (it->second->device_key_ != device) continue;
        // Ends the probing of the device's older offers. They stay in the table until they expire,
        // so their addresses still admit a connection.
        it->second->finished_ = true;
        own.push_back(it);
      }
      std::sort(own.begin(), own.end(),
                [](const auto& a, const auto& b) { return a->second->accepted_ < b->second->accepted_; });
      // Removes the oldest until the new one fits: with 4 held, i = 0 passes as 0 + 4 <= 4 and one
      // goes, which leaves 3 plus the new one. With 3 held nothing is removed.
      for (size_t i = 0; i + kMaxExchangesPerDevice <= own.size(); ++i) exchanges_.erase(own[i]);
      exchanges_[nonce] = ex;
    }
  }
  if (!full.empty()) {
    RefuseOffer(device_id, full);
    return base::Fail(ErrTooManyOffers());
  }
  Log(fmt::format("p2p/request device={} nonce={} app_candidates={} ({}) server_candidates={} gather_ms={}",
                  ex->device_, ex->tag_, ex->cands_.size(), KindsOf(req->candidates), ex->answer_.candidates.size(),
                  gather_ms));
  return ex;
}

// A valid probe, an open session or a given-up exchange each ends the need for probes.
bool Service::PunchingLocked(const Exchange& ex) { return !ex.punched_ && !ex.session_ && !ex.finished_; }

// Returns an empty view if the offer fits, otherwise the word that RefuseOffer logs after
// "too_many_". Accept asks twice, before and after gathering, as the tables may fill up in
// between.
std::string_view Service::OfferRoomLocked(const std::string& device, base::Time now) {
  // What has run out gives its room back before anything is refused.
  if (seen_.size() >= kMaxSeen) std::erase_if(seen_, [&](const auto& kv) { return !(now < kv.second.until); });
  if (exchanges_.size() >= kMaxExchanges) {
    std::erase_if(exchanges_, [&](const auto& kv) { return now > kv.second->expires_; });
  }
  const auto dev = devices_.find(device);
  // A nonce of this device still in seen_ can be let go by RememberNonceLocked, so a full table
  // refuses only devices that have none.
  const bool own_nonces =
      dev != devices_.end() && std::any_of(dev->second.nonces.begin(), dev->second.nonces.end(),
                                           [&](const std::string& h) { return seen_.count(h) > 0; });
  if (seen_.size() >= kMaxSeen && !own_nonces) return "seen";
  const size_t own = static_cast<size_t>(std::count_if(
      exchanges_.begin(), exchanges_.end(), [&](const auto& kv) { return kv.second->device_key_ == device; }));
  // The device's own probing exchanges are left out because Accept finishes them when it stores
  // the new one.
  const size_t others_due = static_cast<size_t>(std::count_if(punching_.begin(), punching_.end(), [&](const auto& ex) {
    return ex->device_key_ != device && PunchingLocked(*ex);
  }));
  if (exchanges_.size() >= kMaxExchanges && own == 0) return "exchanges";
  if (others_due >= kMaxPunching) return "punching";
  return {};
}

void Service::RememberNonceLocked(const std::string& device, const std::string& hex, base::Time now,
                                  std::optional<base::Time> offered) {
  // The queue holds the device's nonces oldest first, while seen_ holds their details. The two are
  // kept in step here and in Maintain.
  DeviceOffers& dev = devices_[device];
  // Lets the device's oldest nonce go; any offer as old as it counts as
  // stale from now on, so its replay still gets nothing.
  auto let_go = [&] {
    while (!dev.nonces.empty()) {
      auto it = seen_.find(dev.nonces.front());
      dev.nonces.pop_front();
      // An entry that has expired, or that another device holds by now, frees nothing, so the
      // search goes on to the next oldest.
      if (it == seen_.end() || it->second.device != device) continue;
      // The floor only rises: letting go of an offer dated 100 after one dated 105 leaves it at
      // 105.
      if (it->second.offered) dev.floor = std::max(dev.floor.value_or(*it->second.offered), *it->second.offered);
      seen_.erase(it);
      return;
    }
  };
  while (dev.nonces.size() >= kMaxSeenPerDevice) let_go();
  // OfferRoomLocked has made sure that the device owns an entry to give up when the table is still
  // full.
  if (seen_.size() >= kMaxSeen) let_go();
  seen_[hex] = Seen{now + cfg_.request_ttl + kSeenExtra, offered, device};
  dev.nonces.push_back(hex);
}

// One log line per interval for all devices together, so a flood of offers cannot flood the log.
void Service::RefuseOffer(std::string_view device, std::string_view reason) {
  bool due = false;
  {
    std::scoped_lock lock(mu_);
    const base::Time now = Now();
    due = offer_refused_log_ == base::Time{} || now - offer_refused_log_ >= kOfferRefusalLogEvery;
    if (due) offer_refused_log_ = now;
  }
  if (due) Log(fmt::format("p2p/offer_refused device={} reason=too_many_{}", device, reason));
}

OfferHolding Service::Holding() const {
  std::scoped_lock lock(mu_);
  OfferHolding h{.exchanges = exchanges_.size(), .seen = seen_.size()};
  // Exchanges that need no more probes stay in punching_ until the punch loop's next turn, so the
  // size alone would be too high.
  h.punching = static_cast<size_t>(
      std::count_if(punching_.begin(), punching_.end(), [](const auto& ex) { return PunchingLocked(*ex); }));
  return h;
}

// The caller must not hold mu_. The round comes first so that the address read below is as recent
// as possible; one older than 300 s is left out.
std::vector<Candidate> Service::GatherCandidates() {
  stun_->Round(true);
  std::vector<Candidate> hosts = cfg_.host_candidates ? cfg_.host_candidates(port_) : HostCandidates(port_, v4_);
  AddrPort srflx;
  {
    std::scoped_lock lock(mu_);
    const StunState& st = stun_->StateLocked();
    if (st.srflx.valid() && Now() - st.srflx_at <= kSrflxFresh) srflx = st.srflx;
  }
  if (srflx.valid()) {
    // Both sides are unmapped first, so an IPv4 address and its IPv6-mapped form compare equal. A
    // public address that is also a host address is not listed twice.
    bool is_host = std::any_of(hosts.begin(), hosts.end(), [&](const Candidate& c) {
      auto ap = c.ToAddrPort();
      return ap && UnmapAP(*ap) == UnmapAP(srflx);
    });
    if (!is_host) hosts.insert(hosts.begin(), Candidate{srflx.ip.String(), srflx.port, "srflx"});
  }
  return hosts;
}

// The caller keeps the exchange alive during the call. If it has left the table or was finished by
// a newer offer, the answer is still logged but no probes are queued.
void Service::StartPunch(Exchange* unowned) {
  std::shared_ptr<Exchange> ex;
  int64_t ms = 0;
  {
    std::scoped_lock lock(mu_);
    // The owning pointer lives in the table until maintenance drops it.
    auto it = exchanges_.find(unowned->nonce_);
    ex = it != exchanges_.end() && it->second.get() == unowned ? it->second : nullptr;
    unowned->started_ = Now();
    ms = MillisSince(unowned->accepted_, unowned->started_);
    // Offers that came in together may all be answered: the bound holds
    // here too, and one past it goes without probes (an offered address
    // still admits).
    const auto now_punching =
        std::count_if(punching_.begin(), punching_.end(), [](const auto& e) { return PunchingLocked(*e); });
    if (ex && !ex->finished_ && static_cast<size_t>(now_punching) < kMaxPunching) {
      // Deadlines use the steady clock, so a change of the system time neither stretches nor cuts
      // the probing.
      ex->punch_deadline_ = std::chrono::steady_clock::now() + cfg_.probe_for;
      ex->next_burst_ = std::chrono::steady_clock::now();
      punching_.push_back(ex);
    }
  }
  Log(fmt::format("p2p/answer device={} nonce={} ms={}", unowned->device_, unowned->tag_, ms));
  punch_cv_.notify_all();
}

// The punch loop is not woken; it drops the exchange on its next turn without sending it another
// burst.
void Service::FailExchange(Exchange& ex, std::string_view reason) {
  std::scoped_lock lock(mu_);
  ex.finished_ = true;
  last_err_ = std::string(reason);
}

void Service::PunchLoop() {
  base::Context ctx;
  {
    std::scoped_lock lock(mu_);
    ctx = ctx_;
  }
  // The hook takes the lock before it notifies, so the wake-up cannot fall between the loop's test
  // of the context and its wait and be lost.
  auto wake = ctx.OnDone([this] {
    std::scoped_lock l(mu_);
    punch_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  PunchTurns(ctx, lock);
}

// Entered and left with the lock held. Each turn drops finished exchanges, collects due bursts and
// log lines, then either sends them with the lock released or sleeps until the nearest deadline.
void Service::PunchTurns(const base::Context& ctx, std::unique_lock<std::mutex>& lock) {
  while (!closed_ && !ctx.IsDone()) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::vector<AddrPort>>> bursts;
    std::vector<std::string> lines;
    // Only a bound for an empty list; StartPunch notifies when there is work.
    auto next = now + 1h;
    for (auto it = punching_.begin(); it != punching_.end();) {
      Exchange& ex = **it;
      if (ex.punched_ || ex.session_ || ex.finished_) {
        it = punching_.erase(it);
        continue;
      }
      if (now >= ex.punch_deadline_) {
        last_err_ = "punch_timeout";
        ex.finished_ = true;
        lines.push_back(fmt::format("p2p/punch_fail device={} nonce={} reason=timeout ms={} nat={}", ex.device_,
                                    ex.tag_, MillisSince(ex.started_, Now()), stun_->StateLocked().nat_type));
        it = punching_.erase(it);
        continue;
      }
      if (now >= ex.next_burst_) {
        std::vector<AddrPort> to;
        for (const auto& ap : ex.cands_) {
          // An IPv4-only socket cannot reach the other addresses.
          if (v4_ && !ap.ip.Is4()) continue;
          to.push_back(ap);
        }
        bursts.emplace_back(EncodeProbe(ex.k_, ProbeRole::kOpening, ex.nonce_), std::move(to));
        ex.next_burst_ += cfg_.probe_every;
        // Skips missed bursts instead of sending them in a row: due at 200 ms, every 200 ms and
        // seen at 650, the next would be 400, so it moves to 850.
        if (ex.next_burst_ < now) ex.next_burst_ = now + cfg_.probe_every;
      }
      next = std::min({next, ex.next_burst_, ex.punch_deadline_});
      ++it;
    }
    if (!bursts.empty() || !lines.empty()) {
      lock.unlock();
      for (const auto& [packet, to] : bursts) {
        for (const auto& ap : to) (void)mux_->WriteAP(packet, ap);
      }
      for (const auto& line : lines) Log(line);
      lock.lock();
      // The list may have changed while the lock was released, so it is walked again with a fresh
      // time before any wait.
      continue;
    }
    punch_cv_.wait_until(lock, next);
  }
}

// Runs on the task that reads the socket. The nonce in the probe finds the exchange, and that
// exchange's key then decides whether the probe counts; until that check nothing is stored and no
// reply is sent.
void Service::OnProbe(std::string datagram, const Path& path) {
  if (datagram.size() != kProbeSize || !Enabled()) return;
  auto parsed = ParseProbe(datagram);
  if (!parsed) return;
  std::shared_ptr<Exchange> ex;
  {
    std::scoped_lock lock(mu_);
    auto it = exchanges_.find(parsed->nonce);
    if (it == exchanges_.end() || Now() > it->second->expires_) return;
    // The copy keeps the exchange alive after the unlock, as maintenance or a newer offer may drop
    // it from the table meanwhile.
    ex = it->second;
  }
  // k_ never changes after acceptance.
  VerifiedProbe v = VerifyProbe(ex->k_, datagram);
  if (v.role == ProbeRole::kNone) return;
  const AddrPort from = UnmapAP(path.remote);
  std::string line;
  // Learnt before the reply leaves, so an app that connects on the reply
  // finds its address admitted.
  {
    std::scoped_lock lock(mu_);
    // The set ignores an address it already has, and the limit bounds what one exchange can
    // gather.
    if (ex->learned_.size() < kMaxLearned) ex->learned_.emplace(from.ip.String(), from.port);
    // Only the first valid probe ends the punching and is logged; later ones may still teach an
    // address and get a reply.
    if (!ex->punched_) {
      ex->punched_ = true;
      last_ok_ = Now();
      last_err_.clear();
      // A probe can arrive before StartPunch has set the start time; the log then shows 0.
      const int64_t ms = ex->started_ == base::Time{} ? 0 : MillisSince(ex->started_, Now());
      line = fmt::format("p2p/punch_ok device={} nonce={} from={} role={} ms={}", ex->device_, ex->tag_, from.String(),
                         ProbeRoleLabel(v.role), ms);
    }
  }
  // Only an opening probe is answered. Answering replies as well would keep two sides sending to
  // each other without end.
  if (v.role == ProbeRole::kOpening) {
    // On the reading task, which must not wait for room.
    (void)mux_->WriteAP(EncodeProbe(ex->k_, ProbeRole::kReply, ex->nonce_), from, path.local.ip, false);
  }
  if (!line.empty()) {
    // Lets the punch loop drop the exchange now rather than at its next burst.
    punch_cv_.notify_all();
    Log(line);
  }
}

// Finds the newest unexpired exchange that offered or learnt this address, which matters when
// several offers name the same one. A finished exchange still counts. Returns null if there is
// none.
std::shared_ptr<Exchange> Service::ExchangeForLocked(const AddrPort& remote, base::Time now) {
  std::shared_ptr<Exchange> best;
  const std::pair<std::string, uint16_t> key(remote.ip.String(), remote.port);
  for (const auto& [nonce, ex] : exchanges_) {
    if (now > ex->expires_) continue;
    bool known =
        std::find(ex->cands_.begin(), ex->cands_.end(), remote) != ex->cands_.end() || ex->learned_.count(key) > 0;
    if (known && (!best || ex->accepted_ >= best->accepted_)) best = ex;
  }
  return best;
}

// Returning true also starts the next interval, so call it only when the line will be logged. Both
// refusal reasons share the one interval.
bool Service::RefusalLogDueLocked(base::Time now) {
  if (refused_log_ != base::Time{} && now - refused_log_ < kRefusalLogEvery) return false;
  refused_log_ = now;
  return true;
}

// Decides whether a handshake from this address may start. The returned admission holds the slot
// for as long as something keeps it, and a refused handshake leaves the counts as they were.
base::Result<std::shared_ptr<Admission>> Service::Admit(const AddrPort& remote_in) {
  if (!Enabled()) return base::Fail(base::Errorf("p2p disabled"));
  const AddrPort remote = UnmapAP(remote_in);
  std::string line;
  base::Error refusal;
  std::shared_ptr<Admission> slot;
  {
    std::scoped_lock lock(mu_);
    const base::Time now = Now();
    auto ex = ExchangeForLocked(remote, now);
    if (!ex) {
      refusal = base::Errorf("address not announced");
      if (RefusalLogDueLocked(now)) line = fmt::format("p2p/refused from={} reason=not_announced", remote.String());
    } else {
      std::scoped_lock slots_lock(slots_->mu);
      const auto dev = slots_->devices.find(ex->device_key_);
      // A device without an entry counts as holding nothing. The lookup does not create one, as
      // nothing would remove it after a refusal.
      const SlotCount::Device mine = dev == slots_->devices.end() ? SlotCount::Device{} : dev->second;
      const bool handshakes_full =
          mine.unvalidated >= kUnvalidatedPerDevice || slots_->unvalidated >= UnvalidatedSessions(cfg_.max_sessions);
      // With 16 sessions a device is full at 4 slots, even while the total has room. Takeovers are
      // subtracted because each will free a slot of its own device.
      const bool full = slots_->n - slots_->takeovers >= cfg_.max_sessions ||
                        mine.n - mine.takeovers >= DeviceSessions(cfg_.max_sessions);
      // A device that changed network has left its sessions behind, and
      // they hold their slots until their idle time-out: its new one may
      // take one of their places, each of them for one newcomer.
      bool takeover = false;
      if (full && !handshakes_full) {
        const auto own = std::count_if(conns_.begin(), conns_.end(), [&](const auto& kv) {
          return kv.second.slot && !kv.second.replaced && kv.second.slot->device() == ex->device_key_;
        });
        // With 4 sessions and 1 takeover under way, 4 > 1 leaves a place for another newcomer;
        // with as many takeovers as sessions, each is already spoken for.
        takeover = own > mine.takeovers;
      }
      // A takeover gets round the session limits but not the limits on handshakes.
      if (handshakes_full || (full && !takeover)) {
        refusal = base::Errorf("too many sessions");
        if (RefusalLogDueLocked(now)) {
          line = fmt::format("p2p/refused from={} reason=too_many_sessions", remote.String());
        }
      } else {
        // The slot counts from here, so connections admitted together
        // cannot pass the limits before any of them is served.
        slot = std::make_shared<SlotAdmission>(slots_, ex, ex->device_key_, takeover);
      }
    }
  }
  if (!line.empty()) Log(line);
  if (!slot) return base::Fail(refusal);
  return slot;
}

void Service::AcceptLoop() {
  base::Context ctx;
  {
    std::scoped_lock lock(mu_);
    ctx = ctx_;
  }
  for (;;) {
    // Ends the loop on the first failure, which is what closing the endpoint or cancelling the
    // context leads to.
    auto conn = tr_->Accept(ctx);
    if (!conn) return;
    std::shared_ptr<QuicConn> c = std::move(*conn);
    tasks_.Go("p2p-conn", [this, c] { ServeConn(c); });
  }
}

// Runs as one task per connection, from the completed handshake to the close: it settles the slot,
// registers the session, feeds its streams to the HTTP server and removes it again.
void Service::ServeConn(std::shared_ptr<QuicConn> conn) {
  const auto slot = std::dynamic_pointer_cast<SlotAdmission>(conn->Slot());
  // Must come before TakeOverLocked, which expects this session to count against the limits
  // already.
  if (slot) slot->Validated();
  std::shared_ptr<Exchange> ex = slot ? slot->exchange() : nullptr;
  const AddrPort from = UnmapAP(conn->RemoteAddr());
  base::Context ctx;
  std::shared_ptr<QuicConn> replaced;
  {
    std::unique_lock lock(mu_);
    ctx = ctx_;
    // The service may have been disabled or closed since the admission. Testing under the lock
    // that also covers the insertion leaves no gap: CloseConns either finds the connection in the
    // table or comes after a flag that is seen here.
    if (!Enabled() || closed_) {
      lock.unlock();
      conn->CloseWithError(0, closed_ ? "shutdown" : "disabled");
      return;
    }
    if (slot && slot->takeover()) {
      bool refuse = false;
      replaced = TakeOverLocked(*slot, &refuse);
      if (refuse) {
        const bool log = RefusalLogDueLocked(Now());
        lock.unlock();
        conn->CloseWithError(0, "too many sessions");
        if (log) Log(fmt::format("p2p/refused from={} reason=too_many_sessions", from.String()));
        return;
      }
    }
    // The growing number lets TakeOverLocked tell which of two equally quiet sessions is older.
    conns_[conn.get()] = Open{conn, ex, slot, ++opened_};
    last_ok_ = Now();
    last_err_.clear();
    // Ends the probing for this exchange; the punch loop drops it on its next turn.
    if (ex) ex->session_ = true;
  }
  // Its slot is this session's already; the close ends its task.
  if (replaced) replaced->CloseWithError(0, "replaced");
  const base::Time opened = Now();
  const std::string device = ex ? ex->device_ : "?";
  const std::string tag = ex ? ex->tag_ : "?";
  Log(fmt::format("p2p/session_open device={} nonce={} from={} ms_since_request={}", device, tag, from.String(),
                  ex ? MillisSince(ex->accepted_, opened) : 0));
  const base::Context conn_ctx = netx::WithMarks(ctx, netx::Marks{.direct = true});
  std::string reason;
  // Each stream becomes a connection of its own for the HTTP server. The loop ends when the QUIC
  // connection does, or when the listener takes no more.
  for (;;) {
    auto stream = conn->AcceptStream(conn_ctx);
    if (!stream) {
      reason = ShortReason(stream.error());
      break;
    }
    (*stream)->set_marks((*stream)->marks() | netx::Marks{.direct = true});
    if (!hl_->Push(conn_ctx, std::move(*stream))) {
      reason = "closed";
      break;
    }
  }
  {
    std::scoped_lock lock(mu_);
    // Removed before the close, so the status stops counting the session, and the table's hold on
    // its slot ends with the entry.
    conns_.erase(conn.get());
  }
  conn->CloseWithError(0, reason);
  const auto dur = std::chrono::duration_cast<std::chrono::seconds>(Now() - opened).count();
  Log(fmt::format("p2p/session_close device={} nonce={} from={} dur_s={} reason={}", device, tag, from.String(), dur,
                  reason));
}

// Picks the session of the same device that has been silent longest and moves its slot to the
// newcomer. Null with refuse unset means that no session has to go. The caller holds mu_ and
// closes the returned connection after releasing it.
std::shared_ptr<QuicConn> Service::TakeOverLocked(const SlotAdmission& slot, bool* refuse) {
  *refuse = false;
  // When each was last heard is read under the endpoint's lock, which is
  // never taken under the slots' one.
  Open* victim = nullptr;
  std::chrono::steady_clock::time_point quiet{};
  for (auto& [key, o] : conns_) {
    if (!o.slot || o.replaced || o.slot->device() != slot.device()) continue;
    const auto heard = o.conn->LastHeard();
    // For equal times the lower number wins, so the session opened first goes.
    if (!victim || heard < quiet || (heard == quiet && o.seq < victim->seq)) {
      victim = &o;
      quiet = heard;
    }
  }
  std::scoped_lock lock(slots_->mu);
  const auto dev = slots_->devices.find(slot.device());
  const SlotCount::Device mine = dev == slots_->devices.end() ? SlotCount::Device{} : dev->second;
  // This session counts among them now; the takeovers still under way do not.
  if (slots_->n - slots_->takeovers <= cfg_.max_sessions &&
      mine.n - mine.takeovers <= DeviceSessions(cfg_.max_sessions)) {
    return nullptr;  // a place came free meanwhile
  }
  // The sessions Admit counted on may have closed or been replaced since, and with the limits
  // still exceeded the newcomer has to go.
  if (!victim) {
    *refuse = true;
    return nullptr;
  }
  victim->slot->GiveUpLocked();
  // The entry stays in conns_ until its own task removes it; the mark keeps it from being counted
  // or picked again.
  victim->replaced = true;
  return victim->conn;
}

void Service::CloseConns(std::string_view reason) {
  // Closing works on a copy without the lock, which each connection's task needs in order to
  // remove itself.
  std::vector<std::shared_ptr<QuicConn>> open;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [p, o] : conns_) open.push_back(o.conn);
  }
  for (const auto& c : open) c->CloseWithError(0, reason);
}

// Clears out the tables every 5 s and starts STUN rounds as tasks of their own, so a slow round
// does not delay the clearing.
void Service::Maintain() {
  base::Context ctx;
  {
    std::scoped_lock lock(mu_);
    ctx = ctx_;
  }
  while (clock_->Sleep(ctx, kMaintainEvery)) {
    bool active = false;
    // Stays at the maximum until a STUN round has been recorded, which makes the first one due at
    // once.
    base::Duration since = base::Duration::max();
    {
      std::scoped_lock lock(mu_);
      const base::Time now = Now();
      std::erase_if(exchanges_, [&](const auto& kv) { return now - kv.second->expires_ > kExchangeLinger; });
      std::erase_if(seen_, [&](const auto& kv) { return !(now < kv.second.until); });
      // A floor matters while an offer at it could still pass the time test.
      for (auto it = devices_.begin(); it != devices_.end();) {
        DeviceOffers& dev = it->second;
        // Runs after seen_ was cleared, so nonces that expired just now leave their device's queue
        // in the same pass.
        std::erase_if(dev.nonces, [&](const std::string& h) {
          auto s = seen_.find(h);
          return s == seen_.end() || s->second.device != it->first;
        });
        // With a request_ttl of 120 s, a floor 121 s in the past can go, as the time test in
        // Accept refuses such offers anyway.
        if (dev.floor && now - *dev.floor > cfg_.request_ttl) dev.floor.reset();
        it = dev.nonces.empty() && !dev.floor ? devices_.erase(it) : std::next(it);
      }
      active = !conns_.empty() || now < keep_until_;
      const base::Time last = stun_->StateLocked().last_stun;
      if (last != base::Time{}) since = now - last;
    }
    // The clearing above goes on while disabled; only the STUN rounds stop.
    if (!Enabled()) continue;
    // With a session open or a keep-alive time ahead, a round is due every 25 s by default;
    // otherwise every 6 hours.
    if (active && since >= cfg_.keep_alive_every) {
      tasks_.Go("p2p-stun", [this] { stun_->Round(false); });
    } else if (!active && since >= kIdleRoundEvery) {
      tasks_.Go("p2p-stun", [this] { stun_->Round(true); });
    }
  }
}

}  // namespace luram::p2p
