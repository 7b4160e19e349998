// The pairing and device routes of the API.
#include "internal/api/pairing_routes.h"

#include <initializer_list>

#include <fmt/format.h>

#include "internal/api/api_routes.h"
#include "internal/app/api_json.h"
#include "internal/help/help.h"
#include "internal/i18n/i18n.h"
#include "internal/platform/platform.h"
#include "internal/store/records_json.h"

namespace luram::api {
namespace {

// Turns pairing and device requests into calls on the services that host hands out, and their
// results into JSON replies. Pair and InheritPairing run the same course: decode, check the
// lengths, call the pairing service, map its known errors to a status, tell the host of the
// change, reply. The handlers keep no state of their own; they share the host, which Bind captures
// by reference. None of them checks for a token: that is decided where the routes are mounted.
constexpr int64_t kPairBody = 65536;

// Lengths no household meets (an id is a UUID, a name what a person types,
// a proof 44 characters); a longer field is refused before anything is
// stored or listed.
constexpr size_t kMaxPairDeviceID = 128;
// The bounds count bytes, not letters: a name of 64 two-byte UTF-8 letters already fills the 128.
constexpr size_t kMaxPairDeviceName = 128;
constexpr size_t kMaxPairPlatform = 32;
constexpr size_t kMaxPairToken = 128;  // the iCloud user hash, the CloudKit environment, nonce and proof

// Holds the value by reference, so a list of these must not outlive the request struct it points
// into; both callers build it inside the call.
struct BoundedField {
  const char* name;
  const std::string& value;
  size_t max;
};

// A 400 naming the first field past its bound; empty when none is.
base::Error FieldTooLong(std::initializer_list<BoundedField> fields) {
  // The order of the list decides which field is named when several are too long. A value of
  // exactly max bytes passes: 128 for a device id is accepted, 129 is refused.
  for (const auto& f : fields) {
    if (f.value.size() > f.max)
      return app::APIErr(400, "bad_request", fmt::format("{} is longer than {} bytes", f.name, f.max));
  }
  // An empty error tests false, which lets the callers use one check for decoding and lengths.
  return {};
}

// The reply body shared by pairing and inheriting, so that a device reads both the same way.
app::OJ PairJSON(const pairing::PairResponse& p) {
  app::OJ j;
  j["deviceToken"] = p.device_token;
  j["serverId"] = p.server_id;
  j["stationId"] = p.station_id;
  // Left out rather than sent empty, so a client can tell by the key whether it was given a
  // secret.
  if (!p.pairing_secret.empty()) j["pairingSecret"] = p.pairing_secret;
  return j;
}

struct PairRequest {
  std::string device_id, device_name, platform, icloud_user_hash, cloudkit_env;
};

struct InheritRequest {
  std::string nonce, device_id, device_name, platform, proof;
};

// Admits a device through the pairing service, with one status and code for each refusal a client
// can act on.
void Pair(app::APIHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  PairRequest req;
  auto err = app::ReadJSON<PairRequest>(r, req, kPairBody, [](app::FieldReader& f, PairRequest& p) {
    f.Text("deviceId", p.device_id)
        .Text("deviceName", p.device_name)
        .Text("platform", p.platform)
        .Text("icloudUserHash", p.icloud_user_hash)
        .Text("cloudkitEnvironment", p.cloudkit_env);
  });
  // Checked only after a good decode: without this test the empty result of FieldTooLong would
  // overwrite the decode error and the request would go on to the pairing service.
  if (!err) {
    err = FieldTooLong({{"deviceId", req.device_id, kMaxPairDeviceID},
                        {"deviceName", req.device_name, kMaxPairDeviceName},
                        {"platform", req.platform, kMaxPairPlatform},
                        {"icloudUserHash", req.icloud_user_hash, kMaxPairToken},
                        {"cloudkitEnvironment", req.cloudkit_env, kMaxPairToken}});
  }
  if (err) return app::WriteErr(w, err);
  auto resp = host.Pairing().Pair(r.context(), req.device_id, req.device_name, req.platform, req.icloud_user_hash,
                                  req.cloudkit_env);
  if (!resp) {
    // The refusal carries instructions, chosen by the language of the request and the platform the
    // server runs on, rather than a fixed text.
    if (base::Is(resp.error(), pairing::ErrPairingClosed())) {
      std::string how = help::HowToPair(i18n::Lang(r), platform::PlatformName());
      return app::WriteJSON(w, 403, app::ErrorJSON({403, "pairing_closed", how}));
    }
    if (base::Is(resp.error(), pairing::ErrBadRequest())) {
      return app::WriteJSON(w, 400, app::ErrorJSON({400, "bad_request", "deviceId is required"}));
    }
    // A 403 like the closed window; only the code tells the two apart. The number in the text
    // comes from the pairing service's own limit, so the two cannot drift.
    if (base::Is(resp.error(), pairing::ErrTooManyDevices())) {
      return app::WriteJSON(w, 403,
                            app::ErrorJSON({403, "too_many_devices",
                                            fmt::format("this pairing window has admitted {} devices; open it again "
                                                        "to pair more",
                                                        pairing::kMaxDevicesPerWindow)}));
    }
    return app::WriteErr(w, resp.error());
  }
  // Reached only when a device was admitted; each refusal has returned before it.
  host.Changed();
  app::WriteJSON(w, 200, PairJSON(*resp));
}

void GetChallenge(app::APIHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  // The address without its port is preferred; the full text of the address stands in when there
  // is no ip.
  auto ch = host.Pairing().Challenge(r.remote_addr().ip.empty() ? r.remote_addr().String() : r.remote_addr().ip);
  app::OJ j;
  j["nonce"] = ch.nonce;
  j["expiresAt"] = base::UnixSeconds(ch.expires_at);
  app::WriteJSON(w, 200, j);
}

// The nonce is one given out by GetChallenge, sent back with a proof; the pairing service judges
// both.
void InheritPairing(app::APIHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  InheritRequest req;
  auto err = app::ReadJSON<InheritRequest>(r, req, kPairBody, [](app::FieldReader& f, InheritRequest& p) {
    f.Text("nonce", p.nonce)
        .Text("deviceId", p.device_id)
        .Text("deviceName", p.device_name)
        .Text("platform", p.platform)
        .Text("proof", p.proof);
  });
  // As in Pair, a decode error must survive this step.
  if (!err) {
    err = FieldTooLong({{"nonce", req.nonce, kMaxPairToken},
                        {"deviceId", req.device_id, kMaxPairDeviceID},
                        {"deviceName", req.device_name, kMaxPairDeviceName},
                        {"platform", req.platform, kMaxPairPlatform},
                        {"proof", req.proof, kMaxPairToken}});
  }
  if (err) return app::WriteErr(w, err);
  auto resp = host.Pairing().Inherit(r.context(), r.remote_addr().ip, req.nonce, req.device_id, req.device_name,
                                     req.platform, req.proof);
  if (!resp) {
    const base::Error& e = resp.error();
    if (base::Is(e, pairing::ErrRateLimited())) {
      return app::WriteJSON(w, 429, app::ErrorJSON({429, "rate_limited", "too many attempts"}));
    }
    if (base::Is(e, pairing::ErrBadRequest())) {
      return app::WriteJSON(w, 400, app::ErrorJSON({400, "bad_request", "nonce, deviceId and proof are required"}));
    }
    // A wrong proof and an expired one get the same answer, so the client cannot tell which it
    // was.
    if (base::Is(e, pairing::ErrInvalidProof())) {
      return app::WriteJSON(w, 401, app::ErrorJSON({401, "invalid_proof", "invalid or expired proof"}));
    }
    return app::WriteErr(w, e);
  }
  host.Changed();
  app::WriteJSON(w, 200, PairJSON(*resp));
}

void OpenPairingWindow(app::APIHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto end = host.Pairing().Open(r.context(), false);
  if (!end) return app::WriteErr(w, end.error());
  app::OJ j;
  j["until"] = base::UnixSeconds(*end);
  app::WriteJSON(w, 200, j);
}

void ListDevices(app::APIHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto devices = host.Devices().Devices(r.context(), false);
  if (!devices) return app::WriteErr(w, devices.error());
  // Made an array explicitly: a default JSON value is null, and a list without devices must be [].
  app::OJ list = app::OJ::array();
  for (const auto& d : *devices) list.push_back(app::OJ(d));
  app::WriteJSON(w, 200, list);
}

// The result has two layers: the outer one fails when the store does, the inner bool says whether
// a device was changed.
void RevokeDevice(app::APIHost& host, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto changed = host.Devices().RevokeDevice(r.context(), r.PathValue("deviceId"));
  if (!changed) return app::WriteErr(w, changed.error());
  if (!*changed) return app::WriteJSON(w, 404, app::ErrorJSON({404, "not_found", "device not found"}));
  w.WriteHeader(204);
}

// Binds a handler of this file to the host.
httpx::Handler Bind(app::APIHost& host, void (*h)(app::APIHost&, httpx::ResponseWriter&, httpx::ServerRequest&)) {
  // The host is captured by reference and must outlive the router; the function pointer is copied.
  return [&host, h](httpx::ResponseWriter& w, httpx::ServerRequest& r) { h(host, w, r); };
}

}  // namespace

// A new route that needs a paired device must be wrapped in Auth here. The bodies of the two
// pairing POST routes are limited by the same kPairBody their handlers pass to ReadJSON; the
// routes that read no body get 0.
void MountPairingRoutes(httpx::Router& router, app::APIHost& host) {
  (void)router.Handle("POST /v1/pair", httpx::WithBodyLimit(kPairBody, Bind(host, Pair)));
  (void)router.Handle("GET /v1/pair/challenge", httpx::WithBodyLimit(0, Bind(host, GetChallenge)));
  (void)router.Handle("POST /v1/pair/inherit", httpx::WithBodyLimit(kPairBody, Bind(host, InheritPairing)));
  (void)router.Handle("POST /v1/pairing-window", Auth(host, 0, Bind(host, OpenPairingWindow)));
  (void)router.Handle("GET /v1/devices", Auth(host, 0, Bind(host, ListDevices)));
  (void)router.Handle("DELETE /v1/devices/{deviceId}", Auth(host, 0, Bind(host, RevokeDevice)));
}

}  // namespace luram::api
