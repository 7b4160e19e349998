/*
 * Runs the client against FakeSports, a local HTTP server that expects kToken as the credential. A
 * test sets what the fake answers, or how it fails or stalls, calls UpcomingForTeam, and compares
 * the ids or the error text; where it matters, it also checks which requests the fake saw.
 * NewClient puts the settings into the environment just while Client::New reads them. Each test
 * gets a fixture of its own, so request counts start at zero, but the cases of a table share one
 * fake and must reset what an earlier case set.
 */
#include "internal/sports/client.h"

#include <gtest/gtest.h>

#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/testutil/fake_sports.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::sports {
namespace {

using namespace std::chrono_literals;
using testutil::FakeSports;
using testutil::ScopedEnv;
using testutil::SportsEventFields;

constexpr char kToken[] = "tok-0123456789abcdefghij";  // 23 bytes, as the service's are

// Builds the text of a JSON array. Once out is longer than the opening "[", an event is already in
// it and a comma is due; no events give "[]".
std::string Events(std::initializer_list<SportsEventFields> evs) {
  std::string out = "[";
  for (const auto& e : evs) {
    if (out.size() > 1) out += ",";
    out += testutil::SportsEventJSON(e);
  }
  return out + "]";
}

// With the default empty team ids, an event passes the client's league filter for no team, so
// events meant to come through the league path need an id on one side.
SportsEventFields Ev(std::string id, std::string ts, std::string home_id = "", std::string away_id = "") {
  SportsEventFields f;
  f.id = std::move(id);
  f.timestamp = std::move(ts);
  f.home_id = std::move(home_id);
  f.away_id = std::move(away_id);
  return f;
}

// Keeps the order of the events, so comparing ids also checks the sorting by kickoff.
std::vector<std::string> Ids(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.id);
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  // The variables hold only until this returns. That is enough, since the client keeps what New
  // read. The "//" at the end checks that all trailing slashes are removed, not just one.
  std::unique_ptr<Client> NewClient(ClientOptions opts = {}) {
    ScopedEnv base("LURAM_SPORTS_BASE", fake_.Base() + "//");
    ScopedEnv token("LURAM_SPORTS_TOKEN", kToken);
    return Client::New(dir_.Path(), std::move(opts));
  }

  testutil::TempDir dir_;
  FakeSports fake_{kToken};
};

TEST_F(ClientTest, AsksByTeamAndLeagueWithTheThreeHeaders) {
  // Given latest first, so the expected order can only come from sorting.
  fake_.SetTeam("133739", Events({Ev("2", "2026-06-12T19:00:00Z"), Ev("1", "2026-06-11T19:00:00Z")}));
  // Event 1 repeats one of the team's and must appear once; 3 has the team as the away side. Event
  // 4 has other teams, and the home id of 5 merely begins with the team's id. Both kick off on 10
  // June, so either would lead the list if the filter let it through.
  fake_.SetLeague("4335",
                  Events({Ev("1", "2026-06-11T19:00:00Z", "133739"), Ev("3", "2026-06-11T21:00:00Z", "1", "133739"),
                          Ev("4", "2026-06-10T19:00:00Z", "1", "2"), Ev("5", "2026-06-10T19:00:00Z", "1337390")}));
  auto c = NewClient();
  EXPECT_EQ(c->base(), fake_.Base());
  EXPECT_EQ(c->Unavailable(), "");
  auto got = c->UpcomingForTeam(base::Context(), "133739", "4335");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"1", "3", "2"}));
  // The order is fixed because the client asks one path after the other, not both at once.
  EXPECT_EQ(fake_.RequestLines(),
            (std::vector<std::string>{"GET /team/133739/next HTTP/1.1", "GET /league/4335/events?dir=next HTTP/1.1"}));
  for (const auto& r : fake_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "LuramServer");
  }
}

