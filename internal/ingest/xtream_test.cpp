// The Xtream source, the player_api request and the slot probe against a
// fake Xtream provider on loopback: what each answer means for the account,
// how the governor hears of it, and answers that are not what a provider
// should send. Channels run through the real engine; the provider redirects
// to nginx on loopback, which serves ffmpeg-made transport streams at a
// paced rate; mirrors are further providers on other loopback ports, one of
// them a port nobody listens on. Engine timings run a hundred times faster
// than in production, and so does the governor's clock.
#include "internal/ingest/xtream.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/base/thread.h"
#include "internal/ingest/governor_state.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/fast_clock.h"
#include "internal/testutil/ffmpeg.h"
#include "internal/testutil/nginx.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_check.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testutil::Reply;
using testutil::TextReply;
using testutil::UserInfoReply;

// The user name's dot passes path escaping unchanged, while the "!" that ends the password becomes
// %21. kLivePath and ExpectNoCredential spell these forms out by hand, so a change of either
// constant must be carried over to both.
constexpr char kUser[] = "alice.b";
constexpr char kPass[] = "S3cr3tPw!";
constexpr char kStream[] = "101";

// Leaves mirrors, max_slots and user_agent at their defaults; a test that needs them sets them on
// the returned copy.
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
  // The password is searched without its final "!", so one needle matches both the plain and the
  // escaped form. The user name needs a second needle, because an escaped dot would break up the
  // first one.
  for (const char* secret : {"alice.b", "S3cr3tPw", "alice%2Eb"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// Pins down which characters survive in a path segment: "@", ":", "$", "&", "+", "=" and "~" stay,
// while "/", space, ";", "!", "?", "#" and "," are escaped. White space has to go before the
// suffix is looked for, or "123.ts " would keep its ".ts" and end as ".ts.ts". One suffix is
// dropped and one added, so "5.ts.ts" comes out as it went in.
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
  // Query escaping differs from path escaping on the same input: the space turns into "+" and "@"
  // is escaped. The player_api request uses this form, the live URL the other.
  EXPECT_EQ(QueryEscape("a/b c"), "a%2Fb+c");
  EXPECT_EQ(QueryEscape("p@ss;1"), "p%40ss%3B1");
}

// The control characters, tab and 0x7f among them, are dropped rather than replaced, so the text
// on both sides of a line break is joined into one header value. An account without a User-Agent
// gets the default.
TEST(XtreamURLTest, UserAgentCannotAddAHeaderLine) {
  Account a;
  EXPECT_EQ(XtreamUserAgent(a), "VLC/3.0.20 LibVLC/3.0.20");
  a.user_agent = "MyBox/1.0\r\nX-Injected: 1\x7f\t";
  EXPECT_EQ(XtreamUserAgent(a), "MyBox/1.0X-Injected: 1");
}

// Runs a single player_api request at a time against a scripted provider, without an engine. The
// clock is declared before the governor pointer because a GovImpl is given the clock's address;
// members are destroyed in reverse order, so the clock goes last.
class PlayerAPITest : public ::testing::Test {
 protected:
  // A fresh governor per call: the penalties of one answer would silence
  // the host for the next.
  std::shared_ptr<GovImpl> FreshGovernor() { return std::make_shared<GovImpl>("", nullptr, &clock_); }

  // Scripts the provider's api answers, then sends one request to it. A caller passes its own
  // governor, context or header limit where the failure under test depends on them; otherwise the
  // call starts without penalties from earlier ones.
  base::Result<PlayerAPIAnswer> Ask(const std::vector<Reply>& answers, std::shared_ptr<GovImpl> gov = nullptr,
                                    const base::Context& ctx = base::Context(), base::Duration header_limit = 10s) {
    provider_.Xtream({.username = kUser, .password = kPass, .api = answers});
    // Kept in the fixture so that a test can read the host's silence after the call has returned.
    gov_ = gov ? gov : FreshGovernor();
    ProviderHTTPConfig http;
    http.timings.response_headers = header_limit;
    return PlayerAPI(ctx, gov_, provider_.URL("/"), GovClass::kBackground, XtreamAccount(provider_.URL("")), http);
  }

  testutil::FastClock clock_{100};
  std::shared_ptr<GovImpl> gov_;
  testutil::FakeProvider provider_;
};

// Each row is one body sent with status 200. Numbers and texts are read by different rules: a
// max_connections of 99999999999999999999 is clamped to INT_MAX as a number but falls back to 1 as
// text, and an auth of that size is accepted as a number but refused as text. The text
// "4294967297" is 2^32 + 1, which a plain narrowing to int would turn into 1; the row expects
// INT_MAX.
TEST_F(PlayerAPITest, UserInfoDecidesTheAccount) {
  // The outer closing brace is left off on purpose. The two bodies built from this text put it
  // after the padding, so that losing the last byte makes the body invalid JSON.
  std::string padded = R"({"user_info":{"auth":1,"max_connections":3})";
  // The prefix, the spaces and the one brace add up to exactly 1,048,576 bytes, the most that is
  // read of an answer, so the closing brace still arrives.
  std::string at_limit = padded + std::string((1 << 20) - padded.size() - 1, ' ') + "}";
  // One space more than at_limit puts the brace at byte 1,048,577. The part that is read then
  // lacks its end and counts as unreadable, not as a refusal of the account.
  std::string over_limit = padded + std::string((1 << 20) - padded.size(), ' ') + "}";
  // Balanced, so that it is JSON, and well under the cap.
  std::string deep_status =
      R"({"user_info":{"auth":1,"status":)" + std::string(500'000, '[') + std::string(500'000, ']') + "}}";
  // What the answer means: the account as the provider sees it, a refusal
  // of the account, or nothing at all (an answer that is no JSON says
  // nothing of the account: a captive portal, a maintenance page, a cut).
  enum Verdict { kAnswer, kRejected, kUnreadable };
  // The defaults serve the refused and unreadable rows, for which the loop compares no field of
  // the answer. In the other rows a status of "<nil>" means absent or null, while "" means the
  // provider sent an empty text; both are accepted.
  struct Case {
    std::string name, body;
    Verdict verdict;
    bool accepted = false;
    int max = 1;
    std::string status = "";
  } cases[] = {
      {"active, count as text", R"({"user_info":{"auth":1,"status":"Active","max_connections":"2"}})", kAnswer, true, 2,
       "active"},
      {"expired", R"({"user_info":{"auth":1,"status":"Expired"}})", kAnswer, false, 1, "expired"},
      {"no status", R"({"user_info":{"auth":1}})", kAnswer, true, 1, "<nil>"},
      {"null status, auth as text", R"({"user_info":{"auth":"1","status":null}})", kAnswer, true, 1, "<nil>"},
      {"empty status", R"({"user_info":{"auth":true,"status":""}})", kAnswer, true, 1, ""},
      {"status a number", R"({"user_info":{"auth":1,"status":7}})", kAnswer, false, 1, "7"},
      {"status true", R"({"user_info":{"auth":1,"status":true}})", kAnswer, false, 1, "true"},
      {"status an object", R"({"user_info":{"auth":1,"status":{"A":"B"}}})", kAnswer, false, 1, "<not a scalar>"},
      {"status a list", R"({"user_info":{"auth":1,"status":[["Active"]]}})", kAnswer, false, 1, "<not a scalar>"},
      {"huge auth accepts", R"({"user_info":{"auth":99999999999999999999}})", kAnswer, true, 1, "<nil>"},
      {"count beyond 64 bits", R"({"user_info":{"auth":1,"max_connections":99999999999999999999}})", kAnswer, true,
       INT_MAX, "<nil>"},
      {"count beyond int", R"({"user_info":{"auth":1,"max_connections":"4294967297"}})", kAnswer, true, INT_MAX,
       "<nil>"},
      {"count text out of range", R"({"user_info":{"auth":1,"max_connections":"99999999999999999999"}})", kAnswer, true,
       1, "<nil>"},
      {"count an object", R"({"user_info":{"auth":1,"max_connections":{"n":4}}})", kAnswer, true, 1, "<nil>"},
      {"count zero", R"({"user_info":{"auth":1,"max_connections":0}})", kAnswer, true, 1, "<nil>"},
      {"count negative", R"({"user_info":{"auth":1,"max_connections":"-2"}})", kAnswer, true, 1, "<nil>"},
      {"invalid UTF-8 is still JSON", "{\"user_info\":{\"auth\":1,\"status\":\"Act\xffve\"}}", kAnswer, false, 1,
       "act\xef\xbf\xbdve"},
      {"body of exactly 1 MiB", at_limit, kAnswer, true, 3, "<nil>"},
      {"auth 0", R"({"user_info":{"auth":0}})", kRejected},
      {"auth false", R"({"user_info":{"auth":false,"status":"Active"}})", kRejected},
      {"auth text 0", R"({"user_info":{"auth":" 0 "}})", kRejected},
      {"no auth", R"({"user_info":{"status":"Active"}})", kRejected},
      {"auth an object", R"({"user_info":{"auth":{"v":1}}})", kRejected},
      {"auth text out of range", R"({"user_info":{"auth":"99999999999999999999"}})", kRejected},
      {"user_info a list", R"({"user_info":[{"auth":1}]})", kRejected},
      {"user_info a string", R"({"user_info":"auth=1"})", kRejected},
      {"user_info null", R"({"user_info":null})", kRejected},
      {"no user_info", R"({"server_info":{}})", kRejected},
      {"a list", R"([{"user_info":{"auth":1}}])", kRejected},
      {"empty body", "", kUnreadable},
      {"HTML", "<html><body>Welcome</body></html>", kUnreadable},
      {"body one byte over 1 MiB", over_limit, kUnreadable},
      {"unbalanced nesting", std::string(1 << 20, '['), kUnreadable},
      {"status nested 500,000 deep", deep_status, kUnreadable},
  };
  // Ask makes a new governor for every row, so a row's outcome doesn't depend on the order of the
  // table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Ask({UserInfoReply(c.body)});
    if (c.verdict != kAnswer) {
      ASSERT_FALSE(got);
      // Checks both directions at once: a refused row must give ErrProviderRejected itself, and an
      // unreadable row must give some other error. Mixing them up would let a captive portal's
      // page pass for a closed account.
      EXPECT_EQ(got.error().SameAs(ErrProviderRejected()), c.verdict == kRejected) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->accepted, c.accepted);
    EXPECT_EQ(got->max_connections, c.max);
    EXPECT_EQ(got->status, c.status);
  }
}

// Covers answers with a status other than 200, and what each leaves behind in the governor. A 401
// and a plain 403 speak about the account, a Cloudflare 403 about the caller's address, so the
// last keeps its UpstreamError although its status is also 403.
TEST_F(PlayerAPITest, RefusalsAndFailures) {
  Reply retry = TextReply(429, "Too Many Requests", "slow down");
  // Retry-After counts in seconds, so the governor is expected to silence the host for 900 s of
  // its own time.
  retry.headers.push_back({"Retry-After", "900"});
  Reply server_error = TextReply(500, "Internal Server Error", "oops");
  Reply json_403 = TextReply(403, "Forbidden", R"({"error":"forbidden"})");
  struct Case {
    std::string name;
    Reply reply;
    std::string err;         // the error's text
    bool rejected;           // ErrProviderRejected itself
    base::Duration silence;  // the host's silence afterwards (governor time)
    std::string reason;      // and its cause
  } cases[] = {
      {"401", TextReply(401, "Unauthorized", "no"), "provider rejected the account", true, 120s, "auth"},
      {"403 with a JSON body", json_403, "provider rejected the account", true, 120s, "auth"},
      {"403 Cloudflare block", testutil::CloudflareBlockReply(), "api HTTP 403", false, 120s, "banned"},
      {"429", retry, "api HTTP 429", false, 900s, "429"},
      {"500", server_error, "api HTTP 500", false, 0s, ""},
      {"redirect", testutil::RedirectReply(302, "https://elsewhere.example/player_api.php"), "api HTTP 302", false, 0s,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Ask({c.reply});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(got.error().SameAs(ErrProviderRejected()), c.rejected);
    // A refusal of the account is the bare ErrProviderRejected, with no UpstreamError to look
    // into; the remaining rows must carry one that names the place and tells whether Cloudflare
    // blocked the request.
    if (!c.rejected) {
      const UpstreamError* u = base::As<UpstreamError>(got.error());
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->where, "api");
      EXPECT_EQ(u->cloudflare, c.name == "403 Cloudflare block");
    }
    // The silence shrinks while the test runs, and a hundred times faster than real time, so it is
    // checked as a window: for 900 s the value must lie above 890 s and at most at 900 s. Those 10
    // s of tolerance are about 100 ms of real time. For a row of 0 s the same window accepts a
    // remainder of zero.
    base::Duration left = gov_->Remaining(provider_.HostPort());
    EXPECT_LE(left, c.silence);
    EXPECT_GT(left, c.silence - 10s) << "silenced as the answer asks";
    auto hosts = gov_->Snapshot().hosts;
    EXPECT_EQ(hosts[provider_.HostPort()].block_reason, c.reason);
  }
}

// Three ways to get no answer, each with its own kind of error: a transport failure of the
// provider, a refusal by the governor before a request is made, and the end of the caller's
// context.
TEST_F(PlayerAPITest, NoAnswer) {
  // An answer that never comes: the client's header limit ends it.
  auto got = Ask({testutil::DelayedReply(10s)}, nullptr, base::Context(), 300ms);
  ASSERT_FALSE(got);
  const UpstreamError* u = base::As<UpstreamError>(got.error());
  ASSERT_NE(u, nullptr) << got.error().Message();
  // No response line arrived, so there is no HTTP status to report; 0 stands for that.
  EXPECT_EQ(u->status, 0);
  EXPECT_TRUE(got.error().Message().starts_with("api transport: ")) << got.error().Message();

  // Nobody listens: the fourth failure in a row silences the host.
  auto gov = FreshGovernor();
  // A free port without a listener refuses the connection quickly, so the repeated failures need
  // no time limit to end them.
  Account a = XtreamAccount(fmt::format("http://127.0.0.1:{}", testutil::FreeLoopbackPort()));
  std::string host = HostOf(a.base);
  // All calls share one governor, since the failures have to add up. After calls 1 to 3 the host
  // must still be open, and after call 4 it must be silenced.
  for (int i = 1; i <= 4; i++) {
    auto r = PlayerAPI(base::Context(), gov, a.base, GovClass::kBackground, a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("api transport: ")) << r.error().Message();
    // The request carries the user name and password in its query, so an error text that quoted
    // the URL would leak them into logs.
    ExpectNoCredential(r.error().Message());
    EXPECT_EQ(gov->Remaining(host) > 0s, i == 4) << i;
  }
  // The fifth call meets the silence set by the fourth. The caller has to be able to tell this
  // GovernorError from an upstream failure, as it says nothing new about the provider.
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
  // The context ends after 100 ms, long before the 10 s header limit or the delayed reply, so it
  // alone can be the cause. The error must be the context's own and not a transport failure.
  EXPECT_TRUE(base::Is(late.error(), ctx.Err())) << late.error().Message();
}

// Uses credentials that contain separators of both paths and queries, and a base with two trailing
// slashes. The slashes must collapse to the single one in the expected target.
TEST_F(PlayerAPITest, RequestCarriesEscapedCredentialsAndIsReleased) {
  Account a = XtreamAccount(provider_.URL("//"));
  a.username = "a/b c";
  a.password = "p@ss;1";
  a.user_agent = "Box\r\nEvil: 1";
  // The provider is given the plain credentials, so the accepted answer shows that the escaped
  // query decodes back to them.
  provider_.Xtream(
      {.username = a.username, .password = a.password, .api = {UserInfoReply(R"({"user_info":{"auth":1}})")}});
  auto gov = FreshGovernor();
  auto got = PlayerAPI(base::Context(), gov, a.base, GovClass::kBackground, a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->accepted) << "the provider took the credentials as they were";
  auto seen = provider_.Requests();
  // Fatal on purpose: the checks below index the first request, which must also be the only one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/player_api.php?username=a%2Fb+c&password=p%40ss%3B1");
  EXPECT_EQ(seen[0].Header("User-Agent"), "BoxEvil: 1");
  EXPECT_FALSE(seen[0].HasHeader("Evil"));
  // The admission is back: a playback request is admitted at once.
  auto permit = gov->Acquire(base::Context(), provider_.HostPort(), GovProfile::kXtream, GovClass::kPlayback);
  EXPECT_TRUE(permit) << permit.error().Message();
}

// Looks at the pair of slot count and error. An expired account reports both, 3 slots and a
// refusal, because the provider still names a count; an auth of 0 or a server error leaves 0
// slots.
TEST(ProbeSlotsTest, SlotCountOfAnAccount) {
  Reply expired = UserInfoReply(R"({"user_info":{"auth":1,"status":"Expired","max_connections":3}})");
  // The long status shows the order of cutting and escaping. "expired" and the line break are 8
  // characters, so 192 of the 1000 "x" fit into the 200; the break is written as "\n" in two
  // characters afterwards. Escaping first would leave room for 191.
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
      // The status goes into log lines: short, on one line.
      {"status long, with a line break", "xtream",
       UserInfoReply(R"({"user_info":{"auth":1,"status":"Expired\n)" + std::string(1000, 'x') + "\"}}"), 1,
       "provider rejected the account: status expired\\n" + std::string(192, 'x') + "…", true},
      {"status nested 500,000 deep", "xtream",
       UserInfoReply(R"({"user_info":{"auth":1,"status":)" + std::string(500'000, '[') + std::string(500'000, ']') +
                     "}}"),
       0, "player_api: answer nested deeper than 32 levels", false},
      {"another kind", "m3u", TextReply(500, "No", ""), 1, "", false},
      {"kind in other letter case", "Xtream", TextReply(500, "No", ""), 1, "", false},
  };
  // The calls below go through ProbeSlots, which can hold another probe, so this makes sure that
  // they exercise the default one.
  EXPECT_EQ(ProbeSlots, &DefaultProbeSlots);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeProvider provider;
    provider.Xtream({.username = kUser, .password = kPass, .api = {c.answer}});
    // The three trailing slashes must not reach the request: the last check of the loop wants a
    // target that begins with a single one.
    Account a = XtreamAccount(provider.URL("///"));
    a.kind = c.kind;
    // The empty handle gives each call a private governor, so the penalty for one row's answer
    // cannot delay or refuse the next row's request.
    SlotProbe p = ProbeSlots(base::Context(), Governor(), a);
    EXPECT_EQ(p.slots, c.slots);
    EXPECT_EQ(p.err.Message(), c.err);
    EXPECT_EQ(base::Is(p.err, ErrProviderRejected()), c.rejected);
    // The kind is compared with its exact letter case: "Xtream" counts as another kind, gets its 1
    // slot without a request, and so never sees the 500 scripted for it.
    EXPECT_EQ(provider.PlayerAPIHits(), c.kind == "xtream" ? 1 : 0);
    for (const auto& r : provider.Requests()) EXPECT_TRUE(r.target.starts_with("/player_api.php?")) << r.target;
  }
}

