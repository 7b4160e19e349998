// The channel push as the app makes it: a large channel index sent over
// HTTPS to a running server, spooled, parsed entry by entry and replaced in
// one transaction. Reports the bytes per second of the whole push and how
// far the process's peak memory rose during it (the index is never held
// whole, so that stays well below the body's size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/httpx/client.h"
#include "internal/pairing/manager.h"
#include "internal/server/app_testing.h"
#include "internal/server/server.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/tempdir.h"

namespace luram::server {
namespace {

constexpr int kChannels = 100'000;

std::string Index() {
  std::string out = "[";
  for (int i = 0; i < kChannels; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(R"({{"stableKey":"acc:{0}","accountId":"acc","streamRef":"{0}","name":"Channel {0} HD",)"
                       R"("logoURL":"http://logos.example/{0}.png","category":"Entertainment","country":"DE",)"
                       R"("epgId":"channel{0}.de","favorite":false,"folderIds":["f{1}"]}})",
                       i, i % 40);
  }
  return out + "]";
}

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ChannelPush(benchmark::State& state) {
  testutil::TempDir dir;
  const std::map<std::string, std::string> env{
      {"LURAM_UPDATE_DISABLE", "1"}, {"LURAM_P2P_DISABLE", "1"}, {"LURAM_DVR_URL", "off"}};
  TestApp app;
  base::CancelFunc run_cancel;
  // Shuts the server down on every path, also when a step skips the run.
  testutil::Cleanup stop([&] { apptest::StopApp(app, run_cancel); });
  auto made = App::New(base::Context(), apptest::LoopbackConfig(dir),
                       apptest::LoopbackOptions(dir, &env, &base::SystemClock()));
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  app = std::move(*made);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  run_cancel = cancel;
  if (app->Start(ctx)) {
    state.SkipWithError("start failed");
    return;
  }
  auto paired = app->Pairing().Pair(base::Context(), "bench", "bench", "ios", "", "");
  if (!paired) {
    state.SkipWithError(paired.error().Message().c_str());
    return;
  }
  httpx::ClientOptions co;
  co.ca_pem = app->Identity().CertPEM();
  auto client = httpx::Client::New(co);
  const std::string body = Index();
  long before = PeakKiB();
  int n = 0;
  for (auto _ : state) {
    httpx::Request req;
    req.method = "PUT";
    req.url = fmt::format("https://127.0.0.1:{}/v1/channels?generation=g{}", app->APIAddr().port, ++n);
    req.headers.Add("Authorization", "Bearer " + paired->device_token);
    req.body = body;
    auto resp = client->Do(base::Context(), req);
    if (!resp || (*resp)->status() != 204) {
      state.SkipWithError("push failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["peak_rise_MiB"] = static_cast<double>(PeakKiB() - before) / 1024;
}
// The work runs on the server's tasks: wall time is what counts.
BENCHMARK(BM_ChannelPush)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace luram::server

BENCHMARK_MAIN();
