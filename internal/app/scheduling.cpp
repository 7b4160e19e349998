/*
 * Turns schedule, change, stop and rule requests into rows in the store and has the recorder plan
 * them. JSON bodies become request structs; BuildRecording makes an uninserted row from one, which
 * Preview hands to the planner and Schedule inserts. The recorder may start a pending row at any
 * moment, so decisions that depend on a row being pending are taken again under the recorder's
 * lock, through Mutate or LockRecordings. Reallocate follows once the set of pending rows, a
 * window or a priority has changed, and replies then show the row as read afterwards.
 */
#include "internal/app/scheduling.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/app/api_error.h"
#include "internal/app/api_fields.h"
#include "internal/app/handoffs.h"
#include "internal/app/shown_recording.h"
#include "internal/base/text.h"
#include "internal/recorder/recorder.h"
#include "internal/recorder/recording_json.h"
#include "internal/sched/sched.h"
#include "internal/store/records_json.h"
#include "internal/store/store.h"

namespace luram::app {

using OJ = nlohmann::ordered_json;

namespace {

// ---- Request decoding

// A body of null decodes as an empty request; anything else but an object
// does not decode.
bool IsRequestObject(const nlohmann::json& j) { return j.is_object() || j.is_null(); }

template <typename T>
base::Result<T> ParseWith(std::string_view body, base::Result<T> (*from)(const nlohmann::json&)) {
  // With exceptions off, the parser reports malformed text as a discarded value, which gets the
  // same error as a body of the wrong shape.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail(InvalidJSONBody());
  return from(j);
}

// ---- Time bounds

// The latest Unix second a base::Time holds (nanoseconds in 64 bits: the
// year 2262). Request numbers that enter time arithmetic are kept within it
// and so is every time they lead to, so that no sum or difference of a few
// such values overflows here or in the recorder and planner that read the
// rows.
constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(base::Time::duration::max()).count();

bool InRange(int64_t v) { return v >= -kMaxSeconds && v <= kMaxSeconds; }

// a + b when the exact sum stays within the bound.
std::optional<int64_t> AddTime(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum) || !InRange(sum)) return std::nullopt;
  return sum;
}

// a - b when the exact difference stays within the bound.
std::optional<int64_t> SubTime(int64_t a, int64_t b) {
  int64_t diff;
  if (__builtin_sub_overflow(a, b, &diff) || !InRange(diff)) return std::nullopt;
  return diff;
}

base::Error OutOfRange(std::string_view field) {
  return APIErr(400, "bad_request", std::string(field) + " out of range");
}

// A padding from a request: negative means the settings whatever its size,
// a positive one must stay within the bound.
base::Error CheckPad(const std::optional<int64_t>& pad, std::string_view field) {
  if (pad && *pad > kMaxSeconds) return OutOfRange(field);
  return {};
}

// ---- States

bool Pending(const std::string& state) { return state == "scheduled" || state == "conflict"; }
// The states with recording still ahead or under way. Delete goes on to remove a library item only
// in a state outside these.
bool Active(const std::string& state) { return Pending(state) || state == "recording"; }

// The state the engine gives a "recording" row whose job is gone.
std::string RecorderFinal(const store::Recording& row) { return row.bytes != 0 ? "done" : "failed"; }

base::Error RecordingNotFound() { return APIErr(404, "not_found", "recording not found"); }

// Other errors, and no error, pass through unchanged, so callers can wrap a result without testing
// it first.
base::Error NotFoundAsAPI(const base::Error& err) {
  if (base::Is(err, store::ErrNotFound())) return RecordingNotFound();
  return err;
}

// A delete the recorder refused because the recording's files are on the
// recordings disk that is away: the user can mend that by connecting it,
// so it is said as such, not as an internal error.
base::Error DeleteErrorAsAPI(const base::Error& err) {
  if (base::Is(err, recorder::ErrDiskMissing())) {
    return APIErr(503, "disk_missing", std::string(recorder::kDetailDiskMissing));
  }
  return NotFoundAsAPI(err);
}

}  // namespace

