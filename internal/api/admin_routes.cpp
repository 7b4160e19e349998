// The local administrator's routes (pairing window, status, stopping a
// recording, updates) and the companion app's update routes.
#include "internal/api/admin_routes.h"
#include "internal/api/api_routes.h"
#include "internal/api/info_json.h"
#include "internal/app/api_json.h"
#include "internal/app/scheduling.h"
#include "internal/app/settings_service.h"
#include "internal/app/state_view.h"
#include "internal/app/update_gate.h"
#include "internal/base/text.h"
#include "internal/discovery/discovery.h"
#include "internal/discovery/status_json.h"
#include "internal/i18n/i18n.h"
#include "internal/platform/autostart_json.h"
#include "internal/recorder/live_status.h"
#include "internal/recorder/read_view.h"
#include "internal/store/catalogue_store.h"
#include "internal/store/device_store.h"
#include "internal/store/recording_store.h"
#include "internal/store/records_json.h"
#include "internal/store/store.h"
#include "internal/update/status_json.h"

namespace luram::api {
namespace {

// Caps the pairing body twice with the same number: as the request's body limit set in Admin, and
// as the most ReadReset asks for.
constexpr int64_t kPairingBody = 4096;

// Adapts the updater to the interface the handlers use. It holds only a reference, so the updater
// must outlive every copy of the shared pointer that UpdaterControl returns.
class RealUpdates final : public app::UpdateControl {
 public:
  explicit RealUpdates(update::Updater& u) : u_(u) {}
  update::Status Status(std::string_view lang) override { return u_.GetStatus(lang); }
  // The check's result is dropped here; callers learn the outcome by reading Status afterwards, as
  // CheckUpdate does.
  void Check(const base::Context& ctx) override { (void)u_.Check(ctx); }
  base::Error Apply(const base::Context& ctx) override { return u_.Apply(ctx); }

