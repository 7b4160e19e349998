// Records one URL through the real engine, splicer, fan-out and part writer
// until the upstream's first connection has ended, then prints
// "bytes cpu_seconds peak_rss_kb base_rss_kb peak_anon_kb base_anon_kb" for
// record_vs_curl. The anonymous (private) figures are sampled every 20 ms;
// their base is taken after one warm-up transfer, so that what libcurl and
// OpenSSL set up once per process is not charged to the recording.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/thread.h"
#include "internal/httpx/client.h"
#include "internal/recorder/recorder.h"
#include "internal/store/store.h"

using namespace luram;

namespace {

// A field of /proc/self/status in kB ("VmRSS", "RssAnon").
long StatusKB(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: record_driver URL DATA_DIR RECORDINGS_DIR\n");
    return 2;
  }
  std::string url = argv[1], data = argv[2], recs = argv[3];
  auto st = store::Store::Open(data);
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Message().c_str());
    return 1;
  }
  base::Context bg;
  store::Account a;
  a.id = "acc";
  a.kind = "m3u";
  a.max_slots = 1;
  (void)(*st)->ReplaceAccounts(bg, {a}, "bench");
  store::Channel c;
  c.stable_key = "ch";
  c.account_id = "acc";
  c.name = "Bench";
  c.stream_ref = url;
  (void)(*st)->UpsertChannel(bg, c);
  store::Recording r;
  r.profile_id = "p";
  r.channel_key = "ch";
  r.account_id = "acc";
  r.title = "Bench";
  int64_t now = base::UnixSeconds(std::chrono::system_clock::now());
  r.start_at = now - 1;
  r.end_at = now + 3600;
  r.state = "scheduled";
  (void)(*st)->InsertRecording(bg, r);

  recorder::Config cfg;
  cfg.store = st->get();
  cfg.data_dir = data;
  cfg.recordings_dir = [recs] { return recs; };
  cfg.timings.step = std::chrono::milliseconds(50);
  cfg.logf = [](std::string_view) {};
  auto rec = recorder::Recorder::New(std::move(cfg));
  if (!rec || (*rec)->Boot(bg)) return 1;
  {
    // The warm-up: the first transfer of a process sets up libcurl's and
    // OpenSSL's tables and pages their code in.
    auto client = httpx::Client::New();
    httpx::Request req;
    req.url = url;
    req.headers.Add("Range", "bytes=0-65535");
    if (auto resp = client->Do(bg, req)) (void)(*resp)->ReadAll(1 << 20);
  }
  long base_rss = StatusKB("VmRSS");
  long base_anon = StatusKB("RssAnon");
  std::atomic<long> peak_anon{base_anon};
  std::atomic<bool> sampling{true};
  std::atomic<double> sampler_cpu{0};
  base::Thread sampler("sampler", [&] {
    while (sampling.load()) {
      peak_anon.store(std::max(peak_anon.load(), StatusKB("RssAnon")));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sampler_cpu.store(ThreadCPUSeconds());
  });
  double cpu0 = CPUSeconds();
  auto [ctx, cancel] = base::WithCancel(bg);
  base::Thread run("run", [&, ctx = ctx] { (*rec)->Run(ctx); });
  // The first connection ends when the file has been sent whole. A
  // connection counts from its open, before the engine calls its state
  // "streaming": only a state that leaves "streaming" ends it.
  bool streamed = false;
  for (int i = 0; i < 20 * 600; i++) {
    auto live = (*rec)->JobLive(r.id);
    if (live && live->connections >= 2) break;
    if (live && live->state == "streaming") streamed = true;
    if (live && streamed && live->state != "streaming") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A stop takes only what the writer has been handed: on a busy machine the
  // writer may still be well behind the engine, so the stop waits until the
  // part files have stopped growing.
  auto on_disk = [&] {
    int64_t n = 0;
    if (auto parts = (*rec)->Parts(bg, r.id)) {
      for (auto& p : parts->parts) n += p.size;
    }
    return n;
  };
  int64_t last = on_disk();
  for (int still = 0, i = 0; still < 4 && i < 20 * 60; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t now_bytes = on_disk();
    still = now_bytes == last ? still + 1 : 0;
    last = now_bytes;
  }
  (*rec)->StopRecording(r.id);
  cancel();
  run.Join();
  sampling.store(false);
  sampler.Join();
  // The sampler's own reads of /proc are not the recording's work.
  double cpu = CPUSeconds() - cpu0 - sampler_cpu.load();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto row = (*st)->Recording(bg, r.id);
  std::printf("%lld %.3f %ld %ld %ld %ld\n", static_cast<long long>(row ? row->bytes : 0), cpu, u.ru_maxrss, base_rss,
              peak_anon.load(), base_anon);
  rec->reset();
  (void)(*st)->Close();
  return 0;
}