// A base that cannot be used gives 0 slots, unlike an account of another kind, which gives 1. The
// empty base gets the same text as the malformed ones here, whereas the engine's source reports it
// as a missing field.
TEST(ProbeSlotsTest, InvalidBaseSendsNothing) {
  for (std::string base : {"ftp://127.0.0.1/", "127.0.0.1:8080", "http://", "", "not a url"}) {
    Account a = XtreamAccount(base);
    SlotProbe p = ProbeSlots(base::Context(), Governor(), a);
    EXPECT_EQ(p.slots, 0) << base;
    EXPECT_EQ(p.err.Message(), "invalid xtream base URL") << base;
    EXPECT_TRUE(base::Is(p.err, ErrInvalidConfig()));
  }
}

// The live path as the client escapes it.
constexpr char kLivePath[] = "/live/alice.b/S3cr3tPw%21/101.ts";

// A lossless subscriber that writes what it reads into part files of a
// folder, a new part every part_bytes, the way a recording keeps them.
class PartWriter {
 public:
  // The task starts inside the initialiser list and uses sub_ and dir_ at once, so both must be
  // declared before task_. It captures this, which ties it to the object's address, and takes
  // part_bytes by value because the parameter is gone once the constructor returns.
  PartWriter(std::unique_ptr<Subscription> sub, std::string dir, size_t part_bytes)
      : sub_(std::move(sub)), dir_(std::move(dir)), task_("test-parts", [this, part_bytes] {
          std::ofstream out;
          size_t in_part = 0;
          int part = 0;
          // Pop gets a context that does not end, so the loop runs until the subscription has
          // nothing more to give: after the engine has ended or the destructor has closed it.
          while (auto b = sub_->C().Pop(base::Context())) {
            // The size is checked before a block is written, and a block is not split. A part may
            // therefore exceed part_bytes by less than one block, and it ends on a packet boundary
            // whenever the blocks do.
            if (!out.is_open() || in_part >= part_bytes) {
              // For the first part no file is open, and close() then sets the stream's fail bit; a
              // successful open() clears it again, so the writes that follow work.
              out.close();
              out.open(fmt::format("{}/part-{:04d}.ts", dir_, part++), std::ios::binary);
              in_part = 0;
            }
            out.write(reinterpret_cast<const char*>(b->data()), static_cast<std::streamsize>(b->size()));
            in_part += b->size();
          }
        }) {}
  // Closing the subscription releases a task that still waits in Pop. It has to happen in the
  // body, before the members are destroyed, the thread first among them.
  ~PartWriter() { sub_->Close(); }