base::Result<ScheduleRequest> ScheduleRequestFromJSON(const nlohmann::json& j) {
  ScheduleRequest r;
  if (!IsRequestObject(j)) return base::Fail(InvalidJSONBody());
  // A null body gives the defaults; what is missing is refused later, by BuildRecording.
  if (j.is_null()) return r;
  FieldReader f(j);
  f.Text("profileId", r.profile_id)
      .Text("channelKey", r.channel_key)
      .Int("durationS", r.duration_s)
      .Int("padBeforeS", r.pad_before_s)
      .Int("padAfterS", r.pad_after_s)
      .Bool("followEPG", r.follow_epg)
      .Text("sportEventId", r.sport_event_id)
      .Int("priority", r.priority);
  if (auto err = f.Err()) return base::Fail(err);
  if (auto c = j.find("channel"); c != j.end() && !c->is_null()) {
    auto ch = store::ChannelFromJSON(*c);
    if (!ch) return base::Fail(InvalidJSONBody());
    r.channel = std::move(*ch);
  }
  // Object can record an error of its own, so f is asked once more after it; pf keeps the errors
  // of the nested fields.
  if (const nlohmann::json* p = f.Object("programme")) {
    FieldReader pf(*p);
    ProgrammeRequest prog;
    pf.Text("epgId", prog.epg_id)
        .Int("start", prog.start)
        .Int("stop", prog.stop)
        .Text("title", prog.title)
        .Text("subTitle", prog.sub_title)
        .Text("episodeNum", prog.episode_num)
        .Text("iconURL", prog.icon_url);
    if (auto err = pf.Err()) return base::Fail(err);
    r.programme = std::move(prog);
  }
  if (auto err = f.Err()) return base::Fail(err);
  return r;
}

// Fields left out stay unset, which lets Patch tell no change from a change to 0.
base::Result<PatchRequest> PatchRequestFromJSON(const nlohmann::json& j) {
  PatchRequest r;
  if (!IsRequestObject(j)) return base::Fail(InvalidJSONBody());
  if (j.is_null()) return r;
  FieldReader f(j);
  f.Int("padBeforeS", r.pad_before_s)
      .Int("padAfterS", r.pad_after_s)
      .Int("extendS", r.extend_s)
      .Int("priority", r.priority)
      .Bool("watched", r.watched);
  if (auto err = f.Err()) return base::Fail(err);
  return r;
}

base::Result<RuleRequest> RuleRequestFromJSON(const nlohmann::json& j) {
  RuleRequest r;
  if (!IsRequestObject(j)) return base::Fail(InvalidJSONBody());
  if (j.is_null()) return r;
  FieldReader f(j);
  f.Text("kind", r.kind)
      .Text("profileId", r.profile_id)
      .Text("seriesKey", r.series_key)
      .Text("title", r.title)
      .Text("channelKey", r.channel_key)
      .Bool("newOnly", r.new_only)
      .Int("keepLast", r.keep_last)
      .Text("teamId", r.team_id)
      .Text("teamName", r.team_name)
      .Text("sport", r.sport)
      .Text("leagueId", r.league_id)
      .Text("country", r.country)
      .Int("padBeforeS", r.pad_before_s)
      .Int("padAfterS", r.pad_after_s);
  if (auto err = f.Err()) return base::Fail(err);
  return r;
}

base::Result<ScheduleRequest> ParseScheduleRequest(std::string_view body) {
  return ParseWith<ScheduleRequest>(body, &ScheduleRequestFromJSON);
}
base::Result<PatchRequest> ParsePatchRequest(std::string_view body) {
  return ParseWith<PatchRequest>(body, &PatchRequestFromJSON);
}
base::Result<RuleRequest> ParseRuleRequest(std::string_view body) {
  return ParseWith<RuleRequest>(body, &RuleRequestFromJSON);
}

// Both lists are created before they are filled, so an empty one appears as [] and not as null;
// fallback is left out when there is none.
void to_json(OJ& j, const SchedulePreview& p) {
  j = OJ::object();
  j["ok"] = p.ok;
  j["conflicts"] = OJ::array();
  for (const auto& g : p.conflicts) j["conflicts"].push_back(g);
  j["warnings"] = OJ::array();
  for (const auto& w : p.warnings) j["warnings"].push_back(w);
  if (p.fallback) j["fallback"] = *p.fallback;
}

