// Reads one URL through the real engine (frozen detector, splicer, fan-out)
// into one lossless reader that discards, until the upstream's first
// connection has ended, then prints "bytes cpu_seconds" for engine_vs_curl.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "internal/base/thread.h"
#include "internal/ingest/engine.h"

using namespace luram;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_driver URL DATA_DIR\n");
    return 2;
  }
  ingest::Account a;
  a.id = "acc";
  a.kind = "m3u";
  a.max_slots = 1;
  ingest::Options o;
  o.data_dir = argv[2];
  // The CPU time of every task of the process, user and system.
  const std::clock_t cpu0 = std::clock();
  auto ing = ingest::Start(base::Context(), a, ingest::Channel{"ch", "bench", argv[1]}, o);
  auto sub = ing->Subscribe({.lossless = true});
  std::atomic<int64_t> got{0};
  base::Thread reader("reader", [&] {
    while (auto b = sub->C().Pop(base::Context())) got.fetch_add(static_cast<int64_t>(b->size()));
  });
  // The first connection ends when the file has been sent whole. A
  // connection counts from its open, before the engine calls its state
  // "streaming": only a state that leaves "streaming" ends it.
  bool streamed = false;
  for (int i = 0; i < 20 * 600; i++) {
    auto s = ing->Stats();
    if (s.connections >= 2) break;
    if (s.state == ingest::kStateStreaming) streamed = true;
    if (streamed && s.state != ingest::kStateStreaming) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ing->Stop();
  ing->Done().Wait(base::Context());
  reader.Join();
  sub->Close();
  double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  std::printf("%lld %.3f\n", static_cast<long long>(got.load()), cpu);
  return 0;
}
