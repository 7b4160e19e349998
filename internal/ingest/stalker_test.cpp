// The Stalker source through the real engine and governor, against a fake
// portal of ours on loopback that checks every request against the box's
// tables, and against nginx serving ffmpeg-made streams.
#include "internal/ingest/stalker.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/ingest/source_host_testing.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/fake_portal.h"
#include "internal/testutil/fast_clock.h"
#include "internal/testutil/ffmpeg.h"
#include "internal/testutil/nginx.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_check.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testutil::FakePortal;
using testutil::PortalOptions;
using testutil::PortalRequest;
using testutil::Reply;

constexpr const char* kMAC = "00:1A:79:12:34:56";

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Threads of this process named like the keep-alive task.
int PingTasks() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "stalker-ping") n++;
  }
  ::closedir(d);
  return n;
}

// Serves a clip, then stays silent until the client goes.
testutil::Handler HeldStream(const Bytes& bytes) {
  return [bytes](const testutil::SeenRequest&) {
    Reply r;
    r.headers.emplace_back("Content-Type", "video/mp2t");
    r.stream = [bytes](const testutil::BodyWriter& write) {
      if (!write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) return;
      while (write("")) std::this_thread::sleep_for(20ms);
    };
    return r;
  };
}

class StalkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    testutil::ClipOptions o;
    o.seconds = 6;
    clip_ = new Bytes(testutil::MakeClip(dir_->Join("clip.ts"), o));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete dir_;
  }
  void SetUp() override { ASSERT_FALSE(clip_->empty()); }

  static Account Stalker(const std::string& portal) {
    Account a;
    a.kind = "stalker";
    a.portal = portal;
    a.mac = kMAC;
    a.timezone = "Europe/Paris";
    return a;
  }
  Options Opts(const std::shared_ptr<GovImpl>& gov) { return Opts(gov, log_); }
  static Options Opts(const std::shared_ptr<GovImpl>& gov, testutil::EventLog& log) {
    Options o;
    o.governor = Governor(gov);
    o.timings = Timings().Scaled(0.01);
    // Scaled, a token would age within a loaded test run; the one test of
    // renewal sets its own.
    o.timings.stalker_fresh_token = 5s;
    o.timings.stalker_token_renew = 1h;
    o.on_incident = [&log](const Incident& i) { log.Add(i.kind, i.detail, i.seconds); };
    o.logf = [&log](std::string_view line) { log.Add("log", std::string(line)); };
    return o;
  }
  std::shared_ptr<GovImpl> NewGov(double speed = 100) {
    clocks_.push_back(std::make_unique<testutil::FastClock>(speed));
    return std::make_shared<GovImpl>(data_.Path(), nullptr, clocks_.back().get());
  }
  std::shared_ptr<Ingest> Run(const Account& a, const std::string& cmd, const std::shared_ptr<GovImpl>& gov) {
    return Start(base::Context(), a, Channel{"k", "chan", cmd}, Opts(gov));
  }
  bool Stopped(Ingest& ing) {
    ing.Stop();
    return ing.Done().Wait(base::Context(), 10s);
  }
  // Requests of the portal other than keep-alive pings, by action.
  static std::vector<std::string> Actions(const std::vector<PortalRequest>& log) {
    std::vector<std::string> out;
    for (const auto& r : log) {
      if (r.action != "get_events") out.push_back(r.action == "handshake" ? r.path + " handshake" : r.action);
    }
    return out;
  }
  // Neither the MAC nor a token reaches a log line or an incident.
  void ExpectNoSecrets(const FakePortal& portal) { ExpectNoSecrets(portal, log_); }
  static void ExpectNoSecrets(const FakePortal& portal, const testutil::EventLog& log) {
    std::vector<std::string> secrets = portal.Tokens();
    secrets.push_back(kMAC);
    secrets.push_back("00%3A1A%3A79%3A12%3A34%3A56");
    for (const auto& e : log.All()) {
      for (const auto& s : secrets) EXPECT_EQ(e.text.find(s), std::string::npos) << s << " in " << e.text;
    }
  }
  nlohmann::json StateFile() {
    return nlohmann::json::parse(testutil::ReadFile(data_.Join("ingest-governor.json")), nullptr, false);
  }

  static testutil::TempDir* dir_;
  static Bytes* clip_;
  testutil::TempDir data_;
  std::vector<std::unique_ptr<testutil::FastClock>> clocks_;
  testutil::EventLog log_;
};

testutil::TempDir* StalkerTest::dir_;
Bytes* StalkerTest::clip_;

