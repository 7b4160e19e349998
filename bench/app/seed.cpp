// Fills a data folder as a large installation has it: 50 accounts, 5,000
// channels and a 200,000-programme guide around now, for the memory
// measurement of bench/app/memory.sh; or, with --recordings N, only N
// finished recordings, for the listing of bench/app/info.sh.
//
//   app_seed DATA_DIR [--recordings N]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/store/store.h"

using namespace luram;

int main(int argc, char** argv) {
  const bool recordings_only = argc == 4 && std::string(argv[2]) == "--recordings";
  if (argc != 2 && !recordings_only) {
    std::fprintf(stderr, "usage: app_seed DATA_DIR [--recordings N]\n");
    return 2;
  }
  auto st = store::Store::Open(argv[1]);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  base::Context ctx;
  if (recordings_only) {
    const int n = std::stoi(argv[3]);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < n; ++i) {
      store::Recording r;
      r.id = "rec-" + std::to_string(100000 + i);
      r.channel_key = "ch-" + std::to_string(i % 50);
      r.account_id = "acc-0";
      r.title = "Recorded programme " + std::to_string(i);
      r.state = "done";
      r.start_at = now - (i + 2) * 3600;
      r.end_at = r.start_at + 3600;
      r.created_at = r.start_at - 600;
      if (auto err = (*st)->InsertRecording(ctx, r)) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        return 1;
      }
    }
    return 0;
  }
  constexpr int kAccounts = 50, kChannels = 5000, kPerChannel = 40;
  std::vector<store::Account> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    store::Account a;
    a.id = "acc-" + std::to_string(i);
    a.kind = "m3u";
    a.name = "Provider " + std::to_string(i);
    a.creds.url = "http://127.0.0.1:9/list-" + std::to_string(i) + ".m3u";
    accounts.push_back(std::move(a));
  }
  if (auto err = (*st)->ReplaceAccounts(ctx, accounts, "bench")) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  auto w = (*st)->BeginChannelReplace(ctx);
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().Message().c_str());
    return 1;
  }
  for (int i = 0; i < kChannels; ++i) {
    store::Channel c;
    c.stable_key = "ch-" + std::to_string(i);
    c.account_id = "acc-" + std::to_string(i % kAccounts);
    c.stream_ref = "http://127.0.0.1:9/live/" + std::to_string(i) + ".ts";
    c.name = "Channel " + std::to_string(i);
    c.epg_id = "channel-" + std::to_string(i) + ".example";
    if (auto err = w->Add(c)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
  }
  if (auto err = w->Commit("bench")) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t t0 = now - 12 * 3600;
  store::ProgrammeWriter pw = (*st)->BeginProgrammes(ctx, "bench", {});
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int i = 0; i < kPerChannel; ++i) {
      store::Programme p;
      p.epg_id = "channel-" + std::to_string(ch) + ".example";
      p.start = t0 + i * 3600;
      p.stop = p.start + 3600;
      p.title = "Programme " + std::to_string(i) + " on " + std::to_string(ch);
      p.descr = "A programme of the guide, long enough to be like the ones providers send.";
      if (auto err = pw.Add(std::move(p))) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        return 1;
      }
    }
  }
  auto total = pw.Finish({});
  if (!total) {
    std::fprintf(stderr, "%s\n", total.error().Message().c_str());
    return 1;
  }
  std::printf("seeded %d accounts, %d channels, %lld programmes\n", kAccounts, kChannels,
              static_cast<long long>(*total));
  return (*st)->Close() ? 1 : 0;
}
