// Fills a data folder as a large installation has it, through the store's
// own code:
//   app_seed DATA_DIR
//     50 accounts, 5,000 channels and a 200,000-programme guide around now,
//     for the memory measurement of bench/app/memory.sh;
//   app_seed DATA_DIR --recordings N
//     only N finished recordings, for the listing of bench/app/info.sh;
//   app_seed DATA_DIR --library N RECDIR
//     the guide, then a library of years for bench/app/library.sh: N
//     finished recordings over three years with two part files each, of
//     which the 60 newest (all of them when N is smaller) ended within the
//     last 30 days; 300 scheduled recordings over the next two weeks, 50 of
//     them overlapping a conflicting one on the same single-slot account;
//     and 200 series rules. The part files are named under RECDIR but not
//     written.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/sched/sched.h"
#include "internal/store/store.h"

using namespace luram;

namespace {

constexpr int kAccounts = 50, kChannels = 5000, kPerChannel = 40;
constexpr int kRecent = 60, kScheduled = 300, kConflicting = 50, kRules = 200;
constexpr int64_t kDay = 86400, kWindow = 30 * kDay, kYears = 3 * 365 * kDay;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool Failed(const base::Error& err) {
  if (!err) return false;
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return true;
}

std::string Channel(int i) { return "ch-" + std::to_string(i % kChannels); }
std::string AccountOf(int channel) { return "acc-" + std::to_string(channel % kChannels % kAccounts); }

// The accounts, the channels and the guide: 40 hourly programmes on each
// channel from 12 hours ago; on the first 20 channels every fourth one is
// the "Evening News" series, which the library's replanning rule records.
bool SeedGuide(store::Store& st, const base::Context& ctx, int64_t now) {
  std::vector<store::Account> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    store::Account a;
    a.id = "acc-" + std::to_string(i);
    a.kind = "m3u";
    a.name = "Provider " + std::to_string(i);
    a.creds.url = "http://127.0.0.1:9/list-" + std::to_string(i) + ".m3u";
    accounts.push_back(std::move(a));
  }
  if (Failed(st.ReplaceAccounts(ctx, accounts, "bench"))) return false;
  auto w = st.BeginChannelReplace(ctx);
  if (!w) return !Failed(w.error());
  for (int i = 0; i < kChannels; ++i) {
    store::Channel c;
    c.stable_key = Channel(i);
    c.account_id = AccountOf(i);
    c.stream_ref = "http://127.0.0.1:9/live/" + std::to_string(i) + ".ts";
    c.name = "Channel " + std::to_string(i);
    c.epg_id = "channel-" + std::to_string(i) + ".example";
    if (Failed(w->Add(c))) return false;
  }
  if (Failed(w->Commit("bench"))) return false;
  const int64_t t0 = now - 12 * 3600;
  store::ProgrammeWriter pw = st.BeginProgrammes(ctx, "bench", {});
  for (int ch = 0; ch < kChannels; ++ch) {
    for (int i = 0; i < kPerChannel; ++i) {
      store::Programme p;
      p.epg_id = "channel-" + std::to_string(ch) + ".example";
      p.start = t0 + i * 3600;
      p.stop = p.start + 3600;
      p.title = ch < 20 && i % 4 == 0 ? "Evening News" : "Programme " + std::to_string(i) + " on " + std::to_string(ch);
      p.series_key = sched::SeriesKey(p.title);
      p.descr = "A programme of the guide, long enough to be like the ones providers send.";
      if (Failed(pw.Add(std::move(p)))) return false;
    }
  }
  auto total = pw.Finish({});
  if (!total) return !Failed(total.error());
  std::printf("seeded %d accounts, %d channels, %lld programmes\n", kAccounts, kChannels,
              static_cast<long long>(*total));
  return true;
}

store::Recording Row(int i, const std::string& state, int64_t start, int64_t duration) {
  store::Recording r;
  r.profile_id = "default";
  const int ch = (i * 7) % kChannels;
  r.channel_key = Channel(ch);
  r.account_id = AccountOf(ch);
  r.epg_id = "channel-" + std::to_string(ch) + ".example";
  r.title = "Programme title " + std::to_string(i);
  r.sub_title = "Episode " + std::to_string(i % 40 + 1);
  r.episode_num = "S" + std::to_string(i % 9 + 1) + "E" + std::to_string(i % 40 + 1);
  r.series_key = sched::SeriesKey(r.title);
  r.prog_start = start + 120;
  r.prog_stop = start + duration - 300;
  r.pad_before_s = 120;
  r.pad_after_s = 300;
  r.start_at = start;
  r.end_at = start + duration;
  r.state = state;
  r.created_by = "device:phone";
  r.created_at = start - kDay;
  return r;
}

