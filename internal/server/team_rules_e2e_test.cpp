// Team rules on the assembled server, driven the way the companion app does
// it over real HTTPS: the catalogue and a guide source are pushed, the real
// guide fetcher downloads the guide from a loopback server, and the sports
// client asks a fake sports-events service of ours. A rule for a team then
// records the match that a channel's guide shows, warns once of a match
// close to kickoff that no channel shows, and reuses what it fetched: a
// guide update soon after a failed fetch asks the service nothing. The
// service's credential shows in no log line, stored file or reply. Time is
// virtual: the App runs on a manual clock.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/event_stream_test.h"
#include "internal/epg/guide_fixtures.h"
#include "internal/server/app_fixture_test.h"
#include "internal/teams/planner.h"
#include "internal/testutil/fake_sports.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/tempdir.h"

namespace luram::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kCredential[] = "sports-credential-5be1c0de";
constexpr char kBarca[] = "133739";
constexpr char kMadrid[] = "133738";
constexpr int64_t kHour = 3600;

// An XMLTV document with one programme on channel.
std::string Guide(const std::string& channel, int64_t start, int64_t stop, const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n<channel id=\"" + channel + "\"><display-name>" + channel +
         "</display-name></channel>\n<programme start=\"" + epg::fixtures::XMLTVTime(start) + "\" stop=\"" +
         epg::fixtures::XMLTVTime(stop) + "\" channel=\"" + channel + "\"><title>" + title +
         "</title></programme>\n</tv>\n";
}

testutil::SportsEventFields Match(std::string id, int64_t kickoff, std::string home, std::string home_id,
                                  std::string away, std::string away_id) {
  testutil::SportsEventFields f;
  f.id = std::move(id);
  f.name = home + " vs " + away;
  f.league_id = "4335";
  f.league = "Spanish La Liga";
  f.home = std::move(home);
  f.home_id = std::move(home_id);
  f.away = std::move(away);
  f.away_id = std::move(away_id);
  f.timestamp = testutil::SportsTimestamp(kickoff);
  return f;
}

std::string Events(const std::vector<testutil::SportsEventFields>& evs) {
  std::string out = "[";
  for (const auto& e : evs) {
    if (out.size() > 1) out += ",";
    out += testutil::SportsEventJSON(e);
  }
  return out + "]";
}

// A "status" event that carries a team-rule warning.
bool IsWarning(const api::apptest::Block& b) {
  return b.kind == "status" && b.data.contains("data") && b.data["data"].contains("warning");
}

class TeamRulesE2E : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    env["LURAM_SPORTS_BASE"] = sports.Base();
    env["LURAM_SPORTS_TOKEN"] = kCredential;
  }

  void StartServer() {
    Build();
    Start();
    token = Token();
  }

  // A call of the paired device; every reply is kept for the credential
  // check.
  Reply API(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token}};
    if (method == "POST") headers.emplace_back("Idempotency-Key", "e2e-" + std::to_string(++posts));
    Reply r = Do(method, path, body, std::move(headers));
    replies.push_back(r.body);
    return r;
  }

  void ServeGuide(const std::string& target, std::string body) {
    std::scoped_lock lock(guide_mu);
    guide_docs[target] = std::move(body);
  }

  // The number of programmes stored, as the guide configuration shows it.
  int64_t Programmes() { return API("GET", "/v1/epg/config").JSON().value("programmes", int64_t{-1}); }

  json Recordings() { return API("GET", "/v1/recordings").JSON(); }

  // Lines of the server's log that contain part, from the from-th on.
  std::vector<std::string> LogLines(const std::string& part, size_t from = 0) {
    std::vector<std::string> out;
    auto all = log.All();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].text.find(part) != std::string::npos) out.push_back(all[i].text);
    }
    return out;
  }

  testutil::FakeSports sports{kCredential};
  std::mutex guide_mu;
  std::map<std::string, std::string> guide_docs;
  testutil::HTTPServer guides{[this](const testutil::SeenRequest& r) {
    std::scoped_lock lock(guide_mu);
    auto it = guide_docs.find(r.target);
    if (it == guide_docs.end()) return testutil::TextReply(404, "Not Found", "no such guide");
    return testutil::TextReply(200, "OK", it->second);
  }};
  std::string token;
  int posts = 0;
  std::vector<std::string> replies;
};

