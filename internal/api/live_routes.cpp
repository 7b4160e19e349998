// The companion app's live side: the slot picture of every account, the
// relay of a recording in progress, the notice of the app's own provider
// stream, the viewing leases that count the app's playback against an
// account's slots, and the event stream through which the app learns of
// every change without polling.
//
// The relay and the event stream each hold their request's task for as long
// as the client stays; both end when the request's Context does (the client
// left or the server stops).
#include <fmt/format.h>

#include "internal/api/api_routes.h"
#include "internal/api/live_routes.h"
#include "internal/app/api_json.h"
#include "internal/events/hub.h"
#include "internal/httpx/server.h"
#include "internal/ingest/fanout.h"
#include "internal/pairing/manager.h"
#include "internal/recorder/recorder.h"
#include "internal/store/catalogue_store.h"

namespace luram::api {
namespace {

constexpr int64_t kLiveBody = 4096;

// The device on whose behalf a live request acts. A lease is always the
// caller's own: an id in the body or query that names another device would
// let one device hold (or drop) leases under ids it made up, and fill an
// account's slots.
std::string CallerID(const httpx::ServerRequest& r) {
  const store::Device* d = app::DeviceOf(r);
  return d ? d->id : std::string();
}

// The body as one JSON object; null counts as an empty one.
base::Result<nlohmann::json> ReadObject(httpx::ServerRequest& r) {
  auto j = app::ReadJSONValue(r, kLiveBody);
  if (!j) return j;
  if (j->is_null()) return nlohmann::json::object();
  if (!j->is_object()) return base::Fail(app::InvalidJSONBody());
  return j;
}

void GetLiveStatus(const LiveDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  app::WriteJSON(w, 200, app::OJ(d.rec->LiveStatus(r.context())));
}

void StreamLive(const LiveDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  if (r.method() == "HEAD") {
    // Headers only: no relay to hold, and the connection is free at once
    // for the client's next request.
    if (!d.rec->IsRunning(r.PathValue("recordingId"))) {
      return app::WriteErr(w, app::APIErr(404, "not_recording", "this recording is not in progress"));
    }
    w.header().Set("Content-Type", "video/mp2t");
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    return;
  }
  auto relay = d.rec->OpenRelay(r.PathValue("recordingId"));
  if (!relay) return app::WriteErr(w, app::APIErr(404, "not_recording", "this recording is not in progress"));
  httpx::EndOnShutdown(r.context());
  // The relay shows in the account's leases: a "status" event tells the
  // app, now and again when the relay is gone.
  d.api->Changed();
  struct Closer {
    const LiveDeps& d;
    std::function<void()> close;
    ~Closer() {
      close();
      d.api->Changed();
    }
  } closer{d, relay->close};

  w.header().Set("Content-Type", "video/mp2t");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  const bool flush = w.CanFlush();
  // The player learns at once that the stream is there, before the first
  // chunk after the live edge arrives.
  if (flush && w.Flush()) return;
  base::Queue<ingest::Buffer>& chunks = relay->sub->C();
  for (;;) {
    // Ends when the recording's ingest is released, the relay is dropped
    // for lagging, or the client leaves.
    auto chunk = chunks.Pop(r.context());
    if (!chunk) return;
    if (chunk->empty()) continue;
    if (w.Write(std::string_view(reinterpret_cast<const char*>(chunk->data()), chunk->size()))) return;
    if (flush && w.Flush()) return;
  }
}

void NoteLiveView(const LiveDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto body = ReadObject(r);
  if (!body) return app::WriteErr(w, body.error());
  std::string account;
  if (auto err = app::FieldReader(*body).Text("accountId", account).Err()) return app::WriteErr(w, err);
  if (!account.empty()) d.rec->NoteForeignStream(account);
  w.WriteHeader(204);
}

void PutViewing(const LiveDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  auto body = ReadObject(r);
  if (!body) return app::WriteErr(w, body.error());
  // The body's deviceId is decoded, so that one of the wrong type is still
  // refused, but the lease is the caller's whatever it says.
  std::string claimed, account, channel;
  app::FieldReader f(*body);
  f.Text("deviceId", claimed).Text("accountId", account).Text("channelKey", channel);
  if (auto err = f.Err()) return app::WriteErr(w, err);
  std::string device = CallerID(r);
  if (device.empty()) device = claimed;
  if (account.empty() && !channel.empty()) {
    if (auto c = d.catalogue->Channel(r.context(), channel)) account = c->account_id;
  }
  if (account.empty()) {
    return app::WriteErr(w, app::APIErr(400, "bad_request", "accountId or a known channelKey is required"));
  }
  d.rec->PutViewing(device, account, channel);
  w.WriteHeader(204);
}

void DeleteViewing(const LiveDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  std::string device = CallerID(r);
  if (device.empty()) device = r.Query("deviceId");
  d.rec->DeleteViewing(device);
  w.WriteHeader(204);
}

// Writes one event of the stream and flushes it; false once the client
// cannot be written to.
bool WriteEvent(const LiveDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r, events::Event ev) {
  if (ev.kind == events::kStatus && ev.status.empty()) {
    // Rule planning and the mover publish "status" with a data part only;
    // the app always expects the slot picture beside it.
    app::OJ status = d.rec->LiveStatus(r.context());
    ev.status = events::RawJSON(status.dump(-1, ' ', false, app::OJ::error_handler_t::replace));
  }
  if (w.Write(fmt::format("event: {}\ndata: {}\n\n", ev.kind, events::EventJSON(ev)))) return false;
  return !w.Flush();
}

void StreamEvents(const LiveDeps& d, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  if (!w.CanFlush()) return httpx::PlainError(w, 500, "streaming unsupported");
  httpx::EndOnShutdown(r.context());
  // Released when this handler returns, however it does.
  events::Subscription sub = d.hub->Subscribe();
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);

