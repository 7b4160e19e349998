// The engine against providers of every honest shape and of the slow ones,
// on loopback, with the engine and the provider on one clock ten times
// faster than real time: a minute of programme takes six seconds. Each row
// checks the frames kept, the connections made, the holes told and the
// slowness caught.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/thread.h"
#include "internal/ingest/engine.h"
#include "internal/ingest/governor.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/fast_clock.h"
#include "internal/testutil/ts_check.h"
#include "internal/testutil/ts_gen.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr double kFactor = 10;
constexpr int kFPS = 25;

double FastSecondsSince(const base::Clock& c, base::Time t) { return base::SecondsOf(c.Now() - t); }

// Waits on the real clock until c reads t.
void SleepUntilFast(const base::Clock& c, base::Time t) {
  base::Duration left = t - c.Now();
  if (left > base::Duration::zero()) std::this_thread::sleep_for(left / kFactor);
}

// How a provider sends: each connection starts at the live frame less
// `behind`, and its k-th frame goes out `when(k)` seconds after the
// connection opened; frame g carries the programme clock of frame g moved
// by `clock(g)` seconds.
struct Shape {
  const char* name;
  std::function<double(int64_t k)> when;
  int64_t behind = 0;
  std::function<double(int64_t g)> clock = [](int64_t) { return 0.0; };
  // From this frame on the programme is on new PIDs, in a new PMT (a
  // failover to a backup encoder); -1: never.
  int64_t move_at = -1;
  // This frame's PCR carries the discontinuity indicator; -1: none.
  int64_t flag_at = -1;
  // This frame's PCR is 5 s ahead of its neighbours'; -1: none.
  int64_t stray_at = -1;
};

// Frames are numbered from here on at the first request: the programme
// had been airing for a while when the test began.
constexpr int64_t kFirstFrame = 1000;
int64_t FrameAt(double seconds) { return kFirstFrame + static_cast<int64_t>(seconds * kFPS); }

// Moves the base of p's PCR by `ticks` of 90 kHz.
void MovePCR(uint8_t* p, int64_t ticks) {
  int64_t b =
      (int64_t{p[6]} << 25) | (int64_t{p[7]} << 17) | (int64_t{p[8]} << 9) | (int64_t{p[9]} << 1) | (p[10] >> 7);
  b = (b + ticks) & ((int64_t{1} << 33) - 1);
  p[6] = static_cast<uint8_t>(b >> 25);
  p[7] = static_cast<uint8_t>(b >> 17);
  p[8] = static_cast<uint8_t>(b >> 9);
  p[9] = static_cast<uint8_t>(b >> 1);
  p[10] = static_cast<uint8_t>((p[10] & 0x7F) | ((b & 1) << 7));
}

// The first packet of f that carries a PCR, or nullptr.
uint8_t* FirstPCR(Bytes& f) {
  for (size_t i = 0; i + 188 <= f.size(); i += 188) {
    uint8_t* p = f.data() + i;
    if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) return p;
  }
  return nullptr;
}

// Distinct video frames among the output's, by their payload.
size_t KeptFrames(const Bytes& ts) {
  std::set<std::string> frames;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* p = ts.data() + i;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if ((pid != 0x100 && pid != 0x200) || !(p[1] & 0x40)) continue;
    size_t a = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if (a + 9 >= 188) continue;
    a += 9 + p[a + 8];
    frames.insert(std::string(reinterpret_cast<const char*>(p + a), 188 - a));
  }
  return frames.size();
}

struct Outcome {
  size_t kept = 0;
  int64_t connections = 0;
  std::vector<testutil::Entry> gaps;
  double told = 0;  // seconds of the gaps
  std::string log;
  testutil::TSReport report;
};

class PaceEngineTest : public ::testing::Test {
 protected:
  // Runs the shape for `seconds` of the fast clock.
  // wall: the engine's wall clock, stepped by the test; the engine is
  // timed by the test's fast clock all the same.
  Outcome Run(const Shape& s, double seconds, const base::Clock* wall = nullptr) {
    return Record(Serve(s), seconds, wall);
  }