  // The parts in order, once the engine has ended.
  std::vector<Bytes> Wait() {
    // The output stream is a local of the task, so the last part is flushed and closed only when
    // the task ends; reading before the join could miss its tail.
    task_.Join();
    std::vector<Bytes> parts;
    for (int i = 0;; i++) {
      std::string path = fmt::format("{}/part-{:04d}.ts", dir_, i);
      // Parts are numbered without gaps from 0, so the first missing name marks the end.
      if (!std::filesystem::exists(path)) break;
      std::string s = testutil::ReadFile(path);
      parts.emplace_back(s.begin(), s.end());
    }
    return parts;
  }

 private:
  std::unique_ptr<Subscription> sub_;
  std::string dir_;
  base::Thread task_;
};

// Runs whole engines on scaled-down timings. The clip is made once and shared by the tests, while
// governor, clock and log are new for each. The engine's callbacks write into log_, so a test
// stops its engine and waits for Done before the fixture goes away.
class XtreamEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    testutil::ClipOptions o;
    o.seconds = 6;
    clip_ = testutil::MakeClip(dir_->Join("clip.ts"), o);
    // Three pieces that overlap a little, cut inside packets, as a CDN
    // replays a moment of what it sent before.
    auto at = [](double x) { return x >= 1 ? clip_.size() : static_cast<size_t>(clip_.size() * x) / 188 * 188 + 77; };
    // Each piece after the first starts 3% of the clip before the previous one ended. For a clip
    // of 188,000 bytes, piece 0 ends at byte 333 * 188 + 77 = 62,681 and piece 1 starts at 303 *
    // 188 + 77 = 57,041, so 30 packets are sent twice. The 77 puts each cut inside a packet; the
    // last piece runs to the clip's end.
    for (int i = 0; i < 3; i++) {
      Bytes piece(clip_.begin() + (i == 0 ? 0 : at(i / 3.0 - 0.03)), clip_.begin() + at((i + 1) / 3.0));
      testutil::WriteFile(dir_->Join(fmt::format("c{}.ts", i)), std::string(piece.begin(), piece.end()));
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_FALSE(clip_.empty()); }

  // Tests change the result before they start an engine. A ladder step set afterwards is no longer
  // scaled, so the 1ms, 5ms and 1h found below are real durations.
  Options Opts() {
    Options o;
    o.governor = gov_;
    o.timings = Timings().Scaled(0.01);
    o.on_incident = [this](const Incident& i) { log_.Add(i.kind, i.detail, i.seconds); };
    o.logf = [this](std::string_view line) { log_.Add("log", std::string(line)); };
    return o;
  }
  static Account Xtream(const std::string& base, std::vector<std::string> mirrors = {}, int slots = 2) {
    Account a = XtreamAccount(base);
    a.max_slots = slots;
    a.mirrors = std::move(mirrors);
    return a;
  }
  // The channel's name "chan" is what appears as "ingest[chan]" in the log lines that the tests
  // look for.
  std::shared_ptr<Ingest> Run(Account a, Options o, std::string ref = kStream) {
    return Start(base::Context(), std::move(a), Channel{"key", "chan", std::move(ref)}, std::move(o));
  }
  // Tells whether the engine ended within 5 s, so that a hanging engine fails the test instead of
  // blocking it.
  static bool Stopped(Ingest& ing) { return ing.Done().Wait(base::Context(), 5s); }

  // Everything the engine said, and more, for the credential check.
  void ExpectNoCredentialSaid(const std::vector<std::string>& more = {}) {
    for (const std::string& t : more) ExpectNoCredential(t);
    for (const auto& e : log_.All()) ExpectNoCredential(e.text);
  }

  static testutil::TempDir* dir_;
  static Bytes clip_;
  // Declared before gov_, whose GovImpl is given its address and must not outlive it.
  testutil::FastClock gov_clock_{100};
  Governor gov_{std::make_shared<GovImpl>("", nullptr, &gov_clock_)};
  testutil::EventLog log_;
};