// Empty fields are left out: for an id the store does not know, StopOrCancel fills in only id and
// result.
void to_json(OJ& j, const StopResult& r) {
  j = OJ::object();
  if (!r.id.empty()) j["id"] = r.id;
  if (!r.title.empty()) j["title"] = r.title;
  if (!r.state.empty()) j["state"] = r.state;
  j["result"] = r.result;
}

void to_json(OJ& j, const DeleteItemResult& r) {
  j = OJ::object();
  j["id"] = r.id;
  j["result"] = r.result;
}

void to_json(OJ& j, const RuleAdded& r) {
  j = OJ::object();
  j["rule"] = r.rule;
  j["preview"] = r.preview;
}

// ---- The service

base::Result<std::unique_ptr<Scheduling>> Scheduling::New(SchedulingDeps deps) {
  // Only store and recorder are required. A missing clock becomes the system clock; settings,
  // changes and plan_team_rule may be missing too and are tested where they are used.
  if (!deps.store) return base::Fail(base::Errorf("scheduling: no store"));
  if (!deps.recorder) return base::Fail(base::Errorf("scheduling: no recorder"));
  return std::unique_ptr<Scheduling>(new Scheduling(std::move(deps)));
}

Scheduling::Scheduling(SchedulingDeps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &base::SystemClock();
}

int64_t Scheduling::NowUnix() const { return base::UnixSeconds(deps_.clock->Now()); }

std::pair<int64_t, int64_t> Scheduling::Pads() const {
  return deps_.settings ? deps_.settings->Pads() : recorder::DefaultPads();
}

void Scheduling::Changed() const {
  if (deps_.changes) deps_.changes->Changed();
}

recorder::RecordingJSON Scheduling::View(const base::Context& ctx, const store::Recording& row) const {
  return RecJSON(ctx, *deps_.store, deps_.recorder, row);
}