TEST_F(TeamRulesE2E, RecordsTheMatchWarnsOnceAndReusesWhatItFetched) {
  StartServer();
  const int64_t t0 = base::UnixSeconds(clock.Now());
  const int64_t clasico = t0 + 10 * kHour;        // on channel one's guide from the start
  const int64_t sevilla = t0 + 7 * kHour + 1800;  // on channel two's guide once it is added
  const int64_t valencia = t0 + 7 * kHour;        // on no channel at all

  // The catalogue: two channels with guide ids, and the guide of the first.
  ASSERT_EQ(API("PUT", "/v1/sources",
                R"([{"id":"home","kind":"m3u","name":"Home","credentials":{"url":"http://127.0.0.1:9/list.m3u"}}])")
                .status,
            200);
  json channels = json::array();
  for (const auto& [key, name, epg] :
       {std::tuple{"one", "ES: Sport HD", "sport.one"}, std::tuple{"two", "ES: Deportes", "sport.two"}}) {
    channels.push_back({{"stableKey", key},
                        {"accountId", "home"},
                        {"streamRef", std::string("http://127.0.0.1:9/") + key + ".ts"},
                        {"name", name},
                        {"epgId", epg}});
  }
  ASSERT_EQ(API("PUT", "/v1/channels?generation=g1", channels.dump()).status, 204);
  ServeGuide("/one.xml", Guide("sport.one", clasico, clasico + 2 * kHour, "Barça - Real Madrid"));
  ServeGuide("/two.xml", Guide("sport.two", sevilla - 900, sevilla + 6300, "Sevilla - Barça"));
  json one = {{"id", "g1"}, {"url", guides.URL("/one.xml")}};
  ASSERT_EQ(API("PUT", "/v1/epg/config", json{{"sources", {one}}}.dump()).status, 204);
  ASSERT_TRUE(log.WaitFor([&] { return Programmes() == 1; })) << log.Dump();

  sports.SetTeam(kBarca, Events({Match("e-clasico", clasico, "FC Barcelona", kBarca, "Real Madrid", kMadrid),
                                 Match("e-sevilla", sevilla, "Sevilla", "133602", "FC Barcelona", kBarca),
                                 Match("e-valencia", valencia, "Valencia", "133634", "FC Barcelona", kBarca)}));
  sports.SetLeague("4335", "[]");

  // A rule whose service fails on both paths: added all the same, with the
  // reason in its preview.
  sports.Fail(testutil::FakeSports::Path::kTeam, true);
  sports.Fail(testutil::FakeSports::Path::kLeague, true);
  auto team_rule = [](const char* id, const char* name) {
    return json{{"kind", "team"}, {"teamId", id}, {"teamName", name}, {"leagueId", "4335"}}.dump();
  };
  Reply madrid = API("POST", "/v1/rules", team_rule(kMadrid, "Real Madrid"));
  ASSERT_EQ(madrid.status, 201) << madrid.body;
  EXPECT_EQ(madrid.JSON()["preview"]["warnings"], json::array({"sports_unavailable"})) << madrid.body;
  sports.Fail(testutil::FakeSports::Path::kTeam, false);
  sports.Fail(testutil::FakeSports::Path::kLeague, false);
  ASSERT_EQ(sports.Count(), 2u);

  // The team rule: the match that the guide shows is recorded at the guide's
  // times widened by the default pads, and nothing is worth a warning yet.
  Reply barca = API("POST", "/v1/rules", team_rule(kBarca, "FC Barcelona"));
  ASSERT_EQ(barca.status, 201) << barca.body;
  const std::string rule_id = barca.JSON()["rule"].value("id", "");
  ASSERT_FALSE(rule_id.empty());
  EXPECT_EQ(barca.JSON()["preview"]["warnings"], json::array()) << barca.body;
  json recs = Recordings();
  ASSERT_EQ(recs.size(), 1u) << recs.dump();
  EXPECT_EQ(recs[0].value("createdBy", ""), "rule:" + rule_id);
  EXPECT_EQ(recs[0].value("ruleId", ""), rule_id);
  EXPECT_EQ(recs[0].value("channelKey", ""), "one");
  EXPECT_EQ(recs[0].value("state", ""), "scheduled");
  EXPECT_EQ(recs[0].value("startAt", int64_t{0}), clasico - 120);
  EXPECT_EQ(recs[0].value("endAt", int64_t{0}), clasico + 2 * kHour + 300);
  EXPECT_EQ(sports.Count(), 4u);
  EXPECT_FALSE(API("GET", "/v1/state").JSON().contains("warnings"));

  api::apptest::EventStream stream(app->Identity().CertPEM(),
                                   "https://127.0.0.1:" + std::to_string(app->APIAddr().port) + "/v1/events", token);
  ASSERT_EQ(stream.status(), 200);
  ASSERT_TRUE(stream.NextOf("status"));

  // Half an hour on, within the hour of the failed fetch, the second
  // channel's guide arrives. The pass it causes plans the match it shows
  // from what was fetched before: the service hears nothing, not even for
  // the rule whose fetch failed, which is planned first.
  clock.Advance(30min);
  json two = {{"id", "g2"}, {"url", guides.URL("/two.xml")}};
  ASSERT_EQ(API("PUT", "/v1/epg/config", json{{"sources", {one, two}}}.dump()).status, 204);
  auto created = stream.NextWhere([&](const api::apptest::Block& b) {
    return b.kind == "status" && b.data.contains("data") && b.data["data"].value("ruleId", "") == rule_id;
  });
  ASSERT_TRUE(created) << log.Dump();
  EXPECT_EQ(created->data["data"], (json{{"ruleId", rule_id}, {"created", 1}}));
  EXPECT_TRUE(created->data.contains("status")) << "a planning's event carries the slot picture";
  recs = Recordings();
  ASSERT_EQ(recs.size(), 2u) << recs.dump();
  EXPECT_EQ(sports.Count(), 4u) << "a pass within the reuse periods asks the service nothing";
  EXPECT_FALSE(API("GET", "/v1/state").JSON().contains("warnings"));

  // Two hours in, the match that no channel shows is five hours away: one
  // warning in the state and one "status" event carrying it. The failed
  // fetch, an hour old now, is made again.
  clock.Advance(90min);
  // The half-hour tick serves when the loop was asleep before the clock
  // moved; a loop that was still between its pass and its sleep would wait
  // another half hour from now, so the test asks for the pass as well.
  app->Teams().Kick();
  auto warned = stream.NextWhere(IsWarning);
  ASSERT_TRUE(warned) << log.Dump();
  const json expected = {{"kind", "no_channel_for_match"},      {"ruleId", rule_id},   {"sportEventId", "e-valencia"},
                         {"title", "Valencia vs FC Barcelona"}, {"kickoff", valencia}, {"at", t0 + 2 * kHour}};
  EXPECT_EQ(warned->data["data"]["warning"], expected);
  json state = API("GET", "/v1/state").JSON();
  ASSERT_TRUE(state.contains("warnings")) << state.dump();
  EXPECT_EQ(state["warnings"], json::array({expected}));
  EXPECT_EQ(sports.Count(), 6u);
  EXPECT_EQ(LogLines("team rule " + rule_id + ": no channel found for \"Valencia vs FC Barcelona\" (kickoff " +
                     teams::LocalKickoff(valencia) + ")")
                .size(),
            1u)
      << log.Dump();

  // Further passes keep the warning without raising it again.
  app->Teams().PlanAll(base::Context(), false);
  app->Teams().PlanAll(base::Context(), false);
  EXPECT_FALSE(stream.NextWhere(IsWarning, 1s));
  EXPECT_EQ(API("GET", "/v1/state").JSON()["warnings"].size(), 1u);
  EXPECT_EQ(sports.Count(), 6u);
  stream.Leave();

  // The credential went to the service, and nowhere else.
  for (const auto& r : sports.Requests()) EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kCredential);
  for (const auto& e : log.All()) EXPECT_EQ(e.text.find(kCredential), std::string::npos) << e.text;
  for (const auto& body : replies) EXPECT_EQ(body.find(kCredential), std::string::npos) << body;
  Stop();
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir.Join(""))) {
    if (!f.is_regular_file()) continue;
    EXPECT_EQ(testutil::ReadFile(f.path()).find(kCredential), std::string::npos) << f.path();
  }
}

