// Planning one team rule against a full guide: ten upcoming matches of the
// team, each window overlapping the store's cap of 20,000 guide entries
// with descriptions of about 1 KB, of which one per match names both teams.
// A new team rule waits for this under a 20 s deadline, so it must stay far
// below that (within 2 s in a Release build).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/sports/client.h"
#include "internal/store/store.h"
#include "internal/teams/planner.h"
#include "internal/testutil/tempdir.h"

namespace luram::teams {
namespace {

constexpr int64_t kNow = 1'781'186'400;
constexpr int64_t kFirstKickoff = kNow + 3 * 3600;
constexpr int kMatches = 10;
constexpr int kEntries = 20'000;

class Matches final : public sports::SportsSource {
 public:
  base::Result<std::vector<sports::Event>> UpcomingForTeam(const base::Context&, std::string_view,
                                                           std::string_view) override {
    std::vector<sports::Event> out;
    for (int i = 0; i < kMatches; ++i) {
      sports::Event ev;
      ev.id = "match-" + std::to_string(i);
      ev.name = "FC Barcelona vs Opponent " + std::to_string(i);
      ev.sport = "Soccer";
      ev.league = "Spanish La Liga";
      ev.home_team = "FC Barcelona";
      ev.away_team = "Opponent " + std::to_string(i);
      ev.home_id = "133739";
      ev.kickoff.seconds = kFirstKickoff + i * 600;
      ev.time_known = true;
      out.push_back(std::move(ev));
    }
    return out;
  }
};

std::string Description(int i) {
  static const char* kWords[] = {"documentary", "évasion",  "nature", "cuisine", "journal", "météo",
                                 "reportage",   "magazine", "série",  "épisode", "invités", "débat"};
  std::string out;
  for (int w = 0; out.size() < 1000; ++w) {
    out += kWords[(i + w * 7) % std::size(kWords)];
    out += w % 9 == 8 ? ". " : " ";
  }
  return out;
}

struct Fixture {
  testutil::TempDir dir;
  std::unique_ptr<store::Store> st;
  Matches source;
  std::unique_ptr<Planner> planner;
  base::ManualClock clock{base::FromUnix(kNow)};

  Fixture() {
    st = std::move(*store::Store::Open(dir.Join("data")));
    base::Context ctx;
    auto w = st->BeginProgrammes(ctx, "guide", {});
    for (int i = 0; i < kEntries; ++i) {
      store::Programme p;
      p.epg_id = "ch" + std::to_string(i);
      // Starts spread over the four hours before the first kickoff, as a
      // guide's are; every entry runs past the last one.
      p.start = kFirstKickoff - 4 * 3600 + (i % 480) * 30;
      p.stop = p.start + 8 * 3600;
      p.title = i < kMatches ? "FC Barcelona - Opponent " + std::to_string(i) : "Programme " + std::to_string(i);
      p.category = "Sport";
      p.descr = Description(i);
      (void)w.Add(std::move(p));
      if (i < 100) {
        store::Channel c;
        c.stable_key = "key-" + std::to_string(i);
        c.account_id = "acc";
        c.name = "Channel " + std::to_string(i);
        c.epg_id = "ch" + std::to_string(i);
        (void)st->UpsertChannel(ctx, c);
      }
    }
    (void)w.Finish({});
    Deps d;
    d.store = st.get();
    d.source = &source;
    d.clock = &clock;
    planner = std::move(*Planner::New(std::move(d)));
  }
  ~Fixture() { st->Close(); }
};

void BM_PlanRuleFullGuide(benchmark::State& state) {
  Fixture f;
  int round = 0;
  int created = 0;
  for (auto _ : state) {
    store::Rule rule;
    rule.id = "rule";
    rule.kind = "team";
    rule.profile_id = "profile-" + std::to_string(round++);  // nothing planned yet for it
    rule.team_id = "133739";
    rule.team_name = "FC Barcelona";
    created = f.planner->PlanRule(base::Context(), true, rule).created;
  }
  state.counters["created"] = created;
}
BENCHMARK(BM_PlanRuleFullGuide)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace luram::teams

BENCHMARK_MAIN();
