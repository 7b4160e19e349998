// The calling device's push registration: its token and push environment,
// kept in its own settings row for the failure alerts.
#include <optional>

#include "internal/api/api_routes.h"
#include "internal/api/push_routes.h"
#include "internal/app/alerts.h"
#include "internal/app/api_json.h"
#include "internal/base/text.h"
#include "internal/store/setting_store.h"

namespace luram::api {
namespace {

constexpr int64_t kPushBody = 4096;
constexpr size_t kMinToken = 32;
constexpr size_t kMaxToken = 200;

struct PushRequest {
  std::string token;
  std::string environment;
  std::optional<bool> enabled;
};

void FromJSON(app::FieldReader& f, PushRequest& req) {
  f.Text("token", req.token).Text("environment", req.environment).Bool("enabled", req.enabled);
}

bool IsPushToken(std::string_view token) {
  if (token.size() < kMinToken || token.size() > kMaxToken) return false;
  return token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string RowOf(const store::Device& device) { return std::string(app::kPushRowPrefix) + device.id; }

void PutPush(const PushDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  PushRequest req;
  if (auto err = ReadJSON<PushRequest>(r, req, kPushBody, FromJSON)) return app::WriteErr(w, err);
  app::DevicePush reg;
  reg.token = base::Lower(base::TrimSpace(req.token));
  if (!IsPushToken(reg.token)) {
    return app::WriteErr(w, app::APIErr(400, "bad_request", "token must be the hex APNs device token"));
  }
  reg.env = req.environment == "sandbox" || req.environment == "development" ? "sandbox" : "production";
  reg.enabled = req.enabled.value_or(true);
  reg.at = base::UnixSeconds(d.clock->Now());
  if (auto err = d.settings->SetSetting(r.context(), RowOf(*app::DeviceOf(r)), EncodeDevicePush(reg))) {
    return app::WriteErr(w, err);
  }
  app::OJ out;
  out["enabled"] = reg.enabled;
  out["relay"] = !d.alerts->RelayOff();
  app::WriteJSON(w, 200, out);
}

// A registration that stays in place must not be answered as gone: the
// device would believe its alerts are off while they keep coming.
void DeletePush(const PushDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  if (auto err = d.settings->SetSetting(r.context(), RowOf(*app::DeviceOf(r)), "")) return app::WriteErr(w, err);
  w.WriteHeader(204);
}

}  // namespace

void MountPushRoutes(httpx::Router& router, const PushDeps& deps) {
  auto d = std::make_shared<const PushDeps>(deps);
  (void)router.Handle("PUT /v1/devices/me/push", Auth(*d->api, kPushBody, Bind(d, PutPush)));
  (void)router.Handle("DELETE /v1/devices/me/push", Auth(*d->api, 0, Bind(d, DeletePush)));
}

}  // namespace luram::api