TEST_F(StalkerTest, LoginSequenceIsTheBoxsOwn) {
  FakePortal portal(PortalOptions{.endpoint = "/portal.php", .watchdog_timeout = "\"40\""});
  portal.Links({"ffmpeg http://stream.portal.example/play/1.ts"});
  portal.Play("/play/1.ts", HeldStream(*clip_));
  // The governor's clock runs five times faster: 350 ms between requests to
  // one host become 70 ms, wide enough beside a loaded machine's connection
  // time for the spacing to show.
  auto gov = NewGov(5);
  std::string base = portal.URL("/stalker_portal/c/");
  auto ing = Run(Stalker(base), "ffmpeg http://localhost/ch/1001_", gov);
  ASSERT_TRUE(log_.WaitFor([&] { return portal.Count("play") == 1 && portal.Count("get_events") >= 3; }))
      << log_.Dump();
  ASSERT_TRUE(Stopped(*ing));
  EXPECT_EQ(PingTasks(), 0) << "the keep-alive task ended with the engine";

  auto log = portal.Log();
  EXPECT_EQ(Join(portal.Problems()), "");
  EXPECT_EQ(Join(Actions(log)), Join({"/stalker_portal/server/load.php handshake", "/server/load.php handshake",
                                      "/portal.php handshake", "get_profile", "get_modules", "/portal.php handshake",
                                      "get_profile", "get_modules", "create_link", "log", "play"}));
  auto first_modules = std::find_if(log.begin(), log.end(), [](auto& r) { return r.action == "get_modules"; });
  auto first_ping = std::find_if(log.begin(), log.end(), [](auto& r) { return r.action == "get_events"; });
  EXPECT_LT(first_modules - log.begin(), first_ping - log.begin());
  ASSERT_NE(first_ping, log.end());
  EXPECT_EQ(first_ping->query.at("init"), "1");
  std::vector<PortalRequest> pings;
  for (const auto& r : log) {
    if (r.action == "get_events") pings.push_back(r);
  }
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i].query.at("init"), "0");
    // watchdog_timeout 40 gives the floor of 30 portal seconds, 300 ms here.
    EXPECT_GE(pings[i].at - pings[i - 1].at, 280ms);
  }
  // The governor spaces departures 70 ms apart. An arrival trails its
  // departure by up to the time a new connection takes, so any run of
  // requests spans its gaps less that slack, once. The very first request
  // also carries the client's start-up and is left out.
  for (size_t i = 1; i < log.size(); ++i) {
    for (size_t j = i + 1; j < log.size(); ++j) {
      EXPECT_GE(log[j].at - log[i].at, static_cast<int>(j - i) * 70ms - 50ms)
          << log[i].action << " (" << i << ") -> " << log[j].action << " (" << j << ")";
    }
  }
  auto play_at = std::find_if(log.begin(), log.end(), [](auto& r) { return r.action == "play"; });
  ASSERT_NE(play_at, log.end());
  const PortalRequest& play = *play_at;
  EXPECT_EQ(play.path, "/play/1.ts") << "the link's foreign host became the portal's";
  EXPECT_EQ(play.seen.target, "/play/1.ts");
  EXPECT_TRUE(log_.Has("log", "stalker endpoint /portal.php (memoised)")) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "stalker session ready (watchdog 40 s)")) << log_.Dump();
  EXPECT_FALSE(log_.Has("log", "get_profile failed")) << "Latin-1 names in the profile are read" << log_.Dump();
  ExpectNoSecrets(portal);

  gov->SaveNow();
  auto state = StateFile();
  ASSERT_FALSE(state.is_discarded());
  std::string key = "http://" + portal.HostPort();
  EXPECT_EQ(state["stalkerEndpoints"][key], "/portal.php") << state.dump();

  // A later engine, on a governor read back from the file, goes straight to
  // the remembered endpoint.
  auto again = NewGov(5);
  auto before = log.size();
  auto second = Run(Stalker(base), "ffmpeg http://localhost/ch/1001_", again);
  ASSERT_TRUE(log_.WaitFor([&] { return portal.Count("play") == 2; })) << log_.Dump();
  ASSERT_TRUE(Stopped(*second));
  auto later = portal.Log();
  ASSERT_GT(later.size(), before);
  EXPECT_EQ(later[before].path, "/portal.php");
  for (size_t i = before; i < later.size(); ++i) {
    EXPECT_TRUE(later[i].path == "/portal.php" || later[i].path == "/play/1.ts") << later[i].path;
  }
}