  // The shape's route; the programme airs from its first request on.
  struct Served {
    std::string path;
    std::shared_ptr<std::optional<base::Time>> aired_from;
  };
  Served Serve(const Shape& s) {
    Served v{"/" + std::to_string(next_++) + ".ts", std::make_shared<std::optional<base::Time>>()};
    auto mu = std::make_shared<std::mutex>();
    provider_.Handle(v.path, [this, s, mu, aired = v.aired_from](const testutil::SeenRequest&) {
      base::Time aired_from;
      {
        std::scoped_lock lock(*mu);
        if (!*aired) *aired = clock_.Now();
        aired_from = **aired;
      }
      testutil::Reply r;
      r.stream = [this, s, aired_from](const testutil::BodyWriter& write) {
        const base::Time opened = clock_.Now();
        const auto first = FrameAt(FastSecondsSince(clock_, aired_from)) - s.behind;
        testutil::TSGen gen;
        testutil::TSGen backup({.video_pid = 0x200, .audio_pid = 0x201, .pcr_pid = 0x200});
        for (int64_t k = 0;; ++k) {
          const double at = s.when(k);
          if (at < 0) break;
          SleepUntilFast(clock_,
                         opened + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(at)));
          const int64_t g = first + k;
          testutil::TSGen& enc = s.move_at >= 0 && g >= s.move_at ? backup : gen;
          enc.SetFrame(g);
          enc.SetDTS(900'000 + g * enc.FrameTicks() + static_cast<int64_t>(std::llround(s.clock(g) * 90'000)));
          Bytes f = enc.Frames(1);
          if (uint8_t* pcr = (g == s.flag_at || g == s.stray_at) ? FirstPCR(f) : nullptr) {
            if (g == s.flag_at) pcr[5] |= 0x80;
            if (g == s.stray_at) MovePCR(pcr, 5 * 90'000);
          }
          if (!write(std::string_view(reinterpret_cast<const char*>(f.data()), f.size()))) return;
        }
        while (write("")) std::this_thread::sleep_for(20ms);
      };
      return r;
    });
    return v;
  }

  Outcome Record(const Served& served, double seconds, const base::Clock* wall = nullptr) {
    const std::string& path = served.path;
    const base::Time started = clock_.Now();
    testutil::EventLog log;
    Options o;
    o.governor = gov_;
    o.clock = wall ? wall : &clock_;
    o.monotonic = [this] { return clock_.Now().time_since_epoch(); };
    o.timings.backoff_state_from = 1s;
    o.on_incident = [&log](const Incident& i) { log.Add(i.kind, i.detail, i.seconds); };
    o.logf = [&log](std::string_view line) { log.Add("log", std::string(line)); };
    Account a;
    a.id = path;
    a.kind = "m3u";
    a.max_slots = 2;
    auto ing = Start(base::Context(), a, Channel{"key" + path, "chan" + path, provider_.URL(path)}, o);
    Bytes out;
    {
      auto sub = ing->Subscribe({.lossless = true});
      base::Thread reader("test-reader", [&] {
        while (auto b = sub->C().Pop(base::Context())) out.insert(out.end(), b->data(), b->data() + b->size());
      });
      SleepUntilFast(clock_,
                     started + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds)));
      ing->Stop();
      EXPECT_TRUE(ing->Done().Wait(base::Context(), 10s));
      reader.Join();
    }
    Outcome r;
    r.kept = KeptFrames(out);
    r.connections = ing->Stats().connections;
    r.gaps = log.Of("gap");
    for (const auto& g : r.gaps) r.told += g.seconds;
    r.log = log.Dump();
    r.report = testutil::CheckTS(out);
    return r;
  }

  // The rows at once, each on a task of its own.
  std::vector<Outcome> RunAll(const std::vector<Shape>& shapes, double seconds) {
    std::vector<Served> served;
    for (const Shape& s : shapes) served.push_back(Serve(s));
    std::vector<Outcome> got(shapes.size());
    std::vector<base::Thread> rows;
    for (size_t i = 0; i < shapes.size(); ++i) {
      rows.emplace_back("test-row", [&, i] { got[i] = Record(served[i], seconds); });
    }
    for (auto& t : rows) t.Join();
    return got;
  }

  testutil::FastClock clock_{kFactor};
  testutil::FastClock gov_clock_{100};
  Governor gov_{std::make_shared<GovImpl>("", nullptr, &gov_clock_)};
  testutil::FakeProvider provider_;
  int next_ = 0;
};

double AtRealTime(int64_t k) { return static_cast<double>(k) / kFPS; }
// `seg` seconds of content at once, one burst every seg seconds.
std::function<double(int64_t)> BurstsOf(double seg) {
  return [seg](int64_t k) { return std::floor(AtRealTime(k) / seg) * seg; };
}

// An encoder that starts its clock again at the programme's 40th second.
double RestartAt40(int64_t g) { return g >= FrameAt(40) ? -static_cast<double>(FrameAt(40)) / kFPS : 0; }

