// The local administrator's routes (pairing window, status, stopping a
// recording, updates) and the companion app's update routes.
#include "internal/app/api_json.h"
#include "internal/app/api_routes.h"
#include "internal/app/info_json.h"
#include "internal/app/server.h"
#include "internal/base/text.h"
#include "internal/discovery/discovery.h"
#include "internal/discovery/status_json.h"
#include "internal/i18n/i18n.h"
#include "internal/platform/autostart_json.h"
#include "internal/recorder/views.h"
#include "internal/store/records_json.h"
#include "internal/store/store.h"
#include "internal/update/status_json.h"

namespace luram::app {
namespace {

constexpr int64_t kPairingBody = 4096;

// Forwards UpdateControl to an Updater it only borrows: the Updater has to outlive this object,
// because u_ is a plain reference.
class RealUpdates final : public UpdateControl {
 public:
  explicit RealUpdates(update::Updater& u) : u_(u) {}
  update::Status Status(std::string_view lang) override { return u_.GetStatus(lang); }
  // The error is dropped here; callers learn how the check went from the Status they read next.
  void Check(const base::Context& ctx) override { (void)u_.Check(ctx); }
  base::Error Apply(const base::Context& ctx) override { return u_.Apply(ctx); }

 private:
  update::Updater& u_;
};

// An administrator route: checkAdmin first, and a refusal does nothing else.
httpx::Handler Admin(App& app, int64_t body_limit, httpx::Handler h) {
  return [&app, body_limit, h = std::move(h)](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    if (!CheckAdmin(app, r)) return WriteJSON(w, 403, ErrorJSON({403, "forbidden", "local administrators only"}));
    // The limit has to be in place before h runs, since h may read the body.
    r.LimitBody(body_limit);
    h(w, r);
  };
}

// The reset flag of a pairing body; anything that is not such a body is no
// reset.
bool ReadReset(httpx::ServerRequest& r) {
  auto body = r.ReadAllBody(kPairingBody);
  if (!body) return false;
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  bool reset = false;
  // Both parts count: a field that fails to read leaves the answer false, whatever reset holds by
  // then.
  return FieldReader(j).Bool("reset", reset).ok() && reset;
}

// stream appears only when it is not empty, so readers must treat it as optional. No rows give []
// rather than null.
OJ InProgressJSON(const std::vector<InProgressSummary>& rows) {
  OJ list = OJ::array();
  for (const auto& s : rows) {
    OJ j;
    j["id"] = s.id;
    j["title"] = s.title;
    j["channelName"] = s.channel_name;
    j["startedAt"] = s.started_at;
    j["endAt"] = s.end_at;
    j["bytes"] = s.bytes;
    j["durationS"] = s.duration_s;
    if (!s.stream.empty()) j["stream"] = s.stream;
    list.push_back(std::move(j));
  }
  return list;
}

void AdminPairing(App& app, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  bool reset = ReadReset(r);
  auto until = app.OpenPairing(r.context(), reset);
  if (!until) return WriteErr(w, until.error());
  OJ j;
  j["until"] = base::UnixSeconds(*until);
  j["reset"] = reset;
  WriteJSON(w, 200, j);
}

// Only a failing Info ends the request with 500. The other parts are gathered one after the other,
// not as one snapshot, so counts and lists can differ by a recording that starts or ends in
// between.
void AdminStatus(App& app, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const base::Context& ctx = r.context();
  auto info = app.Info("en");
  if (!info) return WriteJSON(w, 500, ErrorJSON({500, "internal", "internal error"}));
  OJ j;
  j["info"] = InfoJSON(*info);
  if (auto devices = app.Store().Devices(ctx, false)) {
    OJ list = OJ::array();
    for (const auto& d : *devices) list.push_back(d);
    j["devices"] = list;
  } else {
    // null says the list could not be read; an empty array says there are no devices.
    j["devices"] = nullptr;
  }
  auto counts = app.Rec().ActiveCount();
  j["recordingsActive"] = counts.recordings;
  j["ingests"] = counts.ingests;
  j["live"] = app.Rec().LiveStatus(ctx);
  j["line"] = app.StatusLine();
  if (auto* d = app.Discovery()) {
    j["discovery"] = d->Status();
  } else {
    j["discovery"] = nullptr;
  }
  j["uptimeS"] = std::chrono::duration_cast<std::chrono::seconds>(app.Clock().Now() - app.StartTime()).count();
  j["recordingsDir"] = app.RecordingsDir();
  j["autostart"] = platform::Autostart();
  j["updateBlocked"] = app.UpdateBlocked(ctx);
  j["nextRecordingAt"] = app.NextRecordingAt(ctx);
  j["relay"] = nullptr;
  if (auto relay = app.RelayStatus()) j["relay"] = RelayStatusJSON(*relay);
  j["inProgress"] = InProgressJSON(app.InProgress(ctx));
  WriteJSON(w, 200, j);
}

// Accepts a full id or the start of one. The full id is looked up first, so an id that is also the
// beginning of others still names its own recording; a prefix has to match exactly one row. For
// example, with a1b2 and a1c3 both scheduled, a1b picks the first and a1 is refused with 409.
void AdminStop(App& app, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  std::string text(base::TrimSpace(r.PathValue("id")));
  if (text.empty()) return WriteJSON(w, 400, ErrorJSON({400, "bad_request", "recording id required"}));
  const base::Context& ctx = r.context();
  std::string id = text;
  auto exact = app.Store().Recording(ctx, text);
  // Only a plain not-found leads to the prefix search. After another store error id is still the
  // text as given, and StopOrCancel decides the outcome.
  if (!exact && base::Is(exact.error(), store::ErrNotFound())) {
    store::RecordingFilter f;
    // Rows in other states are left out, so they neither match nor make a prefix ambiguous.
    f.states = {"recording", "scheduled", "conflict"};
    std::vector<std::string> matches;
    std::string prefix = base::Lower(text);
    if (auto rows = app.Store().ListRecordings(ctx, f)) {
      for (const auto& row : *rows) {
        if (base::Lower(row.id).starts_with(prefix)) matches.push_back(row.id);
      }
    }
    if (matches.empty()) {
      return WriteJSON(w, 404, ErrorJSON({404, "not_found", "no running or upcoming recording with this id"}));
    }
    if (matches.size() > 1) {
      std::string joined;
      for (const auto& m : matches) joined += (joined.empty() ? "" : ", ") + m;
      return WriteJSON(w, 409,
                       ErrorJSON({409, "ambiguous_id", "several recordings start with " + text + ": " + joined}));
    }
    id = matches.front();
  }
  auto out = app.Sched().StopOrCancel(ctx, id);
  if (out.err) return WriteErr(w, out.err);
  WriteJSON(w, 200, OJ(out.result));
}

// Shared by both update routes, which differ in status code and language. The status is read after
// StartUpdate has accepted, so the reply describes the updater after the request rather than
// before it.
void Apply(App& app, httpx::ResponseWriter& w, httpx::ServerRequest& r, int status, const std::string& lang) {
  if (auto err = app.StartUpdate(r.context())) return WriteErr(w, err);
  WriteJSON(w, status, OJ(app.Updates().Status(lang)));
}

// Replies 200 even when the check fails, because the failure is part of the status document and
// not an HTTP error.
void Check(App& app, httpx::ResponseWriter& w, httpx::ServerRequest& r, base::Duration limit,
           const std::string& lang) {
  // The deadline starts before the wait for a check already running.
  auto [ctx, cancel] = base::WithTimeout(r.context(), limit);
  app.Updates().Check(ctx);
  cancel();
  WriteJSON(w, 200, OJ(app.Updates().Status(lang)));
}

}  // namespace

// since and lastError are left out when unset, so a reader must treat both as optional; the
// counters are present even at 0.
OJ RelayStatusJSON(const RelayLinkStatus& s) {
  OJ j;
  j["enabled"] = s.enabled;
  j["state"] = s.state;
  j["url"] = s.url;
  if (s.since != 0) j["since"] = s.since;
  if (!s.last_error.empty()) j["lastError"] = s.last_error;
  j["streams"] = s.streams;
  j["streamsTotal"] = s.streams_total;
  j["bytesIn"] = s.bytes_in;
  j["bytesOut"] = s.bytes_out;
  j["reconnects"] = s.reconnects;
  return j;
}

std::shared_ptr<UpdateControl> UpdaterControl(update::Updater& u) { return std::make_shared<RealUpdates>(u); }

// Turns the updater's known refusals into 409 answers with a code clients can act on, keeping the
// updater's message. Success returns the empty error.
base::Error App::StartUpdate(const base::Context& ctx) {
  base::Error err = updates_->Apply(ctx);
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
    if (base::Is(err, refusal.kind)) return APIErr(409, refusal.code, err.Message());
  }
  return err;
}

