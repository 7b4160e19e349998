// The planner on a large installation: a guide of 200,000 programmes on 500
// channels of 50 accounts, 200 series rules, and a full planning pass
// (guide following, rule expansion, reallocation), with the longest wait a
// task had for the recordings lock meanwhile; and Reallocate over 500
// scheduled recordings with conflicts and fallback candidates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/thread.h"
#include "internal/recorder/recorder.h"
#include "internal/sched/sched.h"
#include "internal/store/store.h"
#include "internal/testutil/tempdir.h"

namespace luram::recorder {
namespace {

constexpr int kAccounts = 50;
constexpr int kChannelsPerAccount = 10;
constexpr int kChannels = kAccounts * kChannelsPerAccount;
constexpr int kPerChannel = 400;  // half-hour slots: a little over eight days
constexpr int64_t kSlot = 1800;
constexpr int kRules = 200;
constexpr int kFollowedEvery = 200;  // one programme in this many is of a followed series

const int64_t kNow = base::UnixSeconds(std::chrono::system_clock::now());

std::string Epg(int ch) { return "channel-" + std::to_string(ch) + ".example"; }

// Channel ch on account ch % 50; channels 0-249 are carried a second time,
// under the same guide id, by the next account: fallback candidates.
void AddAccountsAndChannels(store::Store& st) {
  const base::Context ctx;
  std::vector<store::Account> accounts;
  for (int a = 0; a < kAccounts; a++) {
    store::Account acc;
    acc.id = "acc-" + std::to_string(a);
    acc.kind = "m3u";
    acc.name = "Provider " + std::to_string(a);
    acc.max_slots = 1 + a % 3;
    accounts.push_back(acc);
  }
  (void)st.ReplaceAccounts(ctx, accounts, "bench");
  for (int ch = 0; ch < kChannels; ch++) {
    store::Channel c;
    c.stable_key = "ch-" + std::to_string(ch);
    c.account_id = "acc-" + std::to_string(ch % kAccounts);
    c.name = "Channel " + std::to_string(ch) + " HD";
    c.epg_id = Epg(ch);
    c.stream_ref = "http://127.0.0.1:1/" + c.stable_key;
    (void)st.UpsertChannel(ctx, c);
    if (ch < kChannels / 2) {
      c.stable_key += "-alt";
      c.account_id = "acc-" + std::to_string((ch + 1) % kAccounts);
      c.name = "Channel " + std::to_string(ch);
      (void)st.UpsertChannel(ctx, c);
    }
  }
}

struct Installation {
  testutil::TempDir tmp;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Recorder> rec;

  explicit Installation(bool guide) {
    store = std::move(*store::Store::Open(tmp.Join("data")));
    AddAccountsAndChannels(*store);
    if (guide) WriteGuide();
    Config c;
    c.store = store.get();
    c.recordings_dir = [this] { return tmp.Join("rec"); };
    c.logf = [](std::string_view) {};
    rec = std::move(*Recorder::New(std::move(c)));
  }
  ~Installation() {
    rec.reset();
    (void)store->Close();
  }