TEST_F(StalkerTest, PortalGivenAsItsEndpointIsNotProbed) {
  struct Case {
    std::string endpoint, referer_path;
  } cases[] = {
      {"/portal.php", "/c/"},
      // Table order: "/server/load.php" matches first, so "stb" stays in the base.
      {"/stb/server/load.php", "/stb/c/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    FakePortal portal(PortalOptions{.endpoint = c.endpoint, .referer_path = c.referer_path});
    portal.Links({"ffmpeg " + portal.URL("/play/1.ts")});
    portal.Play("/play/1.ts", HeldStream(*clip_));
    auto ing = Run(Stalker(portal.URL(c.endpoint)), "ffmpeg http://localhost/ch/7_", NewGov());
    ASSERT_TRUE(log_.WaitFor([&] { return portal.Count("play") == 1; })) << log_.Dump();
    ASSERT_TRUE(Stopped(*ing));
    auto log = portal.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].path, c.endpoint);
    EXPECT_EQ(log[0].action, "handshake");
    EXPECT_EQ(portal.Count("handshake"), 2) << "one per pass, no probe";
    EXPECT_EQ(Join(portal.Problems()), "") << "the Referer ends in " << c.referer_path;
  }
}

TEST_F(StalkerTest, ConfigurationsThatNoRetryCures) {
  auto with_mac = [](std::string mac) {
    Account a = Stalker("http://127.0.0.1:9/c/");
    a.mac = std::move(mac);
    return a;
  };
  struct Case {
    Account a;
    std::string cmd, detail;
  } cases[] = {
      {with_mac("00:1A:79:12:34"), "ffmpeg http://x/ch/1", "invalid Stalker MAC address"},
      {with_mac("00-1A-79-12-34-56"), "ffmpeg http://x/ch/1", "invalid Stalker MAC address"},
      {with_mac("00:1A:79:12:34:5G"), "ffmpeg http://x/ch/1", "invalid Stalker MAC address"},
      {with_mac("00:1A:79:12:34:56 "), "", "invalid Stalker MAC address"},
      {Stalker("http://127.0.0.1:9/c/"), "  ", "missing Stalker channel cmd"},
      {Stalker("ftp://127.0.0.1/c/"), "ffmpeg http://x/ch/1", "invalid Stalker portal URL"},
      {Stalker("127.0.0.1/c/"), "ffmpeg http://x/ch/1", "invalid Stalker portal URL"},
      {Stalker("http:///c/"), "ffmpeg http://x/ch/1", "invalid Stalker portal URL"},
      {Stalker("  "), "ffmpeg http://x/ch/1", "invalid Stalker portal URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail + " [" + c.a.portal + "] [" + c.a.mac + "]");
    testutil::EventLog log;
    Options o = Opts(NewGov());
    o.on_incident = [&](const Incident& i) { log.Add(i.kind, i.detail); };
    auto ing = Start(base::Context(), c.a, Channel{"k", "n", c.cmd}, o);
    ASSERT_TRUE(ing->Done().Wait(base::Context(), 5s));
    ASSERT_EQ(log.Of("auth_failed").size(), 1u) << log.Dump();
    EXPECT_EQ(log.Of("auth_failed")[0].text, c.detail);
    EXPECT_EQ(ing->Err().Message(), c.detail);
    EXPECT_TRUE(base::Is(ing->Err(), ErrInvalidConfig()));
  }
}

TEST_F(StalkerTest, ProfileStatusTwoEndsTheChannel) {
  FakePortal portal(PortalOptions{.profile_status = "2"});
  auto ing = Run(Stalker(portal.URL("/stalker_portal/c")), "ffmpeg http://localhost/ch/5_", NewGov());
  ASSERT_TRUE(ing->Done().Wait(base::Context(), 10s)) << log_.Dump();
  auto failed = log_.Of("auth_failed");
  ASSERT_EQ(failed.size(), 1u) << log_.Dump();
  EXPECT_EQ(failed[0].text, "Stalker portal blocked this MAC (profile status 2)");
  EXPECT_EQ(ing->Err().Message(), "provider rejected the account");
  EXPECT_TRUE(base::Is(ing->Err(), ErrProviderRejected()));
  EXPECT_EQ(portal.Count("create_link"), 0);
  EXPECT_EQ(PingTasks(), 0);
  EXPECT_EQ(Join(portal.Problems()), "");
}

TEST_F(StalkerTest, UnauthorisedWithoutJSONIsABan) {
  FakePortal portal(PortalOptions{.endpoint = "/portal.php"});
  portal.Queue("handshake", testutil::TextReply(401, "Unauthorized", "<html>go away</html>"));
  auto gov = NewGov();
  auto ing = Run(Stalker(portal.URL("/portal.php")), "ffmpeg http://localhost/ch/5_", gov);
  ASSERT_TRUE(log_.WaitFor("banned", "portal denies this address, silent for ")) << log_.Dump();
  ASSERT_TRUE(Stopped(*ing));
  EXPECT_EQ(log_.Of("banned").size(), 1u) << log_.Dump();
  EXPECT_EQ(portal.Count("handshake"), 1) << "a silenced portal is asked nothing";
  gov->SaveNow();
  auto host = StateFile()["hosts"][portal.HostPort()];
  EXPECT_EQ(host["blockReason"], "banned") << host.dump();
  EXPECT_EQ(host["strikes"], 1) << host.dump();
  EXPECT_FALSE(ing->Err());
}

// What the portal answers, and what the box then asks for: the play request
// (its path and query), or none.
TEST_F(StalkerTest, AnswersOfEveryShape) {
  struct Case {
    std::string name;
    std::string cmd;  // the channel's command
    std::vector<std::pair<std::string, Reply>> queued;
    std::vector<std::string> links;  // create_link answers' cmd ("@" = the portal)
    std::string play;                // the play request's target; "" = none
    std::string logged;              // a log line that must appear
    base::Error cause = {};          // why the source refused to play
  };
  auto link_error = FakePortal::JS(R"({"error":"nothing_to_play","cmd":""})");
  Reply expired = testutil::TextReply(401, "Unauthorized", R"({"js":{"error":"expired"}})");
  std::vector<Case> cases = {
      {"link on another host",
       "ffmpeg http://localhost/ch/9_",
       {},
       {"ffmpeg http://cdn.example:8080/play/1.ts?x=1"},
       "/play/1.ts?x=1",
       ""},
      {"empty stream repaired from the command",
       "ffmpeg http://localhost/ch/9_?stream=77&extension=ts",
       {},
       {"ffmpeg @/play/1.ts?stream=&play_token=p1"},
       "/play/1.ts?play_token=p1&stream=77",
       ""},
      {"empty stream without a usable one",
       "ffmpeg http://localhost/ch/9_?stream=0",
       {},
       {"ffmpeg @/play/1.ts?stream=."},
       "",
       "open refused: play HTTP 404 (channel unavailable on this portal (empty stream))",
       ErrEmptyStream()},
      {"play token restored from the command",
       "ffmpeg http://other.example/play/1.ts?play_token=tk9",
       {},
       {"ffmpeg @/play/1.ts?stream=5"},
       "/play/1.ts?play_token=tk9",
       ""},
      {"portal error with a playable command",
       "ffmpeg http://localhost/play/1.ts",
       {{"create_link", link_error}},
       {},
       "",
       "open refused: play HTTP 404 (portal: nothing_to_play)",
       ErrLinkRefused()},
      {"link with several blanks, command as fallback",
       "auto http://localhost/play/1.ts?f=1",
       {},
       {"ffmpeg auto http://x/play/2.ts"},
       "/play/1.ts?f=1",
       ""},
      {"link with another scheme and no fallback",
       "auto /ch/9_",
       {},
       {"rtmp://127.0.0.1/live/1"},
       "",
       "open refused: play HTTP 404 (stalker: no playable URL)",
       ErrNoPlayableURL()},
      {"session renewed once",
       "ffmpeg http://localhost/ch/9_",
       {{"create_link", expired}},
       {"ffmpeg @/play/1.ts"},
       "/play/1.ts",
       ""},
      {"profile answer empty",
       "ffmpeg http://localhost/ch/9_",
       {{"get_profile", testutil::TextReply(200, "OK", " \n")}},
       {"ffmpeg @/play/1.ts"},
       "/play/1.ts",
       "stalker get_profile failed (stalker stb/get_profile: empty answer), watchdog default 120 s"},
      {"profile answer not JSON",
       "ffmpeg http://localhost/ch/9_",
       {{"get_profile", testutil::TextReply(200, "OK", "<html>")}},
       {"ffmpeg @/play/1.ts"},
       "/play/1.ts",
       "stalker get_profile failed (stalker stb/get_profile: invalid JSON), watchdog default 120 s"},
      {"js a list",
       "auto /ch/9_",
       {{"create_link", FakePortal::JS("[1,2]")}},
       {},
       "",
       "open refused: play HTTP 404 (stalker: no playable URL)",
       ErrNoPlayableURL()},
      {"js a string, no id",
       "auto /ch/x",
       {{"create_link", FakePortal::JS("\"ffmpeg http://a/b\"")}},
       {},
       "",
       "open refused: play HTTP 404 (stalker: no playable URL)",
       ErrNoPlayableURL()},
      {"js nested too deep",
       "auto /ch/9_",
       {{"create_link", FakePortal::JS(std::string(40, '[') + std::string(40, ']'))}},
       {},
       "",
       "open failed: stalker itv/create_link: invalid JSON"},
      {"answer over 8 MiB",
       "ffmpeg http://localhost/ch/9_",
       {{"get_modules", FakePortal::JS("\"" + std::string((8 << 20) + 64, 'a') + "\"")}},
       {"ffmpeg @/play/1.ts"},
       "/play/1.ts",
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::EventLog log;
    FakePortal portal;
    // A portal that refuses keeps refusing: the engine may try again before
    // the stop below reaches it, and a default answer would then play.
    for (int i = 0; i < (c.play.empty() ? 4 : 1); i++) {
      for (auto& [action, r] : c.queued) portal.Queue(action, r);
    }
    for (auto& l : c.links) {
      if (auto at = l.find('@'); at != std::string::npos) l.replace(at, 1, portal.URL(""));
    }
    if (!c.links.empty()) portal.Links(c.links);
    portal.Play("/play/1.ts", HeldStream(*clip_));
    Options o = Opts(NewGov(), log);
    auto ing = Start(base::Context(), Stalker(portal.URL("/stalker_portal/c/")), Channel{"k", "chan", c.cmd}, o);
    if (!c.play.empty()) {
      // Long enough for the 8 MiB answer under ThreadSanitizer.
      ASSERT_TRUE(log.WaitFor([&] { return portal.Count("play") >= 1; }, 60s)) << log.Dump();
      auto log = portal.Log();
      auto play = std::find_if(log.begin(), log.end(), [](auto& r) { return r.action == "play"; });
      EXPECT_EQ(play->seen.target, c.play);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.WaitFor("log", c.logged)) << log.Dump();
    }
    ASSERT_TRUE(Stopped(*ing));
    if (c.cause) {
      // The same refusal from the source itself: its cause, not only its text.
      for (auto& [action, r] : c.queued) portal.Queue(action, r);
      Account a = Stalker(portal.URL("/stalker_portal/c/"));
      a.stb_type = "MAG250";  // as the engine sets it
      TestSourceHost host(Governor(NewGov()), a, Channel{"k", "chan", c.cmd});
      auto source = NewStalkerSource(host);
      ASSERT_TRUE(source) << source.error().Message();
      auto opened = (*source)->Open(base::Context());
      (*source)->Close();
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().Message(), "play HTTP 404");
      EXPECT_TRUE(base::Is(opened.error(), c.cause)) << base::As<UpstreamError>(opened.error())->err.Message();
    }
    if (c.play.empty()) {
      EXPECT_EQ(portal.Count("play"), 0);
    }
    if (c.name == "session renewed once") {
      EXPECT_EQ(portal.Count("create_link"), 2);
      EXPECT_EQ(portal.Count("handshake"), 3) << "the probe, the second pass and the renewal";
    }
    EXPECT_FALSE(ing->Err()) << ing->Err().Message();
    EXPECT_EQ(Join(portal.Problems()), "");
    ExpectNoSecrets(portal, log);
  }
}