// Settles channel and account first, then the pads, then the window: from the programme, or
// without one from now and durationS. The recording itself is not inserted here, but a channel
// sent in the body may be stored, for a preview too.
base::Result<BuiltRecording> Scheduling::BuildRecording(const base::Context& ctx, const ScheduleRequest& req,
                                                        const std::string& creator) {
  store::Store& st = *deps_.store;
  const int64_t now = NowUnix();
  if (base::TrimSpace(req.channel_key).empty()) {
    return base::Fail(APIErr(400, "bad_request", "channelKey is required"));
  }
  if (auto err = CheckPad(req.pad_before_s, "padBeforeS")) return base::Fail(err);
  if (auto err = CheckPad(req.pad_after_s, "padAfterS")) return base::Fail(err);

  auto ch = st.Channel(ctx, req.channel_key);
  // The body's channel counts only when the store gives none and both keys agree. It is stored and
  // read back, so the rest works on the store's copy.
  if (!ch && req.channel && req.channel->stable_key == req.channel_key) {
    const store::Channel& body = *req.channel;
    // A body channel without account or stream reference cannot be
    // recorded from; it is ignored.
    if (!body.account_id.empty() && !body.stream_ref.empty()) {
      if (!st.Account(ctx, body.account_id)) {
        return base::Fail(APIErr(422, "unknown_account", "the channel's account is not configured (PUT /v1/sources)"));
      }
      if (!st.UpsertChannel(ctx, body)) ch = st.Channel(ctx, req.channel_key);
    }
  }
  if (!ch) return base::Fail(APIErr(422, "unknown_channel", "channel not in the pushed index (PUT /v1/channels)"));
  if (!st.Account(ctx, ch->account_id)) {
    return base::Fail(APIErr(422, "unknown_account", "the channel's account is not configured (PUT /v1/sources)"));
  }

  auto [def_before, def_after] = Pads();
  // An absent or negative pad takes the settings' value, while 0 is a choice of its own: with a
  // default of 120, -1 gives 120 and 0 gives 0.
  const int64_t before = req.pad_before_s && *req.pad_before_s >= 0 ? *req.pad_before_s : def_before;
  const int64_t after = req.pad_after_s && *req.pad_after_s >= 0 ? *req.pad_after_s : def_after;

  BuiltRecording out;
  store::Recording& r = out.row;
  r.profile_id = req.profile_id.empty() ? "default" : req.profile_id;
  r.channel_key = ch->stable_key;
  r.account_id = ch->account_id;
  r.sport_event_id = req.sport_event_id;
  r.pad_before_s = before;
  r.pad_after_s = after;
  r.state = "scheduled";
  r.priority = req.priority;
  r.created_by = creator;
  r.follow_epg = req.follow_epg.value_or(true);

  if (req.programme) {
    ProgrammeRequest p = *req.programme;
    const std::string epg = p.epg_id.empty() ? ch->epg_id : p.epg_id;
    if (!epg.empty() && p.start > 0) {
      // The guide only fills what the request left blank: a start of 1000 without a stop takes the
      // stop of the guide's entry at 1000. A miss is just a warning, unless the stop is then still
      // missing at the check below.
      if (auto g = st.ProgrammeAt(ctx, epg, p.start)) {
        if (p.stop == 0) p.stop = g->stop;
        if (p.title.empty()) p.title = g->title;
        if (p.sub_title.empty()) p.sub_title = g->sub_title;
        if (p.episode_num.empty()) p.episode_num = g->episode_num;
        if (p.icon_url.empty()) p.icon_url = g->icon_url;
      } else {
        out.warnings.push_back("no_epg");
      }
    }
    if (!(p.start > 0 && p.stop > p.start)) {
      return base::Fail(APIErr(400, "bad_request", "programme.start/stop required (or durationS)"));
    }
    // The stop lies after the start by now, so this one test bounds both.
    if (p.stop > kMaxSeconds) return base::Fail(OutOfRange("programme.start/stop"));
    // The pads may also come from stored settings, which are used as stored.
    if (!SubTime(p.start, before)) return base::Fail(OutOfRange("padBeforeS"));
    if (!AddTime(p.stop, after)) return base::Fail(OutOfRange("padAfterS"));
    // The two checks above come first because Window returns a plain span and cannot report an
    // overflow.
    sched::Span w = sched::Window(p.start, p.stop, before, after);
    r.epg_id = epg;
    r.prog_start = p.start;
    r.prog_stop = p.stop;
    r.title = p.title;
    r.sub_title = p.sub_title;
    r.episode_num = p.episode_num;
    r.icon_url = p.icon_url;
    r.start_at = w.start;
    r.end_at = w.end;
    if (epg.empty()) r.follow_epg = false;
  } else {
    // A recording by duration starts now, without pads or programme times. Its prog_start stays
    // unset, which tells Patch to shift end_at directly and Schedule not to look for a duplicate.
    // The cap of 86400 seconds is 24 hours.
    if (req.duration_s <= 0) {
      return base::Fail(APIErr(400, "bad_request", "durationS is required without programme"));
    }
    if (req.duration_s > 86400) return base::Fail(APIErr(400, "bad_request", "durationS > 24 h"));
    r.start_at = now;
    r.end_at = now + req.duration_s;
    r.pad_before_s = 0;
    r.pad_after_s = 0;
    r.follow_epg = false;
    r.title = ch->name;
    if (!ch->epg_id.empty()) {
      // The broadcast on air now names the recording.
      auto on_air = st.ProgrammesFor(ctx, ch->epg_id, now, now + 1);
      if (on_air && !on_air->empty()) {
        const store::Programme& g = on_air->front();
        r.title = g.title;
        r.sub_title = g.sub_title;
        r.episode_num = g.episode_num;
        r.icon_url = g.icon_url;
        r.epg_id = ch->epg_id;
      }
    }
    // epg_id is set above only when a broadcast is on air, so this covers a channel without a
    // guide id as well as a guide with nothing for this moment.
    if (r.epg_id.empty()) out.warnings.push_back("no_epg");
  }

  // The guide's title may be empty, so the channel's name is the last resort; it must be settled
  // before the series key is derived from it.
  if (r.title.empty()) r.title = ch->name;
  r.series_key = sched::SeriesKey(r.title);
  // The row's end counts, pads included: with end_at 1300 the request passes at 1299 and is
  // refused at 1300.
  if (r.end_at <= now) return base::Fail(APIErr(422, "programme_over", "this programme has already ended"));
  return out;
}