 private:
  update::Updater& u_;
};

// The reset flag of a pairing body; anything that is not such a body is no
// reset. A body that came too slowly or was cut short is its error: what
// was meant is not known.
base::Result<bool> ReadReset(httpx::ServerRequest& r) {
  auto body = r.ReadAllBody(kPairingBody);
  if (!body) {
    // Only the errors BodyCutError recognises are passed on; any other read failure counts as a
    // body without a reset.
    if (auto cut = app::BodyCutError(body.error())) return base::Fail(cut);
    return false;
  }
  // With exceptions off, malformed text gives a discarded value instead of a throw, and the field
  // reader then decides.
  const nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  bool reset = false;
  // The order matters: Bool fills reset before the right-hand side reads it. A field that fails to
  // read gives false, whatever reset holds.
  return app::FieldReader(j).Bool("reset", reset).ok() && reset;
}

// Keeps the order of the rows, and gives an empty array rather than null when nothing is
// recording.
app::OJ InProgressJSON(const std::vector<app::InProgressSummary>& rows) {
  app::OJ list = app::OJ::array();
  for (const auto& s : rows) {
    app::OJ j;
    j["id"] = s.id;
    j["title"] = s.title;
    j["channelName"] = s.channel_name;
    j["startedAt"] = s.started_at;
    j["endAt"] = s.end_at;
    j["bytes"] = s.bytes;
    j["durationS"] = s.duration_s;
    // The key is left out, not sent empty, when InProgress found no live job for the recording.
    if (!s.stream.empty()) j["stream"] = s.stream;
    list.push_back(std::move(j));
  }
  return list;
}

// The body is read to its end before the window is touched, so a cut body leaves the pairing state
// as it was. The reply repeats the reset flag that was acted on.
void OpenPairingWindowAsAdmin(const AdminDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto read = ReadReset(r);
  if (!read) return app::WriteErr(w, read.error());
  const bool reset = *read;
  auto until = d.api->Pairing().Open(r.context(), reset);
  if (!until) return app::WriteErr(w, until.error());
  app::OJ j;
  j["until"] = base::UnixSeconds(*until);
  j["reset"] = reset;
  app::WriteJSON(w, 200, j);
}

// Gathers the status from many sources, but only a failing Info ends the request. Devices,
// discovery and relay become null when they can't be had, so the rest still reaches the
// administrator.
void GetAdminStatus(const AdminDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const base::Context& ctx = r.context();
  auto info = d.state->Info("en");
  if (!info) return app::WriteInternal(w, info.error());
  app::OJ j;
  j["info"] = InfoJSON(*info);
  // A failed read gives null, which a client can tell from the empty array of a server without
  // devices.
  if (auto devices = d.devices->Devices(ctx, false)) {
    app::OJ list = app::OJ::array();
    // Inside this loop d is a device and hides the dependencies of the same name.
    for (const auto& d : *devices) list.push_back(d);
    j["devices"] = list;
  } else {
    j["devices"] = nullptr;
  }
  auto counts = d.rec->ActiveCount();
  j["recordingsActive"] = counts.recordings;
  j["ingests"] = counts.ingests;
  j["live"] = d.rec->LiveStatus(ctx);
  j["line"] = d.state->StatusLine();
  if (auto* disc = d.discovery()) {
    j["discovery"] = disc->Status();
  } else {
    j["discovery"] = nullptr;
  }
  // The cast truncates: 59.9 seconds of uptime are reported as 59.
  j["uptimeS"] = std::chrono::duration_cast<std::chrono::seconds>(d.clock->Now() - d.start_time).count();
  j["recordingsDir"] = d.settings->RecordingsDir();
  j["autostart"] = platform::Autostart();
  j["updateBlocked"] = d.gate->UpdateBlocked(ctx);
  j["nextRecordingAt"] = d.gate->NextRecordingAt(ctx);
  j["relay"] = nullptr;
  if (auto relay = d.relay.status()) j["relay"] = RelayStatusJSON(*relay);
  j["inProgress"] = InProgressJSON(app::InProgress(ctx, *d.recordings, *d.catalogue, *d.rec, *d.clock));
  app::WriteJSON(w, 200, j);
}

// Takes a full id or the start of one. The exact lookup comes first, so with ids "ab" and "abc"
// the text "ab" stops the first and is not ambiguous.
void StopRecordingAsAdmin(const AdminDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  std::string text(base::TrimSpace(r.PathValue("id")));
  if (text.empty()) return app::WriteJSON(w, 400, app::ErrorJSON({400, "bad_request", "recording id required"}));
  const base::Context& ctx = r.context();
  std::string id = text;
  auto exact = d.recordings->Recording(ctx, text);
  // A store that cannot be read is a failure of ours, not an unknown id.
  if (!exact && !base::Is(exact.error(), store::ErrNotFound())) return app::WriteErr(w, exact.error());
  if (!exact) {
    store::RecordingFilter f;
    // Prefixes are matched only against recordings that can still be stopped or cancelled, so a
    // finished one never makes a short id ambiguous. The exact lookup above has no such filter.
    f.states = {"recording", "scheduled", "conflict"};
    std::vector<std::string> matches;
    std::string prefix = base::Lower(text);
    auto rows = d.recordings->ListRecordings(ctx, f);
    if (!rows) return app::WriteErr(w, rows.error());
    for (const auto& row : *rows) {
      // Both sides are lowered, so "AB1" finds "ab12"; the id kept is the stored spelling.
      if (base::Lower(row.id).starts_with(prefix)) matches.push_back(row.id);
    }
    if (matches.empty()) {
      return app::WriteJSON(w, 404,
                            app::ErrorJSON({404, "not_found", "no running or upcoming recording with this id"}));
    }
    // Nothing is stopped on a tie: "ab" with "ab12" and "ab34" answers 409 and lists both ids, so
    // the caller can type more of the one meant.
    if (matches.size() > 1) {
      std::string joined;
      for (const auto& m : matches) joined += (joined.empty() ? "" : ", ") + m;
      return app::WriteJSON(
          w, 409, app::ErrorJSON({409, "ambiguous_id", "several recordings start with " + text + ": " + joined}));
    }
    id = matches.front();
  }
  auto out = d.sched->StopOrCancel(ctx, id);
  if (out.err) return app::WriteErr(w, out.err);
  app::WriteJSON(w, 200, app::OJ(out.result));
}

// Shared by the administrator's route, which answers 200, and the companion app's, which answers
// 202. The status in the reply is read after the start was accepted.
void ApplyUpdate(const AdminDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r, int status,
                 const std::string& lang) {
  if (auto err = StartUpdate(*d.updates, r.context())) return app::WriteErr(w, err);
  app::WriteJSON(w, status, app::OJ(d.updates->Status(lang)));
}

// Answers 200 even when the check fails or runs out of time, since Check returns nothing; the
// body's status is all the client gets.
void CheckUpdate(const AdminDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r, base::Duration limit,
                 const std::string& lang) {
  // The deadline starts before the wait for a check already running.
  auto [ctx, cancel] = base::WithTimeout(r.context(), limit);
  d.updates->Check(ctx);
  cancel();
  app::WriteJSON(w, 200, app::OJ(d.updates->Status(lang)));
}

}  // namespace

// The link's own JSON, so that its keys are written in one place.
app::OJ RelayStatusJSON(const app::RelayLinkStatus& s) { return app::OJ::parse(dvrlink::StatusJSON(s)); }

// Without a link status the hub is described as disabled, still with its url, so clients get an
// object either way.
app::OJ RelayHubJSON(const std::optional<app::RelayLinkStatus>& s, const std::string& url) {
  if (s) return RelayStatusJSON(*s);
  app::OJ hub;
  hub["enabled"] = false;
  hub["state"] = "disabled";
  hub["url"] = url;
  return hub;
}

}  // namespace luram::api

