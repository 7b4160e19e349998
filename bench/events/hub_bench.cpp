// Publishing holds the hub's lock across every delivery, so its cost grows
// with the subscribers; this shows by how much.
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/events/hub.h"

namespace {

void BM_Publish(benchmark::State& state) {
  luram::events::Hub hub;
  std::vector<luram::events::Subscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(hub.Subscribe());
  luram::events::Event ev;
  ev.kind = "status";
  ev.at = 1700000000;
  ev.status = luram::events::RawJSON(R"({"accounts":[{"id":"a","slots":2,"used":1}]})");
  for (auto _ : state) {
    hub.Publish(ev);
    for (auto& s : subs) benchmark::DoNotOptimize(s.TryNext());
  }
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(16)->Arg(64);

void BM_EventJSON(benchmark::State& state) {
  luram::events::Event ev;
  ev.kind = "recording_done";
  ev.at = 1700000000;
  ev.recording =
      luram::events::RawJSON(R"({"id":"3f2a","title":"News","state":"done","startAt":1700000000,"endAt":1700003600})");
  for (auto _ : state) benchmark::DoNotOptimize(luram::events::EventJSON(ev));
}
BENCHMARK(BM_EventJSON);

}  // namespace

BENCHMARK_MAIN();