testutil::TempDir* XtreamEngineTest::dir_;
Bytes XtreamEngineTest::clip_;

// The base refuses connections, so two transport failures move the engine to the mirror. The
// mirror redirects to the three overlapping pieces in turn and then answers 404. The recording
// must come out as one continuous stream, without a hole or a repeat where the pieces meet.
TEST_F(XtreamEngineTest, RecordsThroughTransportFailuresAndAMirror) {
  testutil::Nginx cdn(dir_->Path(), {.limit_rate = "400k"});
  ASSERT_TRUE(cdn.ok());
  testutil::FakeProvider mirror;
  mirror.Xtream(
      {.username = kUser,
       .password = kPass,
       .live = {{kStream,
                 {testutil::RedirectReply(302, cdn.URL("/c0.ts")), testutil::RedirectReply(302, cdn.URL("/c1.ts")),
                  testutil::RedirectReply(302, cdn.URL("/c2.ts")), TextReply(404, "Not Found")}}}});
  testutil::TempDir parts;
  testutil::TempDir gov_dir;
  // This governor gets a folder, unlike the fixture's, so that it has a state file to search for
  // credentials at the end.
  auto gov = std::make_shared<GovImpl>(gov_dir.Path(), nullptr, &gov_clock_);
  Options o = Opts();
  o.governor = Governor(gov);
  std::string closed = fmt::format("http://127.0.0.1:{}/", testutil::FreeLoopbackPort());
  // The blank mirror must be skipped and the other one trimmed, and the stream id has both white
  // space and a suffix to lose.
  auto ing = Run(Xtream(closed, {"  ", " " + mirror.URL("/") + " "}), o, " 101.ts ");
  // A limit of a quarter of the clip makes a nearly complete recording span several parts, so the
  // check below also covers the seams between files.
  PartWriter writer(ing->Subscribe({.lossless = true}), parts.Path(), clip_.size() / 4);

  // Hits 1 to 3 hand out the pieces; the fourth shows that the engine has finished the last one
  // and asks again, so stopping now loses no content.
  ASSERT_TRUE(log_.WaitFor([&] { return mirror.LiveHits(kStream) >= 4; }, 30s)) << log_.Dump();
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
  std::vector<Bytes> got = writer.Wait();

  ASSERT_GE(got.size(), 2u) << "more than one part";
  Bytes all;
  for (const Bytes& p : got) {
    EXPECT_EQ(p.size() % 188, 0u) << "a part holds whole packets";
    all.insert(all.end(), p.begin(), p.end());
  }
  // The parts are joined first, because continuity has to hold across the file boundaries and not
  // just inside each file.
  auto report = testutil::CheckTS(all);
  EXPECT_TRUE(report.Sound()) << report.Summary();
  // DTS counts in a 90 kHz clock, so 90,000 ticks are one second: neighbouring frames may not lie
  // that far apart.
  EXPECT_LT(report.max_dts_step, 90'000) << "no content hole at the cuts";
  EXPECT_GT(all.size(), clip_.size() * 9 / 10);

  Stats s = ing->Stats();
  // Only opens that delivered a stream count: the two refused connections and the final 404 are
  // left out, so three pieces make 3 connections with 2 reconnects between them.
  EXPECT_EQ(s.connections, 3);
  EXPECT_EQ(s.reconnects, 2);
  EXPECT_FALSE(ing->Err());
  EXPECT_TRUE(log_.Has("log", "ingest[chan] switching to next mirror after 2 transport failures")) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", fmt::format("upstream open #1 via 127.0.0.1:{} IPv4", cdn.port())))
      << "the stream came from the CDN\n"
      << log_.Dump();
  EXPECT_EQ(mirror.Hits(kLivePath), 4) << "the stream id was trimmed and kept its .ts once";
  for (const auto& r : mirror.Requests()) EXPECT_EQ(r.Header("User-Agent"), "VLC/3.0.20 LibVLC/3.0.20");

  // Writes the state now rather than whenever the governor would do it, so that the file is there
  // to read.
  gov->SaveNow();
  ExpectNoCredentialSaid({testutil::ReadFile(gov_dir.Join("ingest-governor.json"))});
}

// Each provider adds its letter to a common string, which records the order of the requests. Of
// the two mirrors given, the one that is just a tab must be dropped; were it kept, the rotation
// would have a third stop.
TEST_F(XtreamEngineTest, RotationGoesBaseMirrorBase) {
  std::mutex mu;
  std::string order;
  // The handlers refer to mu and order, which are declared before the providers and so outlive
  // them. The mutex is needed because the handlers run outside the test's own thread.
  auto answer = [&](char name) {
    return [&, name](const testutil::SeenRequest&) {
      std::scoped_lock lock(mu);
      order += name;
      return TextReply(500, "Internal Server Error", "down");
    };
  };
  testutil::FakeProvider base, mirror;
  base.Handle(kLivePath, answer('A'));
  mirror.Handle(kLivePath, answer('B'));
  Options o = Opts();
  o.timings.spaced_ladder = {1ms};
  auto ing = Run(Xtream(base.URL("/"), {"\t", mirror.URL("//")}), o);
  ASSERT_TRUE(log_.WaitFor([&] {
    std::scoped_lock lock(mu);
    return order.size() >= 6;
  })) << log_.Dump();
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
  std::scoped_lock lock(mu);
  // The first error leaves the engine on A and the second moves it to B; after that a single error
  // is enough, which gives A, A, B, A, B, A. Requests made before Stop took effect may follow, so
  // just the first six letters are compared.
  EXPECT_EQ(order.substr(0, 6), "AABABA") << "two bases; from the second server error on, each moves on";
}

// A faulty configuration must end the engine at once, with the same text in the incident and in
// Err. Missing fields and malformed URLs have separate texts. In the last row the empty mirror is
// skipped, but the one without a scheme fails the account although its base is valid.
TEST_F(XtreamEngineTest, ConfigurationsThatNoRetryCures) {
  struct Case {
    std::string name, base, user, ref;
    std::vector<std::string> mirrors;
    std::string detail;
  } cases[] = {
      {"no base", "", kUser, "1", {}, "xtream account needs base, username and stream_id"},
      {"no user", "http://127.0.0.1:9", "", "1", {}, "xtream account needs base, username and stream_id"},
      {"no stream id", "http://127.0.0.1:9", kUser, "", {}, "xtream account needs base, username and stream_id"},
      {"another scheme", "ftp://127.0.0.1/", kUser, "1", {}, "invalid xtream base URL"},
      {"no scheme", "127.0.0.1:8080", kUser, "1", {}, "invalid xtream base URL"},
      {"no host", "http://", kUser, "1", {}, "invalid xtream base URL"},
      {"a mirror that is no URL", "http://127.0.0.1:9", kUser, "1", {"", "iptv.example/"}, "invalid xtream base URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::EventLog log;
    Options o = Opts();
    // Incidents go to a log of this case alone, while log lines still go to the fixture's, so the
    // size check below counts incidents only.
    o.on_incident = [&](const Incident& i) { log.Add(i.kind, i.detail); };
    Account a = Xtream(c.base, c.mirrors);
    a.username = c.user;
    auto ing = Run(a, o, c.ref);
    ASSERT_TRUE(Stopped(*ing));
    ASSERT_EQ(log.All().size(), 1u) << log.Dump();
    EXPECT_EQ(log.Of("auth_failed").at(0).text, c.detail);
    EXPECT_EQ(ing->Err().Message(), c.detail);
    EXPECT_TRUE(base::Is(ing->Err(), ErrInvalidConfig()));
  }
}

// The live path answers 401 each time, and what player_api says decides the outcome. A refused or
// expired account ends the engine; an active one, or a check that fails, lets it keep trying,
// since a maintenance page is no proof against the account.
TEST_F(XtreamEngineTest, RepeatedRefusalsCheckTheAccount) {
  Reply server_error = TextReply(500, "Internal Server Error", "");
  struct Case {
    std::string name;
    Reply api;
    bool ends;
    std::string log;  // a line the engine logs
  } cases[] = {
      {"auth 0", UserInfoReply(R"({"user_info":{"auth":0}})"), true, ""},
      {"expired", UserInfoReply(R"({"user_info":{"auth":1,"status":"Expired"}})"), true, ""},
      {"still active", UserInfoReply(R"({"user_info":{"auth":1,"status":"Active"}})"), false, ""},
      {"not conclusive", server_error, false, "ingest[chan] account check not conclusive: api HTTP 500"},
      {"a page that is no JSON", TextReply(200, "OK", "<html>Down for maintenance</html>"), false,
       "ingest[chan] account check not conclusive: player_api: answer is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::EventLog log;
    testutil::FakeProvider provider;
    provider.Xtream({.username = kUser,
                     .password = kPass,
                     .api = {c.api},
                     .live = {{kStream, {TextReply(401, "Unauthorized", "")}}}});
    Options o = Opts();
    // A governor of its own keeps the refusals of one case from weighing on the next.
    o.governor = Governor(std::make_shared<GovImpl>("", nullptr, &gov_clock_));
    o.timings.spaced_ladder = {5ms};
    o.on_incident = [&](const Incident& i) { log.Add(i.kind, i.detail); };
    o.logf = [&](std::string_view line) { log.Add("log", std::string(line)); };
    auto ing = Run(Xtream(provider.URL(""), {}, 2), o);
    if (c.ends) {
      ASSERT_TRUE(Stopped(*ing)) << log.Dump();
      EXPECT_EQ(provider.LiveHits(kStream), 2);
      EXPECT_EQ(provider.PlayerAPIHits(), 1) << "one check after the second 401";
      auto failed = log.Of("auth_failed");
      ASSERT_EQ(failed.size(), 1u) << log.Dump();
      // The fixed text "(auth=0, expired or deleted)" meets the key=value
      // rule of the masking that every incident passes; masking wins.
      EXPECT_EQ(failed[0].text, "account rejected by player_api (auth=*** expired or deleted)");
      EXPECT_TRUE(ing->Err().SameAs(ErrProviderRejected()));
      EXPECT_EQ(ing->Err().Message(), "provider rejected the account");
    } else {
      // Six refusals are enough for several rounds of checking, so an engine that would wrongly
      // give up has had the chance to do so.
      ASSERT_TRUE(log.WaitFor([&] { return provider.LiveHits(kStream) >= 6; })) << log.Dump();
      ing->Stop();
      ASSERT_TRUE(Stopped(*ing));
      EXPECT_FALSE(ing->Err());
      EXPECT_TRUE(log.Of("auth_failed").empty()) << log.Dump();
      EXPECT_GE(provider.PlayerAPIHits(), 1);
      if (c.log.empty()) {
        // A check needs two refusals, so 6 live requests allow at most 6 / 2 + 1 = 4 checks. The
        // bound is left out for inconclusive answers, for which the count need not start again.
        EXPECT_LE(provider.PlayerAPIHits(), provider.LiveHits(kStream) / 2 + 1)
            << "a conclusive check starts the count again";
      }
      if (!c.log.empty()) {
        EXPECT_TRUE(log.Has("log", c.log)) << log.Dump();
      }
    }
    for (const auto& e : log.All()) ExpectNoCredential(e.text);
  }
}

// The probe goes by the running engine, not by an open stream: the live request here is refused
// with 403, and the engine is merely waiting for its next attempt.
TEST_F(XtreamEngineTest, SlotProbeWaitsWhileTheAccountStreams) {
  testutil::FakeProvider provider;
  provider.Xtream({.username = kUser,
                   .password = kPass,
                   .api = {UserInfoReply(R"({"user_info":{"auth":1,"max_connections":4}})")},
                   .live = {{kStream, {TextReply(403, "Forbidden", "")}}}});
  Options o = Opts();
  // An hour's wait keeps the engine running but idle, so that it cannot end or send another
  // request while the probe is tested.
  o.timings.spaced_ladder = {1h};
  Account a = Xtream(provider.URL(""), {}, 1);
  auto ing = Run(a, o);
  ASSERT_TRUE(log_.WaitFor([&] { return provider.LiveHits(kStream) >= 1; }));
  SlotProbe p = ProbeSlots(base::Context(), gov_, a);
  EXPECT_EQ(p.slots, 0);
  EXPECT_TRUE(p.err.SameAs(ErrActiveStream()));
  EXPECT_EQ(p.err.Message(), "account has an active stream: player_api would count as a connection (rule 849)");
  EXPECT_EQ(provider.PlayerAPIHits(), 0) << "no request while the account streams";
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
  // The same call with the same governor goes through once the engine has ended, which shows that
  // the refusal was tied to the engine and left nothing behind.
  p = ProbeSlots(base::Context(), gov_, a);
  EXPECT_EQ(p.slots, 4) << p.err.Message();
  EXPECT_EQ(provider.PlayerAPIHits(), 1);
}

// The provider only redirects; the 429 comes from the host behind it. The governor must charge the
// host that answered, or a busy CDN would block the provider for its other requests too.
TEST_F(XtreamEngineTest, RefusalsOfTheCDNAreItsOwn) {
  testutil::FakeProvider cdn;
  Reply busy = TextReply(429, "Too Many Requests", "");
  busy.headers.push_back({"Retry-After", "600"});
  cdn.Handle("/hls/x.ts", [&](const testutil::SeenRequest&) { return busy; });
  testutil::FakeProvider provider;
  provider.Xtream({.username = kUser,
                   .password = kPass,
                   .live = {{kStream, {testutil::RedirectReply(302, cdn.URL("/hls/x.ts"))}}}});
  Account a = Xtream(provider.URL(""));
  a.user_agent = "Box/2\r\nX-Evil: 1";
  auto ing = Run(a, Opts());
  ASSERT_TRUE(log_.WaitFor("rate_limited", "CDN 429, next attempt in")) << log_.Dump();
  ing->Stop();
  ASSERT_TRUE(Stopped(*ing));
  // The silence starts at 600 s and runs down a hundred times faster than real time, so the margin
  // of 100 s leaves about one real second to get here.
  EXPECT_GT(gov_.impl()->Remaining(cdn.HostPort()), 500s) << "the CDN host is silenced";
  EXPECT_EQ(gov_.impl()->Remaining(provider.HostPort()), 0s) << "the provider's own host is not";
  auto seen = provider.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].Header("User-Agent"), "Box/2X-Evil: 1") << "the request was made, without a header line";
  EXPECT_FALSE(seen[0].HasHeader("X-Evil"));
  ExpectNoCredentialSaid();
}

}  // namespace
}  // namespace luram::ingest
