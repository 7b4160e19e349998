// The live routes and the event stream on a running server over real HTTPS
// on loopback: leases that only their own device can change, the first
// events of a stream and its keep-alive, the relay of a recording that is
// not running, and, with the real ingest reading an ffmpeg-made stream
// behind nginx, a recording watched live by ffprobe while a client follows
// its events, after which the server's threads and subscribers are back to
// where they were.
#include "internal/server/server.h"

#include "internal/api/event_stream_test.h"
#include "internal/server/app_fixture_test.h"
#include "internal/server/app_testing.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/events/hub.h"
#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/ffmpeg.h"
#include "internal/testutil/nginx.h"
#include "internal/testutil/tempdir.h"

namespace luram::api {
namespace {

using namespace std::chrono_literals;
using apptest::Block;
using apptest::EventStream;
using nlohmann::json;

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

// The thread count once it has held still for 300 ms (at most 5 s).
int SteadyThreadCount() {
  int last = ThreadCount(), same = 0;
  for (int i = 0; i < 100 && same < 6; i++) {
    std::this_thread::sleep_for(50ms);
    int now = ThreadCount();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

std::string ThreadNames() {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm;
      if (FILE* f = fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r")) {
        char buf[64] = {};
        if (fgets(buf, sizeof buf, f)) comm = buf;
        fclose(f);
      }
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      out += comm + ",";
    }
    closedir(d);
  }
  return out;
}

// The holders of an account in a live status: "holder channelKey" each.
std::vector<std::string> Holders(json status, const std::string& account) {
  std::vector<std::string> out;
  if (!status.contains("accounts")) return out;
  for (auto& a : status["accounts"]) {
    if (a.value("accountId", "") != account) continue;
    for (const auto& l : a["leases"]) out.push_back(l.value("holder", "") + " " + l.value("channelKey", ""));
  }
  return out;
}

bool HasRelay(json status) {
  for (auto& a : status["accounts"]) {
    for (const auto& l : a["leases"]) {
      if (l.value("holder", "").starts_with("relay:")) return true;
    }
  }
  return false;
}

class LiveServer : public server::AppTest {
 protected:
  void TearDown() override {
    Stop();
    server::AppTest::TearDown();
  }

  server::Options BaseOptions(const base::Clock* clock) {
    server::Options o = server::AppTest::BaseOptions();
    o.clock = clock;
    // Only changes publish "status" here, soon after them.
    o.status.every = 1h;
    o.status.clock = &base::SystemClock();
    o.status.change_delay = 50ms;
    recorder::Timings rt;
    rt.step = 100ms;
    rt.flush = 200ms;
    rt.disk = 100ms;
    o.recorder.timings = rt;
    return o;
  }
  void Start(server::Options o) {
    ASSERT_NO_FATAL_FAILURE(Build(server::apptest::LoopbackConfig(dir), std::move(o)));
    ASSERT_NO_FATAL_FAILURE(server::AppTest::Start());
  }
  // The event streams leave before the server stops.
  void Stop() {
    streams.clear();
    client.reset();
    server::AppTest::Stop();
  }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(app->APIAddr().port) + path;
  }

  // A paired device's token; pairing closes the window, which is left so.
  std::string Pair(const std::string& device_id) {
    EXPECT_TRUE(app->Pairing().Open(base::Context(), false));
    auto p = app->Pairing().Pair(base::Context(), device_id, device_id, "ios", "", "");
    EXPECT_TRUE(p) << p.error().Message();
    return p ? p->device_token : "";
  }
  void Seed(const std::string& stream_url = "http://127.0.0.1:1/none") {
    store::Account a;
    a.id = "a";
    a.kind = "m3u";
    a.name = "Home";
    a.max_slots = 2;
    ASSERT_FALSE(app->Store().ReplaceAccounts(base::Context(), {a}, "test"));
    for (const char* key : {"k1", "k2"}) {
      store::Channel c;
      c.stable_key = key;
      c.account_id = "a";
      c.name = std::string("Channel ") + key;
      c.stream_ref = stream_url;
      ASSERT_FALSE(app->Store().UpsertChannel(base::Context(), c));
    }
  }

