/*
 * Wraps route handlers in what each listener needs before and after them. On the API side a
 * request passes the log wrapper, then the router, and on routes wrapped by Auth a token check
 * that puts the device into the request's context before the handler runs. The ingress side puts
 * an address gate in front of its router instead and writes no request log. Authenticated requests
 * also feed LastSeen, which queues store writes for its own thread and keeps a small table of
 * recent peer addresses. Handlers hold the host by reference, so it must outlive them.
 */
#include "internal/app/api.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include "internal/app/api_json.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/netx/cidr.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"

namespace luram::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Auth stores the device under this key and DeviceOf reads it back; a request that did not pass
// Auth has no value here.
const base::ContextKey<store::Device> kDeviceKey{"api.device"};

// Touch compares with "less than", so a request exactly 60 s after the last queued write queues
// another.
constexpr base::Duration kSeenEvery = 60s;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The response writer that remembers the status, for the request log.
class StatusRecorder final : public httpx::ResponseWriter {
 public:
  explicit StatusRecorder(httpx::ResponseWriter& w) : w_(w) {}
  httpx::Headers& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    // The first status wins, and a Write before it fixes the 200 that code_ starts with: Write
    // followed by WriteHeader(500) is still logged as 200. The call itself is passed on either
    // way.
    if (!wrote_) code_ = status;
    wrote_ = true;
    w_.WriteHeader(status);
  }
  base::Error Write(std::string_view data) override {
    wrote_ = true;
    return w_.Write(data);
  }
  base::Error Flush() override { return w_.Flush(); }
  bool CanFlush() const override { return w_.CanFlush(); }
  base::Result<std::unique_ptr<netx::Conn>> Hijack() override { return w_.Hijack(); }
  int code() const { return code_; }

 private:
  httpx::ResponseWriter& w_;
  int code_ = 200;
  bool wrote_ = false;
};

// The host part of "host:port", "[v6]:port" or a bare address.
std::string_view HostPart(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    size_t close = remote.find(']');
    if (close != std::string_view::npos) return remote.substr(1, close - 1);
  }
  size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos && remote.find(':') == colon) return remote.substr(0, colon);
  return remote;
}

}  // namespace

// ---- Last seen

LastSeen::LastSeen(store::DeviceStore* st, const base::Clock* clock) : st_(st), clock_(clock) {
  // Started in the body, when the queue, locks and maps that Run uses are already constructed.
  writer_ = base::Thread("api-last-seen", [this] { Run(); });
}

LastSeen::~LastSeen() {
  // Run leaves its loop only when Pop yields nothing, so the queue has to be closed before the
  // join.
  writes_.Close();
  writer_.Join();
}

void LastSeen::Touch(const store::Device& device) {
  base::Time now = clock_->Now();
  {
    std::scoped_lock lock(mu_);
    auto it = seen_.find(device.id);
    // An unknown device counts as seen at the zero time, which lets its first request through.
    base::Time last = it == seen_.end() ? base::Time{} : it->second;
    if (now - last < kSeenEvery) return;
    seen_[device.id] = now;
    // Counted before the push, so that WaitIdle cannot see zero while a write is on its way into
    // the queue. A refused push takes the count back but leaves the time in seen_, which is why
    // the next try waits a full interval.
    ++pending_;
  }
  if (!writes_.TryPush({device.id, base::UnixSeconds(now)})) {
    std::scoped_lock lock(mu_);
    --pending_;
    idle_.Notify();
  }
}

void LastSeen::WaitIdle() {
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (pending_ == 0) return;
    }
    // A notification may fall between the unlock and this wait; the 50 ms limit makes the loop
    // look at the count again.
    idle_.Wait(base::Context::Background(), 50ms);
  }
}

namespace {
constexpr base::Duration kTrustedPeerFor = 24h;
constexpr size_t kTrustedPeers = 64;
}  // namespace