TEST_F(ClientTest, AnIdStaysOnePathSegment) {
  // Sent raw, "/" would add a segment, "?" would start a query, "#" a fragment and "%" an escape.
  // The expected lines show each of them escaped, and the space and the "ö" as UTF-8 bytes.
  struct Case {
    std::string id, line;
  } cases[] = {
      {"a/b", "GET /team/a%2Fb/next HTTP/1.1"},
      {"a?b", "GET /team/a%3Fb/next HTTP/1.1"},
      {"a#b", "GET /team/a%23b/next HTTP/1.1"},
      {"100%", "GET /team/100%25/next HTTP/1.1"},
      {"FC Köln", "GET /team/FC%20K%C3%B6ln/next HTTP/1.1"},
      {"../admin", "GET /team/..%2Fadmin/next HTTP/1.1"},
  };
  auto c = NewClient();
  for (const auto& cs : cases) {
    fake_.SetTeam(cs.id, Events({Ev("9", "2026-06-11T19:00:00Z")}));
    auto got = c->UpcomingForTeam(base::Context(), cs.id, "");
    ASSERT_TRUE(got) << cs.id << ": " << got.error().Message();
    EXPECT_EQ(Ids(*got), std::vector<std::string>{"9"}) << cs.id;  // the fake decoded the same id
    // The fake keeps the requests of all cases so far; the last one belongs to this case.
    EXPECT_EQ(fake_.RequestLines().back(), cs.line);
  }
}

TEST_F(ClientTest, DotSegmentsAndBlankIdsAreRefusedWithoutARequest) {
  auto c = NewClient();
  // The blank id with a league shows that the team check comes before any fetch. With ".." for
  // both ids, the error is the team's.
  struct Case {
    std::string team, league, err;
  } cases[] = {
      {"", "", "teamId is required"},
      {"  \t", "4335", "teamId is required"},
      {".", "", "sports /team/./next: invalid id"},
      {"..", "", "sports /team/../next: invalid id"},
      {"..", "..", "sports /team/../next: invalid id"},
  };
  for (const auto& cs : cases) {
    auto got = c->UpcomingForTeam(base::Context(), cs.team, cs.league);
    ASSERT_FALSE(got) << cs.team;
    EXPECT_EQ(got.error().Message(), cs.err);
  }
  // Refusal happens before sending: none of the five cases reached the fake.
  EXPECT_EQ(fake_.Count(), 0u);
  // A refused league id is one failed fetch of two: the team's events stand.
  fake_.SetTeam("7", Events({Ev("1", "2026-06-11T19:00:00Z")}));
  auto got = c->UpcomingForTeam(base::Context(), "7", ".");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(fake_.Count(), 1u);
}

TEST_F(ClientTest, FailuresOfOneOrBothPaths) {
  fake_.SetTeam("7", Events({Ev("t", "2026-06-11T19:00:00Z")}));
  // Event x belongs to team 8 and must be missing from every expected list. Event l kicks off an
  // hour before t, so it leads when both paths answer.
  fake_.SetLeague("9", Events({Ev("l", "2026-06-11T18:00:00Z", "7"), Ev("x", "2026-06-11T18:00:00Z", "8")}));
  struct Case {
    std::string what;
    bool fail_team, fail_league;
    std::string league;
    std::vector<std::string> ids;  // empty with err set: an error
    std::string err;
  } cases[] = {
      {"team fails alone", true, false, "", {}, "sports /team/7/next: HTTP 500"},
      {"team fails, league answers", true, false, "9", {"l"}, ""},
      {"league fails, team answers", false, true, "9", {"t"}, ""},
      {"both fail: the first error", true, true, "9", {}, "sports /team/7/next: HTTP 500"},
      {"both answer", false, false, "9", {"l", "t"}, ""},
  };
  auto c = NewClient();
  for (const auto& cs : cases) {
    // Both switches are set in every case, on or off, so that no failure carries over from the
    // case before.
    fake_.Fail(FakeSports::Path::kTeam, cs.fail_team);
    fake_.Fail(FakeSports::Path::kLeague, cs.fail_league);
    auto got = c->UpcomingForTeam(base::Context(), "7", cs.league);
    if (!cs.err.empty()) {
      ASSERT_FALSE(got) << cs.what;
      EXPECT_EQ(got.error().Message(), cs.err) << cs.what;
    } else {
      ASSERT_TRUE(got) << cs.what << ": " << got.error().Message();
      EXPECT_EQ(Ids(*got), cs.ids) << cs.what;
    }
  }
}

