// The companion app's system view: storage, the self-test, the state
// snapshot and the remote-access status.
#include "internal/api/system_routes.h"
#include "internal/api/api_routes.h"
#include "internal/api/info_json.h"
#include "internal/api/selftest.h"
#include "internal/app/api_json.h"
#include "internal/app/settings_service.h"
#include "internal/app/state_view.h"
#include "internal/diskx/diskx.h"
#include "internal/fsbrowse/fsbrowse.h"
#include "internal/netx/conn.h"
#include "internal/recorder/read_view.h"
#include "internal/store/recording_store.h"

namespace luram::api {
namespace {

// Each handler reads the current services through one shared SystemDeps and writes a single JSON
// reply. MountSystemRoutes copies the deps once and Bind passes that copy to the handlers, so the
// caller's struct need not outlive the call. All four routes go through Auth with a body limit of
// 0. For storage, a failed disk query is no error: free and total stay 0 and the reply is still
// 200.
void GetStorage(const SystemDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  std::string folder = d.settings->RecordingsDir();
  auto [volume, root] = fsbrowse::VolumeName(folder);
  uint64_t free = 0, total = 0;
  if (auto u = diskx::Stat(folder)) {
    free = u->free;
    total = u->total;
  }
  app::OJ j;
  j["volumeName"] = volume;
  j["mountPoint"] = root;
  j["path"] = folder;
  j["recordingsPath"] = folder;
  j["defaultRecordingsPath"] = d.settings->ConfiguredRecordingsDir();
  j["moving"] = d.settings->Mover().IsRunning();
  j["freeBytes"] = free;
  j["totalBytes"] = total;
  j["recordingsBytes"] = d.recordings->RecordingsBytes(r.context());
  j["diskFull"] = d.rec->DiskFull();
  j["diskMissing"] = d.rec->DiskMissing();
  j["diskLowPercent"] = d.settings->CurrentSettings().disk_low_percent;
  app::WriteJSON(w, 200, j);
}

void RunSelfTest(const SystemDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  app::OJ steps = app::OJ::array();
  // RunTest's order is kept. A failed step only shows as ok false in the list; the status stays
  // 200.
  for (const auto& s : RunTest(r.context(), d)) {
    app::OJ j;
    j["id"] = s.id;
    j["ok"] = s.ok;
    j["detail"] = s.detail;
    steps.push_back(std::move(j));
  }
  app::OJ j;
  j["steps"] = steps;
  app::WriteJSON(w, 200, j);
}

void GetState(const SystemDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest&) {
  auto snap = d.state->SnapshotJSON();
  if (!snap) return app::WriteErr(w, snap.error());
  // SnapshotJSON returns finished JSON text, so its bytes go out as they are and not through
  // WriteJSON, which ends a body with a line feed.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*snap);
}

void GetRemoteStatus(const SystemDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  app::OJ j;
  // An unset callback counts the same as one that returns an empty string. Any other text must be
  // well-formed JSON, since parse throws on the rest.
  if (std::string running = d.p2p_status ? d.p2p_status() : ""; !running.empty()) {
    j["p2p"] = app::OJ::parse(running);
  } else {
    // No service runs: its absent form.
    app::OJ p2p;
    p2p["enabled"] = false;
    p2p["natType"] = "unknown";
    p2p["sessions"] = 0;
    p2p["lastError"] = "unavailable";
    j["p2p"] = p2p;
  }
  j["hub"] = RelayHubJSON(d.relay.status(), d.relay.endpoint());
  // Only the relayed mark counts; a request over direct access is reported as lan.
  j["via"] = netx::MarksOf(r.context()).relayed ? "relay" : "lan";
  app::WriteJSON(w, 200, j);
}

}  // namespace

void MountSystemRoutes(httpx::Router& router, const SystemDeps& deps) {
  auto d = std::make_shared<const SystemDeps>(deps);
  (void)router.Handle("GET /v1/storage", Auth(*d->api, 0, Bind(d, GetStorage)));
  (void)router.Handle("POST /v1/test", Auth(*d->api, 0, Bind(d, RunSelfTest)));
  (void)router.Handle("GET /v1/state", Auth(*d->api, 0, Bind(d, GetState)));
  (void)router.Handle("GET /v1/remote/status", Auth(*d->api, 0, Bind(d, GetRemoteStatus)));
}

}  // namespace luram::api