  server::apptest::APIReply Do(const std::string& method, const std::string& path, const std::string& token,
                               const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return server::AppTest::Do(method, path, body, std::move(headers));
  }
  json LiveStatus(const std::string& token) {
    server::apptest::APIReply r = Do("GET", "/v1/live/status", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON();
  }
  // Waits until the server has published nothing for 200 ms (the start's
  // own changes are out), at most 3 s.
  void Settle() {
    events::Subscription sub = app->Hub().Subscribe();
    for (int i = 0; i < 15 && sub.Next(base::Context(), 200ms); i++) {
    }
  }
  EventStream& Watch(const std::string& token) {
    streams.push_back(std::make_unique<EventStream>(app->Identity().CertPEM(), URL("/v1/events"), token));
    return *streams.back();
  }

  std::vector<std::unique_ptr<EventStream>> streams;
};

TEST_F(LiveServer, LeasesBelongToTheDeviceThatAsks) {
  Start(BaseOptions(&clock));
  Seed();
  const std::string a = Pair("devA"), b = Pair("devB");
  ASSERT_EQ(Do("PUT", "/v1/viewing", a, R"({"accountId":"a","channelKey":"k1"})").status, 204);

  // Whatever id B names, the lease it makes or drops is its own.
  const struct {
    const char* body;
    std::vector<std::string> holders;
  } puts[] = {
      {R"({"channelKey":"k2"})", {"viewing:devA k1", "viewing:devB k2"}},
      {R"({"deviceId":"devA","accountId":"a","channelKey":"k2"})", {"viewing:devA k1", "viewing:devB k2"}},
      {R"({"deviceId":"invented-7","channelKey":"k1"})", {"viewing:devA k1", "viewing:devB k1"}},
  };
  for (const auto& c : puts) {
    SCOPED_TRACE(c.body);
    server::apptest::APIReply r = Do("PUT", "/v1/viewing", b, c.body);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(Holders(LiveStatus(b), "a"), c.holders);
  }
  // Both devices watch k1 on their own provider connections: one slot.
  EXPECT_EQ(LiveStatus(b)["accounts"][0]["usedSlots"], 1);

  EXPECT_EQ(Do("DELETE", "/v1/viewing?deviceId=devA", b).status, 204);
  EXPECT_EQ(Holders(LiveStatus(a), "a"), (std::vector<std::string>{"viewing:devA k1"}));
  EXPECT_EQ(Do("DELETE", "/v1/viewing", a).status, 204);
  EXPECT_TRUE(Holders(LiveStatus(a), "a").empty());
  EXPECT_EQ(Do("GET", "/v1/live/status", "").status, 401);
}

TEST_F(LiveServer, BodiesThatMakeNoLeaseOrNotice) {
  Start(BaseOptions(&clock));
  Seed();
  const std::string t = Pair("devA");
  const std::string big = R"({"accountId":"a","pad":")" + std::string(4096, 'x') + R"("})";
  const struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* message;  // "" for a 204
  } cases[] = {
      {"PUT", "/v1/viewing", R"({"channelKey":"nope"})", 400, "accountId or a known channelKey is required"},
      {"PUT", "/v1/viewing", "{}", 400, "accountId or a known channelKey is required"},
      {"PUT", "/v1/viewing", "not json", 400, "invalid JSON body"},
      {"PUT", "/v1/viewing", R"({"accountId":5})", 400, "invalid JSON body"},
      {"PUT", "/v1/viewing", R"(["a"])", 400, "invalid JSON body"},
      {"PUT", "/v1/viewing", big, 400, "invalid JSON body"},
      {"POST", "/v1/live/notice", big, 400, "invalid JSON body"},
      {"POST", "/v1/live/notice", R"({"accountId":true})", 400, "invalid JSON body"},
      {"POST", "/v1/live/notice", R"({"accountId":""})", 204, ""},
      {"POST", "/v1/live/notice", R"({"accountId":"unknown","other":1})", 204, ""},
      {"POST", "/v1/live/notice", R"({"accountId":"a"})", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body.substr(0, 40));
    server::apptest::APIReply r = Do(c.method, c.path, t, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.JSON(), (json{{"code", "bad_request"}, {"message", c.message}}));
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_TRUE(Holders(LiveStatus(t), "a").empty());
}

TEST_F(LiveServer, AStreamOpensWithStatusThenThePairingWindowOnlyWhileOpen) {
  server::Options o = BaseOptions(&clock);
  o.routes.event_keep_alive = 300ms;
  Start(std::move(o));
  Seed();
  const std::string t = Pair("devA");
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "window open" : "window closed");
    if (open) {
      ASSERT_TRUE(app->Pairing().Open(base::Context(), false));
    } else {
      app->Pairing().Close(base::Context());
    }
    Settle();
    EventStream& s = Watch(t);
    ASSERT_EQ(s.status(), 200);
    EXPECT_EQ(s.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(s.Header("Cache-Control"), "no-store");
    EXPECT_EQ(s.Header("X-Accel-Buffering"), "no");
    auto first = s.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "status");
    EXPECT_EQ(first->data["kind"], "status");
    EXPECT_EQ(first->data["at"], 1'800'000'000);
    EXPECT_EQ(first->data["status"]["accounts"][0]["accountId"], "a");
    auto second = s.Next();
    ASSERT_TRUE(second);
    if (open) {
      EXPECT_EQ(second->kind, "pairing_window");
      EXPECT_EQ(second->data["data"], (json{{"open", true}, {"until", base::UnixSeconds(app->Pairing().Until())}}));
      second = s.Next();
      ASSERT_TRUE(second);
    }
    // Nothing else happens: the comment that keeps the line open.
    EXPECT_EQ(second->kind, "");
    EXPECT_EQ(second->comment, " keep-alive");
    auto third = s.Next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->comment, " keep-alive");
    streams.clear();
  }
  // Each client that left took its subscription with it.
  for (int i = 0; i < 100 && app->Hub().Subscribers() != 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app->Hub().Subscribers(), 0u);
}

