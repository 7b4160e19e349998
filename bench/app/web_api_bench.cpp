// The page's API as every open page drives it: GET /api/state through a
// local-mode tunnel over a store of 2,000 recordings (20 running, 300
// finished within the last 30 days), reporting the median and the 99th
// percentile of one answer; and a finished recording of 256 MiB streamed
// through a sealed tunnel on loopback TCP, beside curl reading the same file
// from the local API's media route in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/thread.h"
#include "internal/netx/tcp.h"
#include "internal/pairing/manager.h"
#include "internal/server/app_testing.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/testutil/command.h"
#include "internal/testutil/tempdir.h"
#include "internal/webremote/web_api_test.h"

namespace luram::server {
namespace {

constexpr int kRecordings = 2000, kRunning = 20, kRecentDone = 300;
constexpr int64_t kMediaBytes = int64_t{256} << 20;
// Has to divide kMediaBytes into whole MiB: Seed writes each part in blocks of 1 MiB but records
// its size as kMediaBytes / kParts, here 64 MiB.
constexpr int kParts = 4;

// One started App over a seeded store, shared by the benchmarks of a run.
struct Rig {
  // Members are destroyed in reverse order, so the folder and env, which App::New is given by
  // pointer, outlast app.
  testutil::TempDir dir;
  std::map<std::string, std::string> env{
      {"LURAM_UPDATE_DISABLE", "1"}, {"LURAM_P2P_DISABLE", "1"}, {"LURAM_DVR_URL", "off"}};
  TestApp app;
  base::CancelFunc run_cancel;
  // An empty error means the rig can be used. The constructor and Start put the first failure here
  // instead of throwing, and each benchmark checks it before touching app. media_id is set by
  // Seed, token by Start.
  std::string error, media_id, token;

  // Opens and seeds the App but leaves it unstarted, which is all that the state benchmark needs.
  Rig() {
    auto made = App::New(base::Context(), apptest::LoopbackConfig(dir),
                         apptest::LoopbackOptions(dir, &env, &base::SystemClock()));
    if (!made) {
      error = made.error().Message();
      return;
    }
    app = std::move(*made);
    error = Seed();
  }
  // The listeners and loops, for the media benchmarks; the state is
  // measured before, so that the recorder's resumed jobs (whose provider
  // never answers) do not retry beside it.
  void Start() {
    // Both media benchmarks call this, so a second call does nothing once run_cancel is set. A
    // failed construction or an earlier failed start also ends it here, with error kept.
    if (run_cancel || !error.empty()) return;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Stored before app->Start, so that the destructor can hand it to StopApp even when the start
    // fails.
    run_cancel = cancel;
    if (auto err = app->Start(ctx)) {
      error = err.Message();
      return;
    }
    auto paired = app->Pairing().Pair(base::Context(), "bench", "Bench", "ios", "", "");
    if (!paired) {
      error = paired.error().Message();
      return;
    }
    token = paired->device_token;
  }
  // Runs before any member is destroyed, so the App stops while its folder and env still exist.
  ~Rig() { apptest::StopApp(app, run_cancel); }