TEST_F(StalkerTest, TokensAndTimeZonesNeverAddHeaderLines) {
  struct Case {
    std::string name, token_json, token_text, tz, tz_sent;
  } cases[] = {
      {"number token", "12345", "12345", "Europe/Paris", "Europe/Paris"},
      {"token with CR LF", R"("ab\r\nX-Evil: 1")", "abX-Evil: 1", "Europe/Paris", "Europe/Paris"},
      {"zone with a line break", R"("t1")", "t1", "Europe/Paris\r\nX-Evil: 1", "Europe/ParisX-Evil: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal(PortalOptions{.endpoint = "/portal.php", .timezone = c.tz_sent});
    portal.QueueToken(c.token_json, c.token_text);
    portal.QueueToken(c.token_json, c.token_text);
    portal.Play("/play/1.ts", HeldStream(*clip_));
    Account a = Stalker(portal.URL("/portal.php"));
    a.timezone = c.tz;
    auto ing = Run(a, "ffmpeg http://localhost/ch/3_", NewGov());
    ASSERT_TRUE(log_.WaitFor([&] { return portal.Count("play") == 1; })) << log_.Dump();
    ASSERT_TRUE(Stopped(*ing));
    EXPECT_EQ(Join(portal.Problems()), "");
    for (const auto& r : portal.Log()) EXPECT_FALSE(r.seen.HasHeader("X-Evil"));
    auto log = portal.Log();
    auto profile = std::find_if(log.begin(), log.end(), [](auto& r) { return r.action == "get_profile"; });
    ASSERT_NE(profile, log.end());
    EXPECT_EQ(profile->Bearer(), c.token_text);
  }
}

TEST_F(StalkerTest, OldTokenIsRenewedBeforeTheNextLink) {
  FakePortal portal;
  // Each play answer ends at once: the engine opens again and again.
  portal.Play("/play/1.ts", [](const testutil::SeenRequest&) {
    return testutil::TextReply(200, "OK", std::string(188 * 10, '\x47'));
  });
  Options o = Opts(NewGov());
  o.timings.stalker_token_renew = base::Duration::zero();
  auto ing =
      Start(base::Context(), Stalker(portal.URL("/c/")), Channel{"k", "chan", "ffmpeg http://localhost/ch/2_"}, o);
  ASSERT_TRUE(log_.WaitFor([&] { return portal.Count("play") >= 2; })) << log_.Dump();
  ASSERT_TRUE(Stopped(*ing));
  auto actions = Actions(portal.Log());
  auto first_play = std::find(actions.begin(), actions.end(), "play");
  ASSERT_NE(first_play, actions.end());
  std::vector<std::string> next(first_play + 1,
                                first_play + 1 + std::min<ptrdiff_t>(4, actions.end() - first_play - 1));
  EXPECT_EQ(Join(next), Join({"/stalker_portal/server/load.php handshake", "get_profile", "create_link", "log"}));
  EXPECT_EQ(Join(portal.Problems()), "");
}

// Play links refused with 401 force a full login, twice at most, and the
// recording goes on through them without a break in the stream.
TEST_F(StalkerTest, RecordsThroughForcedReconnects) {
  size_t half = clip_->size() / 2 / 188 * 188 + 77;
  testutil::WriteFile(dir_->Join("a.ts"), std::string(clip_->begin(), clip_->begin() + half));
  testutil::WriteFile(dir_->Join("b.ts"), std::string(clip_->begin() + half, clip_->end()));
  testutil::Nginx nginx(dir_->Path(), testutil::NginxOptions{.limit_rate = "400k"});
  ASSERT_TRUE(nginx.ok());
  FakePortal portal;
  portal.Play("/deny/a.ts", [](const testutil::SeenRequest&) { return testutil::TextReply(401, "Unauthorized"); });
  std::string deny = "ffmpeg " + portal.URL("/deny/a.ts");
  portal.Links({"ffmpeg " + nginx.URL("/a.ts"), deny, deny, deny, deny, "ffmpeg " + nginx.URL("/b.ts"), deny});
  auto ing = Run(Stalker(portal.URL("/stalker_portal/c/")), "ffmpeg http://localhost/ch/4_", NewGov());
  // A lossless reader keeps everything until it is read.
  auto sub = ing->Subscribe({.lossless = true});
  ASSERT_TRUE(log_.WaitFor([&] { return portal.Count("create_link") >= 9; }, 20s)) << log_.Dump();
  ASSERT_TRUE(Stopped(*ing));
  Bytes out;
  while (auto b = sub->C().Pop(base::Context(), 5s)) out.insert(out.end(), b->data(), b->data() + b->size());

  auto report = testutil::CheckTS(out);
  EXPECT_TRUE(report.Sound()) << report.Summary();
  EXPECT_GT(report.pcrs, 10);
  EXPECT_EQ(ing->Stats().connections, 2);
  EXPECT_TRUE(log_.Has("log", "stalker: repeated play_token refusals, full reconnect 1/2")) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "stalker: repeated play_token refusals, full reconnect 2/2")) << log_.Dump();
  int forced = 0;
  for (const auto& e : log_.Of("log")) forced += e.text.find("repeated play_token refusals") != std::string::npos;
  EXPECT_EQ(forced, 2) << "no more than two forced logins over the source's life";
  // The login's two handshakes, then two more for each forced login.
  EXPECT_EQ(portal.Count("handshake"), 2 + 2 + 2);
  EXPECT_TRUE(log_.Has("log", "open refused: cdn HTTP 401")) << log_.Dump();
  EXPECT_EQ(Join(portal.Problems()), "");
  EXPECT_EQ(PingTasks(), 0);
}

