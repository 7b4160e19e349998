// The engine against a fake provider on loopback serving ffmpeg-made
// streams: cuts, stalls, loops, refusals and configurations that no retry
// cures. Timings run a hundred times faster than in production, and so does
// the governor's clock.
#include "internal/ingest/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/thread.h"
#include "internal/ingest/governor_state.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/fake_dns.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/fast_clock.h"
#include "internal/testutil/ffmpeg.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_check.h"
#include "internal/testutil/ts_gen.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testutil::StreamPlan;

// Reads a subscription to its end on a task of its own.
class Reader {
 public:
  explicit Reader(std::unique_ptr<Subscription> sub)
      : sub_(std::move(sub)), task_("test-reader", [this] {
          while (auto b = sub_->C().Pop(base::Context())) {
            std::scoped_lock lock(mu_);
            out_.insert(out_.end(), b->data(), b->data() + b->size());
          }
        }) {}
  ~Reader() { sub_->Close(); }
  // Everything, once the engine has ended.
  Bytes Wait() {
    task_.Join();
    std::scoped_lock lock(mu_);
    return out_;
  }

 private:
  std::unique_ptr<Subscription> sub_;
  std::mutex mu_;
  Bytes out_;
  base::Thread task_;
};

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    testutil::ClipOptions o;
    o.seconds = 8;
    clip_ = testutil::MakeClip(dir_->Join("clip.ts"), o);
    // A short loop at a constant rate: each pass carries the same content.
    testutil::ClipOptions l;
    l.size = "64x36";
    l.seconds = 2;
    l.muxrate = "2M";
    loop_ = testutil::MakeClip(dir_->Join("loop.ts"), l);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_FALSE(clip_.empty());
    ASSERT_FALSE(loop_.empty());
  }

  Options Opts() {
    Options o;
    o.governor = gov_;
    o.timings = Timings().Scaled(0.01);
    o.on_incident = [this](const Incident& i) { log_.Add(i.kind, i.detail, i.seconds); };
    o.logf = [this](std::string_view line) { log_.Add("log", std::string(line)); };
    return o;
  }
  static Account M3U(std::string id = "acc") {
    Account a;
    a.id = std::move(id);
    a.kind = "m3u";
    a.max_slots = 2;
    return a;
  }
  std::shared_ptr<Ingest> Run(const std::string& path, Account a = M3U(), Options o = {}) {
    if (!o.governor.impl()) o = Opts();
    return Start(base::Context(), std::move(a), Channel{"key-" + path, "chan" + path, provider_.URL(path)},
                 std::move(o));
  }
  bool Stopped(Ingest& ing) { return ing.Done().Wait(base::Context(), 5s); }
  // The ingest of a provider that sends `seconds` of content far faster than
  // real time, then answers 404; the content in *sent.
  std::shared_ptr<Ingest> RunFast(int seconds, Bytes* sent) {
    testutil::TSGenOptions g;
    g.video_bytes = 60'000;
    *sent = testutil::TSGen(g).Seconds(seconds);
    provider_.Stream("/fast.ts", {{.bytes = *sent, .chunk = 256 * 1024}, {.status = 404}});
    return Run("/fast.ts");
  }

  // Bytes of b from fraction `from` to `to`, cut inside packets.
  static Bytes Cut(const Bytes& b, double from, double to) {
    auto at = [&](double x) { return x >= 1 ? b.size() : static_cast<size_t>(b.size() * x) / 188 * 188 + 77; };
    return Bytes(b.begin() + (from <= 0 ? 0 : at(from)), b.begin() + at(to));
  }

  static testutil::TempDir* dir_;
  static Bytes clip_, loop_;
  testutil::FastClock gov_clock_{100};
  Governor gov_{std::make_shared<GovImpl>("", nullptr, &gov_clock_)};
  testutil::EventLog log_;
  testutil::FakeProvider provider_;
};

testutil::TempDir* EngineTest::dir_;
Bytes EngineTest::clip_, EngineTest::loop_;