// Plans the built row without inserting it. ok speaks of conflicts only and can be true beside
// warnings; the builder's warnings come before the planner's.
base::Result<SchedulePreview> Scheduling::Preview(const base::Context& ctx, const ScheduleRequest& req) {
  auto built = BuildRecording(ctx, req, "");
  if (!built) return base::Fail(built.error());
  recorder::Preview p = deps_.recorder->PreviewWithFallback(ctx, built->row);
  SchedulePreview out;
  out.ok = p.groups.empty();
  out.conflicts = std::move(p.groups);
  out.warnings = std::move(built->warnings);
  for (auto& w : p.warnings) out.warnings.push_back(std::move(w));
  out.fallback = std::move(p.fallback);
  return out;
}

base::Result<Scheduled> Scheduling::Schedule(const base::Context& ctx, const ScheduleRequest& req,
                                             const std::string& creator) {
  auto built = BuildRecording(ctx, req, creator);
  if (!built) return base::Fail(built.error());
  store::Recording row = std::move(built->row);
  store::Store& st = *deps_.store;

  std::optional<store::Recording> existing;
  base::Error insert_err;
  // The check and the insert under one hold of the recordings lock: two
  // identical requests, or a planner pass, cannot slip in between.
  deps_.recorder->LockRecordings([&] {
    // Rows are the same when channel, programme start and profile agree. Finished and cancelled
    // ones are not compared, so a programme can be scheduled again after a cancel. Recordings by
    // duration have no programme start and are not compared either.
    if (row.prog_start > 0) {
      store::RecordingFilter f;
      f.states = {"scheduled", "conflict", "recording"};
      if (auto rows = st.ListRecordings(ctx, f)) {
        for (auto& r : *rows) {
          if (r.channel_key == row.channel_key && r.prog_start == row.prog_start && r.profile_id == row.profile_id) {
            existing = std::move(r);
            break;
          }
        }
      }
    }
    if (!existing) insert_err = st.InsertRecording(ctx, row);
  });
  // The reply is the row that already stands, with false for "nothing created"; the new request's
  // pads and priority are dropped.
  if (existing) return Scheduled{View(ctx, *existing), false};
  if (insert_err) return base::Fail(insert_err);

  // The new row has to be planned among the others, and the reply comes from a fresh read because
  // that may have changed it. The read relies on InsertRecording to set row.id, as BuildRecording
  // does not.
  deps_.recorder->Reallocate(ctx);
  auto stored = st.Recording(ctx, row.id);
  if (!stored) return base::Fail(stored.error());
  return Scheduled{View(ctx, *stored), true};
}