// A portal that hangs up on every login: the governor hears of each failure
// once, so that it silences the host after its fourth failure, not its
// second.
TEST_F(StalkerTest, TransportFailuresAreCountedOnce) {
  FakePortal portal(PortalOptions{.endpoint = "/portal.php"});
  Reply hang_up;
  hang_up.hang_up = true;
  for (int i = 0; i < 8; i++) portal.Queue("handshake", hang_up);
  auto gov = NewGov();
  auto ing = Run(Stalker(portal.URL("/portal.php")), "ffmpeg http://localhost/ch/5_", gov);
  ASSERT_TRUE(log_.WaitFor("gap", "provider unreachable (")) << log_.Dump();
  int handshakes = portal.Count("handshake");
  ASSERT_TRUE(Stopped(*ing));
  EXPECT_EQ(handshakes, 4) << log_.Dump();
  EXPECT_GT(gov->Remaining(portal.HostPort()), 0s);
}

// A login that starts again drops its token: the keep-alive task of the old
// one goes with it, so that no ping leaves without a token (a 401 without
// JSON, which reads as a ban), and one task runs after the new login.
TEST_F(StalkerTest, KeepAliveEndsWithTheTokenItUses) {
  FakePortal portal(PortalOptions{.endpoint = "/portal.php"});
  // Play links refused twice force a new login; a slow refusal leaves the
  // test time to slow that login down in turn.
  portal.Play("/deny.ts", [](const testutil::SeenRequest&) {
    Reply r = testutil::TextReply(401, "Unauthorized");
    r.delay = 300ms;
    return r;
  });
  portal.Play("/play/1.ts", HeldStream(*clip_));
  const std::string deny = "ffmpeg " + portal.URL("/deny.ts");
  portal.Links({deny, deny, "ffmpeg " + portal.URL("/play/1.ts")});
  Options o = Opts(NewGov());
  o.timings.stalker_second = 5ms;  // a ping every 300 ms
  auto ing = Start(base::Context(), Stalker(portal.URL("/portal.php")),
                   Channel{"k", "chan", "ffmpeg http://localhost/ch/6_"}, o);
  ASSERT_TRUE(log_.WaitFor([&] { return portal.Count("get_modules") >= 2; })) << log_.Dump();
  // The new login's handshake answers after a second, without a token; the
  // one after it logs in.
  portal.Queue("handshake", testutil::DelayedReply(1s));
  int most = 0;
  ASSERT_TRUE(log_.WaitFor([&] {
    most = std::max(most, PingTasks());
    return portal.Count("play") >= 3;
  })) << log_.Dump();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(PingTasks(), 1) << "the new login's task alone";
  ASSERT_TRUE(Stopped(*ing));
  EXPECT_LE(most, 1);
  EXPECT_TRUE(log_.Has("log", "stalker: repeated play_token refusals, full reconnect 1/2")) << log_.Dump();
  EXPECT_EQ(Join(portal.Problems()), "");
}