void LastSeen::NotePeer(const httpx::ServerRequest& r) {
  netx::Marks m = netx::MarksOf(r.context());
  const std::string& ip = r.remote_addr().ip;
  if (m.direct || m.relayed || ip.empty()) return;
  base::Time now = clock_->Now();
  std::scoped_lock lock(peers_mu_);
  peers_[ip] = now;
  if (peers_.size() <= kTrustedPeers) return;
  // The table exceeds its limit by one entry at most, so one removal per call is enough. Entries
  // older than a day may stay until pushed out; TrustedPeer checks the age itself.
  auto oldest =
      std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  peers_.erase(oldest);
}

bool LastSeen::TrustedPeer(std::string_view ip) const {
  std::scoped_lock lock(peers_mu_);
  auto it = peers_.find(std::string(ip));
  return it != peers_.end() && clock_->Now() - it->second < kTrustedPeerFor;
}

void LastSeen::Run() {
  base::Context bg;
  while (auto w = writes_.Pop(bg)) {
    (void)st_->TouchDevice(bg, w->first, w->second);
    // Counted down whether or not the store call succeeded, or a failed write would keep WaitIdle
    // blocked.
    std::scoped_lock lock(mu_);
    --pending_;
    idle_.Notify();
  }
}

// ---- Access checks

const store::Device* DeviceOf(const httpx::ServerRequest& r) { return r.context().Value(kDeviceKey); }

httpx::Handler Auth(APIHost& host, int64_t body_limit, httpx::Handler h) {
  httpx::Handler limited = httpx::WithBodyLimit(body_limit, std::move(h));
  return [&host, limited](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    std::string header = r.headers().Get("Authorization");
    std::string_view token = header;
    if (token.starts_with("Bearer ")) token.remove_prefix(7);
    token = TrimSpace(token);
    std::string query_token;
    const std::string& path = r.path();
    // The token equals the header when no "Bearer " prefix or space was stripped. On these two
    // path endings a query token then takes its place, so "Basic abc" gives way to ?token=...,
    // while "Bearer abc" does not.
    if ((token.empty() || token == header) && (path.ends_with("/media") || path.ends_with("/stream"))) {
      query_token = r.Query("token");
      if (!query_token.empty()) token = query_token;
    }
    auto device = host.Pairing().Authenticate(r.context(), token);
    if (!device && !base::Is(device.error(), store::ErrNotFound())) {
      // The store could not say whether the token is paired: a 401 here
      // would make a paired phone forget its pairing over a passing fault.
      WriteInternal(w, base::Wrap(device.error(), "device lookup"));
      return;
    }
    if (!device) {
      w.header().Set("WWW-Authenticate", "Bearer realm=\"luram-server\"");
      WriteJSON(w, 401, ErrorJSON({401, "unauthorized", "device token missing or revoked"}));
      return;
    }
    host.Seen().Touch(*device);
    // Reached only with a valid token, so a peer that merely connects does not enter the table.
    host.Seen().NotePeer(r);
    r.set_context(base::WithValue(r.context(), kDeviceKey, *device));
    limited(w, r);
  };
}

bool CheckAdmin(const APIHost& host, const httpx::ServerRequest& r) {
  if (!httpx::IsLocalSurface(r)) return false;
  std::string key = host.AdminKey();
  // Without this check an empty header would equal an empty key.
  if (key.empty()) return false;
  return security::ConstantTimeEqual(r.headers().Get("X-Luram-Admin"), key);
}

bool IngressAllowed(const std::vector<std::string>& allow, std::string_view remote) {
  std::string text = netx::CanonicalIP(HostPart(remote));
  // Drops an IPv6 zone before parsing: "fe80::1%eth0" is matched as "fe80::1".
  if (size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(text, ec);
  if (text.empty() || ec) return false;
  // An empty list admits nobody.
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& range) { return netx::InCIDR(ip, range); });
}

std::string CommandID(std::string_view device_id, std::string_view key) {
  // Device "a" with key "b:c" gives "http:1:a:b:c", device "a:b" with key "c" gives
  // "http:3:a:b:c"; without the length both would read the same.
  return fmt::format("http:{}:{}:{}", device_id.size(), device_id, key);
}