// Joins three sources: the rows in state recording from the store, channel names fetched once for
// all rows, and the live state from the recorder. A failed row query looks the same as no
// recordings.
std::vector<InProgressSummary> App::InProgress(const base::Context& ctx) {
  store::RecordingFilter f;
  f.states = {"recording"};
  auto rows = st_->ListRecordings(ctx, f);
  if (!rows || rows->empty()) return {};
  std::vector<std::string> keys;
  for (const auto& row : *rows) keys.push_back(row.channel_key);
  std::map<std::string, std::string> names;
  // Names are an extra: if they cannot be read the summaries still go out, with channel_name
  // empty.
  if (auto got = st_->ChannelNames(ctx, keys)) names = std::move(*got);
  int64_t now = base::UnixSeconds(opts_.clock->Now());
  std::vector<InProgressSummary> out;
  for (const auto& row : *rows) {
    InProgressSummary s;
    s.id = row.id;
    if (auto it = names.find(row.channel_key); it != names.end()) s.channel_name = it->second;
    s.title = row.title.empty() ? s.channel_name : row.title;
    s.started_at = row.started_at;
    s.end_at = row.end_at;
    s.bytes = row.bytes;
    // Computed from the clock while a start time is known: started at 1000 and now 1600 gives 600
    // seconds. Without a start time the stored duration is used.
    s.duration_s = row.started_at > 0 ? now - row.started_at : static_cast<int64_t>(row.duration_s);
    if (auto live = rec_->JobLive(row.id)) s.stream = live->state;
    out.push_back(std::move(s));
  }
  return out;
}