TEST_F(PaceEngineTest, HonestShapesKeepEverySecondOnOneConnection) {
  struct Case {
    Shape shape;
    double hole;      // seconds told as one hole; 0: none
    double tail = 3;  // seconds aired and not yet delivered at the end, or before the first read
  } cases[] = {
      {{"real time", AtRealTime}, 0},
      {{"bursts of 6 s", BurstsOf(6)}, 0, 8},
      {{"bursts of 10 s", BurstsOf(10)}, 0, 12},
      {{"bursts of 12 s", BurstsOf(12)}, 0, 14},
      {{"15 s behind live at real time", AtRealTime, 15 * kFPS}, 0},
      {{"a clock 30 s ahead from the 20th second", AtRealTime, 0,
        [](int64_t g) { return g >= 1000 + 20 * kFPS ? 30.0 : 0.0; }},
       0},
      // Its first second, then 15 s of waiting for its own upstream, then
      // real time 15 s behind live: the late start is the one hole.
      {{"a slow start of 15 s", [](int64_t k) { return k < kFPS ? 0 : 15 + AtRealTime(k); }}, 15},
      {{.name = "a new PMT moving the programme to new PIDs", .when = AtRealTime, .move_at = FrameAt(30)}, 0},
      {{.name = "a restart to 0 after 40 s with new content", .when = AtRealTime, .clock = RestartAt40}, 0},
      {{.name = "a restart to 0 after 40 s, flagged as a discontinuity",
        .when = AtRealTime,
        .clock = RestartAt40,
        .flag_at = FrameAt(40)},
       0},
      {{.name = "a stray PCR 5 s ahead", .when = AtRealTime, .stray_at = FrameAt(30)}, 0},
  };
  constexpr double kRun = 100;
  std::vector<Shape> shapes;
  for (const Case& c : cases) shapes.push_back(c.shape);
  std::vector<Outcome> got = RunAll(shapes, kRun);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& r = got[i];
    SCOPED_TRACE(c.shape.name);
    EXPECT_EQ(r.connections, 1) << r.log;
    EXPECT_EQ(r.log.find("frozen_source"), std::string::npos) << r.log;
    EXPECT_TRUE(r.report.Sound()) << r.report.Summary();
    const double sent = kRun - c.hole - c.tail;
    EXPECT_GE(static_cast<double>(r.kept), sent * kFPS) << r.log;
    if (c.hole == 0) {
      EXPECT_TRUE(r.gaps.empty()) << r.log;
    } else {
      ASSERT_EQ(r.gaps.size(), 1u) << r.log;
      EXPECT_NEAR(r.gaps[0].seconds, c.hole, 1.5) << r.log;
      EXPECT_NE(r.gaps[0].text.find("did not arrive"), std::string::npos) << r.log;
    }
  }
}

TEST_F(PaceEngineTest, SlowProvidersAreCaughtAndNotDialledAgainAndAgain) {
  struct Case {
    Shape shape;
    double rate;
  } cases[] = {
      {{"half the rate", [](int64_t k) { return 2 * AtRealTime(k); }}, 0.5},
      {{"a twentieth", [](int64_t k) { return 20 * AtRealTime(k); }}, 0.05},
  };
  constexpr double kRun = 100;
  std::vector<Shape> shapes;
  for (const Case& c : cases) shapes.push_back(c.shape);
  std::vector<Outcome> got = RunAll(shapes, kRun);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& r = got[i];
    SCOPED_TRACE(c.shape.name);
    EXPECT_TRUE(r.report.Sound()) << r.report.Summary();
    // Dialled again once; the fresh connection is as slow and is read on.
    EXPECT_EQ(r.connections, 2) << r.log;
    ASSERT_GE(r.gaps.size(), 2u) << r.log;
    const std::string_view lead = "stream slower than real time (";
    ASSERT_TRUE(r.gaps[0].text.starts_with(lead)) << r.log;
    EXPECT_NEAR(std::stod(r.gaps[0].text.substr(lead.size())), c.rate, 0.1) << r.log;
    EXPECT_NE(r.gaps[0].text.find("x its rate over 3"), std::string::npos) << r.log;
    EXPECT_NE(r.gaps[0].text.find(fmt::format(", {:.1f}s did not arrive)", r.gaps[0].seconds)), std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("on a fresh connection too, reading on"), std::string::npos) << r.log;
    // What was told lost is what did not arrive, up to the last window,
    // not yet told when the run ends.
    const double missing = kRun - static_cast<double>(r.kept) / kFPS;
    EXPECT_LE(r.told, missing + 2) << r.log;
    EXPECT_GE(r.told, missing - 45) << r.log;
  }
}

// The fast clock, moved by steps of its own: an NTP correction, a resume
// from suspend.
class SteppedClock final : public base::Clock {
 public:
  explicit SteppedClock(const base::Clock& c) : c_(c) {}
  base::Time Now() const override { return c_.Now() + base::Duration(step_.load()); }
  bool Sleep(const base::Context& ctx, base::Duration d) const override { return c_.Sleep(ctx, d); }
  void Step(base::Duration d) { step_ += d.count(); }

 private:
  const base::Clock& c_;
  std::atomic<int64_t> step_{0};
};

TEST_F(PaceEngineTest, AWallClockSteppedEitherWayCostsNothing) {
  SteppedClock wall(clock_);
  const base::Time t0 = clock_.Now();
  base::Thread stepper("test-stepper", [&] {
    SleepUntilFast(clock_, t0 + 20s);
    wall.Step(30s);
    SleepUntilFast(clock_, t0 + 45s);
    wall.Step(-30s);
    SleepUntilFast(clock_, t0 + 70s);
    wall.Step(-30s);
  });
  Outcome r = Run({"real time", AtRealTime}, 90, &wall);
  stepper.Join();
  EXPECT_EQ(r.connections, 1) << r.log;
  EXPECT_TRUE(r.gaps.empty()) << r.log;
  EXPECT_EQ(r.log.find("incident"), std::string::npos) << r.log;
  EXPECT_GE(static_cast<double>(r.kept), (90 - 2) * kFPS) << r.log;
}

}  // namespace
}  // namespace luram::ingest
