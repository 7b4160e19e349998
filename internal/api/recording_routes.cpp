// The routes of the companion app's scheduling work: previewing and making
// recordings, listing, reading, changing, stopping and deleting them, their
// media, series and team rules, and slot conflicts. The handlers decide
// nothing about scheduling: they decode, call one operation of the
// scheduling service, the recorder or the store, and shape the reply.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/api/api_routes.h"
#include "internal/api/recording_routes.h"
#include "internal/app/api_json.h"
#include "internal/app/list_cache.h"
#include "internal/app/media_source.h"
#include "internal/app/scheduling.h"
#include "internal/app/shown_recording.h"
#include "internal/base/text.h"
#include "internal/recorder/conflicts.h"
#include "internal/recorder/recorder.h"
#include "internal/recorder/recording_json.h"
#include "internal/store/catalogue_store.h"
#include "internal/store/recording_store.h"
#include "internal/store/records_json.h"

namespace luram::api {
namespace {

constexpr int64_t kScheduleBody = 64 * 1024;
constexpr int64_t kSmallBody = 16 * 1024;
constexpr int64_t kPacket = 188;

// The creator text of what a device makes.
std::string Creator(const httpx::ServerRequest& r) {
  const store::Device* d = app::DeviceOf(r);
  return "device:" + (d ? d->id : std::string());
}

// A decimal Unix second with an optional sign: 0 when it is not a number,
// the nearest 64-bit limit when it lies beyond them.
int64_t ParseSince(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (negative)
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

store::RecordingFilter ListFilter(const httpx::ServerRequest& r) {
  store::RecordingFilter f;
  f.profile_id = r.Query("profileId");
  std::string states = r.Query("state");
  std::string_view rest = states;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = base::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) f.states.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  f.updated_since = ParseSince(r.Query("since"));
  return f;
}

void WriteNoContent(httpx::ResponseWriter& w) { w.WriteHeader(204); }

// A JSON array of values, "[]" when there are none.
template <typename T>
app::OJ Array(const std::vector<T>& values) {
  app::OJ a = app::OJ::array();
  for (const auto& v : values) a.push_back(app::OJ(v));
  return a;
}

// The body, decoded: any failure is the 400 of the body reader.
template <typename T>
base::Result<T> ReadBody(httpx::ServerRequest& r, int64_t limit, base::Result<T> (*from)(const nlohmann::json&)) {
  auto j = app::ReadJSONValue(r, limit);
  if (!j) return base::Fail(j.error());
  return from(*j);
}

// The resolve body: {"keep": [ids]}; null, like an absent list, keeps none.
base::Result<std::vector<std::string>> KeepFromJSON(const nlohmann::json& j) {
  std::vector<std::string> keep;
  if (j.is_null()) return keep;
  if (auto err = app::FieldReader(j).Texts("keep", keep).Err()) return base::Fail(err);
  return keep;
}

// ---- Handlers

void PreviewSchedule(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto req = ReadBody(r, kScheduleBody, &app::ScheduleRequestFromJSON);
  if (!req) return app::WriteErr(w, req.error());
  auto p = d.sched->Preview(r.context(), *req);
  if (!p) return app::WriteErr(w, p.error());
  app::WriteJSON(w, 200, app::OJ(*p));
}

void ScheduleRecording(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  // A body that does not decode is refused before the idempotency key is
  // looked at, so that a malformed request is never stored as an answer.
  auto req = ReadBody(r, kScheduleBody, &app::ScheduleRequestFromJSON);
  if (!req) return app::WriteErr(w, req.error());
  Idempotent(*d.api, w, r, "schedule", [&]() -> app::Answer {
    auto s = d.sched->Schedule(r.context(), *req, Creator(r));
    if (!s) return app::ErrBody(s.error());
    return {s->created ? 201 : 200, app::OJ(s->recording)};
  });
}

// A library of years lists thousands of rows: they are read beside other
// requests from a reader, in one walk with their channels' names, and each
// is encoded straight into the reply while the walk goes on. The answer is
// kept until the store's next write, as the same list is asked for again
// and again between writes.
void ListRecordings(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  store::RecordingFilter filter = ListFilter(r);
  std::string key;
  // Taken before the rows are read: a write that the read may miss moves
  // it past what the answer is kept under.
  uint64_t generation = d.recordings->Generation();
  if (d.lists) {
    key = app::ListCache::Key(filter);
    if (auto kept = d.lists->Find(key, generation)) return app::WriteEncodedJSONLine(w, 200, *kept);
  }
  auto out = std::make_shared<std::string>("[");
  bool first = true;
  auto err = d.recordings->EachCommittedRecording(r.context(), filter,
                                                  [&](const store::Recording& row, std::string_view channel_name) {
                                                    if (!first) *out += ',';
                                                    first = false;
                                                    recorder::AppendJSON(*out, row, channel_name);
                                                  });
  if (err) return app::WriteErr(w, err);
  *out += "]\n";
  app::WriteEncodedJSONLine(w, 200, *out);
  if (d.lists) d.lists->Keep(std::move(key), generation, std::move(out));
}

void GetRecording(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto row = d.recordings->Recording(r.context(), r.PathValue("id"));
  if (!row) return app::WriteErr(w, row.error());
  app::WriteJSON(w, 200, app::OJ(app::RecJSON(r.context(), *d.catalogue, *d.recordings, d.rec, *row)));
}

void PatchRecording(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto req = ReadBody(r, kSmallBody, &app::PatchRequestFromJSON);
  if (!req) return app::WriteErr(w, req.error());
  auto rec = d.sched->Patch(r.context(), r.PathValue("id"), *req);
  if (!rec) return app::WriteErr(w, rec.error());
  app::WriteJSON(w, 200, app::OJ(*rec));
}

void DeleteRecording(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  if (auto err = d.sched->Delete(r.context(), r.PathValue("id"))) return app::WriteErr(w, err);
  WriteNoContent(w);
}

void StopRecording(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto out = d.sched->StopOrCancel(r.context(), r.PathValue("id"));
  if (out.err) return app::WriteErr(w, out.err);
  app::WriteJSON(w, 200, app::OJ(out.result));
}

void ServeMedia(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  std::string id = r.PathValue("id");
  auto row = d.recordings->Recording(r.context(), id);
  if (!row) return app::WriteErr(w, row.error());
  app::MediaSource src(*d.recordings, *d.rec, *d.clock, id);
  media::Serve(w, r, src, app::MediaFileName(row->title));
}

void ListRules(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto rules = d.recordings->Rules(r.context());
  if (!rules) return app::WriteErr(w, rules.error());
  app::WriteJSON(w, 200, Array(*rules));
}

void AddRule(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto req = ReadBody(r, kSmallBody, &app::RuleRequestFromJSON);
  if (!req) return app::WriteErr(w, req.error());
  Idempotent(*d.api, w, r, "addRule", [&]() -> app::Answer {
    auto added = d.sched->AddRule(r.context(), *req, Creator(r));
    if (!added) return app::ErrBody(added.error());
    return {201, app::OJ(*added)};
  });
}

void DeleteRule(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  // Only the exact "false" lets the rule take its recordings with it.
  bool keep = r.Query("keepRecordings") != "false";
  if (auto err = d.sched->RemoveRule(r.context(), r.PathValue("id"), keep)) return app::WriteErr(w, err);
  WriteNoContent(w);
}

void ListConflicts(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  app::WriteJSON(w, 200, Array(d.rec->ConflictGroups(r.context())));
}

void ResolveConflict(const RecordingDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto keep = ReadBody(r, kSmallBody, &KeepFromJSON);
  if (!keep) return app::WriteErr(w, keep.error());
  auto group = d.rec->Resolve(r.context(), r.PathValue("id"), *keep);
  if (!group) {
    if (base::Is(group.error(), recorder::ErrGroupNotFound())) {
      return app::WriteJSON(w, 404, app::ErrorJSON({404, "not_found", "conflict group not found (already resolved?)"}));
    }
    return app::WriteErr(w, group.error());
  }
  d.api->Changed();
  app::WriteJSON(w, 200, app::OJ(*group));
}

}  // namespace

}  // namespace luram::api

