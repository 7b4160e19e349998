/*
 * Serves the browser page's JSON API: state, searches, recordings, the page password, updates,
 * pairing, devices and autostart. WebAPIHandler builds one shared context from the dependencies
 * and a router, registers the routes and returns a handler that sends each request through Gate.
 * Gate demands a tunnel session and holds a "setup" session to two requests; the router then calls
 * the route function. Routes with a body read it through ReadWebJSON, act on the scheduler, store
 * or runtime, and reply with JSON. Routes that change the web record load and save it under the
 * runtime's record lock.
 */
#include "internal/webremote/web_api.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "internal/app/api_json.h"
#include "internal/app/handoffs.h"
#include "internal/app/media_source.h"
#include "internal/app/scheduling.h"
#include "internal/app/shown_recording.h"
#include "internal/app/state_view.h"
#include "internal/base/text.h"
#include "internal/diskx/diskx.h"
#include "internal/help/help.h"
#include "internal/httpx/router.h"
#include "internal/i18n/i18n.h"
#include "internal/media/serve.h"
#include "internal/pairing/manager.h"
#include "internal/platform/platform.h"
#include "internal/recorder/recorder.h"
#include "internal/store/store.h"
#include "internal/update/status_json.h"
#include "internal/webremote/web_api_json.h"
#include "internal/webremote/web_remote.h"
#include "internal/webtunnel/server.h"