// Without a relay_status callback the result is nullopt, which AdminStatus sends as a null relay.
std::optional<RelayLinkStatus> App::RelayStatus() const {
  if (opts_.relay_status) return opts_.relay_status();
  return std::nullopt;
}

// Administrator routes go through Admin and answer in the system's language; device routes go
// through Auth and answer in the request's. The handlers hold app by reference, so it must outlive
// the router.
void MountAdminRoutes(httpx::Router& router, App& app) {
  auto sys = [] { return i18n::SystemLang(); };
  (void)router.Handle("POST /v1/admin/pairing-window", Admin(app, kPairingBody, [&app](auto& w, auto& r) {
                        AdminPairing(app, w, r);
                      }));
  (void)router.Handle("GET /v1/admin/status",
                      Admin(app, 0, [&app](auto& w, auto& r) { AdminStatus(app, w, r); }));
  (void)router.Handle("POST /v1/admin/recordings/{id}/stop",
                      Admin(app, 0, [&app](auto& w, auto& r) { AdminStop(app, w, r); }));
  (void)router.Handle("POST /v1/admin/update",
                      Admin(app, 0, [&app, sys](auto& w, auto& r) { Apply(app, w, r, 200, sys()); }));
  (void)router.Handle("POST /v1/admin/update/check", Admin(app, 0, [&app, sys](auto& w, auto& r) {
                        Check(app, w, r, app.timings().update_check_admin, sys());
                      }));
  (void)router.Handle("POST /v1/update", Auth(app, 0, [&app](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        Apply(app, w, r, 202, i18n::Lang(r));
                      }));
  (void)router.Handle("POST /v1/update/check",
                      Auth(app, 0, [&app](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                        Check(app, w, r, app.timings().update_check_device, i18n::Lang(r));
                      }));
}

}  // namespace luram::app