// Works on a copy of the row inside Mutate and hands it back only when the checks have passed, so
// a refused request changes nothing. The callback can only answer true or false; the reason for a
// refusal leaves through refused.
base::Result<recorder::RecordingJSON> Scheduling::Patch(const base::Context& ctx, const std::string& id,
                                                        const PatchRequest& req) {
  if (auto err = CheckPad(req.pad_before_s, "padBeforeS")) return base::Fail(err);
  if (auto err = CheckPad(req.pad_after_s, "padAfterS")) return base::Fail(err);
  // A shortening of any size only brings the pad down to 0; a lengthening
  // must stay within the bound.
  if (req.extend_s && *req.extend_s > kMaxSeconds) return base::Fail(OutOfRange("extendS"));

  const int64_t now = NowUnix();
  bool reallocate = false;
  base::Error refused;
  auto m = deps_.recorder->Mutate(ctx, id, [&](store::Recording& row) {
    store::Recording r = row;
    std::optional<int64_t> pad_before = req.pad_before_s;
    std::optional<int64_t> pad_after = req.pad_after_s;
    // extendS is relative to the stored after-pad and replaces padAfterS: 300 with -600 gives
    // -300, cut to 0. When the sum overflows, a shortening still ends at 0, and a lengthening is
    // set just past the bound so that the next test refuses it.
    if (req.extend_s) {
      int64_t sum;
      if (__builtin_add_overflow(r.pad_after_s, *req.extend_s, &sum)) sum = *req.extend_s < 0 ? 0 : kMaxSeconds + 1;
      if (sum > kMaxSeconds) {
        refused = OutOfRange("extendS");
        return false;
      }
      pad_after = std::max<int64_t>(sum, 0);
    }
    bool window = false;
    if (pad_before || pad_after) {
      const int64_t old_after = r.pad_after_s;
      // A negative pad leaves the stored one as it is here, unlike in a new request, where it
      // selects the settings.
      if (pad_before && *pad_before >= 0) r.pad_before_s = *pad_before;
      if (pad_after && *pad_after >= 0) r.pad_after_s = *pad_after;
      // Without programme times the end can only be shifted by the difference: raising the
      // after-pad from 0 to 600 moves end_at from 5000 to 5600. A row that is no longer active
      // stores the pad and keeps its end.
      if (r.prog_start == 0) {
        if (r.pad_after_s != old_after && Active(r.state)) {
          auto delta = SubTime(r.pad_after_s, old_after);
          auto end = delta ? AddTime(r.end_at, *delta) : std::nullopt;
          if (!end) {
            refused = OutOfRange(req.extend_s ? "extendS" : "padAfterS");
            return false;
          }
          int64_t new_end = *end;
          // A running recording cannot end in the past; one shortened too far ends now.
          if (r.state == "recording") new_end = std::max(new_end, now);
          if (new_end > r.start_at) r.end_at = new_end;
          window = true;
        }
      } else {
        // With a programme, both edges are computed afresh from its times, so sending the same pad
        // twice does not add up: stop 5000 with an after-pad of 600 gives 5600 each time.
        auto start = SubTime(r.prog_start, r.pad_before_s);
        auto end = AddTime(r.prog_stop, r.pad_after_s);
        if (!start || !end) {
          refused = OutOfRange(!start ? "padBeforeS" : req.extend_s ? "extendS" : "padAfterS");
          return false;
        }
        if (Pending(r.state)) {
          r.start_at = *start;
          r.end_at = *end;
        } else if (r.state == "recording") {
          // The start of a running recording has passed, so only its end moves, and not to before
          // now.
          r.end_at = std::max(*end, now);
        }
        window = true;
      }
    }
    if (req.priority) r.priority = *req.priority;
    if (req.watched) r.watched_at = *req.watched ? now : 0;
    // The watched mark alone does not touch the plan and needs no reallocation.
    reallocate = window || req.priority.has_value();
    row = std::move(r);
    return true;
  });
  if (refused) return base::Fail(refused);
  if (!m.row) return base::Fail(NotFoundAsAPI(m.err));
  if (m.err) return base::Fail(m.err);

  store::Recording row = std::move(*m.row);
  if (reallocate) {
    deps_.recorder->Reallocate(ctx);
    if (auto fresh = deps_.store->Recording(ctx, id)) row = std::move(*fresh);
  }
  Changed();
  return View(ctx, row);
}

// What happens depends on the state: a pending recording is cancelled, a running one is stopped
// and its files stay, any other is removed from the library. Getting rid of a running recording
// therefore takes a second call once it has ended.
base::Error Scheduling::Delete(const base::Context& ctx, const std::string& id) {
  recorder::Recorder& rec = *deps_.recorder;
  auto row = deps_.store->Recording(ctx, id);
  if (!row) return NotFoundAsAPI(row.error());
  std::string state = row->state;

  if (Pending(state)) {
    // The recorder may start the recording between the read and the lock;
    // a row that is running by then is stopped below instead of being
    // marked cancelled under a running job.
    base::Error err = CancelPending(ctx, id, state);
    if (state.empty() || Pending(state)) return NotFoundAsAPI(err);
    // Finished meanwhile: nothing is left to cancel, and its files stay.
    if (state != "recording") return {};
  }

  if (state == "recording") {
    // False means there was no job to stop, so the row gets its final state here: done if bytes
    // were written, failed if not.
    if (!rec.StopRecording(id)) {
      auto m = rec.Mutate(ctx, id, [&](store::Recording& r) {
        // A job that ended meanwhile has already given the row its state.
        if (r.state != "recording") return false;
        r.state = RecorderFinal(r);
        return true;
      });
      if (m.err) {
        Changed();
        return NotFoundAsAPI(m.err);
      }
    }
    const int64_t now = NowUnix();
    // A planned end still ahead is pulled back to now; one already past stays. The stop has been
    // dealt with by this point, so a row that vanished meanwhile is no error.
    auto m = rec.Mutate(ctx, id, [&](store::Recording& r) {
      if (r.end_at <= now) return false;
      r.end_at = now;
      return true;
    });
    Changed();
    if (m.err && !base::Is(m.err, store::ErrNotFound())) return m.err;
    return {};
  }

  auto err = rec.DeleteLibraryItem(ctx, id);
  Changed();
  return DeleteErrorAsAPI(err);
}

