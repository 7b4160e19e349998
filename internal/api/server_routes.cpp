// The routes of the server object itself: its self-description and the
// settings.
#include "internal/api/server_routes.h"
#include "internal/api/api_routes.h"
#include "internal/api/info_json.h"
#include "internal/app/api_json.h"
#include "internal/app/settings_service.h"
#include "internal/app/state_view.h"
#include "internal/help/help.h"
#include "internal/i18n/i18n.h"
#include "internal/platform/autostart_json.h"
#include "internal/update/status_json.h"

namespace luram::api {
namespace {

// Serves the server's self-description without a token and its settings only through Auth. The
// Mount functions register lambdas that capture bare service pointers instead of the deps struct,
// so that struct may go away after mounting, while the services it points to must outlive the
// router. Settings leave through Localize after a read and after a write alike, so both answers
// carry the text in the caller's language.
constexpr int64_t kSettingsBody = 16 * 1024;

// The autostart how-to text in the request's language.
app::Settings Localize(app::Settings s, const httpx::ServerRequest& r) {
  // SettingsOut and PutSettings are given no language, so the text is filled in here from how;
  // settings without autostart get none.
  if (s.autostart) s.autostart->text = help::AutostartHow(i18n::Lang(r), s.autostart->how);
  return s;
}

}  // namespace

app::OJ InfoJSON(const app::ServerInfo& i) {
  app::OJ j;
  j["sid"] = i.sid;
  j["name"] = i.name;
  j["apiVersion"] = 1;
  j["version"] = i.version;
  j["platform"] = i.platform;
  j["pairingOpen"] = i.pairing_open;
  // Zero means there is no end time, and the key is then left out instead of sent as 0.
  if (i.pairing_until != 0) j["pairingUntil"] = i.pairing_until;
  j["paired"] = i.paired;
  j["certSHA256"] = i.cert_sha256;
  j["diskFreeBytes"] = i.disk_free_bytes;
  if (i.disk_missing) j["diskMissing"] = true;
  j["howToOpenPairing"] = i.how_to_open_pairing;
  j["onBattery"] = i.on_battery;
  if (i.update) j["update"] = *i.update;
  return j;
}

void MountInfoRoute(httpx::Router& router, const ServerRoutesDeps& deps) {
  app::StateView* state = deps.state;
  (void)router.Handle("GET /v1/info",
                      httpx::WithBodyLimit(0, [state](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        auto info = state->Info(i18n::Lang(r));
                        // A store that cannot give the server row is the server's fault,
                        // whatever the store calls it.
                        if (!info) return app::WriteInternal(w, info.error());
                        app::WriteJSON(w, 200, InfoJSON(*info));
                      }));
}

void MountServerRoutes(httpx::Router& router, const ServerRoutesDeps& deps) {
  // The info route comes along, so a router takes either this function or MountInfoRoute, not
  // both.
  MountInfoRoute(router, deps);
  app::SettingsService* settings = deps.settings;
  (void)router.Handle("GET /v1/settings",
                      Auth(*deps.api, 0, [settings](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        app::WriteJSON(w, 200, app::OJ(Localize(settings->SettingsOut(), r)));
                      }));
  (void)router.Handle("PUT /v1/settings",
                      Auth(*deps.api, kSettingsBody, [settings](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        app::Settings req;
                        // Set before DecodeSettingsRequest writes into req, so a number it leaves
                        // untouched reaches PutSettings as -1.
                        req.pad_before_s = req.pad_after_s = req.delete_watched_after_days = req.disk_low_percent = -1;
                        auto j = app::ReadJSONValue(r, kSettingsBody);
                        if (!j) return app::WriteErr(w, j.error());
                        // Both error exits come before PutSettings, so a body that does not decode
                        // changes nothing.
                        if (auto err = DecodeSettingsRequest(*j, req)) return app::WriteErr(w, err);
                        auto out = settings->PutSettings(r.context(), req);
                        if (!out) return app::WriteErr(w, out.error());
                        app::WriteJSON(w, 200, app::OJ(Localize(*out, r)));
                      }));
}

}  // namespace luram::api