// Without every setting the service needs, the server says once at start
// which one is missing, never a value, and sends nothing.
TEST_F(TeamRulesE2E, SaysOnceAtStartWhatTheSportsServiceLacks) {
  struct Case {
    std::string base, credential, reason;
  };
  const std::vector<Case> cases = {
      {"", "", "no base URL"},
      {sports.Base(), "", "no credential"},
      {"http://sports.example.net/api", kCredential, "base URL is neither https nor loopback"},
      {sports.Base(), kCredential, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    env["LURAM_SPORTS_BASE"] = c.base;
    env["LURAM_SPORTS_TOKEN"] = c.credential;
    const size_t from = log.All().size();
    Build();
    Start();
    auto said = LogLines("team rules: sports events unavailable", from);
    if (c.reason.empty()) {
      EXPECT_TRUE(said.empty()) << log.Dump();
    } else {
      ASSERT_EQ(said.size(), 1u) << log.Dump();
      EXPECT_TRUE(said[0].ends_with("[server] team rules: sports events unavailable: " + c.reason + "\n")) << said[0];
    }
    for (const auto& line : LogLines("", from)) {
      EXPECT_EQ(line.find("sports.example"), std::string::npos) << line;
      EXPECT_EQ(line.find(kCredential), std::string::npos) << line;
    }
    Stop();
  }
  EXPECT_EQ(sports.Count(), 0u);
}

}  // namespace
}  // namespace luram::server