// state returns what the row held under the lock before the change, or empty without a row. After
// a successful cancel it therefore still reads scheduled or conflict; any other state tells the
// caller that the row was left alone.
base::Error Scheduling::CancelPending(const base::Context& ctx, const std::string& id, std::string& state) {
  state.clear();
  auto m = deps_.recorder->Mutate(ctx, id, [&](store::Recording& r) {
    state = r.state;
    if (!Pending(r.state)) return false;
    r.state = "cancelled";
    return true;
  });
  if (!m.row) state.clear();
  if (state.empty() || Pending(state)) {
    deps_.recorder->Reallocate(ctx);
    Changed();
  }
  return m.err;
}

StopOutcome Scheduling::StopOrCancel(const base::Context& ctx, const std::string& id) {
  StopOutcome out;
  out.result.id = id;
  auto row = deps_.store->Recording(ctx, id);
  if (!row) {
    if (base::Is(row.error(), store::ErrNotFound())) {
      out.result.result = "nothing_to_cancel";
    } else {
      out.err = row.error();
    }
    return out;
  }
  out.result.id = row->id;
  out.result.title = row->title;
  if (!Active(row->state)) {
    out.result.state = row->state;
    out.result.result = "already_finished";
    return out;
  }
  // The result follows the state seen before Delete, while state is read again afterwards.
  out.result.result = row->state == "recording" ? "stopped" : "cancelled";
  out.err = Delete(ctx, id);
  if (auto fresh = deps_.store->Recording(ctx, id)) out.result.state = fresh->state;
  return out;
}

DeleteOutcome Scheduling::DeleteRecordings(const base::Context& ctx, const std::vector<std::string>& ids) {
  DeleteOutcome out;
  std::set<std::string> seen;
  // Keeps the first error for the caller; each id still gets its own result, and one failure does
  // not stop the rest.
  auto fail = [&](const base::Error& err) {
    if (!out.err) out.err = err;
    return "error";
  };
  for (const auto& raw : ids) {
    std::string id(base::TrimSpace(raw));
    // Blank and repeated ids are dropped after trimming: " a", "a" and "" give one result, for a.
    if (id.empty() || !seen.insert(id).second) continue;
    std::string result;
    auto row = deps_.store->Recording(ctx, id);
    if (!row) {
      result = base::Is(row.error(), store::ErrNotFound()) ? "not_found" : fail(row.error());
    } else {
      std::string state = row->state;
      base::Error err;
      // A pending row is cancelled only when it is still pending under the
      // lock: one the recorder started meanwhile is left running.
      if (Pending(state)) err = CancelPending(ctx, id, state);
      if (state.empty()) {
        result = base::Is(err, store::ErrNotFound()) ? "not_found" : fail(err);
      } else if (Pending(state)) {
        result = err ? fail(err) : "cancelled";
      } else if (state == "recording") {
        // Unlike Delete, the bulk delete does not stop a running recording.
        result = "recording_in_progress";
      } else {
        err = deps_.recorder->DeleteLibraryItem(ctx, id);
        // A row that is gone by the time of its delete counts as deleted.
        result = !err || base::Is(err, store::ErrNotFound()) ? "deleted" : fail(DeleteErrorAsAPI(err));
      }
    }
    out.results.push_back({id, result});
  }
  Changed();
  return out;
}