  void WriteGuide() {
    const base::Context ctx;
    store::EPGSource src;
    src.id = "guide";
    src.url = "http://guide.example/xmltv.xml";
    (void)store->ReplaceEPGSources(ctx, {src});
    store::ProgrammeWriter w = store->BeginProgrammes(ctx, "guide", {});
    for (int ch = 0; ch < kChannels; ch++) {
      for (int i = 0; i < kPerChannel; i++) {
        const int n = ch * kPerChannel + i;
        store::Programme p;
        p.epg_id = Epg(ch);
        p.start = kNow - 3600 + int64_t{i} * kSlot;
        p.stop = p.start + kSlot;
        p.title = n % kFollowedEvery == 0 ? "Followed " + std::to_string((n / kFollowedEvery) % kRules)
                                          : "Programme " + std::to_string(n % 3000);
        p.sub_title = "Episode " + std::to_string(n);
        p.series_key = sched::SeriesKey(p.title);
        p.icon_url = "http://images.example/" + std::to_string(n % 50) + ".png";
        (void)w.Add(std::move(p));
      }
    }
    (void)w.Finish({});
    for (int r = 0; r < kRules; r++) {
      store::Rule rule;
      rule.profile_id = "p";
      rule.kind = "series";
      rule.title = "Followed " + std::to_string(r);
      rule.series_key = sched::SeriesKey(rule.title);
      (void)store->InsertRule(ctx, rule);
    }
  }
};

struct LockWaits {
  double worst_ms = 0;
  int over_10ms = 0;
};

// How long a task that wants the recordings lock waited for it while fn ran
// (on a loaded machine this includes being scheduled late).
template <typename F>
LockWaits MeasureLockWaits(Recorder& rec, F fn) {
  std::atomic<bool> done{false};
  LockWaits w;
  base::Thread probe("lock-probe", [&] {
    while (!done.load()) {
      auto t0 = std::chrono::steady_clock::now();
      rec.LockRecordings([] {});
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      w.worst_ms = std::max(w.worst_ms, ms);
      if (ms > 10) w.over_10ms++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  fn();
  done = true;
  probe.Join();
  return w;
}

void BM_PlanningPass(benchmark::State& state) {
  static Installation inst(true);
  const base::Context ctx;
  // The first pass plans the rules' airings; later passes find them planned.
  LockWaits first = MeasureLockWaits(*inst.rec, [&] { inst.rec->Plan(ctx); });
  LockWaits steady;
  for (auto _ : state) {
    LockWaits w = MeasureLockWaits(*inst.rec, [&] { inst.rec->Plan(ctx); });
    steady.worst_ms = std::max(steady.worst_ms, w.worst_ms);
    steady.over_10ms += w.over_10ms;
  }
  // Reallocate holds the lock for its whole plan by design; the rest of the
  // pass, which reads the guide, only for row updates and inserts.
  LockWaits realloc = MeasureLockWaits(*inst.rec, [&] { (void)inst.rec->Reallocate(ctx); });
  // The same probe while nothing holds the lock: the machine's own delay.
  LockWaits idle = MeasureLockWaits(*inst.rec, [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  state.counters["idle_lock_wait_ms"] = idle.worst_ms;
  auto rows = inst.store->ListRecordings(ctx, {});
  state.counters["recordings"] = static_cast<double>(rows ? rows->size() : 0);
  state.counters["first_pass_lock_wait_ms"] = first.worst_ms;
  state.counters["lock_wait_ms"] = steady.worst_ms;
  state.counters["lock_waits_over_10ms"] = steady.over_10ms;
  state.counters["reallocate_lock_wait_ms"] = realloc.worst_ms;
}
BENCHMARK(BM_PlanningPass)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Reallocate500(benchmark::State& state) {
  static Installation inst(false);
  const base::Context ctx;
  static bool filled = false;
  if (!filled) {
    filled = true;
    // Ten recordings per account, overlapping in pairs and triples, so that
    // slot-short accounts have conflicts to place elsewhere.
    for (int i = 0; i < 500; i++) {
      store::Recording r;
      const int ch = (i * 7) % kChannels;
      r.profile_id = "p";
      r.channel_key = "ch-" + std::to_string(ch);
      r.account_id = "acc-" + std::to_string(ch % kAccounts);
      r.epg_id = Epg(ch);
      r.title = "Recording " + std::to_string(i);
      r.start_at = kNow + 3600 + int64_t{i % 40} * 900;
      r.end_at = r.start_at + 3600;
      r.priority = i % 3;
      r.state = "scheduled";
      (void)inst.store->InsertRecording(ctx, r);
    }
  }
  for (auto _ : state) (void)inst.rec->Reallocate(ctx);
  auto conflicts = inst.store->ListRecordings(ctx, [] {
    store::RecordingFilter f;
    f.states = {"conflict"};
    return f;
  }());
  state.counters["conflicts"] = static_cast<double>(conflicts ? conflicts->size() : 0);
}
BENCHMARK(BM_Reallocate500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace luram::recorder

BENCHMARK_MAIN();
