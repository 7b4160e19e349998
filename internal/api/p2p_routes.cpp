#include "internal/api/p2p_routes.h"

#include "internal/api/api_routes.h"
#include "internal/app/api.h"
#include "internal/app/api_json.h"
#include "internal/p2p/service.h"
#include "internal/store/device_store.h"

namespace luram::api {

using namespace std::chrono_literals;

namespace {

constexpr size_t kOfferBodyMax = 32768;
// The route reads no more than kOfferBodyMax; only a declared length this
// large is refused before reading.
constexpr int64_t kOfferDeclaredMax = int64_t{1} << 40;
constexpr base::Duration kOfferKeepAlive = 15min;

void Refuse(httpx::ResponseWriter& w, int status, std::string code, std::string message) {
  app::WriteErr(w, app::APIErr(status, std::move(code), std::move(message)));
}

void AnswerOffer(const P2PDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  p2p::Service* svc = d.service ? d.service() : nullptr;
  if (!svc) return Refuse(w, 503, "p2p_unavailable", "direct access is not running on this server");
  if (!svc->Enabled()) return Refuse(w, 409, "p2p_disabled", "direct access is turned off in the server settings");
  // A longer body is cut here, and then fails as JSON (a body limit would
  // refuse it by its length before any byte is read).
  std::string body(kOfferBodyMax, '\0');
  size_t got = 0;
  while (got < body.size()) {
    auto n = r.ReadBody(body.data() + got, body.size() - got);
    if (!n) {
      if (auto cut = app::BodyCutError(n.error())) return app::WriteErr(w, cut);
      // A body the client framed wrongly, or declared past any use, is its
      // fault, not ours.
      if (int status = httpx::BodyErrorStatus(n.error()); status == 413) {
        return Refuse(w, 413, "too_large", "request body too large");
      } else if (status != 0) {
        return Refuse(w, 400, "bad_request", "invalid request body");
      }
      return app::WriteErr(w, n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  body.resize(got);
  auto secret = d.devices->PairingSecret(r.context());
  if (!secret || secret->empty()) return Refuse(w, 409, "no_secret", "pairing secret unavailable");
  const store::Device* dev = app::DeviceOf(r);
  auto ex = svc->Accept(*secret, dev ? dev->id : "", body);
  if (!ex && base::Is(ex.error(), p2p::ErrTooManyOffers())) {
    return Refuse(w, 429, "too_many_offers", "too many offers at once; try again shortly");
  }
  if (!ex) return Refuse(w, 400, "bad_request", ex.error().Message());
  if (!*ex) return Refuse(w, 409, "stale", "request already seen or too old");
  svc->KeepAliveUntil(d.clock->Now() + kOfferKeepAlive);
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  base::Error err = w.Write((*ex)->answer().JSON() + "\n");
  if (!err) err = w.Flush();
  if (err) return (*ex)->Fail("answer_write");
  (*ex)->Start();
}

}  // namespace

void MountP2PRoutes(httpx::Router& router, const P2PDeps& deps) {
  auto d = std::make_shared<const P2PDeps>(deps);
  (void)router.Handle("POST /v1/p2p/offer", Auth(*d->api, kOfferDeclaredMax, Bind(d, AnswerOffer)));
}

}  // namespace luram::api