TEST_F(LiveServer, StatusEventsReachClientsWithTheLiveStatus) {
  Start(BaseOptions(&clock));
  Seed();
  const std::string t = Pair("devA");
  EventStream& s = Watch(t);
  ASSERT_TRUE(s.NextOf("status"));
  const struct {
    const char* status;  // the part as published, "" for none
    const char* data;
    bool filled;
  } cases[] = {
      {"", R"({"ruleId":"r1","created":2})", true},
      {R"({"accounts":[]})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    events::Event ev;
    ev.kind = "status";
    ev.status = events::RawJSON(c.status);
    ev.data = events::RawJSON(c.data);
    app->Hub().Publish(ev);
    // The change loop's own "status" events may come in between.
    auto got = s.NextWhere([&](const Block& b) {
      json d = b.data;
      return b.kind == "status" && (c.filled ? d.contains("data") : d["status"]["accounts"].empty());
    });
    ASSERT_TRUE(got);
    if (c.filled) {
      EXPECT_EQ(got->data["status"]["accounts"][0]["accountId"], "a");
      EXPECT_EQ(got->data["data"], json::parse(c.data));
    } else {
      EXPECT_EQ(got->data["status"], json::parse(c.status));
    }
  }
}

TEST_F(LiveServer, AnUnrenewedLeaseLeavesTheNextStatusAndADeleteWithoutOnePublishesNothing) {
  Start(BaseOptions(&clock));
  Seed();
  const std::string t = Pair("devA");
  Settle();
  EventStream& s = Watch(t);
  ASSERT_TRUE(s.NextOf("status"));

  EXPECT_EQ(Do("DELETE", "/v1/viewing", t).status, 204);
  auto nothing = s.Next(600ms);
  EXPECT_FALSE(nothing) << "no lease was dropped, so nothing changed: " << nothing->kind << " " << nothing->data.dump();

  ASSERT_EQ(Do("PUT", "/v1/viewing", t, R"({"channelKey":"k1"})").status, 204);
  auto with = s.NextOf("status");
  ASSERT_TRUE(with);
  EXPECT_EQ(Holders(with->data["status"], "a"), (std::vector<std::string>{"viewing:devA k1"}));
  EXPECT_EQ(with->data["status"]["accounts"][0]["leases"][0]["endsAt"], 1'800'000'070);

  clock.Advance(70s);
  auto without = s.NextOf("status");
  ASSERT_TRUE(without);
  EXPECT_TRUE(Holders(without->data["status"], "a").empty());
}

TEST_F(LiveServer, NoRelayOfARecordingThatIsNotRunning) {
  Start(BaseOptions(&clock));
  Seed();
  const std::string t = Pair("devA");
  store::Recording later;
  later.profile_id = "default";
  later.channel_key = "k1";
  later.account_id = "a";
  later.title = "Tomorrow";
  later.start_at = 1'800'086'400;
  later.end_at = later.start_at + 3600;
  later.state = "scheduled";
  ASSERT_FALSE(app->Store().InsertRecording(base::Context(), later));
  for (const std::string& id : {later.id, std::string("unknown")}) {
    SCOPED_TRACE(id);
    // The player's way of passing the token on this path.
    server::apptest::APIReply r = Do("GET", "/v1/live/" + id + "/stream?token=" + t, "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.JSON(), (json{{"code", "not_recording"}, {"message", "this recording is not in progress"}}));
  }
}

// A request handed to the router directly, on a writer that cannot flush.
class BareRequest final : public httpx::ServerRequest {
 public:
  BareRequest(std::string target, std::string token) : ServerRequest(MakeInit(std::move(target), std::move(token))) {}

 private:
  static Init MakeInit(std::string target, std::string token) {
    Init init;
    init.method = "GET";
    init.target = std::move(target);
    init.headers.Add("Authorization", "Bearer " + token);
    init.remote_addr = netx::Addr{"tcp", "127.0.0.1", 50000};
    return init;
  }
  base::Result<size_t> ReadBodyRaw(char*, size_t) override { return size_t{0}; }
};

class BufferingWriter final : public httpx::ResponseWriter {
 public:
  httpx::Headers& header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  base::Error Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return {};
  }
  httpx::Headers h;
  int status = 0;
  std::string body;
};

TEST_F(LiveServer, TheEventStreamNeedsAWriterThatFlushes) {
  Start(BaseOptions(&clock));
  const std::string t = Pair("devA");
  httpx::Handler h = *app->Handler();
  BareRequest r("/v1/events", t);
  BufferingWriter w;
  h(w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "streaming unsupported\n");
  EXPECT_EQ(app->Hub().Subscribers(), 0u);
}

// ffprobe's verdict on a URL: the codec of each stream, one per line.
std::string ProbeCodecs(const std::string& url) {
  std::string cmd =
      "timeout 20 ffprobe -v error -probesize 400000 -analyzeduration 1500000 "
      "-show_entries stream=codec_name -of csv=p=0 '" +
      url + "' 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

TEST_F(LiveServer, ARecordingWatchedLiveWhileAClientFollowsItsEvents) {
  std::filesystem::create_directories(dir.Join("www"));
  testutil::ClipOptions clip;
  clip.seconds = 20;
  auto bytes = testutil::MakeClip(dir.Join("www/ch.ts"), clip);
  ASSERT_FALSE(bytes.empty());
  // Paced at about the clip's own rate: it plays like a live channel.
  testutil::Nginx nginx(dir.Join("www"), testutil::NginxOptions{.limit_rate = std::to_string(bytes.size() / 20 + 1)});
  ASSERT_TRUE(nginx.ok());

  server::Options o = BaseOptions(&base::SystemClock());
  o.status.change_delay = 500ms;
  Start(std::move(o));
  Seed(nginx.URL("/ch.ts"));
  const std::string t = Pair("devA");
  {
    // Process-wide helpers start on first use and stay (the connections'
    // hang-up watcher, the task of context deadlines): a stream opened and
    // left before counting, so that only what a client leaves behind counts.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 1h);
    cancel();
    Watch(t).Next();
    streams.clear();
    for (int i = 0; i < 100 && app->Hub().Subscribers() != 0; i++) std::this_thread::sleep_for(20ms);
  }
  const int threads_before = SteadyThreadCount();
  const std::string names_before = ThreadNames();
  const size_t subs_before = app->Hub().Subscribers();

  EventStream& s = Watch(t);
  auto first = s.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "status");

  app::ScheduleRequest req;
  req.channel_key = "k1";
  req.duration_s = 7;
  req.pad_before_s = 0;
  req.pad_after_s = 0;
  auto scheduled = app->Scheduling().Schedule(base::Context(), req, "device:devA");
  ASSERT_TRUE(scheduled) << scheduled.error().Message();
  const std::string id = scheduled->recording.id;
  auto started = s.NextOf("recording_started", 15s);
  ASSERT_TRUE(started) << log.Dump();
  EXPECT_EQ(started->data["recording"]["id"], id);

  // A viewer of our own that stays until the recording ends.
  httpx::ClientOptions co;
  co.ca_pem = app->Identity().CertPEM();
  auto viewer_client = httpx::Client::New(co);
  httpx::Request vreq;
  vreq.url = URL("/v1/live/" + id + "/stream");
  vreq.headers.Add("Authorization", "Bearer " + t);
  auto [vctx, vcancel] = base::WithTimeout(base::Context(), 30s);
  auto viewer = viewer_client->Do(vctx, vreq);
  ASSERT_TRUE(viewer) << viewer.error().Message();
  EXPECT_EQ((*viewer)->status(), 200);
  EXPECT_EQ((*viewer)->headers().Get("Content-Type"), "video/mp2t");
  EXPECT_EQ((*viewer)->headers().Get("Cache-Control"), "no-store");
  int64_t viewed = 0;
  bool ended = false;
  base::Event finished;
  base::Thread reader("viewer", [&] {
    char buf[16384];
    for (;;) {
      auto n = (*viewer)->Read(buf, sizeof buf);
      if (!n || *n == 0) {
        ended = n.has_value();
        finished.Close();
        return;
      }
      viewed += static_cast<int64_t>(*n);
    }
  });
  testutil::Cleanup stop_viewer([&] {
    vcancel();
    reader.Join();
    (*viewer)->Close();
  });
  auto relay_shown =
      s.NextWhere([](const Block& b) { return b.kind == "status" && HasRelay(b.data.value("status", json())); }, 5s);
  ASSERT_TRUE(relay_shown) << "opening a relay publishes the live status";

  {
    // HEAD answers with the headers and returns: the same connection serves
    // the next request at once, not after the recording.
    auto head_client = httpx::Client::New(co);
    auto [hctx, hcancel] = base::WithTimeout(base::Context(), 2s);
    httpx::Request hreq;
    hreq.method = "HEAD";
    hreq.url = URL("/v1/live/" + id + "/stream");
    hreq.headers.Add("Authorization", "Bearer " + t);
    auto head = head_client->Do(hctx, hreq);
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ((*head)->status(), 200);
    EXPECT_EQ((*head)->headers().Get("Content-Type"), "video/mp2t");
    (*head).reset();
    httpx::Request next;
    next.url = URL("/v1/live/status");
    next.headers.Add("Authorization", "Bearer " + t);
    auto status = head_client->Do(hctx, next);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ((*status)->status(), 200);
    hcancel();
  }

  // ffprobe reads the relay of the running recording as any player would.
  const std::string codecs = ProbeCodecs(URL("/v1/live/" + id + "/stream?token=" + t));
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;

  auto done = s.NextOf("recording_done", 20s);
  ASSERT_TRUE(done) << log.Dump();
  EXPECT_EQ(done->data["recording"]["id"], id);
  // The ingest is released with the recording: the viewer's body ends.
  EXPECT_TRUE(finished.Wait(base::Context(), 5s));
  stop_viewer.Run();
  EXPECT_TRUE(ended);
  EXPECT_GT(viewed, 0);
  auto gone =
      s.NextWhere([](const Block& b) { return b.kind == "status" && !HasRelay(b.data.value("status", json())); }, 5s);
  EXPECT_TRUE(gone) << "the relays' end publishes the live status again";

  // The client leaves; once the server settles, nothing of its stream stays.
  streams.clear();
  (*viewer).reset();
  viewer_client.reset();
  client.reset();
  // Fewer is fine: the warm-up's keep-alive connection may still have had
  // its thread when the count was taken, and the client's reset ends it.
  // The wait is long for ThreadSanitizer on a loaded machine, where a
  // request's task took over 5 s to see its client gone.
  auto settled = [&] { return ThreadCount() <= threads_before && app->Hub().Subscribers() == subs_before; };
  for (int i = 0; i < 1000 && !settled(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app->Hub().Subscribers(), subs_before);
  EXPECT_LE(ThreadCount(), threads_before) << ThreadNames() << " before: " << names_before;
}

// The companion app keeps its event stream open: a stop must not wait for
// the stream to end by itself.
TEST_F(LiveServer, StopWithAnEventStreamOpenIsQuick) {
  Start(BaseOptions(&clock));
  EventStream& events = Watch(Pair("devA"));
  ASSERT_EQ(events.status(), 200);
  ASSERT_TRUE(events.Next());
  const auto start = std::chrono::steady_clock::now();
  server::AppTest::Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace luram::api
