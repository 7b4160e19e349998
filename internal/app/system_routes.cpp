// The companion app's system view: storage, the self-test, the state
// snapshot and the remote-access status.
#include "internal/app/api_json.h"
#include "internal/app/api_routes.h"
#include "internal/app/info_json.h"
#include "internal/app/selftest.h"
#include "internal/app/server.h"
#include "internal/diskx/diskx.h"
#include "internal/fsbrowse/fsbrowse.h"
#include "internal/netx/conn.h"
#include "internal/store/store.h"

namespace luram::app {
namespace {

void Storage(App& app, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  std::string folder = app.RecordingsDir();
  auto [volume, root] = fsbrowse::VolumeName(folder);
  // Both stay 0 when the folder cannot be measured; the answer is still 200.
  uint64_t free = 0, total = 0;
  if (auto u = diskx::Stat(folder)) {
    free = u->free;
    total = u->total;
  }
  OJ j;
  j["volumeName"] = volume;
  j["mountPoint"] = root;
  j["path"] = folder;
  j["recordingsPath"] = folder;
  // This is the folder from the configuration, while path and recordingsPath both carry the one in
  // use now.
  j["defaultRecordingsPath"] = app.config().recordings_dir;
  j["moving"] = app.Mover().IsRunning();
  j["freeBytes"] = free;
  j["totalBytes"] = total;
  j["recordingsBytes"] = app.Store().RecordingsBytes(r.context());
  j["diskFull"] = app.Rec().DiskFull();
  j["diskLowPercent"] = app.CurrentSettings().disk_low_percent;
  WriteJSON(w, 200, j);
}

void SelfTest(App& app, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  OJ steps = OJ::array();
  // The steps run within the request, under its context. A failed step shows only in its own ok
  // field, and the answer stays 200.
  for (const auto& s : RunTest(r.context(), app)) {
    OJ j;
    j["id"] = s.id;
    j["ok"] = s.ok;
    j["detail"] = s.detail;
    steps.push_back(std::move(j));
  }
  OJ j;
  j["steps"] = steps;
  WriteJSON(w, 200, j);
}

void State(App& app, httpx::ResponseWriter& w, httpx::ServerRequest&) {
  auto snap = app.SnapshotJSON();
  // The error must be answered before the header goes out, since the status cannot change
  // afterwards.
  if (!snap) return WriteErr(w, snap.error());
  // The snapshot is already JSON text and is written as it stands; WriteJSON would encode it a
  // second time, as a quoted string.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*snap);
}

void RemoteStatus(App& app, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  OJ j;
  // Direct access is not part of this build: its absent form.
  OJ p2p;
  p2p["enabled"] = false;
  p2p["natType"] = "unknown";
  p2p["sessions"] = 0;
  p2p["lastError"] = "unavailable";
  j["p2p"] = p2p;
  if (auto relay = app.RelayStatus()) {
    j["hub"] = RelayStatusJSON(*relay);
  } else {
    // Without a relay status the hub key stays, marked disabled and carrying the configured
    // endpoint.
    OJ hub;
    hub["enabled"] = false;
    hub["state"] = "disabled";
    hub["url"] = app.RelayEndpoint();
    j["hub"] = hub;
  }
  // Taken from the marks on this request's connection, not from the relay's state: a home client
  // reads lan even while the relay runs.
  j["via"] = netx::MarksOf(r.context()).relayed ? "relay" : "lan";
  WriteJSON(w, 200, j);
}

}  // namespace

// A route added here needs the same Auth wrapper, because the handlers above do not check the
// caller themselves.
void MountSystemRoutes(httpx::Router& router, App& app) {
  (void)router.Handle("GET /v1/storage", Auth(app, 0, Bind(app, Storage)));
  (void)router.Handle("POST /v1/test", Auth(app, 0, Bind(app, SelfTest)));
  (void)router.Handle("GET /v1/state", Auth(app, 0, Bind(app, State)));
  (void)router.Handle("GET /v1/remote/status", Auth(app, 0, Bind(app, RemoteStatus)));
}

}  // namespace luram::app