// The play request passes the engine's log: what the governor says of it
// carries the engine's tag.
TEST_F(StalkerTest, PlayRequestLogsThroughTheEngine) {
  FakePortal portal(PortalOptions{.endpoint = "/portal.php"});
  portal.Play("/play/1.ts", HeldStream(*clip_));
  auto gov = NewGov();
  // The portal's host has used up its stream-open budget.
  for (int i = 0; i < 12; i++) gov->RecordStreamOpen(portal.HostPort());
  auto ing = Run(Stalker(portal.URL("/portal.php")), "ffmpeg http://localhost/ch/5_", gov);
  ASSERT_TRUE(log_.WaitFor([&] { return portal.Count("play") == 1; })) << log_.Dump();
  // The governor is asked after the play request is answered: its line may
  // come a moment after the portal counted the request.
  EXPECT_TRUE(log_.WaitFor([&] {
    return log_.Has("log", "ingest[chan] governor: stream-open budget reached on " + portal.HostPort());
  })) << log_.Dump();
  ASSERT_TRUE(Stopped(*ing));
}

TEST_F(StalkerTest, TooManyRequestsIsRateLimited) {
  struct Case {
    std::string name, action;
    std::string detail;
  } cases[] = {
      {"endpoint probe", "handshake", "provider answered 429, silent for "},
      {"profile", "get_profile", "provider answered 429, silent for "},
      {"modules", "get_modules", "provider answered 429, silent for "},
      {"link", "create_link", "provider answered 429, silent for "},
      {"play report", "log", "provider answered 429, silent for "},
      {"play link", "play", "provider answered 429, next attempt in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::EventLog log;
    FakePortal portal;
    Reply busy = testutil::TextReply(429, "Too Many Requests", "slow down");
    busy.headers.emplace_back("Retry-After", "120");
    if (c.action == "play") {
      portal.Play("/play/1.ts", [busy](const testutil::SeenRequest&) { return busy; });
    } else {
      portal.Queue(c.action, busy);
    }
    auto gov = NewGov();
    auto ing = Start(base::Context(), Stalker(portal.URL("/stalker_portal/c/")),
                     Channel{"k", "chan", "ffmpeg http://localhost/ch/9_"}, Opts(gov, log));
    ASSERT_TRUE(log.WaitFor("rate_limited", c.detail)) << log.Dump();
    ASSERT_TRUE(Stopped(*ing));
    EXPECT_GT(gov->Remaining(portal.HostPort()), 60s) << "the portal's host is silenced";
    EXPECT_FALSE(ing->Err());
  }
}

TEST(StalkerHelpersTest, PlayableFromCmd) {
  struct Case {
    std::string cmd;
    std::optional<std::string> want;
  } cases[] = {
      {"ffmpeg http://h/ch/1", "http://h/ch/1"},
      {"  auto   https://h/x?a=1  ", "https://h/x?a=1"},
      {"http://h/x", "http://h/x"},
      {"HTTP://h/x extra", std::nullopt},
      {"ffmpeg auto http://h/x", std::nullopt},
      {"ffmpeg rtmp://h/x", std::nullopt},
      {"ffmpeg /ch/1_", std::nullopt},
      {"", std::nullopt},
      {"ffmpeg http://", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PlayableFromCmd(c.cmd), c.want) << c.cmd;
}

TEST(StalkerHelpersTest, ChannelIDFromCmd) {
  EXPECT_EQ(ChannelIDFromCmd("ffmpeg http://h/ch/10342_"), "10342");
  EXPECT_EQ(ChannelIDFromCmd("ffmpeg http://h/live/8_/x/ch/77"), "77");
  EXPECT_EQ(ChannelIDFromCmd("ffmpeg http://h/play/555_hd"), "555");
  EXPECT_EQ(ChannelIDFromCmd("ffmpeg http://h/play/abc"), "");
}

TEST(StalkerHelpersTest, RewriteLink) {
  const std::string portal = "http://Portal.example:8080/stalker_portal/c/";
  struct Case {
    std::string link, want;
  } cases[] = {
      {"http://portal.example:8080/a.ts?x=1", "http://portal.example:8080/a.ts?x=1"},
      {"http://PORTAL.example/a.ts", "http://PORTAL.example/a.ts"},
      {"http://10.0.0.7:88/a.ts?t=1", "http://10.0.0.7:88/a.ts?t=1"},
      {"http://[2001:db8::1]:88/a.ts", "http://[2001:db8::1]:88/a.ts"},
      {"https://cdn.internal:9000/live/a.ts?t=%2F", "http://Portal.example:8080/live/a.ts?t=%2F"},
      // libcurl writes the URL back: no path is the path "/".
      {"http://cdn.internal", "http://Portal.example:8080/"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteLink(c.link, portal), c.want) << c.link;
}

TEST(StalkerHelpersTest, PingPeriod) {
  EXPECT_EQ(StalkerPingPeriod(40), 30);
  EXPECT_EQ(StalkerPingPeriod(300), 150);
  EXPECT_EQ(StalkerPingPeriod(120), 60);
  EXPECT_EQ(StalkerPingPeriod(61), 30);
  EXPECT_EQ(StalkerPingPeriod(0), 30);
  EXPECT_EQ(StalkerPingPeriod(9'000'000'000'000'000'000), 86400);
  // The period as a duration stays positive whatever the portal sent.
  EXPECT_GT(StalkerPingPeriod(std::numeric_limits<int64_t>::max()) * std::chrono::seconds(1), std::chrono::seconds(0));
}

TEST(StalkerHelpersTest, LocalIANA) {
  testutil::TempDir dir;
  std::string link = dir.Join("localtime");
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/America/New_York", link.c_str()), 0);
  std::string plain = dir.Join("plain");
  testutil::WriteFile(plain, "not a link");
  std::string tzfile = dir.Join("timezone");
  testutil::WriteFile(tzfile, "Asia/Tokyo\n");
  std::string local = dir.Join("local");
  testutil::WriteFile(local, "Local\n");
  std::string none = dir.Join("none");
  struct Case {
    std::optional<std::string> tz;
    std::string localtime, timezone, want;
  } cases[] = {
      {"Europe/Berlin", link, tzfile, "Europe/Berlin"},
      {":/etc/localtime", link, tzfile, "America/New_York"},
      {"", link, tzfile, "America/New_York"},
      {std::nullopt, plain, tzfile, "Asia/Tokyo"},
      {std::nullopt, none, local, "UTC"},
      {std::nullopt, none, none, "UTC"},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(LocalIANA(c.localtime, c.timezone), c.want) << c.tz.value_or("<unset>");
  }
}

}  // namespace
}  // namespace luram::ingest