namespace luram::app {

// ---- The media source

base::Result<media::PartsView> MediaSource::Parts(const base::Context& ctx) {
  auto list = rec_.Parts(ctx, id_);
  if (!list) return base::Fail(list.error());
  media::PartsView out;
  out.growing = list->growing;
  out.parts.reserve(list->parts.size());
  for (auto& p : list->parts) out.parts.push_back({std::move(p.path), p.size});
  return out;
}

int64_t MediaSource::EstimatedTotal(const base::Context& ctx, int64_t written) {
  auto row = recordings_.Recording(ctx, id_);
  if (!row) return 0;
  const int64_t now = base::UnixSeconds(clock_.Now());
  if (now >= row->end_at) return written;
  const int64_t elapsed = now - row->start_at;
  double rate = 1'000'000;
  if (elapsed >= 10 && written > 0) rate = static_cast<double>(written) / static_cast<double>(elapsed);
  double more = rate * static_cast<double>(row->end_at - now) * 1.03;
  // A window far in the future must not overflow the total.
  constexpr int64_t kCap = std::numeric_limits<int64_t>::max() / 2;
  int64_t total = written + (more >= static_cast<double>(kCap) ? kCap : static_cast<int64_t>(more));
  if (total < written) total = written;
  return total - total % api::kPacket;
}

std::string MediaFileName(std::string_view title) {
  std::string name;
  name.reserve(title.size() + 3);
  for (char c : title) {
    if (c != '"') name.push_back(c);
  }
  return name + ".ts";
}

}  // namespace luram::app

namespace luram::api {

void MountRecordingRoutes(httpx::Router& router, const RecordingDeps& deps) {
  auto d = std::make_shared<const RecordingDeps>(deps);
  struct Route {
    const char* pattern;
    int64_t body;
    void (*fn)(const RecordingDeps&, httpx::ResponseWriter&, httpx::ServerRequest&);
  };
  static constexpr Route kRoutes[] = {
      {"POST /v1/schedule/preview", kScheduleBody, &PreviewSchedule},
      {"GET /v1/recordings", 0, &ListRecordings},
      {"POST /v1/recordings", kScheduleBody, &ScheduleRecording},
      {"GET /v1/recordings/{id}", 0, &GetRecording},
      {"PATCH /v1/recordings/{id}", kSmallBody, &PatchRecording},
      {"DELETE /v1/recordings/{id}", 0, &DeleteRecording},
      {"POST /v1/recordings/{id}/stop", 0, &StopRecording},
      {"GET /v1/recordings/{id}/media", 0, &ServeMedia},
      {"GET /v1/rules", 0, &ListRules},
      {"POST /v1/rules", kSmallBody, &AddRule},
      {"DELETE /v1/rules/{id}", 0, &DeleteRule},
      {"GET /v1/conflicts", 0, &ListConflicts},
      {"POST /v1/conflicts/{id}/resolve", kSmallBody, &ResolveConflict},
  };
  for (const auto& route : kRoutes) {
    (void)router.Handle(route.pattern, Auth(*d->api, route.body, Bind(d, route.fn)));
  }
}

}  // namespace luram::api
