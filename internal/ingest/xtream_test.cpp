// The player_api request and the slot probe against a fake Xtream provider
// on loopback: what each answer means for the account, how the governor
// hears of it, and answers that are not what a provider should send.
#include "internal/ingest/xtream.h"

#include <gtest/gtest.h>

#include <climits>

#include <nlohmann/json.hpp>

#include "internal/testutil/fake_provider.h"
#include "internal/testutil/fast_clock.h"
#include "internal/testutil/nginx.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using testutil::Reply;
using testutil::TextReply;
using testutil::UserInfoReply;

constexpr char kUser[] = "alice.b";
constexpr char kPass[] = "S3cr3tPw!";

Account XtreamAccount(const std::string& base) {
  Account a;
  a.id = "x1";
  a.kind = "xtream";
  a.base = base;
  a.username = kUser;
  a.password = kPass;
  return a;
}

// No credential in any of its forms.
void ExpectNoCredential(const std::string& text) {
  for (const char* secret : {"alice.b", "S3cr3tPw", "alice%2Eb"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(XtreamURLTest, CredentialsAreEscapedOneSegmentEach) {
  struct Case {
    std::string user, pass, ref, path;
  } cases[] = {
      {"a/b c", "p@ss;1", "123.ts ", "/live/a%2Fb%20c/p@ss%3B1/123.ts"},
      {"a/b c", "p@ss;1", "123", "/live/a%2Fb%20c/p@ss%3B1/123.ts"},
      {"alice.b", "S3cr3tPw!", " 77\t", "/live/alice.b/S3cr3tPw%21/77.ts"},
      {"u", "x?y#z,w", "5.ts.ts", "/live/u/x%3Fy%23z%2Cw/5.ts.ts"},
      {"u:1", "$&+=~", "9", "/live/u:1/$&+=~/9.ts"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XtreamLiveURL("http://h:8080", c.user, c.pass, c.ref), "http://h:8080" + c.path) << c.user;
  }
  EXPECT_EQ(QueryEscape("a/b c"), "a%2Fb+c");
  EXPECT_EQ(QueryEscape("p@ss;1"), "p%40ss%3B1");
}

TEST(XtreamURLTest, UserAgentCannotAddAHeaderLine) {
  Account a;
  EXPECT_EQ(XtreamUserAgent(a), "VLC/3.0.20 LibVLC/3.0.20");
  a.user_agent = "MyBox/1.0\r\nX-Injected: 1\x7f\t";
  EXPECT_EQ(XtreamUserAgent(a), "MyBox/1.0X-Injected: 1");
}

TEST(LenientIntTest, ReadsWhatProvidersWrite) {
  constexpr int64_t kMax = INT64_MAX;
  constexpr int64_t kMin = INT64_MIN;
  struct Case {
    std::string json;
    std::optional<int64_t> want;
  } cases[] = {
      {"true", 1},
      {"false", 0},
      {"5", 5},
      {"-3", -3},
      {"2.9", 2},
      {"-2.9", -2},
      {"9223372036854775807", kMax},
      {"18446744073709551615", kMax},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {"1e300", kMax},
      {R"("2")", 2},
      {R"(" 7 ")", 7},
      {R"("+4")", 4},
      {R"("-4")", -4},
      {R"("9223372036854775807")", kMax},
      {R"("99999999999999999999")", std::nullopt},
      {R"("2.5")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("abc")", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LenientInt(nlohmann::json::parse(c.json)), c.want) << c.json;
  }
}

class PlayerAPITest : public ::testing::Test {
 protected:
  // A fresh governor per call: the penalties of one answer would silence
  // the host for the next.
  std::shared_ptr<GovImpl> FreshGovernor() { return std::make_shared<GovImpl>("", nullptr, &clock_); }

  base::Result<PlayerAPIAnswer> Ask(const std::vector<Reply>& answers, std::shared_ptr<GovImpl> gov = nullptr,
                                    const base::Context& ctx = base::Context()) {
    provider_.Xtream({.username = kUser, .password = kPass, .api = answers});
    gov_ = gov ? gov : FreshGovernor();
    ProviderHTTPConfig http;
    http.timings.response_headers = 300ms;
    return PlayerAPI(ctx, gov_, provider_.URL("/"), GovClass::kBackground, XtreamAccount(provider_.URL("")), http);
  }

  testutil::FastClock clock_{100};
  std::shared_ptr<GovImpl> gov_;
  testutil::FakeProvider provider_;
};

TEST_F(PlayerAPITest, UserInfoDecidesTheAccount) {
  std::string padded = R"({"user_info":{"auth":1,"max_connections":3})";
  std::string at_limit = padded + std::string((1 << 20) - padded.size() - 1, ' ') + "}";
  std::string over_limit = padded + std::string((1 << 20) - padded.size(), ' ') + "}";
  struct Case {
    std::string name, body;
    bool rejected;
    bool accepted = false;
    int max = 1;
    std::string status = "";
  } cases[] = {
      {"active, count as text", R"({"user_info":{"auth":1,"status":"Active","max_connections":"2"}})", false, true, 2,
       "active"},
      {"expired", R"({"user_info":{"auth":1,"status":"Expired"}})", false, false, 1, "expired"},
      {"no status", R"({"user_info":{"auth":1}})", false, true, 1, "<nil>"},
      {"null status, auth as text", R"({"user_info":{"auth":"1","status":null}})", false, true, 1, "<nil>"},
      {"empty status", R"({"user_info":{"auth":true,"status":""}})", false, true, 1, ""},
      {"status a number", R"({"user_info":{"auth":1,"status":7}})", false, false, 1, "7"},
      {"status true", R"({"user_info":{"auth":1,"status":true}})", false, false, 1, "true"},
      {"status an object", R"({"user_info":{"auth":1,"status":{"A":"B"}}})", false, false, 1, R"({"a":"b"})"},
      {"huge auth accepts", R"({"user_info":{"auth":99999999999999999999}})", false, true, 1, "<nil>"},
      {"count beyond 64 bits", R"({"user_info":{"auth":1,"max_connections":99999999999999999999}})", false, true,
       INT_MAX, "<nil>"},
      {"count beyond int", R"({"user_info":{"auth":1,"max_connections":"4294967297"}})", false, true, INT_MAX, "<nil>"},
      {"count text out of range", R"({"user_info":{"auth":1,"max_connections":"99999999999999999999"}})", false, true,
       1, "<nil>"},
      {"count an object", R"({"user_info":{"auth":1,"max_connections":{"n":4}}})", false, true, 1, "<nil>"},
      {"count zero", R"({"user_info":{"auth":1,"max_connections":0}})", false, true, 1, "<nil>"},
      {"count negative", R"({"user_info":{"auth":1,"max_connections":"-2"}})", false, true, 1, "<nil>"},
      {"invalid UTF-8 is still JSON", "{\"user_info\":{\"auth\":1,\"status\":\"Act\xffve\"}}", false, false, 1,
       "act\xef\xbf\xbdve"},
      {"body of exactly 1 MiB", at_limit, false, true, 3, "<nil>"},
      {"auth 0", R"({"user_info":{"auth":0}})", true},
      {"auth false", R"({"user_info":{"auth":false,"status":"Active"}})", true},
      {"auth text 0", R"({"user_info":{"auth":" 0 "}})", true},
      {"no auth", R"({"user_info":{"status":"Active"}})", true},
      {"auth an object", R"({"user_info":{"auth":{"v":1}}})", true},
      {"auth text out of range", R"({"user_info":{"auth":"99999999999999999999"}})", true},
      {"user_info a list", R"({"user_info":[{"auth":1}]})", true},
      {"user_info a string", R"({"user_info":"auth=1"})", true},
      {"user_info null", R"({"user_info":null})", true},
      {"no user_info", R"({"server_info":{}})", true},
      {"a list", R"([{"user_info":{"auth":1}}])", true},
      {"empty body", "", true},
      {"HTML", "<html><body>Welcome</body></html>", true},
      {"body one byte over 1 MiB", over_limit, true},
      {"deep nesting", std::string(1 << 20, '['), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Ask({UserInfoReply(c.body)});
    if (c.rejected) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().SameAs(ErrProviderRejected())) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->accepted, c.accepted);
    EXPECT_EQ(got->max_connections, c.max);
    EXPECT_EQ(got->status, c.status);
  }
}

TEST_F(PlayerAPITest, RefusalsAndFailures) {
  Reply retry = TextReply(429, "Too Many Requests", "slow down");
  retry.headers.push_back({"Retry-After", "900"});
  Reply server_error = TextReply(500, "Internal Server Error", "oops");
  Reply json_403 = TextReply(403, "Forbidden", R"({"error":"forbidden"})");
  struct Case {
    std::string name;
    Reply reply;
    std::string err;             // the error's text
    bool rejected;               // ErrProviderRejected itself
    base::Duration silence;      // the host's silence afterwards (governor time)
  } cases[] = {
      {"401", TextReply(401, "Unauthorized", "no"), "provider rejected the account", true, 120s},
      {"403 with a JSON body", json_403, "provider rejected the account", true, 120s},
      {"403 Cloudflare block", testutil::CloudflareBlockReply(), "api HTTP 403", false, 120s},
      {"429", retry, "api HTTP 429", false, 900s},
      {"500", server_error, "api HTTP 500", false, 0s},
      {"redirect", testutil::RedirectReply(302, "https://elsewhere.example/player_api.php"), "api HTTP 302", false,
       0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Ask({c.reply});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(got.error().SameAs(ErrProviderRejected()), c.rejected);
    if (!c.rejected) {
      const UpstreamError* u = base::As<UpstreamError>(got.error());
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->where, "api");
      EXPECT_EQ(u->cloudflare, c.name == "403 Cloudflare block");
    }
    base::Duration left = gov_->Remaining(provider_.HostPort());
    EXPECT_LE(left, c.silence);
    EXPECT_GT(left, c.silence - 10s) << "silenced as the answer asks";
  }
}

TEST_F(PlayerAPITest, NoAnswer) {
  // An answer that never comes: the client's header limit ends it.
  auto got = Ask({testutil::DelayedReply(10s)});
  ASSERT_FALSE(got);
  const UpstreamError* u = base::As<UpstreamError>(got.error());
  ASSERT_NE(u, nullptr) << got.error().Message();
  EXPECT_EQ(u->status, 0);
  EXPECT_TRUE(got.error().Message().starts_with("api transport: ")) << got.error().Message();

  // Nobody listens: the fourth failure in a row silences the host.
  auto gov = FreshGovernor();
  Account a = XtreamAccount(fmt::format("http://127.0.0.1:{}", testutil::FreeLoopbackPort()));
  std::string host = HostOf(a.base);
  for (int i = 1; i <= 4; i++) {
    auto r = PlayerAPI(base::Context(), gov, a.base, GovClass::kBackground, a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("api transport: ")) << r.error().Message();
    ExpectNoCredential(r.error().Message());
    EXPECT_EQ(gov->Remaining(host) > 0s, i == 4) << i;
  }
  auto refused = PlayerAPI(base::Context(), gov, a.base, GovClass::kBackground, a);
  ASSERT_FALSE(refused);
  const GovernorError* g = base::As<GovernorError>(refused.error());
  ASSERT_NE(g, nullptr) << "a governor refusal comes back as it is";
  EXPECT_EQ(g->reason, "cooldown");

  // Our own deadline is not the provider's failure.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  auto gov2 = FreshGovernor();
  auto late = Ask({testutil::DelayedReply(10s)}, gov2, ctx);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ctx.Err())) << late.error().Message();
}