  // Returns the message of the first failure, or an empty string when all rows and files are in
  // place.
  std::string Seed() {
    store::Store& st = app->Store();
    base::Context ctx;
    store::Account a;
    a.id = "acc";
    a.kind = "m3u";
    a.name = "Bench";
    a.creds.url = "http://127.0.0.1:9/list.m3u";
    if (auto err = st.ReplaceAccounts(ctx, {a}, "bench")) return err.Message();
    for (int c = 0; c < 200; ++c) {
      store::Channel ch;
      ch.stable_key = fmt::format("ch{}", c);
      ch.account_id = "acc";
      ch.name = fmt::format("Channel {}", c);
      ch.stream_ref = "http://127.0.0.1:9/x.ts";
      if (auto err = st.UpsertChannel(ctx, ch)) return err.Message();
    }
    // One reading of the clock serves all rows, so their distances from each other are exact.
    const int64_t now = base::UnixSeconds(base::SystemClock().Now());
    for (int i = 0; i < kRecordings; ++i) {
      store::Recording r;
      r.profile_id = "default";
      r.channel_key = fmt::format("ch{}", i % 200);
      r.account_id = "acc";
      r.title = fmt::format("Programme {}", i);
      // The index picks the group: 0 to 19 are running, 20 to 319 finished lately, 320 to 519
      // scheduled, and 520 to 1999 finished long ago. The film added after the loop makes 2,001
      // rows.
      if (i < kRunning) {
        r.state = "recording";
        r.start_at = r.started_at = now - 600;
        r.end_at = now + 3000;
        // Fits the 600 seconds since start_at: 300,000,000 bytes.
        r.bytes = 600 * 500'000;
      } else if (i < kRunning + kRecentDone) {
        // Multiples of 3 become "partial": 100 of the 300 rows.
        r.state = i % 3 ? "done" : "partial";
        // i % 29 is at most 28, so the oldest of these starts 28 days and 2 hours ago and stays
        // inside the 30 days.
        r.start_at = now - 86400 * (i % 29) - 7200;
        r.end_at = r.start_at + 3600;
      } else if (i < kRunning + kRecentDone + 200) {
        r.state = "scheduled";
        // i starts at 320 here, so the first one is 320 hours ahead. They start an hour apart and
        // last half an hour, so they do not overlap.
        r.start_at = now + 3600 * i;
        r.end_at = r.start_at + 1800;
      } else {
        r.state = "done";
        // More than 40 days back, which keeps these out of the 30-day window: they add to the
        // store the query has to work over, not to the recent rows.
        r.start_at = now - 86400 * 40 - 60 * i;
        r.end_at = r.start_at + 1800;
      }
      if (auto err = st.InsertRecording(ctx, r)) return err.Message();
      // Only running recordings get parts here. The last flag is true for parts 1 and 2 and false
      // for part 3, the newest; the film's finished parts below all pass true. No files are
      // written for these rows.
      for (int seq = 1; i < kRunning && seq <= 3; ++seq) {
        store::Segment seg{r.id, seq, dir.Join(fmt::format("rec/{}-{}.ts", i, seq)), 0, now, 0, seq < 3};
        if (auto err = st.InsertSegment(ctx, seg)) return err.Message();
      }
    }
    // The finished recording to stream, in four part files.
    store::Recording m;
    m.profile_id = "default";
    m.channel_key = "ch0";
    m.account_id = "acc";
    m.title = "Long Film";
    m.state = "done";
    m.start_at = now - 90000;
    m.end_at = now - 86400;
    if (auto err = st.InsertRecording(ctx, m)) return err.Message();
    // Seed sets no id itself, so it can be read only after the insert. The media benchmarks put it
    // into their request paths.
    media_id = m.id;
    const std::string block(1 << 20, 'G');
    for (int seq = 1; seq <= kParts; ++seq) {
      const std::string path = dir.Join(fmt::format("rec/film-{}.ts", seq));
      std::ofstream out(path, std::ios::binary);
      // 64 blocks of 1 MiB for each part. The stream closes at the end of each pass, so the files
      // are complete before a benchmark reads them.
      for (int64_t n = 0; n < kMediaBytes / kParts; n += static_cast<int64_t>(block.size())) out << block;
      store::Segment seg{m.id, seq, path, kMediaBytes / kParts, now - 90000, now - 86400, true};
      if (auto err = st.InsertSegment(ctx, seg)) return err.Message();
    }
    return "";
  }
};

// Made and ended by main: the App must stop before the process's static
// objects go, which its tasks still use while they end.
Rig* the_rig = nullptr;
// Valid only inside main's block, while the_rig points to the rig.
Rig& TheRig() { return *the_rig; }

double Millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Talks to the web runtime directly and does not call Start, so no listener or recorder loop runs
// beside the measurement.
void BM_PageStateLocalTunnel(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  webremote::apptest::PageTunnel t(rig.app->WebRuntime(), webtunnel::Trust::kTrusted);
  if (t.client().OpenLocal() != "") return state.SkipWithError("local mode refused");
  std::vector<double> ms;
  size_t listed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto got = t.Call("GET", "/api/state");
    // The clock stops before the status check and the JSON parsing, so ms holds the call alone.
    ms.push_back(Millis(std::chrono::steady_clock::now() - start));
    if (got.status != 200) return state.SkipWithError("state failed");
    listed = got.JSON()["recordings"].size();
  }
  std::sort(ms.begin(), ms.end());
  // With the 300 fixed iterations the median is ms[150] and the 99th percentile ms[297], the third
  // slowest answer. The samples must be sorted first.
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["listed"] = static_cast<double>(listed);
}
// Has to stay registered ahead of the media benchmarks: they run in this order, and once Start has
// run, the shared App stays started for the rest of the run.
BENCHMARK(BM_PageStateLocalTunnel)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_MediaSealedTunnel(benchmark::State& state) {
  Rig& rig = TheRig();
  rig.Start();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  const std::string password = webremote::apptest::StorePagePassword(rig.app->WebRuntime());
  // Port 0 lets the system choose a free port, which is read back below for the dial.
  auto ln = netx::ListenTCP("127.0.0.1", 0);
  if (!ln) return state.SkipWithError(ln.error().Message().c_str());
  const int port = (*ln)->LocalAddr().port;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Serves a single connection and stays in ServeWebTunnel while the tunnel lasts. It needs its
  // own thread because the client below signs in and reads on this one.
  base::Thread accept("bench-accept", [&, c = ctx] {
    auto conn = (*ln)->Accept(c);
    if (conn) (void)rig.app->WebRuntime().ServeWebTunnel(c, **conn, webtunnel::Trust::kRemote, "bench");
  });
  auto conn = netx::DialTCP(ctx, "127.0.0.1", port);
  if (!conn) return state.SkipWithError(conn.error().Message().c_str());
  webtunnel::testing::TunnelClient client(**conn);
  if (client.SignIn(password) != "") return state.SkipWithError("sign-in failed");
  uint32_t id = 1;
  for (auto _ : state) {
    (void)client.Request(id, "GET", "/api/recordings/" + rig.media_id + "/media");
    // Without keep_body the 256 MiB are counted but not held. Each request takes a new id, and the
    // count must match exactly, so an error answer or a cut stream fails the run.
    auto r = client.ReadResponse(id++, /*keep_body=*/false);
    if (!r || static_cast<int64_t>(r->body_bytes) != kMediaBytes) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMediaBytes);
  (*conn)->Close();
  // The client side has to be closed before this, since the thread is busy for as long as the
  // tunnel is open.
  accept.Join();
  cancel();
}
// The sending happens on other threads, so the rate is taken from wall time and not from this
// thread's CPU time.
BENCHMARK(BM_MediaSealedTunnel)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// curl of the local API's route for the same file; its own figure of
// bytes per second is the one reported.
void BM_MediaCurlLocalAPI(benchmark::State& state) {
  Rig& rig = TheRig();
  rig.Start();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  const std::string ca = rig.dir.Join("data/cert.pem");
  // Doubled braces come out of fmt as single ones, so curl sees %{speed_download}. With -s and the
  // body sent to /dev/null, the output is just the two numbers that sscanf reads.
  const std::string cmd = fmt::format(
      "curl -s --cacert {} -o /dev/null -w '%{{speed_download}} %{{size_download}}' -H 'Authorization: Bearer {}' "
      "https://127.0.0.1:{}/v1/recordings/{}/media",
      ca, rig.token, rig.app->APIAddr().port, rig.media_id);
  double speed = 0;
  for (auto _ : state) {
    auto run = testutil::RunCommand(cmd);
    double got_speed = 0, size = 0;
    // curl exits with 0 on an HTTP error status too unless told otherwise, so the size is compared
    // as well: only a full 268,435,456 bytes count.
    if (run.status != 0 || std::sscanf(run.output.c_str(), "%lf %lf", &got_speed, &size) != 2 ||
        static_cast<int64_t>(size) != kMediaBytes) {
      state.SkipWithError(("curl: " + run.output).c_str());
      break;
    }
    // Each pass overwrites it, so the counter shows the last transfer. Unlike the bytes per second
    // set below, it leaves out the time taken to launch curl.
    speed = got_speed;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMediaBytes);
  state.counters["curl_MB_per_s"] = speed / 1e6;
}
BENCHMARK(BM_MediaCurlLocalAPI)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace luram::server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before the rig is made, so a mistyped flag does not cost the seeding and its 256 MiB
  // of files.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    luram::server::Rig rig;
    luram::server::the_rig = &rig;
    benchmark::RunSpecifiedBenchmarks();
    // Cleared while the rig still exists; the closing brace then stops the App, ahead of Shutdown.
    luram::server::the_rig = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