TEST_F(ClientTest, AnswersThatAreNotEvents) {
  // A null or an object in place of the event list counts as no events, while text that is not
  // JSON, or an id that is not text, fails the whole answer. In the last case 5 << 20 is 5,242,880
  // spaces; the cut at 4,194,304 bytes loses the closing "]}", so the parse fails.
  struct Case {
    std::string what;
    std::optional<std::string> body;  // nullopt: the events set below
    std::string events;
    std::string err;  // "" = no events and no error
  } cases[] = {
      {"events null", std::nullopt, "null", ""},
      {"events an object", std::nullopt, R"({"idEvent":"1"})", ""},
      {"not JSON", "<html>maintenance</html>", "", "sports /team/7/next: answer is not JSON"},
      {"a field that is no text", std::nullopt, R"([{"idEvent":12,"strTimestamp":"2026-06-11T19:00:00Z"}])",
       "sports /team/7/next: field idEvent is not text"},
      {"5 MiB: cut at 4 MiB", R"({"events":[)" + std::string(5 << 20, ' ') + "]}", "",
       "sports /team/7/next: answer is not JSON"},
  };
  auto c = NewClient();
  for (const auto& cs : cases) {
    // For a case without a body, nullopt clears the one left by the case before, so that the
    // events set next are served again.
    fake_.SetBody(cs.body);
    fake_.SetTeam("7", cs.events);
    auto got = c->UpcomingForTeam(base::Context(), "7", "");
    if (cs.err.empty()) {
      ASSERT_TRUE(got) << cs.what << ": " << got.error().Message();
      EXPECT_TRUE(got->empty()) << cs.what;
    } else {
      ASSERT_FALSE(got) << cs.what;
      EXPECT_EQ(got.error().Message(), cs.err) << cs.what;
    }
  }
}

TEST_F(ClientTest, WrongCredentialSlowAnswerAndRedirect) {
  {
    ScopedEnv base("LURAM_SPORTS_BASE", fake_.Base());
    ScopedEnv token("LURAM_SPORTS_TOKEN", "another-credential-of-23");
    auto got = Client::New(dir_.Path())->UpcomingForTeam(base::Context(), "7", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "sports /team/7/next: HTTP 401");
  }
  {
    ClientOptions opts;
    // Ten times shorter than the delay below, so the deadline strikes while the fake is still
    // holding back its answer.
    opts.request_timeout = 200ms;
    auto c = NewClient(opts);
    fake_.SetDelay(2s);
    auto got = c->UpcomingForTeam(base::Context(), "7", "");
    fake_.SetDelay({});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("sports /team/7/next: ")) << got.error().Message();
    // The deadline may surface as the context's error or as a transport error, so either is
    // accepted.
    EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded()) ||
                base::As<httpx::TransportError>(got.error()) != nullptr)
        << got.error().Message();
  }
  {
    // A redirect is an answer, not followed: the credential stays with the
    // service.
    testutil::HTTPServer elsewhere(
        [](const testutil::SeenRequest&) { return testutil::TextReply(200, "OK", R"({"events":[]})"); });
    // Its handler refers to elsewhere, so it is declared second and destroyed first.
    testutil::HTTPServer redirecting(
        [&](const testutil::SeenRequest&) { return testutil::RedirectReply(302, elsewhere.URL("/team/7/next")); });
    ScopedEnv base("LURAM_SPORTS_BASE", redirecting.URL("/"));
    ScopedEnv token("LURAM_SPORTS_TOKEN", kToken);
    auto got = Client::New(dir_.Path())->UpcomingForTeam(base::Context(), "7", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "sports /team/7/next: HTTP 302");
    // The status alone would not prove that the client stayed put; that the target saw no request
    // does.
    EXPECT_TRUE(elsewhere.Requests().empty());
  }
}