TEST_F(PlayerAPITest, RequestCarriesEscapedCredentialsAndIsReleased) {
  Account a = XtreamAccount(provider_.URL("//"));
  a.username = "a/b c";
  a.password = "p@ss;1";
  a.user_agent = "Box\r\nEvil: 1";
  provider_.Xtream({.username = a.username, .password = a.password, .api = {UserInfoReply(R"({"user_info":{"auth":1}})")}});
  auto gov = FreshGovernor();
  auto got = PlayerAPI(base::Context(), gov, a.base, GovClass::kBackground, a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->accepted) << "the provider took the credentials as they were";
  auto seen = provider_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/player_api.php?username=a%2Fb+c&password=p%40ss%3B1");
  EXPECT_EQ(seen[0].Header("User-Agent"), "BoxEvil: 1");
  EXPECT_FALSE(seen[0].HasHeader("Evil"));
  // The admission is back: a playback request is admitted at once.
  auto permit = gov->Acquire(base::Context(), provider_.HostPort(), GovProfile::kXtream, GovClass::kPlayback);
  EXPECT_TRUE(permit) << permit.error().Message();
}

TEST(ProbeSlotsTest, SlotCountOfAnAccount) {
  Reply expired = UserInfoReply(R"({"user_info":{"auth":1,"status":"Expired","max_connections":3}})");
  struct Case {
    std::string name;
    std::string kind;
    Reply answer;
    int slots;
    std::string err;
    bool rejected;  // ErrProviderRejected in the chain
  } cases[] = {
      {"count as text", "xtream", UserInfoReply(R"({"user_info":{"auth":1,"max_connections":"2"}})"), 2, "", false},
      {"no count", "xtream", UserInfoReply(R"({"user_info":{"auth":"1","status":"Active"}})"), 1, "", false},
      {"huge count", "xtream", UserInfoReply(R"({"user_info":{"auth":1,"max_connections":1e300}})"), INT_MAX, "",
       false},
      {"expired", "xtream", expired, 3, "provider rejected the account: status expired", true},
      {"auth 0", "xtream", UserInfoReply(R"({"user_info":{"auth":0}})"), 0, "provider rejected the account", true},
      {"server error", "xtream", TextReply(503, "Unavailable", ""), 0, "api HTTP 503", false},
      {"another kind", "m3u", TextReply(500, "No", ""), 1, "", false},
      {"kind in other letter case", "Xtream", TextReply(500, "No", ""), 1, "", false},
  };
  EXPECT_EQ(ProbeSlots, &DefaultProbeSlots);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeProvider provider;
    provider.Xtream({.username = kUser, .password = kPass, .api = {c.answer}});
    Account a = XtreamAccount(provider.URL("///"));
    a.kind = c.kind;
    SlotProbe p = ProbeSlots(base::Context(), Governor(), a);
    EXPECT_EQ(p.slots, c.slots);
    EXPECT_EQ(p.err.Message(), c.err);
    EXPECT_EQ(base::Is(p.err, ErrProviderRejected()), c.rejected);
    EXPECT_EQ(provider.PlayerAPIHits(), c.kind == "xtream" ? 1 : 0);
    for (const auto& r : provider.Requests()) EXPECT_TRUE(r.target.starts_with("/player_api.php?")) << r.target;
  }
}

TEST(ProbeSlotsTest, InvalidBaseSendsNothing) {
  for (std::string base : {"ftp://127.0.0.1/", "127.0.0.1:8080", "http://", "", "not a url"}) {
    Account a = XtreamAccount(base);
    SlotProbe p = ProbeSlots(base::Context(), Governor(), a);
    EXPECT_EQ(p.slots, 0) << base;
    EXPECT_EQ(p.err.Message(), "invalid xtream base URL") << base;
    EXPECT_TRUE(base::Is(p.err, ErrInvalidConfig()));
  }
}

}  // namespace
}  // namespace luram::ingest
