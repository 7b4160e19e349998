// The hot uses of the scheduling helpers: the guide parser folds every
// programme title, the store every channel name, and the planner runs
// Allocate and Conflicts per account on every pass and per fallback trial.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "internal/sched/sched.h"

namespace luram::sched {
namespace {

// The titles mix plain ASCII, accented Latin and Cyrillic in UTF-8. The running index takes them
// in turn, so the reported time is an average over all five and not the cost of one kind of text.
void BM_FoldTitle(benchmark::State& state) {
  const std::string titles[] = {"Die Sendung mit der Ma\xC3\xBCs", "Les Exp\xC3\xA9riences de l'\xC3\x89t\xC3\xA9",
                                "Champions League: Real Madrid vs. FC Bayern",
                                "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8", "NEWS AT TEN (HD)"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Fold(titles[i++ % std::size(titles)]));
  }
}
BENCHMARK(BM_FoldTitle);

void BM_ChannelBaseName(benchmark::State& state) {
  const std::string names[] = {"UK: BBC One HD", "DE | Sky Sport 1 FHD", "[fr] TF1 4K", "Eurosport 2 1080p backup"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ChannelBaseName(names[i++ % std::size(names)]));
  }
}
BENCHMARK(BM_ChannelBaseName);

// The fixed seed and plain remainders give the same items on every run, so timings can be compared
// between builds. Braced initialisers are evaluated left to right, which also fixes the order of
// the draws.
std::vector<Item> Schedule(int n) {
  std::mt19937 rng(3);
  std::vector<Item> items;
  for (int i = 0; i < n; ++i) {
    int64_t start = 1'700'000'000 + static_cast<int64_t>(rng() % (7 * 86400));
    // Lengths run from 1800 to 8999 seconds: a draw of 7199 gives just under two and a half hours.
    // With 40 channels over seven days, many of the 500 items overlap.
    items.push_back({"rec-" + std::to_string(i), "ch-" + std::to_string(rng() % 40), start,
                     start + 1800 + static_cast<int64_t>(rng() % 7200), static_cast<int64_t>(rng() % 3),
                     static_cast<int64_t>(i), false});
  }
  return items;
}

void BM_Allocate(benchmark::State& state) {
  auto items = Schedule(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Allocate(items, 2));
}
BENCHMARK(BM_Allocate)->Arg(50)->Arg(500);

void BM_Conflicts(benchmark::State& state) {
  auto items = Schedule(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Conflicts(items, 2));
}
BENCHMARK(BM_Conflicts)->Arg(50)->Arg(500);

}  // namespace
}  // namespace luram::sched

BENCHMARK_MAIN();