// File-local names live in a namespace of their own: the unity build puts
// this file beside the other web files of the component.
namespace luram::webremote::webapi {
namespace {

using webtunnel::Session;
using webtunnel::Trust;

constexpr int64_t kFinishedKept = 2592000;  // 30 days
constexpr int64_t kGuideWindow = 691200;    // 8 days
// 24 hours, the longest span for a recording asked for by times alone.
constexpr int64_t kManualLongest = 86400;
// 30 minutes, used when the request names no seconds.
constexpr int64_t kExtendDefault = 1800;
// 6 hours, applied in both directions because negative values are accepted too.
constexpr int64_t kExtendLongest = 21600;

// Shared by all route functions for as long as the handler lives. The routes in the router point
// back to this object, so router and dependencies have to stay together in it.
struct Ctx {
  WebAPIDeps d;
  httpx::Router router;
};

// ---- Replies

void Err(httpx::ResponseWriter& w, int status, std::string_view code, std::string_view message,
         const app::OJ& extra = app::OJ::object()) {
  app::OJ inner;
  inner["code"] = code;
  inner["message"] = message;
  // Extra fields land beside code and message inside "error"; one with either name would replace
  // it.
  for (const auto& [k, v] : extra.items()) inner[k] = v;
  app::WriteJSON(w, status, app::OJ{{"error", std::move(inner)}});
}

void Fail(httpx::ResponseWriter& w, const base::Error& err) {
  // The status and code come from the error itself, so routes use this for errors passed up from
  // other components and Err for their own refusals.
  app::APIError e = app::ReplyError(err);
  Err(w, e.status, e.code, e.message);
}

// The default session is a fallback: Gate has already refused requests without one before a route
// runs.
Session SessionOf(const httpx::ServerRequest& r) { return webtunnel::SessionFrom(r.context()).value_or(Session{}); }

int64_t Now(const Ctx& c) { return base::UnixSeconds(c.d.clock->Now()); }

// ---- Bodies

// The body's first JSON value decoded into value, read through the limit;
// false after the 4xx went out. A read that fails says nothing of the data
// before it: a body that its pace or its connection ended is answered as
// such, any other failed read as a body that does not read.
template <typename T>
bool ReadWebJSON(httpx::ResponseWriter& w, httpx::ServerRequest& r, T& value, void (*read)(app::FieldReader&, T&)) {
  std::string buf;
  char chunk[16384];
  // Each read asks for no more than the room left, so buf cannot pass the limit. With 1000 bytes
  // of room, the next read is cut from 16384 to 1000.
  while (buf.size() < kWebBodyLimit) {
    auto n = r.ReadBody(chunk, std::min(sizeof chunk, kWebBodyLimit - buf.size()));
    if (!n) {
      base::Error cut = app::BodyCutError(n.error());
      Fail(w, cut ? cut : app::InvalidJSONBody());
      return false;
    }
    if (*n == 0) break;
    buf.append(chunk, *n);
  }
  if (auto err = DecodeWebBody(buf, value, read)) {
    Fail(w, err);
    return false;
  }
  return true;
}

// ---- JSON of the state

app::OJ WebJSON(const WebRemote& rec) {
  app::OJ j;
  // A record that is not active is shown as "code", whatever kind it stores. The salt, the
  // verifier and the iteration count are not part of this view.
  j["kind"] = rec.Active() ? rec.kind : "code";
  j["changedAt"] = rec.changed_at;
  j["version"] = rec.version;
  j["enabled"] = rec.enabled;
  j["tag"] = rec.tag;
  j["left"] = rec.left;
  return j;
}

// The updater's status as its own JSON form writes it, less the check time
// and the automatic switch, which the page does not show; its keys in the
// order listed here.
app::OJ UpdateJSON(const update::Status& s) {
  const app::OJ all = s;
  app::OJ j;
  // This list is the choice of fields: one added to the updater's status reaches the page once its
  // key is added here.
  for (const char* key : {"current", "available", "canApply", "state", "how", "error"}) j[key] = all.at(key);
  return j;
}

app::OJ PairingJSON(const Ctx& c, const Session& s, const std::string& lang) {
  app::OJ j;
  j["open"] = c.d.pairing->IsOpen();
  const base::Time until = c.d.pairing->Until();
  // A default time means that no end is set; it is sent as 0 and not converted.
  j["until"] = until == base::Time{} ? int64_t{0} : base::UnixSeconds(until);
  // The same test as in Pairing, so the page can tell beforehand what that route will refuse.
  j["canPair"] = s.trust != Trust::kRemote;
  j["howTo"] = help::HowToPair(lang, platform::PlatformName());
  j["fingerprint"] = c.d.fingerprint;
  return j;
}

app::OJ AutostartJSON(const std::string& lang) {
  platform::AutostartState st = platform::Autostart();
  app::OJ j;
  // Also true without support when there is a text in how, so the page still has something to
  // show.
  j["known"] = st.supported || !st.how.empty();
  j["on"] = st.enabled;
  j["supported"] = st.supported;
  j["how"] = help::AutostartHow(lang, st.how);
  return j;
}

app::OJ WebChannelJSON(const store::Channel& ch) {
  app::OJ j;
  j["key"] = ch.stable_key;
  j["name"] = ch.name;
  j["logo"] = ch.logo_url;
  j["group"] = ch.category;
  return j;
}

app::OJ ProgrammeJSON(const store::ProgrammeHit& hit) {
  const store::Programme& p = hit.programme;
  app::OJ j;
  j["epgId"] = p.epg_id;
  j["start"] = p.start;
  j["stop"] = p.stop;
  j["title"] = p.title;
  j["subTitle"] = p.sub_title;
  j["episodeNum"] = p.episode_num;
  j["category"] = p.category;
  j["icon"] = p.icon_url;
  j["channel"] = WebChannelJSON(hit.channel);
  return j;
}

// Collects the open recordings and those finished within the last 30 days into one list ordered by
// start. A query that fails adds no rows, so the state reply still goes out with what the others
// gave.
app::OJ Recordings(const Ctx& c, const base::Context& ctx) {
  app::OJ out = app::OJ::array();
  const int64_t now = Now(c);
  store::RecordingFilter active, finished;
  active.states = {"recording", "scheduled", "conflict"};
  finished.states = {"done", "partial", "failed", "cancelled"};
  // Set on the finished filter alone; the open recordings are asked for without an age limit.
  finished.ended_since = now - kFinishedKept;
  std::vector<store::Recording> rows;
  if (auto got = c.d.store->ListRecordings(ctx, active)) rows = std::move(*got);
  if (auto got = c.d.store->ListRecordings(ctx, finished)) {
    rows.insert(rows.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  // Stable, so among rows with the same start the open ones stay ahead of the finished ones, as
  // they were appended.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const store::Recording& a, const store::Recording& b) { return a.start_at < b.start_at; });
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) keys.push_back(row.channel_key);
  std::map<std::string, std::string> names;
  // One lookup for all rows instead of one for each. If it fails, names stays empty and the rows
  // go out without names.
  if (auto got = c.d.store->ChannelNames(ctx, std::span<const std::string>(keys))) names = std::move(*got);
  for (const auto& row : rows) {
    auto found = names.find(row.channel_key);
    // A view into names, which must not change while the loop runs.
    const std::string_view name = found == names.end() ? std::string_view() : found->second;
    if (row.state != "recording") {
      out.push_back(app::OJ(recorder::ToJSON(row, name)));
      continue;
    }
    // Only a running row has incidents its job has not stored yet.
    recorder::RecordingJSON view = recorder::ToJSON(app::WithPendingIncidents(c.d.rec, row), name);
    // Counts the stored segments of a running row; if the query fails, the value from ToJSON
    // stays.
    if (auto segs = c.d.store->Segments(ctx, row.id)) view.segments = static_cast<int64_t>(segs->size());
    app::OJ j = app::OJ(view);
    const int64_t duration = row.started_at > 0 ? now - row.started_at : 0;
    // There may be no figures for a row still stored as "recording"; the reply then carries an
    // empty state and 0 reconnects.
    std::optional<recorder::JobFigures> figures = c.d.rec->JobLive(row.id);
    app::OJ live;
    live["bytes"] = row.bytes;
    live["durationS"] = duration;
    // The average since the start, in whole kilobits per second: 450000000 bytes in 600 s give
    // 6000000 bits per second, so 6000. The test keeps a recording in its first second from
    // dividing by zero.
    live["kbps"] = duration > 0 ? row.bytes * 8 / duration / 1000 : int64_t{0};
    live["ingestState"] = figures ? figures->state : "";
    live["reconnects"] = figures ? figures->reconnects : int64_t{0};
    live["incidents"] = view.incidents.size();
    j["live"] = std::move(live);
    out.push_back(std::move(j));
  }
  return out;
}

// ---- Routes

void State(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const std::string lang = i18n::Lang(r);
  const Session s = SessionOf(r);
  const base::Context& ctx = r.context();
  app::ServerInfo info;
  // On failure info keeps its default values and the reply still goes out, so one failing part
  // does not blank the page.
  if (auto got = c.d.state->Info(lang)) info = std::move(*got);
  app::OJ server;
  server["sid"] = info.sid;
  server["name"] = info.name;
  server["version"] = info.version;
  server["platform"] = info.platform;
  // The free space starts from the figure in info and is replaced when the disk can be read. The
  // total has no such fallback and stays 0 otherwise.
  uint64_t free = info.disk_free_bytes, total = 0;
  if (auto usage = diskx::Stat(c.d.settings->RecordingsDir())) {
    free = usage->free;
    total = usage->total;
  }
  server["diskFree"] = free;
  server["diskTotal"] = total;
  if (c.d.updates) server["update"] = UpdateJSON(c.d.updates->Status(lang));

  app::OJ j;
  j["server"] = std::move(server);
  j["now"] = Now(c);
  j["session"] = app::OJ{{"kind", s.kind}, {"trust", webtunnel::TrustString(s.trust)}};
  j["web"] = WebJSON(c.d.web->Load(ctx));
  std::optional<app::RelayLinkStatus> relay;
  if (c.d.relay_status) relay = c.d.relay_status();
  // null says that there is no relay status at all, which differs from a relay that reports itself
  // as not enabled.
  j["relay"] = relay ? app::OJ{{"enabled", relay->enabled}, {"state", relay->state}} : app::OJ(nullptr);
  j["recordings"] = app::OJ::array();
  j["devices"] = app::OJ::array();
  // A setup session keeps the two empty arrays set above and gets no pairing or autostart key.
  // Anything added for the page that such a session should not see belongs inside this block.
  if (s.kind != "setup") {
    j["recordings"] = Recordings(c, ctx);
    j["pairing"] = PairingJSON(c, s, lang);
    if (auto devices = c.d.store->Devices(ctx, false)) {
      for (const auto& d : *devices) {
        j["devices"].push_back(
            app::OJ{{"id", d.id}, {"name", d.name}, {"platform", d.platform}, {"lastSeen", d.last_seen}});
      }
    }
    j["autostart"] = AutostartJSON(lang);
  }
  app::WriteJSON(w, 200, j);
}

void Channels(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto found = c.d.store->SearchChannels(r.context(), r.Query("q"), 200);
  if (!found) return Fail(w, found.error());
  app::OJ list = app::OJ::array();
  for (const auto& ch : *found) list.push_back(WebChannelJSON(ch));
  app::WriteJSON(w, 200, app::OJ{{"channels", std::move(list)}});
}

void Programmes(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const int64_t now = Now(c);
  // Searches from now to 8 days ahead, both taken from one clock reading.
  auto found = c.d.store->SearchProgrammes(r.context(), r.Query("q"), now, now + kGuideWindow, 60);
  if (!found) return Fail(w, found.error());
  app::OJ list = app::OJ::array();
  for (const auto& hit : *found) list.push_back(ProgrammeJSON(hit));
  app::WriteJSON(w, 200, app::OJ{{"programmes", std::move(list)}});
}

// Accepts either a guide programme or plain times. Complete guide data wins; if any of it is
// missing or out of order, the plain times are tried. When neither fits, req.programme stays
// unset, and that single test further down refuses every bad combination.
void Schedule(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  WebScheduleBody b;
  if (!ReadWebJSON(w, r, b, &ReadWebSchedule)) return;
  app::ScheduleRequest req;
  req.channel_key = b.channel_key;
  app::ProgrammeRequest prog;
  prog.title = WebTitle(b.title);
  if (b.channel_key.empty()) {
    // Neither path: refused below.
  } else if (!b.epg_id.empty() && 0 < b.prog_start && b.prog_start < b.prog_stop) {
    prog.epg_id = b.epg_id;
    prog.start = b.prog_start;
    prog.stop = b.prog_stop;
    req.programme = std::move(prog);
  } else if (0 < b.start_at && b.start_at < b.end_at && b.end_at - b.start_at <= kManualLongest) {
    // No epg_id is set on this path. Following the guide and both paddings are switched off, so
    // the request covers just the given span. The limit is inclusive: 1000 to 87400 is 86400 s and
    // passes, 1000 to 87401 does not.
    prog.start = b.start_at;
    prog.stop = b.end_at;
    req.programme = std::move(prog);
    req.follow_epg = false;
    req.pad_before_s = 0;
    req.pad_after_s = 0;
  }
  if (!req.programme) return Err(w, 400, "bad_request", "channelKey, startAt < endAt (24 h at most) are required");
  auto done = c.d.sched->Schedule(r.context(), req, "web");
  if (!done) return Fail(w, done.error());
  c.d.log("web: {} scheduled from the page ({})", base::Quote(done->recording.title), SessionOf(r).String());
  // 201 goes out when the scheduler made a new recording, 200 when it reports that it did not.
  app::WriteJSON(w, done->created ? 201 : 200, app::OJ(done->recording));
}

void Stop(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const std::string id = r.PathValue("id");
  // The scheduler decides between stopping and cancelling; its result word is passed on to the log
  // and the reply.
  app::StopOutcome out = c.d.sched->StopOrCancel(r.context(), id);
  if (out.err) return Fail(w, out.err);
  c.d.log("web: {} {} from the page ({})", out.result.result, id, SessionOf(r).String());
  app::WriteJSON(w, 200, app::OJ(out.result));
}

void Extend(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  WebExtendBody b;
  // A declared length of 0 skips reading, so a request without a body gets the default extension.
  // Any other length, given or unknown, has to decode.
  if (r.content_length() != 0 && !ReadWebJSON(w, r, b, &ReadWebExtend)) return;
  const int64_t seconds = b.seconds.value_or(kExtendDefault);
  // Tested after the default is filled in. 0 is refused because it would change nothing; -21600
  // and 21600 themselves pass.
  if (seconds == 0 || seconds < -kExtendLongest || seconds > kExtendLongest) {
    return Err(w, 400, "bad_request", "seconds must be within ±6 h");
  }
  const std::string id = r.PathValue("id");
  app::PatchRequest req;
  req.extend_s = seconds;
  auto changed = c.d.sched->Patch(r.context(), id, req);
  if (!changed) return Fail(w, changed.error());
  c.d.log("web: {} extended by {} s from the page", id, seconds);
  app::WriteJSON(w, 200, app::OJ(*changed));
}

void Delete(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const std::string id = r.PathValue("id");
  app::DeleteOutcome out = c.d.sched->DeleteRecordings(r.context(), {id});
  // The scheduler takes a list and answers for each recording, so with one id the first result is
  // the answer. An empty list counts as not found, which also guards the uses of front() below.
  const std::string result = out.results.empty() ? "not_found" : out.results.front().result;
  if (result == "not_found") return Err(w, 404, "not_found", "recording not found");
  if (result == "recording_in_progress") return Err(w, 409, "recording_in_progress", "stop the recording first");
  // Any other word is a failure whose reason is in out.err.
  if (result != "cancelled" && result != "deleted") return Fail(w, out.err);
  c.d.log("web: {} {} from the page", result, out.results.front().id);
  app::WriteJSON(w, 200, app::OJ(out.results.front()));
}

// A recording's parts without the final-size guess: the page is never
// given a length that the recording may not reach.
class GrowingSource final : public media::Source {
 public:
  GrowingSource(const Ctx& c, std::string id) : inner_(*c.d.store, *c.d.rec, *c.d.clock, std::move(id)) {}
  // Only Parts is passed on. Whatever else media::Source offers keeps its base behaviour, which is
  // what leaves out the final-size guess of the inner source.
  base::Result<media::PartsView> Parts(const base::Context& ctx) override { return inner_.Parts(ctx); }

 private:
  app::MediaSource inner_;
};

void Media(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const std::string id = r.PathValue("id");
  // Read first so that an unknown id is answered with the store's error before any media goes out;
  // the title then gives the file name.
  auto row = c.d.store->Recording(r.context(), id);
  if (!row) return Fail(w, row.error());
  GrowingSource src(c, id);
  media::Serve(w, r, src, app::MediaFileName(row->title));
}

void Password(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  WebRecordIn in;
  if (!ReadWebJSON(w, r, in, &ReadWebRecordIn)) return;
  // Set after decoding, so the body cannot choose the kind and the validation judges the record as
  // a password.
  in.kind = "password";
  if (auto err = ValidateWebRecord(in)) return Fail(w, err);
  WebRuntime& web = *c.d.web;
  const base::Context& ctx = r.context();
  WebRemote cur, next;
  {
    // Loading, testing the version and saving must share one lock. Otherwise two requests could
    // both see version 4, both bring 5, and the later save would replace the first one unnoticed.
    std::scoped_lock lock(web.record_mu());
    cur = web.Load(ctx);
    if (cur.tag.empty()) return Err(w, 409, "no_remote", "turn on remote access in Luram Connect first");
    // Refuses a page that worked from an older record and tells it the current version, so that it
    // can try again with that plus 1.
    if (in.version != cur.version + 1) {
      return Err(w, 409, "bad_version", "version must be the current one + 1", app::OJ{{"current", cur.version}});
    }
    // Starting from a copy keeps the fields that a password does not touch. cur stays as it was,
    // because the log line below needs the old kind.
    next = cur;
    next.kind = "password";
    next.salt = in.salt;
    next.verifier = in.verifier;
    next.iter = in.iter;
    next.version = in.version;
    next.changed_at = Now(c);
    if (auto err = web.Save(ctx, next)) return Fail(w, err);
  }
  c.d.log("web: page password {} (v{}, {})", cur.kind == "setup" ? "chosen" : "changed", next.version,
          SessionOf(r).String());
  app::WriteJSON(w, 200, app::OJ{{"web", WebJSON(next)}});
}

void Update(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  if (!c.d.updates) return Err(w, 409, "update_unsupported", "updates are not available on this server");
  if (auto err = StartUpdate(*c.d.updates, r.context())) return Fail(w, err);
  c.d.log("web: update started from the page ({})", SessionOf(r).String());
  // 202 because the update has only been started. The status is read after the start, so the reply
  // does not show the one from before.
  app::WriteJSON(w, 202, app::OJ{{"update", UpdateJSON(c.d.updates->Status(i18n::Lang(r)))}});
}

void Pairing(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const Session s = SessionOf(r);
  // canPair in the state only informs the page; the refusal itself happens here.
  if (s.trust == Trust::kRemote) {
    return Err(w, 403, "forbidden_remote", "pairing opens only from the home network");
  }
  if (auto opened = c.d.pairing->Open(r.context(), false); !opened) return Fail(w, opened.error());
  c.d.log("web: pairing window opened from the page ({})", s.String());
  app::WriteJSON(w, 200, app::OJ{{"pairing", PairingJSON(c, s, i18n::Lang(r))}});
}

void Revoke(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  const std::string id = r.PathValue("id");
  auto revoked = c.d.store->RevokeDevice(r.context(), id);
  if (!revoked) return Fail(w, revoked.error());
  // A missing device is not an error to the store: the call succeeds with false, which becomes 404
  // here.
  if (!*revoked) return Err(w, 404, "not_found", "device not found");
  c.d.log("web: device {} revoked from the page ({})", id, SessionOf(r).String());
  // Sent after the store has the change, so whoever reacts to it reads the new state. The notifier
  // is optional.
  if (c.d.changes) c.d.changes->Changed();
  w.WriteHeader(204);
}

void Autostart(const Ctx&, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  WebAutostartBody b;
  if (!ReadWebJSON(w, r, b, &ReadWebAutostart)) return;
  // A missing "on" is told apart from false, so an incomplete body does not switch autostart off.
  if (!b.on) return Err(w, 400, "bad_request", "on is required");
  if (base::Error err = platform::SetAutostart(*b.on)) {
    // Startup managed elsewhere is a conflict that the page cannot resolve, so it gets its own
    // code; every other failure counts as denied.
    if (base::Is(err, platform::ErrStartupManaged())) return Err(w, 409, "autostart_unsupported", err.Message());
    return Err(w, 403, "autostart_denied", err.Message());
  }
  // The state is read again from the platform, so the reply shows what took effect and not what
  // was asked for.
  app::WriteJSON(w, 200, app::OJ{{"autostart", AutostartJSON(i18n::Lang(r))}});
}

void Leave(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  WebRuntime& web = *c.d.web;
  WebRemote rec;
  {
    // The same lock as in Password, so that neither route saves over a change the other has just
    // made.
    std::scoped_lock lock(web.record_mu());
    rec = web.Load(r.context());
    rec.enabled = false;
    // The record is marked and kept, not erased: its kind, tag and version remain as loaded.
    rec.left = true;
    if (auto err = web.Save(r.context(), rec)) return Fail(w, err);
  }
  c.d.log("web: server removed from the web page ({})", SessionOf(r).String());
  app::WriteJSON(w, 200, app::OJ{{"web", WebJSON(rec)}});
}

// ---- The gate

void Gate(const Ctx& c, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  std::optional<Session> s = webtunnel::SessionFrom(r.context());
  // Without a session the request did not come through the tunnel, and no route may see it.
  if (!s) return Err(w, 403, "forbidden", "tunnel only");
  // Names what a setup session may do, not what it may not, so a route added later stays closed to
  // it. Method and path must both match: a GET of /api/password is refused.
  if (s->kind == "setup" && !(r.method() == "GET" && r.path() == "/api/state") &&
      !(r.method() == "POST" && r.path() == "/api/password")) {
    return Err(w, 403, "setup_only", "choose your password first");
  }
  c.router.Serve(w, r);
}

}  // namespace

base::Result<httpx::Handler> Build(WebAPIDeps deps, const std::function<void(httpx::Router&)>& extra) {
  auto c = std::make_shared<Ctx>();
  c->d = std::move(deps);
  using Route = void (*)(const Ctx&, httpx::ResponseWriter&, httpx::ServerRequest&);
  const std::pair<const char*, Route> routes[] = {
      {"GET /api/state", &State},
      {"GET /api/channels", &Channels},
      {"GET /api/programmes", &Programmes},
      {"POST /api/recordings", &Schedule},
      {"POST /api/recordings/{id}/stop", &Stop},
      {"POST /api/recordings/{id}/extend", &Extend},
      {"DELETE /api/recordings/{id}", &Delete},
      {"GET /api/recordings/{id}/media", &Media},
      {"POST /api/password", &Password},
      {"POST /api/update", &Update},
      {"POST /api/pairing", &Pairing},
      {"DELETE /api/devices/{id}", &Revoke},
      {"POST /api/autostart", &Autostart},
      {"POST /api/web/leave", &Leave},
  };
  // A plain pointer on purpose: the router lives inside the context, so a shared pointer held by
  // its routes would make the context own itself and never be freed.
  const Ctx* self = c.get();
  for (const auto& [pattern, route] : routes) {
    (void)c->router.Handle(pattern,
                           [self, route](httpx::ResponseWriter& w, httpx::ServerRequest& r) { route(*self, w, r); });
  }
  (void)c->router.Handle(
      "/", [](httpx::ResponseWriter& w, httpx::ServerRequest&) { Err(w, 404, "not_found", "no such route"); });
  // Extra routes join the same router, so they too are reached only through Gate.
  if (extra) extra(c->router);
  // The results of Handle are dropped above; the router keeps its error, and one test here, after
  // the extra routes, covers all of them.
  if (c->router.Err()) return base::Fail(base::Wrap(c->router.Err(), "web api routes"));
  // The handler's shared pointer keeps the context alive, and with it the plain pointers held by
  // the routes.
  return [c](httpx::ResponseWriter& w, httpx::ServerRequest& r) { Gate(*c, w, r); };
}

}  // namespace luram::webremote::webapi

namespace luram::webremote {

base::Result<httpx::Handler> WebAPIHandler(WebAPIDeps deps, const std::function<void(httpx::Router&)>& extra) {
  return webapi::Build(std::move(deps), extra);
}

}  // namespace luram::webremote
