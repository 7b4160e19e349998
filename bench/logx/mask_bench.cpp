// Every log line passes Mask, so its cost per line bounds how chatty the
// server may be.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/logx/logx.h"

namespace {

// The benchmarks pick lines by index: BM_MaskLine takes 0 to 3 in turn, BM_MaskWithSecrets takes 1
// (credentials in a URL) and BM_MaskLongLine takes 2 (a percent-encoded query). Reordering them
// changes what each one measures.
const char* const kLines[] = {
    "[rec] recording 3f2a started on account 2 slot 1",
    "[rec] open http://bob:pw@p.tv:8080/live/bob/pw/1234.ts: upstream 403",
    "[http] GET /portal.php?type=stb&action=handshake&mac=00%3A1A%3A79%3AB2%3AC3%3AD4&token=abcdef",
    "[epg] fetch https://guide.example/xmltv.xml.gz: 200, 18234 programmes in 2.1s",
};

void BM_MaskLine(benchmark::State& state) {
  std::string line = kLines[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(luram::logx::Mask(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_MaskLine)->DenseRange(0, 3);

// None of the registered strings occurs in the line, so this times looking for secrets that are
// not there.
void BM_MaskWithSecrets(benchmark::State& state) {
  for (int i = 0; i < state.range(0); ++i) {
    luram::logx::RegisterSecret("account-secret-" + std::to_string(i));
  }
  std::string line = kLines[1];
  for (auto _ : state) benchmark::DoNotOptimize(luram::logx::Mask(line));
}
BENCHMARK(BM_MaskWithSecrets)->Arg(10)->Arg(100);

// Whole copies are appended until 64 KiB is reached: 705 copies of the 93-byte line, 65,565 bytes.
void BM_MaskLongLine(benchmark::State& state) {
  std::string line;
  while (line.size() < 64 * 1024) line += kLines[2];
  for (auto _ : state) benchmark::DoNotOptimize(luram::logx::Mask(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_MaskLongLine);

}  // namespace

BENCHMARK_MAIN();