base::Result<RuleAdded> Scheduling::AddRule(const base::Context& ctx, const RuleRequest& req,
                                            const std::string& creator) {
  store::Rule rule;
  rule.kind = req.kind;
  rule.profile_id = req.profile_id.empty() ? "default" : req.profile_id;
  rule.channel_key = req.channel_key;
  rule.keep_last = req.keep_last;
  rule.team_id = req.team_id;
  rule.team_name = req.team_name;
  rule.sport = req.sport;
  rule.league_id = req.league_id;
  rule.country = req.country;
  rule.title = req.title;
  rule.new_only = req.new_only.value_or(true);
  // An absent pad is stored as -1, which keeps it apart from a chosen pad of 0.
  rule.pad_before_s = req.pad_before_s.value_or(-1);
  rule.pad_after_s = req.pad_after_s.value_or(-1);
  rule.created_by = creator;
  rule.enabled = true;

  if (rule.kind == "team") {
    rule.team_id = std::string(base::TrimSpace(rule.team_id));
    rule.team_name = std::string(base::TrimSpace(rule.team_name));
    if (rule.team_id.empty()) return base::Fail(APIErr(400, "bad_request", "teamId is required for a team rule"));
    if (rule.title.empty()) rule.title = rule.team_name;
  } else if (rule.kind == "series") {
    // The emptiness tests run on the folded text, so a seriesKey that folds to nothing falls back
    // to the title, and a title that does so too is refused.
    rule.series_key = sched::Fold(req.series_key);
    if (rule.series_key.empty()) rule.series_key = sched::Fold(req.title);
    if (rule.series_key.empty()) return base::Fail(APIErr(400, "bad_request", "seriesKey or title is required"));
    if (rule.title.empty()) rule.title = req.series_key;
  } else {
    return base::Fail(APIErr(400, "bad_request", "kind must be series or team"));
  }
  if (auto err = CheckPad(req.pad_before_s, "padBeforeS")) return base::Fail(err);
  if (auto err = CheckPad(req.pad_after_s, "padAfterS")) return base::Fail(err);
  // Has to come before the insert, or a team rule would be stored that nothing here can plan.
  if (rule.kind == "team" && !deps_.plan_team_rule) {
    return base::Fail(APIErr(400, "bad_request", "team rules are not available on this server yet"));
  }

  if (auto err = deps_.store->InsertRule(ctx, rule)) return base::Fail(err);

  RuleAdded out;
  if (rule.kind == "team") {
    // Planning gets 20 seconds at most. The rule is stored by now, so a plan cut short does not
    // undo it.
    auto [plan_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
    TeamRulePlan plan = deps_.plan_team_rule(plan_ctx, true, rule);
    cancel();
    for (auto& w : plan.warnings) out.preview.warnings.push_back(std::move(w));
  } else if (deps_.recorder->ExpandRuleNow(ctx, rule) == 0) {
    out.preview.warnings.push_back("no_epg");
  }

  // Conflicts are looked up after the expansion, because only then can they include the rule's own
  // recordings. Groups without one of those are left out.
  for (auto& g : deps_.recorder->ConflictGroups(ctx)) {
    bool mine = std::any_of(g.recordings.begin(), g.recordings.end(),
                            [&](const recorder::RecordingJSON& r) { return r.rule_id == rule.id; });
    if (mine) out.preview.conflicts.push_back(std::move(g));
  }
  out.preview.ok = out.preview.conflicts.empty();
  out.rule = std::move(rule);
  Changed();
  return out;
}

// keep spares running and finished recordings only; pending ones are removed either way. Without
// keep, a running one is stopped and then deleted like a finished one.
base::Error Scheduling::RemoveRule(const base::Context& ctx, const std::string& id, bool keep) {
  store::Store& st = *deps_.store;
  recorder::Recorder& rec = *deps_.recorder;
  auto deleted = st.DeleteRule(ctx, id);
  if (!deleted) return deleted.error();
  if (!*deleted) return APIErr(404, "not_found", "rule not found");

  store::RecordingFilter f;
  f.rule_id = id;
  std::vector<store::Recording> rows;
  if (auto list = st.ListRecordings(ctx, f)) rows = std::move(*list);
  for (const auto& listed : rows) {
    std::string state = listed.state;
    if (Pending(state)) {
      // Read again under the lock: a recording the recorder started since
      // the listing is running now and is handled as such.
      rec.LockRecordings([&] {
        auto fresh = st.Recording(ctx, listed.id);
        if (!fresh) {
          state.clear();
          return;
        }
        state = fresh->state;
        if (Pending(state)) (void)st.DeleteRecording(ctx, listed.id);
      });
      if (state.empty() || Pending(state)) continue;
    }
    if (keep) continue;
    if (state == "recording") (void)rec.StopRecording(listed.id);
    (void)rec.DeleteLibraryItem(ctx, listed.id);
  }
  rec.Reallocate(ctx);
  Changed();
  return {};
}

}  // namespace luram::app