// ---- Handlers

std::string LoggedText(std::string_view text) {
  if (text.size() <= kLoggedTextMax) return std::string(text);
  // Cut on a character's first byte, so that the line stays UTF-8.
  size_t cut = kLoggedTextMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // A three-byte character at bytes 255 to 257 moves the cut from 256 back to 255, so it is left
  // out whole.
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

// Thirteen refusals from one address within a window give ten lines and three skips; its first
// admitted line in a later window returns 3.
int RequestLogBudget::Admit(std::string_view peer, std::chrono::steady_clock::time_point now) {
  std::scoped_lock lock(mu_);
  if (now - window_start_ >= kWindow) {
    window_start_ = now;
    total_ = 0;
    // Counts of addresses that were cut off carry over to their next line.
    std::erase_if(peers_, [](const auto& kv) { return kv.second.skipped == 0; });
    for (auto& [key, p] : peers_) p.lines = 0;
  }
  std::string key = netx::ShareKey(peer);
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    // A full table turns new addresses away uncounted, which bounds the memory that many distinct
    // peers can take.
    if (peers_.size() >= kMaxPeers) return -1;
    it = peers_.emplace(std::move(key), Peer{}).first;
  }
  if (it->second.lines >= kPerPeer || total_ >= kTotal) {
    ++it->second.skipped;
    return -1;
  }
  ++it->second.lines;
  ++total_;
  return std::exchange(it->second.skipped, 0);
}

httpx::Handler LogRequests(httpx::Handler h) {
  // Shared, so that copies of the returned handler draw on one budget.
  auto budget = std::make_shared<RequestLogBudget>();
  return [h = std::move(h), log = logx::Tagged("http"), budget](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    StatusRecorder rec(w);
    auto start = std::chrono::steady_clock::now();
    h(rec, r);
    const char* debug = std::getenv("LURAM_DEBUG_HTTP");
    if (rec.code() < 400 && !(debug && std::string_view(debug) == "1")) return;
    auto now = std::chrono::steady_clock::now();
    // A stranger's refusals are logged at a pace of the server's choosing;
    // every 5xx is.
    int skipped = 0;
    if (rec.code() >= 400 && rec.code() < 500) {
      const netx::Addr& peer = r.remote_addr();
      skipped = budget->Admit(peer.ip.empty() ? peer.String() : peer.ip, now);
      if (skipped < 0) return;
    }
    auto elapsed = std::chrono::round<std::chrono::milliseconds>(now - start);
    std::string more = skipped > 0 ? fmt::format(" ({} more 4xx from this address not logged)", skipped) : "";
    log("{} {} → {} ({}){}", LoggedText(r.method()), LoggedText(r.path()), rec.code(), base::FormatDuration(elapsed),
        more);
  };
}

base::Result<httpx::Handler> APIFrame(const RouteMount& mount) {
  auto router = std::make_shared<httpx::Router>();
  if (mount) mount(*router);
  // The router keeps a registration error until asked, so one check after mount covers the routes
  // it added.
  if (router->Err()) return base::Fail(base::Wrap(router->Err(), "api routes"));
  return LogRequests(
      LogInternalCauses([router](httpx::ResponseWriter& w, httpx::ServerRequest& r) { router->Serve(w, r); }));
}

base::Result<httpx::Handler> IngressFrame(APIHost& host, const RouteMount& mount) {
  auto router = std::make_shared<httpx::Router>();
  if (mount) mount(*router);
  if (router->Err()) return base::Fail(base::Wrap(router->Err(), "ingress routes"));
  return [router, &host](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    // The list is fetched from the host for each request, not captured when the handler is built.
    if (!IngressAllowed(host.IngressAllow(), r.remote_addr().ip)) {
      httpx::PlainError(w, 403, "forbidden");
      return;
    }
    router->Serve(w, r);
  };
}

}  // namespace luram::app