// The finished recordings, the newest first in time: the 60 newest within
// the last 30 days, the others spread over three years before them.
bool SeedFinished(store::Store& st, const base::Context& ctx, int64_t now, int n, const std::string& rec_dir) {
  const int recent = n < kRecent ? n : kRecent;
  const int64_t older_step = n > recent ? (kYears - kWindow) / (n - recent) : 0;
  for (int i = 0; i < n; ++i) {
    const int64_t end =
        i < recent ? now - (i + 1) * (kWindow - kDay) / recent : now - kWindow - kDay - (i - recent) * older_step;
    const std::string state = i % 20 == 7 ? "failed" : i % 10 == 3 ? "partial" : i % 25 == 4 ? "cancelled" : "done";
    store::Recording r = Row(i, state, end - 3600 - 420, 3600 + 420);
    if (state != "cancelled") {
      r.started_at = r.start_at;
      r.bytes = int64_t{1'800'000'000} + i;
      r.duration_s = state == "done" ? 4020 : 2750.5;
      r.file_rel = "Programme title " + std::to_string(i);
    }
    if (state == "failed") r.incidents = {{r.start_at + 900, "refused", 0, "provider answered HTTP 403"}};
    if (state == "partial") r.incidents = {{r.start_at + 600, "gap", 41.5, "reconnected after a stall"}};
    if (i % 50 == 0) r.watched_at = r.end_at + kDay;
    if (Failed(st.InsertRecording(ctx, r))) return false;
    for (int seq = 1; state != "cancelled" && seq <= 2; ++seq) {
      store::Segment seg{r.id,
                         seq,
                         rec_dir + "/" + r.file_rel + "/part-000" + std::to_string(seq) + ".ts",
                         r.bytes / 2,
                         r.start_at + (seq - 1) * 2000,
                         r.start_at + seq * 2000,
                         true};
      if (Failed(st.InsertSegment(ctx, seg))) return false;
    }
  }
  return true;
}

// The planned recordings, each 37 minutes with its paddings, every 4,000 s
// from an hour ahead; the first 50 share their time and account with a
// conflicting one of lower priority.
bool SeedPlanned(store::Store& st, const base::Context& ctx, int64_t now) {
  for (int i = 0; i < kScheduled + kConflicting; ++i) {
    const bool conflicting = i >= kScheduled;
    const int slot = conflicting ? i - kScheduled : i;
    store::Recording r = Row(100000 + i, conflicting ? "conflict" : "scheduled", now + 3600 + slot * 4000, 2220);
    r.follow_epg = true;
    if (slot < kConflicting) {
      // Channels 0 and 50 both belong to acc-0, which has one slot.
      r.channel_key = Channel(conflicting ? 50 + slot * kAccounts : slot * kAccounts);
      r.account_id = "acc-0";
      r.priority = conflicting ? 0 : 1;
    }
    if (Failed(st.InsertRecording(ctx, r))) return false;
  }
  for (int i = 0; i < kRules; ++i) {
    store::Rule rule;
    rule.profile_id = "default";
    rule.kind = "series";
    rule.title = "Old Show " + std::to_string(i);
    rule.series_key = sched::SeriesKey(rule.title);
    rule.keep_last = i % 3 ? 0 : 5;
    rule.created_by = "device:phone";
    if (Failed(st.InsertRule(ctx, rule))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool recordings_only = argc == 4 && std::string(argv[2]) == "--recordings";
  const bool library = argc == 5 && std::string(argv[2]) == "--library";
  if (argc != 2 && !recordings_only && !library) {
    std::fprintf(stderr, "usage: app_seed DATA_DIR [--recordings N | --library N RECDIR]\n");
    return 2;
  }
  auto st = store::Store::Open(argv[1]);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  base::Context ctx;
  const int64_t now = NowUnix();
  if (recordings_only) {
    const int n = std::stoi(argv[3]);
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
      if (Failed((*st)->InsertRecording(ctx, r))) return 1;
    }
    return 0;
  }
  if (!SeedGuide(**st, ctx, now)) return 1;
  if (library) {
    const int n = std::stoi(argv[3]);
    if (!SeedFinished(**st, ctx, now, n, argv[4]) || !SeedPlanned(**st, ctx, now)) return 1;
    std::printf("seeded %d finished, %d scheduled, %d conflicting recordings and %d rules\n", n, kScheduled,
                kConflicting, kRules);
  }
  return Failed((*st)->Close()) ? 1 : 0;
}
