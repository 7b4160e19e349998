// Throughput of the per-byte path of an ingest on one thread: each 64 KiB
// read goes through the frozen-stream detector and the splicer, and the
// splicer's output is appended to the fan-out, and the engine checks the
// content's progress against real time (the clock here runs at the
// channel's own rate). A live HD channel is 1 to 3 MB/s; the whole path
// must sustain at least 300 MB/s.
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/ingest/fanout.h"
#include "internal/ingest/pace.h"
#include "internal/testutil/ts_gen.h"
#include "internal/tsproc/frozen.h"
#include "internal/tsproc/splicer.h"

namespace {

using namespace luram;

constexpr size_t kRead = 64 << 10;
constexpr int64_t kTotal = 200'000'000;

constexpr int kFrames = 3300;

// A little over kTotal of an HD-like channel on one timeline: 60 KB frames
// at 25 fps with audio, tables every 5 frames and a random-access point
// every second. Read once through, never looped: a loop steps the clock
// back, which the splicer drops as a replay.
const std::vector<uint8_t>& Channel() {
  static const std::vector<uint8_t> ts = [] {
    testutil::TSGenOptions o;
    o.video_bytes = 60'000;
    o.audio_bytes = 800;
    testutil::TSGen g(o);
    return g.Frames(kFrames);
  }();
  return ts;
}

enum Stage { kSplicer = 1, kFrozen = 2, kFanout = 4, kPace = 8, kAll = 15 };

void BM_Ingest(benchmark::State& state) {
  const int stages = static_cast<int>(state.range(0));
  const auto& ts = Channel();
  for (auto _ : state) {
    tsproc::Splicer splicer;
    tsproc::FrozenDetector frozen;
    auto fanout = ingest::Fanout::New();
    base::Time now = base::FromUnix(1'700'000'000);
    frozen.Connected(now);
    ingest::Pace pace;
    base::Duration steady{};
    // The channel's own rate: 25 frames a second.
    const double per_byte = kFrames / 25.0 / static_cast<double>(ts.size());
    int64_t done = 0;
    size_t pos = 0;
    while (done < kTotal) {
      size_t n = std::min(kRead, ts.size() - pos);
      std::span<const uint8_t> read(ts.data() + pos, n);
      pos = pos + n == ts.size() ? 0 : pos + n;
      done += static_cast<int64_t>(n);
      if (stages & kFrozen) {
        frozen.Feed(read, now);
        benchmark::DoNotOptimize(frozen.Frozen(now));
      }
      if (stages & kSplicer) {
        auto out = splicer.Feed(read);
        if ((stages & kFanout) && !out.empty()) fanout->Append(std::move(out));
      } else if (stages & kFanout) {
        // Whole packets, as the splicer would hand them over.
        size_t whole = n / 188 * 188;
        fanout->Append(std::vector<uint8_t>(read.begin(), read.begin() + static_cast<long>(whole)));
      }
      if (stages & kPace) {
        const auto elapsed = std::chrono::duration_cast<base::Duration>(
            std::chrono::duration<double>(per_byte * static_cast<double>(n)));
        now += elapsed;
        steady += elapsed;
        // Alone, the content is what the bytes carry at the channel's rate.
        const double content = stages & kSplicer ? splicer.ArrivedSeconds() : per_byte * static_cast<double>(done);
        if (stages & kSplicer && splicer.Splicing()) {
          pace.Reset();
        } else {
          benchmark::DoNotOptimize(pace.Observe(steady, content, {}));
        }
      }
    }
    benchmark::DoNotOptimize(fanout->Head());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

BENCHMARK(BM_Ingest)
    ->ArgName("stages")
    ->Arg(kAll)
    ->Arg(kSplicer | kFrozen | kFanout)
    ->Arg(kSplicer)
    ->Arg(kFrozen)
    ->Arg(kFanout)
    ->Arg(kPace)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