TEST_F(ClientTest, CredentialFromTheKeyFileAndWhereItMayGo) {
  // In "blank key file" the credential stands on the second line, which is not read, so none is
  // found. The ftp base is on loopback and still refused, because the scheme is judged before the
  // host. "no base" holds only in a build that sets no LURAM_SPORTS_DEFAULT_BASE.
  struct Case {
    std::string what;
    std::optional<std::string> base, env_token, file;
    std::string unavailable;
  } cases[] = {
      {"file, first line trimmed", fake_.Base(), std::nullopt, std::string(" ") + kToken + "\r\nsecond line\n", ""},
      {"empty variable: the file", fake_.Base(), "", std::string(kToken) + "\n", ""},
      {"no base", std::nullopt, kToken, std::nullopt, "no base URL"},
      {"no credential", fake_.Base(), std::nullopt, std::nullopt, "no credential"},
      {"blank key file", fake_.Base(), std::nullopt, "  \n" + std::string(kToken), "no credential"},
      {"plain http off loopback", "http://192.0.2.7:8080", kToken, std::nullopt,
       "base URL is neither https nor loopback"},
      {"plain http by name", "http://localhost.example", kToken, std::nullopt,
       "base URL is neither https nor loopback"},
      {"another scheme", "ftp://127.0.0.1", kToken, std::nullopt, "base URL is neither https nor loopback"},
      {"IPv6 loopback", "http://[::1]:1", kToken, std::nullopt, ""},
      {"https anywhere", "https://sports.example", kToken, std::nullopt, ""},
  };
  for (const auto& cs : cases) {
    // A fresh directory for each case, so no key file is left over from an earlier one.
    testutil::TempDir dir;
    if (cs.file) testutil::WriteFile(dir.Join("sports.key"), *cs.file);
    ScopedEnv base("LURAM_SPORTS_BASE", cs.base);
    ScopedEnv token("LURAM_SPORTS_TOKEN", cs.env_token);
    auto c = Client::New(dir.Path());
    EXPECT_EQ(c->Unavailable(), cs.unavailable) << cs.what;
    if (cs.unavailable.empty()) {
      // Only the fake's own base is really asked. The IPv6 and https cases are judged by
      // Unavailable alone, as nothing of this test listens there.
      if (cs.base == fake_.Base()) {
        auto got = c->UpcomingForTeam(base::Context(), "7", "");
        EXPECT_TRUE(got) << cs.what << ": " << got.error().Message();
      }
      continue;
    }
    // Earlier cases did reach the fake, so its count is compared with the value before the call,
    // not with zero.
    size_t before = fake_.Count();
    // A league id is passed too: both fetches are refused, and the error still names the team
    // path.
    auto got = c->UpcomingForTeam(base::Context(), "7", "8");
    ASSERT_FALSE(got) << cs.what;
    EXPECT_EQ(got.error().Message(), "sports /team/7/next: " + cs.unavailable) << cs.what;
    EXPECT_EQ(fake_.Count(), before) << cs.what;
  }
  // Whatever read it, the credential is masked in every log line from now on.
  EXPECT_EQ(logx::Mask(std::string("token ") + kToken), "token ***");
}

TEST_F(ClientTest, ErrorTextsCarryNeitherCredentialNorBase) {
  auto c = NewClient();
  fake_.Fail(FakeSports::Path::kTeam, true);
  auto http_err = c->UpcomingForTeam(base::Context(), "7", "");
  // With the server gone, the same call now fails in transport, before any status arrives. This
  // covers the second way an error text is made.
  fake_.Stop();
  auto transport_err = c->UpcomingForTeam(base::Context(), "7", "");
  for (const auto* r : {&http_err, &transport_err}) {
    ASSERT_FALSE(*r);
    const std::string& msg = r->error().Message();
    EXPECT_EQ(msg.find(kToken), std::string::npos) << msg;
    // The base holds the address of the service, which a transport error could easily quote.
    EXPECT_EQ(msg.find(fake_.Base()), std::string::npos) << msg;
    EXPECT_TRUE(msg.starts_with("sports /team/7/next: ")) << msg;
  }
}

}  // namespace
}  // namespace luram::sports
