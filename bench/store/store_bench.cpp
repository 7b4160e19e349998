// The guide path of the store: a fetch of a large guide written through the
// programme writer, then read back channel by channel the way the planner
// and the API read it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/thread.h"

#include "internal/store/store.h"
#include "internal/testutil/tempdir.h"

namespace luram::store {
namespace {

constexpr int kChannels = 500;
constexpr int kPerChannel = 400;  // 200,000 programmes: over a week of half-hour slots
constexpr int64_t kT0 = 1'700'000'000;
constexpr int64_t kSlot = 1800;

Programme Make(int ch, int i) {
  Programme p;
  p.epg_id = "channel-" + std::to_string(ch) + ".example";
  p.start = kT0 + i * kSlot;
  p.stop = p.start + kSlot;
  p.title = "Programme " + std::to_string(i % 50);
  p.sub_title = "Episode " + std::to_string(i);
  p.episode_num = "1." + std::to_string(i) + ".";
  p.series_key = "programme " + std::to_string(i % 50);
  p.category = "Entertainment";
  p.icon_url = "http://images.example/" + std::to_string(i % 50) + ".png";
  p.descr = "A description of a typical length for a guide entry, about one line of text.";
  return p;
}

// The guide as the parser hands it over: channel by channel, in time order.
const std::vector<Programme>& Guide() {
  static const std::vector<Programme> guide = [] {
    std::vector<Programme> g;
    g.reserve(kChannels * kPerChannel);
    for (int ch = 0; ch < kChannels; ++ch) {
      for (int i = 0; i < kPerChannel; ++i) g.push_back(Make(ch, i));
    }
    return g;
  }();
  return guide;
}

// Writes the guide (a copy made with timing paused, then moved in as the
// fetcher moves parsed programmes in).
int64_t WriteGuide(Store& s, benchmark::State& state, bool timed = true) {
  if (timed) state.PauseTiming();
  std::vector<Programme> guide = Guide();
  if (timed) state.ResumeTiming();
  base::Context ctx;
  ProgrammeWriter w = s.BeginProgrammes(ctx, "src", {});
  for (auto& p : guide) {
    if (auto err = w.Add(std::move(p))) {
      state.SkipWithError(err.Message().c_str());
      return 0;
    }
  }
  auto total = w.Finish({});
  if (!total) state.SkipWithError(total.error().Message().c_str());
  return total.value_or(0);
}

int64_t ReadGuide(Store& s, benchmark::State& state) {
  base::Context ctx;
  int64_t n = 0;
  for (int ch = 0; ch < kChannels; ++ch) {
    auto got =
        s.ProgrammesFor(ctx, "channel-" + std::to_string(ch) + ".example", kT0 - 1, kT0 + kPerChannel * kSlot + 1);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return n;
    }
    n += static_cast<int64_t>(got->size());
    benchmark::DoNotOptimize(got->data());
  }
  return n;
}

// A first fetch into an empty guide, then every programme read back.
void BM_WriteAndReadGuide(benchmark::State& state) {
  Guide();
  int64_t written = 0, read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<testutil::TempDir>();
    auto s = Store::Open(tmp->Path());
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    state.ResumeTiming();
    written += WriteGuide(**s, state);
    read += ReadGuide(**s, state);
    state.PauseTiming();
    (*s)->Close();
    s->reset();
    tmp.reset();
    state.ResumeTiming();
  }
  if (read != written) state.SkipWithError("read back a different number of programmes");
  // One programme is one item: written once and read once.
  state.SetItemsProcessed(written);
}
BENCHMARK(BM_WriteAndReadGuide)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A store in tmp holding the guide once; nullptr (the benchmark skipped)
// when it cannot be made.
std::unique_ptr<Store> StoreWithGuide(const testutil::TempDir& tmp, benchmark::State& state) {
  auto s = Store::Open(tmp.Path());
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return nullptr;
  }
  WriteGuide(**s, state, false);
  return std::move(*s);
}

// The next fetch of the same guide, the steady state of a server that
// refetches its guide every few hours: every row is rewritten in place,
// then swept by generation, and every programme read back.
void BM_RefetchAndReadGuide(benchmark::State& state) {
  testutil::TempDir tmp;
  auto s = StoreWithGuide(tmp, state);
  if (!s) return;
  int64_t written = 0, read = 0;
  for (auto _ : state) {
    written += WriteGuide(*s, state);
    read += ReadGuide(*s, state);
  }
  if (read != written) state.SkipWithError("read back a different number of programmes");
  state.SetItemsProcessed(written);
}
BENCHMARK(BM_RefetchAndReadGuide)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reading the whole guide back, channel by channel.
void BM_ReadGuide(benchmark::State& state) {
  testutil::TempDir tmp;
  auto s = StoreWithGuide(tmp, state);
  if (!s) return;
  int64_t read = 0;
  for (auto _ : state) read += ReadGuide(*s, state);
  state.SetItemsProcessed(read);
}
BENCHMARK(BM_ReadGuide)->Unit(benchmark::kMillisecond)->UseRealTime();

// A recorder's small write (one short row update through the writer) while a
// first fetch of the 200,000-programme guide runs, and right after it: the
// longest wait of each, which shows that no small write runs a checkpoint of
// the guide's log. One write every 2 ms during the fetch; 50 afterwards.
void BM_SmallWriteWaitDuringGuide(benchmark::State& state) {
  Guide();
  double worst_during = 0, worst_after = 0;
  int64_t writes = 0;
  for (auto _ : state) {
    testutil::TempDir tmp;
    auto s = Store::Open(tmp.Path());
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    Store& store = **s;
    base::Context ctx;
    auto small_write = [&](int i) {
      auto t0 = std::chrono::steady_clock::now();
      if (auto err = store.SetSetting(ctx, "segment_bytes", std::to_string(i))) {
        state.SkipWithError(err.Message().c_str());
      }
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    std::atomic<bool> fetching{true};
    double during = 0;
    int64_t n = 0;
    base::Thread recorder("recorder", [&] {
      for (int i = 0; fetching.load(); ++i) {
        during = std::max(during, small_write(i));
        ++n;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    WriteGuide(store, state, false);
    fetching = false;
    recorder.Join();
    double after = 0;
    for (int i = 0; i < 50; ++i) after = std::max(after, small_write(i));
    worst_during = std::max(worst_during, during);
    worst_after = std::max(worst_after, after);
    writes += n + 50;
    store.Close();
  }
  state.counters["max_wait_during_ms"] = worst_during;
  state.counters["max_wait_after_ms"] = worst_after;
  state.counters["small_writes"] = static_cast<double>(writes);
}
BENCHMARK(BM_SmallWriteWaitDuringGuide)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace luram::store

BENCHMARK_MAIN();
