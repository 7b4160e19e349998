// A guide fetched from the network reaches what plans from it: the guide
// fetcher's update hook wakes the recorder, whose followed recordings move
// with their programme, and the team planner, which plans a match from the
// events it has cached. Each runs against a guide served on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "internal/base/thread.h"
#include "internal/epg/fetcher.h"
#include "internal/epg/guide_fixtures.h"
#include "internal/recorder/recorder_fixture_test.h"
#include "internal/teams/planner_fixture_test.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/http_server.h"

namespace luram::app {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinute = 60, kHour = 3600;

store::EPGSource GuideSource(std::string url) {
  store::EPGSource s;
  s.id = "g";
  s.url = std::move(url);
  return s;
}

class RecorderGuideTest : public recorder::RecorderTest {};

TEST_F(RecorderGuideTest, AGuideUpdateFromTheNetworkRetimesARecording) {
  using epg::fixtures::XMLTVTime;
  AddAccount("a", 1);
  AddChannel("c1", "a", "One", "e1");
  const int64_t start = kT0 + 2 * kHour, moved = start + 25 * kMinute;
  auto guide = [](int64_t from) {
    return fmt::format(
        "<?xml version=\"1.0\"?>\n<tv><programme start=\"{}\" stop=\"{}\" channel=\"e1\">"
        "<title>Evening News</title></programme></tv>\n",
        XMLTVTime(from), XMLTVTime(from + kHour));
  };
  testutil::HTTPServer srv([&](const testutil::SeenRequest&) { return testutil::TextReply(200, "OK", guide(moved)); });
  ASSERT_FALSE(store_->ReplaceEPGSources(base::Context(), {GuideSource(srv.URL("/guide.xml"))}));
  store::Recording r = Followed("c1", "Evening News", start, start + kHour);
  ASSERT_FALSE(store_->InsertRecording(base::Context(), r));

  epg::Deps deps;
  deps.store = store_.get();
  deps.tmp_dir = tmp_.Join("data/tmp");
  deps.clock = &clock_;
  auto fetcher = epg::Fetcher::New(std::move(deps));
  ASSERT_TRUE(fetcher);
  Make(MakeConfig());
  (*fetcher)->SetOnUpdated([this] { rec_->KickPlan(); });
  StartRun();
  // The pass at start has run (its reallocation reports a change) and found
  // nothing to follow yet.
  ASSERT_TRUE(log_.WaitFor([&] { return changes_.load() > 0; }));
  EXPECT_EQ(Row(r.id).prog_start, start);
  (*fetcher)->Pass(base::Context());
  ASSERT_TRUE(log_.WaitFor([&] { return Row(r.id).prog_start == moved; })) << log_.Dump();
  store::Recording got = Row(r.id);
  EXPECT_EQ(got.start_at, moved - 120);
  EXPECT_EQ(got.end_at, moved + kHour + 300);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

class TeamsGuideTest : public teams::PlannerTest {};

TEST_F(TeamsGuideTest, AGuideUpdatePlansFromTheCachedEvents) {
  const int64_t k = teams::kNow + 3 * teams::kHour;
  AddRule();
  fake_.SetTeam("133739", Events({Match("e1", k)}));
  AddChannel("ch1", "tv1");
  std::string guide =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
      "<channel id=\"tv1\"><display-name>Sport 1</display-name></channel>\n"
      "<programme start=\"" +
      epg::fixtures::XMLTVTime(k - 600) + "\" stop=\"" + epg::fixtures::XMLTVTime(k + 6600) +
      "\" channel=\"tv1\"><title>Barça - Real Madrid</title></programme>\n</tv>\n";
  testutil::HTTPServer guides([&](const testutil::SeenRequest&) { return testutil::TextReply(200, "OK", guide); });
  store::EPGSource source;
  source.id = "main";
  source.url = guides.URL("/guide.xml");
  ASSERT_FALSE(st_->ReplaceEPGSources(ctx_, {source}));
  MakePlanner();
  epg::Deps fd;
  fd.store = st_.get();
  fd.tmp_dir = dir_.Join("data/tmp");
  fd.clock = &clock_;
  auto fetcher = epg::Fetcher::New(std::move(fd));
  ASSERT_TRUE(fetcher) << fetcher.error().Message();
  (*fetcher)->SetOnUpdated([this] { planner_->Kick(); });

  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Thread loop("team-loop", [&, ctx = ctx] { planner_->Loop(ctx); });
  testutil::Cleanup stop([&, cancel = cancel] {
    cancel();
    loop.Join();
  });
  ASSERT_TRUE(teams::WaitSleeping(clock_));
  clock_.Advance(20s);
  ASSERT_TRUE(log_.WaitFor("log", "no channel found", 5s)) << log_.Dump();
  EXPECT_EQ(fake_.Count(), 1u);

  (*fetcher)->Pass(ctx_);  // stores the guide, and its hook kicks the planner
  ASSERT_TRUE(log_.WaitFor("log", "1 match(es) planned", 5s)) << log_.Dump();
  EXPECT_EQ(fake_.Count(), 1u);  // planned from the cache
  EXPECT_TRUE(planner_->Warnings().empty());
  ASSERT_EQ(Recordings().size(), 1u);
  EXPECT_EQ(Recordings()[0].channel_key, "ch1");
}

}  // namespace
}  // namespace luram::app