TEST_F(EngineTest, ConfigurationsThatNoRetryCures) {
  struct Case {
    std::string kind, ref, detail;
  } cases[] = {
      {"satellite", "http://127.0.0.1/a.ts",
       "invalid account or channel configuration: unknown account kind \"satellite\""},
      {"m3u", "  ", "M3U channel needs an absolute http(s) URL"},
      {"m3u", "ftp://127.0.0.1/live.ts", "M3U channel needs an absolute http(s) URL"},
      {"m3u", "/live/stream.ts", "M3U channel needs an absolute http(s) URL"},
      {"xtream", "101", "xtream account needs base, username and stream_id"},
      {"stalker", "ffmpeg http://x/ch/1", "invalid Stalker MAC address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.ref);
    testutil::EventLog log;
    Options o = Opts();
    o.on_incident = [&](const Incident& i) { log.Add(i.kind, i.detail); };
    Account a = M3U();
    a.kind = c.kind;
    a.max_slots = 1;
    auto ing = Start(base::Context(), a, Channel{"k", "n", c.ref}, o);
    ASSERT_TRUE(Stopped(*ing));
    auto failed = log.Of("auth_failed");
    ASSERT_EQ(failed.size(), 1u) << log.Dump();
    EXPECT_EQ(failed[0].text, c.detail);
    EXPECT_EQ(log.All().size(), 1u);
    EXPECT_EQ(ing->Err().Message(), c.detail);
    EXPECT_TRUE(base::Is(ing->Err(), ErrInvalidConfig()));
    EXPECT_EQ(ing->Stats().state, kStateStopped);
    EXPECT_EQ(gov_.impl()->ActiveStreams(AccountKey(a)), 0);
    EXPECT_TRUE(gov_.impl()->TakeSlot(AccountKey(a), 1)) << "no slot was left taken";
    gov_.impl()->ReleaseSlot(AccountKey(a));
  }
}

TEST_F(EngineTest, DroppedConnectionSplicesSoundly) {
  struct Case {
    const char* name;
    double cut_at, resume_at;  // fractions of the 8 s clip
    bool hole;                 // a content hole is reported
  } cases[] = {
      {"provider replays what was sent", 0.5, 0.35, false},
      {"provider skips content", 0.4, 0.65, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("/live/{}.ts", c.hole ? "hole" : "replay");
    StreamPlan second{.bytes = Cut(clip_, c.resume_at, 1), .hold = true};
    provider_.Stream(path, {{.bytes = Cut(clip_, 0, c.cut_at)}, second, {.status = 404}});
    auto ing = Run(path);
    Reader reader(ing->Subscribe({.lossless = true}));
    ASSERT_TRUE(log_.WaitFor([&] { return provider_.Hits(path) >= 3; })) << log_.Dump();
    ing->Stop();
    ASSERT_TRUE(Stopped(*ing));
    Bytes out = reader.Wait();

    auto report = testutil::CheckTS(out);
    EXPECT_TRUE(report.Sound()) << report.Summary();
    EXPECT_LT(report.max_dts_step, c.hole ? 3 * 90'000 : 90'000);
    Stats s = ing->Stats();
    EXPECT_EQ(s.connections, 2);
    EXPECT_EQ(s.reconnects, 1);
    EXPECT_EQ(s.bytes_out, static_cast<int64_t>(out.size()));
    EXPECT_FALSE(ing->Err());
    bool hole = false;
    for (const auto& e : log_.Of("gap")) {
      if (e.text.starts_with("content hole at reconnection (")) {
        hole = true;
        EXPECT_NEAR(e.seconds, 2, 0.6);
        EXPECT_DOUBLE_EQ(s.longest_gap_sec, e.seconds);
      }
    }
    EXPECT_EQ(hole, c.hole) << log_.Dump();
    EXPECT_TRUE(log_.Has("log", "ingest[chan" + path + "] upstream open #2 via 127.0.0.1:")) << log_.Dump();
  }
}

TEST_F(EngineTest, SilentConnectionIsClosedAsAnOrdinaryClose) {
  provider_.Stream("/stall.ts", {{.bytes = Cut(clip_, 0, 0.2), .hold = true}, {.status = 404}});
  auto ing = Run("/stall.ts");
  ASSERT_TRUE(log_.WaitFor("cdn_cut", "")) << log_.Dump();
  auto cut = log_.Of("cdn_cut")[0].text;
  EXPECT_TRUE(cut.starts_with("upstream closed after 0.")) << cut;
  EXPECT_TRUE(cut.ends_with("s (eof); 1 cut(s) since last report")) << cut;
  ASSERT_TRUE(log_.WaitFor([&] { return provider_.Hits("/stall.ts") >= 2; }));
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
  EXPECT_FALSE(ing->Err());
}

TEST_F(EngineTest, LoopingSourceIsJudgedFrozen) {
  provider_.Stream("/loop.ts", {{.bytes = loop_, .loop = true, .frozen = true, .chunk = 64 * 1024, .pace = 2ms}});
  auto ing = Run("/loop.ts");
  Reader reader(ing->Subscribe({.lossless = true}));
  ASSERT_TRUE(log_.WaitFor("frozen_source", "")) << log_.Dump();
  EXPECT_EQ(log_.Of("frozen_source")[0].text,
            "source frozen at the provider (same content looping), retry #1 in 150ms");
  ASSERT_TRUE(log_.WaitFor([&] { return ing->Stats().connections >= 2; })) << "retried after the ladder step";
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
  // Each pass after the first replays what was written: the loop is in the
  // output once, and its clock never steps back.
  Bytes out = reader.Wait();
  auto report = testutil::CheckTS(out);
  EXPECT_TRUE(report.Sound()) << report.Summary();
  EXPECT_LE(out.size(), loop_.size() + 8 * 188) << "the tables ahead of a pass's first PCR may pass";
  EXPECT_GE(out.size(), loop_.size() / 2);
}

TEST_F(EngineTest, RefusalsAreReportedAndStopEndsTheWait) {
  struct Case {
    int status;
    std::string kind, detail;
  } cases[] = {
      {403, "refused", "provider refused the connection (HTTP 403, slot in use?), next attempt in 1h"},
      {404, "off_air", "stream not found (HTTP 404), retrying every 1h0m0s"},
      {500, "gap", "provider error HTTP 500, next attempt in 1h"},
      {400, "refused", "provider answered HTTP 400, next attempt in 1h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = fmt::format("/refused/{}.ts", c.status);
    provider_.Stream(path, {{.status = c.status}});
    Options o = Opts();
    o.timings.spaced_ladder = {1h};
    o.timings.off_air_retry = 1h;
    auto ing = Run(path, M3U("acc" + path), o);
    ASSERT_TRUE(log_.WaitFor(c.kind, c.detail)) << log_.Dump();
    ASSERT_TRUE(log_.WaitFor([&] { return ing->Stats().state == kStateBackoff; }));
    auto t0 = std::chrono::steady_clock::now();
    ing->Stop();
    ASSERT_TRUE(Stopped(*ing));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(ing->Err()) << "a refusal is no reason to give up";
    EXPECT_EQ(ing->Stats().state, kStateStopped);
    EXPECT_EQ(provider_.Hits(path), 1);
  }
}

TEST_F(EngineTest, StopWhileReadingRecordsNoClose) {
  provider_.Stream("/slow.ts", {{.bytes = clip_, .chunk = 1880, .pace = 20ms}});
  auto ing = Run("/slow.ts");
  ASSERT_TRUE(log_.WaitFor([&] { return ing->Stats().bytes_out > 0; }));
  EXPECT_EQ(ing->Stats().state, kStateStreaming);
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
  EXPECT_FALSE(ing->Err());
  EXPECT_TRUE(log_.Of("cdn_cut").empty()) << log_.Dump();
  EXPECT_EQ(ing->Stats().connections, 1);
}

TEST_F(EngineTest, EnginesOfOneAccountShareItsSlots) {
  Account a = M3U("shared");
  a.max_slots = 1;
  provider_.Stream("/one.ts", {{.bytes = clip_, .chunk = 1880, .pace = 20ms}});
  provider_.Stream("/two.ts", {{.bytes = clip_, .chunk = 1880, .pace = 20ms}});
  auto first = Run("/one.ts", a);
  ASSERT_TRUE(log_.WaitFor([&] { return first->Stats().connections == 1; }));
  auto second = Run("/two.ts", a);
  ASSERT_TRUE(log_.WaitFor("refused", "every connection of this account is in use by the server")) << log_.Dump();
  EXPECT_EQ(second->Stats().connections, 0);
  EXPECT_EQ(gov_.impl()->ActiveStreams(AccountKey(a)), 2);
  first->Stop();
  ASSERT_TRUE(log_.WaitFor([&] { return second->Stats().connections == 1; })) << "the slot passed on";
  second->Stop();
  ASSERT_TRUE(Stopped(*second));
  EXPECT_EQ(gov_.impl()->ActiveStreams(AccountKey(a)), 0);
}

TEST_F(EngineTest, CredentialsNeverReachLogsOrIncidents) {
  provider_.Stream("/secret.ts", {{.status = 500}});
  Account a = M3U();
  a.username = "alice";
  a.password = "s3cr3t-pass";
  Options o = Opts();
  auto ing = Start(base::Context(), a, Channel{"k", "n", provider_.URL("/secret.ts?password=s3cr3t-pass&u=alice")}, o);
  ASSERT_TRUE(log_.WaitFor("gap", "provider error HTTP 500")) << log_.Dump();
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
  for (const auto& e : log_.All()) {
    EXPECT_EQ(e.text.find("s3cr3t"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("alice"), std::string::npos) << e.text;
  }
}

TEST_F(EngineTest, GovernorLinesCarryTheTagOfTheEngineTheyAreFor) {
  // Connections that end at once: the stream-open budget of the shared
  // host is soon used up, and the governor says so for each engine.
  provider_.Stream("/a.ts", {{.bytes = Cut(clip_, 0, 0.05)}});
  provider_.Stream("/b.ts", {{.bytes = Cut(clip_, 0, 0.05)}});
  auto budget_lines = [&](const std::string& tag) {
    int n = 0;
    for (const auto& e : log_.Of("log")) {
      n += e.text.starts_with(tag) && e.text.find("governor: stream-open budget reached on ") != std::string::npos;
    }
    return n;
  };
  const std::string a = "ingest[chan/a.ts] ", b = "ingest[chan/b.ts] ";
  // A slower governor clock: its 60 s window of opens lasts 3 s, which even
  // a sanitizer build fills.
  testutil::FastClock slow(20);
  Options o = Opts();
  o.governor = Governor(std::make_shared<GovImpl>("", nullptr, &slow));
  auto older = Run("/a.ts", M3U("a"), o);
  auto newer = Run("/b.ts", M3U("b"), o);
  ASSERT_TRUE(log_.WaitFor([&] { return budget_lines(a) > 0 && budget_lines(b) > 0; }, 30s)) << log_.Dump();
  newer->Stop();
  ASSERT_TRUE(Stopped(*newer));
  int before = budget_lines(a);
  ASSERT_TRUE(log_.WaitFor([&] { return budget_lines(a) > before; }, 30s)) << "the older engine's lines still appear";
  older->Stop();
  ASSERT_TRUE(Stopped(*older));
}

TEST_F(EngineTest, StartLeavesAPrivateGovernorsFileToTheEngine) {
  // A state file that cannot be read until someone writes into it.
  testutil::TempDir dir;
  std::string file = dir.Join(std::string(kGovStateFile));
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  provider_.Stream("/private.ts", {{.status = 404}});
  Options o = Opts();
  o.governor = Governor();
  o.data_dir = dir.Path();
  std::promise<std::shared_ptr<Ingest>> started;
  auto got = started.get_future();
  base::Thread caller("test-start", [&] {
    started.set_value(Start(base::Context(), M3U(), Channel{"k", "n", provider_.URL("/private.ts")}, o));
  });
  bool returned = got.wait_for(2s) == std::future_status::ready;
  // Whoever opened the file is let go.
  for (int i = 0; i < 200; i++) {
    int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  caller.Join();
  EXPECT_TRUE(returned) << "Start waited for the governor's file";
  auto ing = got.get();
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
}

TEST_F(EngineTest, FastProviderWaitsForASlowPartWriter) {
  Bytes fast;
  auto ing = RunFast(22, &fast);
  auto sub = ing->Subscribe({.lossless = true});
  // The writer reads nothing for a while: reading holds at 24 MiB of lag.
  // Sanitizer builds move bytes slowly: room to get there.
  ASSERT_TRUE(log_.WaitFor([&] { return ing->Stats().bytes_out > (24 << 20); }, 90s)) << log_.Dump();
  std::this_thread::sleep_for(300ms);
  int64_t held = ing->Stats().bytes_out;
  // The lag counts what the reader's queue has not taken: its 16 buffers of
  // up to one 256 KiB read each come on top.
  EXPECT_LT(held, (24 << 20) + static_cast<int64_t>(kSubscriptionQueue) * (256 << 10) + (1 << 20))
      << "lag beyond the pause";
  // Then it reads, and the stream goes on to the end.
  int64_t read = 0;
  while (auto b = sub->C().Pop(base::Context(), 5s)) {
    read += static_cast<int64_t>(b->size());
    if (read >= static_cast<int64_t>(fast.size()) - 188) break;
  }
  EXPECT_GE(read, static_cast<int64_t>(fast.size()) - 188);
  EXPECT_TRUE(log_.Of("gap").empty()) << "nobody was dropped: " << log_.Dump();
  EXPECT_FALSE(sub->Dropped());
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
}

// A reader that falls too far behind is dropped on its own: the stream lost
// nothing, so the engine logs the drop and leaves telling the loss to the
// reader's owner, who alone knows what it lost; no incident reaches the
// recordings of the channel.
TEST_F(EngineTest, AReaderDroppedBehindIsLoggedNotAnIncident) {
  Bytes fast;
  auto ing = RunFast(10, &fast);
  auto viewer = ing->Subscribe({.from_live = true, .max_lag_bytes = 1 << 20});  // never read
  ASSERT_TRUE(log_.WaitFor("log", "relay viewer dropped: ", 90s)) << log_.Dump();
  EXPECT_TRUE(viewer->Dropped());
  EXPECT_GT(viewer->DroppedBehind(), 1 << 20);
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
  for (const auto& e : log_.All()) {
    EXPECT_TRUE(e.kind == "log" || e.text.find("dropped: ") == std::string::npos) << e.kind << " " << e.text;
  }
}

// A provider that keeps the connection open but falls to a twentieth of
// the stream's rate: the engine closes it within its bound, says why, and
// dials again; the provider's next connection starts at the live point, and
// the content that never came is counted once, as one loss.
// The home router's resolver loses its upstream for a while at the start
// of a recording: the recording loses that while and one step of the
// reconnect ladder, with or without a port in the URL. A failed lookup
// asked nothing of the provider, so the governor keeps no silence for it.
TEST_F(EngineTest, ResolverOutageCostsOnlyItsOwnTime) {
  LURAM_IN_NET_AND_MOUNT_NAMESPACE();
  testutil::FakeNameServer dns;
  ASSERT_TRUE(dns.ok());
  testutil::FakeProvider on80({.port = 80});
  struct Case {
    const char* name;
    testutil::FakeProvider* provider;
    std::string port;  // in the URL
  } cases[] = {
      {"with a port", &provider_, ":" + provider_.HostPort().substr(provider_.HostPort().rfind(':') + 1)},
      {"without a port", &on80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.provider->Stream("/dns.ts", {{.bytes = clip_, .hold = true}});
    testutil::EventLog log;
    Options o = Opts();
    // Silences on the real clock: one would outlast the test.
    o.governor = Governor(std::make_shared<GovImpl>("", nullptr, &base::SystemClock()));
    o.on_incident = [&](const Incident& i) { log.Add(i.kind, i.detail, i.seconds); };
    dns.SetFailing(true);
    auto ing = Start(base::Context(), M3U(), Channel{"k", "n", "http://tv.example" + c.port + "/dns.ts"}, o);
    Reader reader(ing->Subscribe({.lossless = true}));
    ASSERT_TRUE(log.WaitFor("gap", "provider unreachable (")) << log.Dump();
    // Past the ladder's last step (300 ms here) several times over.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ing->Stats().bytes_out, 0);
    dns.SetFailing(false);
    const auto restored = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.WaitFor([&] { return ing->Stats().bytes_out > 0; }, 5s)) << log.Dump();
    EXPECT_LT(std::chrono::steady_clock::now() - restored, 330ms + 500ms) << "one ladder step";
    ing->Stop();
    ASSERT_TRUE(Stopped(*ing));
    auto gaps = log.Of("gap");
    ASSERT_FALSE(gaps.empty());
    EXPECT_TRUE(
        gaps[0].text.starts_with("provider unreachable (lookup tv.example: name resolution failed), next attempt in "))
        << gaps[0].text;
    EXPECT_FALSE(log.Has("gap", "pausing")) << log.Dump();
    EXPECT_EQ(o.governor.impl()->Remaining("tv.example" + c.port), base::Duration::zero());
    EXPECT_GT(reader.Wait().size(), clip_.size() / 2);
  }
}

// The engine's two clocks in a test's hands: the monotonic one moves only
// when the test advances it, the wall clock reads it plus the steps the test
// makes (an NTP correction at boot, a resumed VM, an admin setting the
// time), and every wait the run task goes to sleep for is kept in order.
class SteppedWallClock final : public base::Clock {
 public:
  explicit SteppedWallClock(base::ManualClock& mono) : mono_(mono) {}
  base::Time Now() const override { return mono_.Now() + base::Duration(step_.load()); }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string_view(name) != "ingest-stall") {
      std::scoped_lock lock(mu_);
      waits_.push_back(d);
    }
    return mono_.Sleep(ctx, d);
  }
  void Step(base::Duration d) { step_ += d.count(); }
  std::vector<base::Duration> Waits() const {
    std::scoped_lock lock(mu_);
    return waits_;
  }

 private:
  base::ManualClock& mono_;
  std::atomic<int64_t> step_{0};
  mutable std::mutex mu_;
  mutable std::vector<base::Duration> waits_;
};

// What the reconnect policy decided over a run: every wait, every incident,
// and what it logged of a refusal streak.
struct PolicyTrace {
  std::vector<base::Duration> waits;
  std::vector<std::string> said;
};

// The engine on a provider answering plans in turn, its monotonic clock
// advanced by each wait it goes to sleep for, until it has slept `waits`
// times; the wall clock is stepped by `step` just before wait `step_at`.
// Without gov, the engine's governor runs on the same two clocks.
PolicyTrace DriveWaits(testutil::FakeProvider& provider, const Governor* gov, const std::string& path,
                       std::vector<StreamPlan> plans, int slots, int waits, int step_at, base::Duration step) {
  provider.Stream(path, std::move(plans));
  base::ManualClock mono;
  SteppedWallClock wall(mono);
  std::mutex mu;
  PolicyTrace out;
  Options o;
  auto mono_now = [&mono] { return mono.Now().time_since_epoch(); };
  o.governor = gov ? *gov : Governor(std::make_shared<GovImpl>("", nullptr, &wall, GovTimings{}, mono_now));
  o.clock = &wall;
  o.monotonic = mono_now;
  o.rand = [](int64_t n) { return n; };
  o.on_incident = [&](const Incident& i) {
    std::scoped_lock lock(mu);
    out.said.push_back(i.kind + ": " + i.detail);
  };
  o.logf = [&](std::string_view line) {
    if (line.find("refusal(s)") == std::string_view::npos) return;
    std::scoped_lock lock(mu);
    out.said.push_back(std::string(line.substr(line.find("connection accepted"))));
  };
  Account a;
  a.id = path;
  a.kind = "m3u";
  a.max_slots = slots;
  auto ing = Start(base::Context(), a, Channel{"key" + path, "chan", provider.URL(path)}, std::move(o));
  for (int i = 0; i < waits; i++) {
    // The run task has chosen wait i and sleeps on it, alone on the clock.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!(static_cast<int>(wall.Waits().size()) > i && mono.Sleepers() == 1)) {
      if (std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(1ms);
    }
    std::vector<base::Duration> seen = wall.Waits();
    if (static_cast<int>(seen.size()) <= i) {
      ADD_FAILURE() << "the engine never went to sleep for wait " << i;
      break;
    }
    if (i == step_at) wall.Step(step);
    mono.Advance(seen[i]);
  }
  ing->Stop();
  EXPECT_TRUE(ing->Done().Wait(base::Context(), 5s));
  out.waits = wall.Waits();
  out.waits.resize(std::min<size_t>(out.waits.size(), waits));
  std::scoped_lock lock(mu);
  return out;
}

// A wall clock that steps in the middle of a reconnection storm, of linger
// retries, of a refusal streak or of the governor's silence after a 429
// changes none of the engine's decisions: each stepped run waits, reports
// and logs as the same run without a step.
TEST_F(EngineTest, AWallClockStepChangesNoReconnectDecision) {
  const Bytes tiny = Cut(clip_, 0, 0.05);
  // Connections that end at once: 2 s apart, a storm at the 21st attempt.
  const std::vector<StreamPlan> cuts = {{.bytes = tiny}};
  // One connection, then refusals: two linger retries, a server error, two
  // refusals past the linger window, and a connection accepted again.
  const std::vector<StreamPlan> refusals = {{.bytes = tiny}, {.status = 403}, {.status = 403}, {.status = 500},
                                            {.status = 403}, {.status = 403}, {.bytes = tiny}};
  // Two 429 answers, each silencing the host, then a connection.
  const std::vector<StreamPlan> rate_limited = {{.status = 429}, {.status = 429}, {.bytes = tiny}};
  struct Case {
    const char* name;
    const std::vector<StreamPlan>& plans;
    int slots, waits, step_at;
    bool own_governor = false;  // on the engine's clocks
  } cases[] = {
      {"storm", cuts, 2, 26, 10},
      {"linger retry", refusals, 1, 8, 0},
      {"refusal streak", refusals, 1, 8, 2},
      {"governor silence", rate_limited, 2, 4, 0, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto drive = [&](base::Duration step) {
      return DriveWaits(provider_, c.own_governor ? nullptr : &gov_, fmt::format("/stepped/{}.ts", run++), c.plans,
                        c.slots, c.waits, c.step_at, step);
    };
    PolicyTrace steady = drive({});
    ASSERT_EQ(steady.waits.size(), static_cast<size_t>(c.waits));
    for (base::Duration step : {-1h, 1h}) {
      SCOPED_TRACE(
          fmt::format("wall clock stepped {}s", std::chrono::duration_cast<std::chrono::seconds>(step).count()));
      PolicyTrace stepped = drive(step);
      EXPECT_EQ(stepped.waits, steady.waits);
      EXPECT_EQ(stepped.said, steady.said);
    }
  }
}

TEST(AccountKeyTest, NamesTheAccountAsTheGovernorCountsIt) {
  struct Case {
    Account a;
    std::string key;
    int slots;
  } cases[] = {
      {{.id = "a1", .kind = "m3u", .max_slots = 3}, "m3u|a1", 3},
      {{.kind = "m3u", .base = "http://Prov.Example:8080/x"}, "m3u|prov.example", 1},
      {{.kind = "xtream", .base = "http://TV.example:80", .username = "bob", .max_slots = 2},
       "xtream|tv.example|bob",
       2},
      {{.kind = "stalker", .portal = "http://Portal.example:8080/c/", .mac = "00:1a:79:aa:bb:cc", .max_slots = 4},
       "stalker|portal.example:8080|00:1A:79:AA:BB:CC",
       1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccountKey(c.a), c.key);
    EXPECT_EQ(SlotMax(c.a), c.slots);
  }
}

}  // namespace
}  // namespace luram::ingest