namespace luram::app {

std::shared_ptr<app::UpdateControl> UpdaterControl(update::Updater& u) { return std::make_shared<api::RealUpdates>(u); }

// Turns the updater's known refusals into 409 answers with a stable code, keeping the message. An
// empty error means the update was started, and other errors pass through unchanged.
base::Error StartUpdate(app::UpdateControl& updates, const base::Context& ctx) {
  base::Error err = updates.Apply(ctx);
  if (!err) return err;
  struct Refusal {
    const base::Error& kind;
    const char* code;
  };
  const Refusal refusals[] = {
      {update::ErrBusyRecording(), "update_busy_recording"},
      {update::ErrCannotUpdate(), "update_unsupported"},
      {update::ErrUpToDate(), "update_none"},
      {update::ErrUpdateInProgress(), "update_in_progress"},
  };
  for (const auto& refusal : refusals) {
    if (base::Is(err, refusal.kind)) return app::APIErr(409, refusal.code, err.Message());
  }
  return err;
}

// A failed listing and an empty one both give an empty list, so callers cannot tell them apart.
std::vector<app::InProgressSummary> InProgress(const base::Context& ctx, store::RecordingStore& recordings,
                                               store::CatalogueStore& catalogue, recorder::RecorderView& rec,
                                               const base::Clock& clock) {
  store::RecordingFilter f;
  f.states = {"recording"};
  auto rows = recordings.ListRecordings(ctx, f);
  if (!rows || rows->empty()) return {};
  std::vector<std::string> keys;
  for (const auto& row : *rows) keys.push_back(row.channel_key);
  std::map<std::string, std::string> names;
  // Failing to get the names is tolerated: channel names stay empty, and so does the title of a
  // row that has none.
  if (auto got = catalogue.ChannelNames(ctx, keys)) names = std::move(*got);
  int64_t now = base::UnixSeconds(clock.Now());
  std::vector<app::InProgressSummary> out;
  for (const auto& row : *rows) {
    app::InProgressSummary s;
    s.id = row.id;
    if (auto it = names.find(row.channel_key); it != names.end()) s.channel_name = it->second;
    // Needs channel_name set just before, as it stands in for a missing title.
    s.title = row.title.empty() ? s.channel_name : row.title;
    s.started_at = row.started_at;
    s.end_at = row.end_at;
    s.bytes = row.bytes;
    // A recording started at 1000 and seen at 1090 shows 90 seconds; with no start time the stored
    // duration is used.
    s.duration_s = row.started_at > 0 ? now - row.started_at : static_cast<int64_t>(row.duration_s);
    if (auto live = rec.JobLive(row.id)) s.stream = live->state;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace luram::app

namespace luram::api {

// The administrator check runs before the body limit and the handler, so a refused caller reaches
// neither. The host is captured by reference and must outlive the returned handler.
httpx::Handler Admin(app::APIHost& api, int64_t body_limit, httpx::Handler h) {
  return [&api, body_limit, h = std::move(h)](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    if (!CheckAdmin(api, r))
      return app::WriteJSON(w, 403, app::ErrorJSON({403, "forbidden", "local administrators only"}));
    // Must be set before the handler runs, because the handler is what reads the body.
    r.LimitBody(body_limit);
    h(w, r);
  };
}

void MountAdminRoutes(httpx::Router& router, const AdminDeps& deps) {
  // One shared copy of the dependencies is held by every handler, so the caller's struct may go
  // away; what its pointers refer to must stay alive.
  auto d = std::make_shared<const AdminDeps>(deps);
  // Called on each request, not once at mounting. Administrator routes use the system's language,
  // the app's routes the one taken from the request.
  auto sys = [] { return i18n::SystemLang(); };
  (void)router.Handle("POST /v1/admin/pairing-window",
                      Admin(*d->api, kPairingBody, [d](auto& w, auto& r) { OpenPairingWindowAsAdmin(*d, w, r); }));
  (void)router.Handle("GET /v1/admin/status", Admin(*d->api, 0, [d](auto& w, auto& r) { GetAdminStatus(*d, w, r); }));
  (void)router.Handle("POST /v1/admin/recordings/{id}/stop",
                      Admin(*d->api, 0, [d](auto& w, auto& r) { StopRecordingAsAdmin(*d, w, r); }));
  (void)router.Handle("POST /v1/admin/update",
                      Admin(*d->api, 0, [d, sys](auto& w, auto& r) { ApplyUpdate(*d, w, r, 200, sys()); }));
  (void)router.Handle("POST /v1/admin/update/check", Admin(*d->api, 0, [d, sys](auto& w, auto& r) {
                        CheckUpdate(*d, w, r, d->update_check_admin, sys());
                      }));
  (void)router.Handle("POST /v1/update", Auth(*d->api, 0, [d](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        ApplyUpdate(*d, w, r, 202, i18n::Lang(r));
                      }));
  (void)router.Handle("POST /v1/update/check", Auth(*d->api, 0, [d](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        CheckUpdate(*d, w, r, d->update_check_device, i18n::Lang(r));
                      }));
}

}  // namespace luram::api