  events::Event first;
  first.kind = std::string(events::kStatus);
  first.at = base::UnixSeconds(d.clock->Now());
  if (!WriteEvent(d, w, r, std::move(first))) return;
  const base::Time now = d.clock->Now();
  if (const base::Time until = d.api->Pairing().Until(); until > now) {
    events::Event window;
    window.kind = std::string(events::kPairingWindow);
    window.at = base::UnixSeconds(now);
    window.data = events::RawJSON(fmt::format(R"({{"open":true,"until":{}}})", base::UnixSeconds(until)));
    // A failure shows at the next write.
    (void)WriteEvent(d, w, r, std::move(window));
  }

  const base::Duration every = d.keep_alive;
  auto next_tick = std::chrono::steady_clock::now() + every;
  for (;;) {
    int got = base::WaitAny(r.context(), base::SteadyRemaining(next_tick), {sub.Ready()});
    if (got == base::kWaitDone) return;
    if (got == base::kWaitTimeout) {
      // A fixed rhythm, like a ticker's: events in between do not move it,
      // and ticks missed while a write blocked are not made up.
      const auto now_steady = std::chrono::steady_clock::now();
      while (next_tick <= now_steady) next_tick += every;
      if (w.Write(": keep-alive\n\n") || w.Flush()) return;
      continue;
    }
    auto ev = sub.TryNext();
    if (!ev) {
      if (sub.Ended()) return;
      continue;
    }
    if (!WriteEvent(d, w, r, std::move(*ev))) return;
  }
}

}  // namespace

void MountLiveRoutes(httpx::Router& router, const LiveDeps& deps) {
  auto d = std::make_shared<const LiveDeps>(deps);
  (void)router.Handle("GET /v1/live/status", Auth(*d->api, 0, Bind(d, GetLiveStatus)));
  (void)router.Handle("GET /v1/live/{recordingId}/stream", Auth(*d->api, 0, Bind(d, StreamLive)));
  (void)router.Handle("POST /v1/live/notice", Auth(*d->api, kLiveBody, Bind(d, NoteLiveView)));
  (void)router.Handle("PUT /v1/viewing", Auth(*d->api, kLiveBody, Bind(d, PutViewing)));
  (void)router.Handle("DELETE /v1/viewing", Auth(*d->api, 0, Bind(d, DeleteViewing)));
  (void)router.Handle("GET /v1/events", Auth(*d->api, 0, Bind(d, StreamEvents)));
}

}  // namespace luram::api
