// The planner's test fixture: a real store on disk, the real sports client
// against the fake events service on loopback, a hub, a manual clock, and a
// record of the log lines, status events, recordings-lock uses,
// reallocations and change nudges the planner makes.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/events/hub.h"
#include "internal/logx/logx.h"
#include "internal/sports/client.h"
#include "internal/store/store.h"
#include "internal/teams/planner.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/fake_sports.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::teams {

// The fake service is built with this string and the client receives it through the environment;
// the credential test searches logs, errors and database files for it.
inline constexpr char kToken[] = "tok-0123456789abcdefghij";
// Expected log texts derive from this start: a kickoff 7 h later must print as 21:00, so moving it
// breaks them.
inline constexpr int64_t kNow = 1781186400;  // 2026-06-11 14:00:00 UTC
inline constexpr int64_t kHour = 3600;

// Waits, in real time, for one task to sleep on the clock; false after 5 s.
inline bool WaitSleeping(const base::ManualClock& clock) {
  // 500 polls of 10 ms make up the 5 s. The count must be exactly one: the loop has then reached
  // its wait, and a following Advance finds it there.
  for (int i = 0; i < 500; ++i) {
    if (clock.Sleepers() == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class PlannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Capture starts before the store opens, and the lambda holds this, so TearDown has to detach
    // it again.
    logx::SetOutput([this](std::string_view line) { log_.Add("log", std::string(line)); });
    auto s = store::Store::Open(dir_.Join("data"));
    ASSERT_TRUE(s) << s.error().Message();
    st_ = std::move(*s);
    {
      // The client picks up base URL and token while New runs, so the variables need to hold only
      // for this block.
      testutil::ScopedEnv base("LURAM_SPORTS_BASE", fake_.Base());
      testutil::ScopedEnv token("LURAM_SPORTS_TOKEN", kToken);
      client_ = sports::Client::New(dir_.Join("data"));
    }
    sub_ = std::make_unique<events::Subscription>(hub_.Subscribe());
  }

  // The planner goes first because it holds plain pointers to the store and hub. The store may
  // already be gone: a test that reads the database files resets it itself.
  void TearDown() override {
    planner_.reset();
    sub_.reset();
    if (st_) st_->Close();
    logx::SetOutput(nullptr);
  }

  Deps MakeDeps(sports::SportsSource* source = nullptr) {
    Deps d;
    d.store = st_.get();
    d.hub = &hub_;
    d.source = source ? source : client_.get();
    // The mutex is not recursive: fn must not come back through lock_recordings, or it deadlocks.
    d.lock_recordings = [this](const std::function<void()>& fn) {
      std::scoped_lock lock(rec_mu_);
      ++locks_;
      fn();
    };
    d.reallocate = [this](const base::Context&) { ++reallocations_; };
    // These differ from the planner's own 120 s and 300 s, so a recording's pads show that this
    // callback was asked.
    d.default_pads = [] { return std::pair<int64_t, int64_t>{60, 600}; };
    d.changed = [this] { ++changes_; };
    d.clock = &clock_;
    return d;
  }

  void MakePlanner(sports::SportsSource* source = nullptr) {
    auto p = Planner::New(MakeDeps(source));
    ASSERT_TRUE(p) << p.error().Message();
    planner_ = std::move(*p);
  }

  // Leaves the rule's pads unset, so plannings use the defaults from MakeDeps unless a test sets
  // them on the returned copy.
  store::Rule AddRule(std::string team_id = "133739", std::string team_name = "FC Barcelona",
                      std::string league_id = "", bool enabled = true) {
    store::Rule r;
    r.kind = "team";
    r.profile_id = "default";
    r.team_id = std::move(team_id);
    r.team_name = std::move(team_name);
    r.title = r.team_name;
    r.league_id = std::move(league_id);
    r.enabled = enabled;
    EXPECT_FALSE(st_->InsertRule(ctx_, r));
    return r;
  }

  // A channel is tied to its guide entries by epg alone: it must equal the epg given to Entry.
  void AddChannel(std::string key, std::string epg, std::string name = "Sport 1") {
    store::Channel c;
    c.stable_key = std::move(key);
    c.account_id = "acc";
    c.stream_ref = "1";
    c.name = std::move(name);
    c.epg_id = std::move(epg);
    ASSERT_FALSE(st_->UpsertChannel(ctx_, c));
  }

  void AddGuide(const std::vector<store::Programme>& entries) {
    auto w = st_->BeginProgrammes(ctx_, "guide", {});
    for (auto p : entries) ASSERT_FALSE(w.Add(std::move(p)));
    ASSERT_TRUE(w.Finish({}));
  }

  static store::Programme Entry(std::string epg, int64_t start, int64_t stop, std::string title) {
    store::Programme p;
    p.epg_id = std::move(epg);
    p.start = start;
    p.stop = stop;
    p.title = std::move(title);
    // Key and icon are built from p's fields because the arguments have been moved from by now.
    p.series_key = sched::SeriesKey(p.title);
    p.icon_url = "http://img.example/" + p.epg_id + ".png";
    return p;
  }

  // One football match of the rule's team at kickoff k.
  static testutil::SportsEventFields Match(std::string id, int64_t k,
                                           std::string name = "FC Barcelona vs Real Madrid") {
    testutil::SportsEventFields f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.league_id = "4335";
    f.league = "Spanish La Liga";
    f.home = "FC Barcelona";
    f.away = "Real Madrid";
    // This is AddRule's default team id, so the match belongs to the default rule as its home
    // side.
    f.home_id = "133739";
    f.away_id = "133738";
    f.timestamp = testutil::SportsTimestamp(k);
    return f;
  }

  static std::string Events(const std::vector<testutil::SportsEventFields>& evs) {
    std::string out = "[";
    for (const auto& e : evs) {
      // Only the opening bracket has length 1, so the first event gets no comma; an empty list
      // gives "[]".
      if (out.size() > 1) out += ",";
      out += testutil::SportsEventJSON(e);
    }
    return out + "]";
  }

  std::vector<store::Recording> Recordings() {
    auto rows = st_->ListRecordings(ctx_, {});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::Recording>{};
  }

  // The data parts of the "status" events published since the last call.
  std::vector<std::string> StatusData() {
    std::vector<std::string> out;
    // Drains the subscription and drops events of other kinds, so a second call sees only what
    // came after the first.
    while (auto ev = sub_->TryNext()) {
      if (ev->kind == events::kStatus) out.emplace_back(ev->data.text());
    }
    return out;
  }

  size_t LogLines(std::string_view part) const {
    // Counts matching lines since SetUp, never reset: a count still at 1 after a second planning
    // proves that it logged nothing new.
    size_t n = 0;
    for (const auto& e : log_.All()) n += e.text.find(part) != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order, so the directory outlasts the store and client using
  // it, and clock_ must stay above hub_, which is built on it.
  testutil::TempDir dir_;
  base::Context ctx_;
  base::ManualClock clock_{base::FromUnix(kNow)};
  testutil::FakeSports fake_{kToken};
  testutil::EventLog log_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<sports::Client> client_;
  events::Hub hub_{clock_};
  std::unique_ptr<events::Subscription> sub_;
  std::unique_ptr<Planner> planner_;
  std::mutex rec_mu_;
  // Atomic because the concurrent tests drive the planner from several threads.
  std::atomic<int> locks_{0}, reallocations_{0}, changes_{0};
};

}  // namespace luram::teams
