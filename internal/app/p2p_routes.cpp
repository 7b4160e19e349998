/*
 * Answers a client's offer of a direct connection and decides which API paths such a connection
 * may reach. An offer passes Auth, is read into a bounded buffer and goes to the p2p service with
 * the pairing secret; what comes back is started only once its answer has been written and
 * flushed. TunnelHandler puts the path rule in front of the API, and the relay builds its own rule
 * on the same TunnelBlocked. ReadP2PEnv turns environment variables into settings.
 */
#include "internal/app/p2p_routes.h"

#include <charconv>

#include "internal/app/api.h"
#include "internal/app/api_json.h"
#include "internal/app/api_routes.h"
#include "internal/app/config.h"
#include "internal/base/text.h"
#include "internal/netx/conn.h"
#include "internal/p2p/service.h"
#include "internal/store/device_store.h"

namespace luram::app {

using namespace std::chrono_literals;

namespace {

constexpr size_t kOfferBodyMax = 32768;
// The route reads no more than kOfferBodyMax; only a declared length this
// large is refused before reading.
constexpr int64_t kOfferDeclaredMax = int64_t{1} << 40;
constexpr base::Duration kOfferKeepAlive = 15min;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void Refuse(httpx::ResponseWriter& w, int status, std::string code, std::string message) {
  WriteErr(w, APIErr(status, std::move(code), std::move(message)));
}

void Offer(const P2PDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  p2p::Service* svc = d.service ? d.service() : nullptr;
  if (!svc) return Refuse(w, 503, "p2p_unavailable", "direct access is not running on this server");
  if (!svc->Enabled()) return Refuse(w, 409, "p2p_disabled", "direct access is turned off in the server settings");
  // A longer body is cut here, and then fails as JSON (a body limit would
  // refuse it by its length before any byte is read).
  std::string body(kOfferBodyMax, '\0');
  size_t got = 0;
  // ReadBody may give less than asked for, so the loop goes on until 0 marks the end or the buffer
  // is full; the resize then trims the unused zeros.
  while (got < body.size()) {
    auto n = r.ReadBody(body.data() + got, body.size() - got);
    if (!n) {
      // A body the client framed wrongly, or declared past any use, is its
      // fault, not ours.
      if (int status = httpx::BodyErrorStatus(n.error()); status == 413) {
        return Refuse(w, 413, "too_large", "request body too large");
      } else if (status != 0) {
        return Refuse(w, 400, "bad_request", "invalid request body");
      }
      return WriteErr(w, n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  body.resize(got);
  auto secret = d.devices->PairingSecret(r.context());
  if (!secret || secret->empty()) return Refuse(w, 409, "no_secret", "pairing secret unavailable");
  const store::Device* dev = DeviceOf(r);
  auto ex = svc->Accept(*secret, dev ? dev->id : "", body);
  if (!ex && base::Is(ex.error(), p2p::ErrTooManyOffers())) {
    return Refuse(w, 429, "too_many_offers", "too many offers at once; try again shortly");
  }
  if (!ex) return Refuse(w, 400, "bad_request", ex.error().Message());
  // An offer that was understood but not taken comes back as a success holding null, apart from
  // the errors above.
  if (!*ex) return Refuse(w, 409, "stale", "request already seen or too old");
  svc->KeepAliveUntil(d.clock->Now() + kOfferKeepAlive);
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // The answer must be out before Start: when the write or the flush fails, the exchange ends in
  // Fail and is not started.
  base::Error err = w.Write((*ex)->answer().JSON() + "\n");
  if (!err) err = w.Flush();
  if (err) return (*ex)->Fail("answer_write");
  (*ex)->Start();
}

}  // namespace

P2PEnv ReadP2PEnv(const platform::Getenv& getenv, int configured_port) {
  P2PEnv e;
  e.disabled = EnvSwitch(getenv, "LURAM_P2P_DISABLE");
  e.port = configured_port;
  // A nonzero configured port wins, and the variable is not read. from_chars takes no leading
  // plus, so one is dropped, and the whole text must be a number: "+4000" gives 4000, "4000x"
  // leaves 0.
  if (configured_port == 0) {
    const std::string text = getenv("LURAM_P2P_PORT");
    std::string_view v = base::TrimSpace(text);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    int port = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) e.port = port;
  }
  // The lookup gives "" for an unset variable too: that keeps the built-in list.
  const std::string stun = getenv("LURAM_P2P_STUN");
  // A set variable engages e.stun even when it is blank or "off", which gives an empty list
  // instead of none. Empty entries are skipped: "a, ,b" gives a and b.
  if (!stun.empty()) {
    std::string_view t = base::TrimSpace(stun);
    e.stun.emplace();
    if (!t.empty() && !base::EqualFold(t, "off")) {
      while (!t.empty()) {
        const size_t comma = t.find(',');
        std::string_view p = base::TrimSpace(t.substr(0, comma));
        if (!p.empty()) e.stun->emplace_back(p);
        t = comma == std::string_view::npos ? std::string_view() : t.substr(comma + 1);
      }
    }
  }
  return e;
}

bool TunnelBlocked(std::string_view path) {
  if (!StartsWith(path, "/v1/")) return true;
  // The closing slash keeps the prefix match to whole path segments: /v1/pair/x is blocked,
  // /v1/pairs is not.
  return path == "/v1/pair" || StartsWith(path, "/v1/pair/") || path == "/v1/pairing-window" ||
         StartsWith(path, "/v1/admin/");
}

httpx::Handler TunnelHandler(httpx::Handler api) {
  return [api = std::move(api)](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    r.set_context(netx::WithMarks(r.context(), netx::Marks{.direct = true}));
    if (TunnelBlocked(r.path())) {
      return Refuse(w, 403, "forbidden_remote", "not available through the remote connection");
    }
    api(w, r);
  };
}

void MountP2PRoutes(httpx::Router& router, const P2PDeps& deps) {
  // The handler outlives this call, so it shares a copy of deps instead of referring to the
  // caller's.
  auto d = std::make_shared<const P2PDeps>(deps);
  (void)router.Handle("POST /v1/p2p/offer", Auth(*d->api, kOfferDeclaredMax, Bind(d, Offer)));
}

}  // namespace luram::app
