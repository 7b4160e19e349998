#include "internal/ingest/provider_http.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/test_ca.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using testutil::HTTPServer;
using testutil::Reply;
using testutil::SeenRequest;

const UpstreamError& UpstreamOf(const base::Error& err) {
  static const UpstreamError none;
  const UpstreamError* u = base::As<UpstreamError>(err);
  EXPECT_NE(u, nullptr) << err.Message();
  return u ? *u : none;
}

OpenerDeps Deps(const ProviderHTTPConfig& cfg = {}) {
  return OpenerDeps{NewGovernor("").impl(), NewHTTPClient(false, cfg), {}};
}

base::Result<StreamBody> Open(const OpenerDeps& deps, const std::string& url, std::string* cdn = nullptr,
                              const HeaderMap& headers = {}) {
  std::string scratch;
  return OpenHTTPStream(base::Context(), deps, url, headers, "portal", GovProfile::kXtream, cdn ? cdn : &scratch);
}

// Two servers that bounce a stream between them: "/hop/N" redirects N more
// times, alternating between 127.0.0.1 and ::1, then answers 200.
class Bouncers {
 public:
  Bouncers() {
    testutil::HTTPServerOptions v6;
    v6.ipv6 = true;
    a_ = std::make_unique<HTTPServer>([this](const SeenRequest& r) { return Answer(r, 0); });
    b_ = std::make_unique<HTTPServer>([this](const SeenRequest& r) { return Answer(r, 1); }, v6);
    std::scoped_lock lock(mu_);
    urls_[0] = a_->URL("");
    urls_[1] = b_->URL("");
  }
  HTTPServer& a() { return *a_; }
  HTTPServer& b() { return *b_; }

 private:
  std::string Other(int me) {
    std::scoped_lock lock(mu_);
    return urls_[1 - me];
  }
  std::string urls_self(int me) {
    std::scoped_lock lock(mu_);
    return urls_[me];
  }
  Reply Answer(const SeenRequest& r, int me) {
    const std::string& t = r.target;
    if (t.starts_with("/hop/")) {
      int n = std::stoi(t.substr(5));
      if (n == 0) return testutil::TextReply(200, "OK", "stream");
      return testutil::RedirectReply(n % 2 ? 302 : 307, Other(me) + "/hop/" + std::to_string(n - 1));
    }
    if (t == "/nolocation") return testutil::TextReply(302, "Found");
    if (t == "/hop-then-nolocation") return testutil::RedirectReply(301, Other(me) + "/nolocation");
    if (t == "/hop-then-404") return testutil::RedirectReply(303, Other(me) + "/missing");
    if (t == "/304") return testutil::RedirectReply(304, Other(me) + "/hop/0");
    if (t == "/300") return testutil::RedirectReply(300, Other(me) + "/hop/0");
    if (t == "/to-ftp") return testutil::RedirectReply(302, "ftp://127.0.0.1/live/u/p/1.ts");
    if (t == "/to-file") return testutil::RedirectReply(302, "file:///etc/passwd");
    if (t == "/relative") return testutil::RedirectReply(302, "hop/0");
    if (t == "/self") return testutil::RedirectReply(302, urls_self(me) + "/hop/0");
    return testutil::TextReply(404, "Not Found", "no such stream");
  }

  std::unique_ptr<HTTPServer> a_, b_;
  std::mutex mu_;
  std::string urls_[2];
};

TEST(OpenHTTPStreamTest, RedirectsAreFollowedByHandWithinLimits) {
  Bouncers srv;
  struct Case {
    std::string path;
    int status;  // 0 with where set: a transport failure; 200: opened
    std::string where;
    std::string cause;  // the UpstreamError's cause, when it has one
    bool ends_on_b;     // the answering or last redirecting server is ::1
  };
  std::vector<Case> cases = {
      {"/hop/5", 200, "", "", true},
      {"/hop/1", 200, "", "", true},
      {"/hop/6", 508, "cdn", "", false},
      {"/nolocation", 502, "portal", "redirect without Location", false},
      {"/hop-then-nolocation", 502, "cdn", "redirect without Location", true},
      {"/304", 304, "portal", "", false},
      {"/300", 300, "portal", "", false},
      {"/hop-then-404", 404, "cdn", "", true},
      {"/to-ftp", 0, "cdn", "unsupported protocol scheme \"ftp\"", false},
      {"/to-file", 0, "cdn", "unsupported protocol scheme \"file\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto deps = Deps();
    std::string cdn;
    size_t b_before = srv.b().Requests().size();
    auto r = Open(deps, srv.a().URL(c.path), &cdn);
    if (c.status == 200) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->via, c.ends_on_b ? "[::1]:" + std::to_string(srv.b().port()) + " IPv6"
                                    : "127.0.0.1:" + std::to_string(srv.a().port()) + " IPv4");
      EXPECT_EQ(cdn, srv.b().HostPort());
      EXPECT_EQ(r->body->ReadAll(100).value_or(""), "stream");
      continue;
    }
    ASSERT_FALSE(r);
    const UpstreamError& u = UpstreamOf(r.error());
    EXPECT_EQ(u.status, c.status);
    EXPECT_EQ(u.where, c.where);
    EXPECT_EQ(u.err ? u.err.Message() : "", c.cause);
    if (c.status == 304 || c.status == 300) {
      EXPECT_EQ(srv.b().Requests().size(), b_before) << "a 3xx that is no redirect was followed";
    }
  }
}

TEST(OpenHTTPStreamTest, CredentialsStayWithTheOriginTheyWereMeantFor) {
  Bouncers srv;
  const HeaderMap headers = {
      {"Authorization", "Bearer tok123"}, {"Cookie", "mac=00:1A:79:00:00:01"}, {"User-Agent", "luram-test"}};
  auto deps = Deps();
  ASSERT_TRUE(Open(deps, srv.a().URL("/self"), nullptr, headers));
  ASSERT_TRUE(Open(deps, srv.a().URL("/hop/1"), nullptr, headers));
  auto at = [](const std::vector<SeenRequest>& seen, const std::string& target) {
    for (const SeenRequest& r : seen) {
      if (r.target == target) return r;
    }
    ADD_FAILURE() << "no request for " << target;
    return SeenRequest{};
  };
  SeenRequest same = at(srv.a().Requests(), "/hop/0");
  EXPECT_EQ(same.Header("Authorization"), "Bearer tok123");
  EXPECT_EQ(same.Header("Cookie"), "mac=00:1A:79:00:00:01");
  SeenRequest other = at(srv.b().Requests(), "/hop/0");
  EXPECT_FALSE(other.HasHeader("Authorization"));
  EXPECT_FALSE(other.HasHeader("Cookie"));
  EXPECT_EQ(other.Header("User-Agent"), "luram-test");
}

TEST(OpenHTTPStreamTest, AdmissionIsReleasedWhenTheHeadersArriveNotWhenTheStreamEnds) {
  HTTPServer srv([](const SeenRequest&) {
    Reply r;
    r.stream = [](const testutil::BodyWriter& w) {
      for (int i = 0; i < 250 && w("ts"); ++i) std::this_thread::sleep_for(20ms);
    };
    return r;
  });
  auto deps = Deps();
  auto r = Open(deps, srv.URL("/live/stream.ts"));
  ASSERT_TRUE(r) << r.error().Message();
  char buf[2];
  ASSERT_TRUE(r->body->Read(buf, 2));
  // The stream is still open; the host takes its next request.
  base::Time now = base::SystemClock().Now();
  auto next = deps.governor->AdmitPass(srv.HostPort(), GovProfile::kXtream, GovClass::kPlayback, now, now + 6s);
  EXPECT_EQ(next.kind, GovImpl::Pass::kAdmitted);
}

TEST(DoGETTest, RequestHeadersAreSentAsGivenUnderCanonicalNames) {
  HTTPServer srv([](const SeenRequest&) { return testutil::TextReply(200, "OK", "{}"); });
  auto client = NewHTTPClient(false);
  auto r1 = DoGET(base::Context(), *client, srv.URL("/portal.php?type=stb"),
                  {{"user-agent", "Mozilla/5.0 (QtEmbedded; MAG250)"},
                   {"x-user-agent", "Model: MAG250"},
                   {"HOST", "portal.example:8080"}});
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->via, "127.0.0.1:" + std::to_string(srv.port()) + " IPv4");
  auto r2 = DoGET(base::Context(), *client, srv.URL("/api"), {{"accept", "application/json"}});
  ASSERT_TRUE(r2) << r2.error().Message();
  // Dialled over IPv6 to an IPv4-mapped address: named as the IPv4 peer.
  auto mapped = DoGET(base::Context(), *client, "http://[::ffff:127.0.0.1]:" + std::to_string(srv.port()) + "/m", {});
  ASSERT_TRUE(mapped) << mapped.error().Message();
  EXPECT_EQ(mapped->via, "127.0.0.1:" + std::to_string(srv.port()) + " IPv4");

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) names.push_back(k);
  EXPECT_NE(std::find(names.begin(), names.end(), "User-Agent"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "X-User-Agent"), names.end());
  EXPECT_EQ(seen[0].Header("User-Agent"), "Mozilla/5.0 (QtEmbedded; MAG250)");
  EXPECT_EQ(seen[0].Header("Host"), "portal.example:8080");
  EXPECT_EQ(seen[0].Header("Accept"), "*/*");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_FALSE(seen[0].HasHeader("Accept-Encoding"));
  int accepts = 0;
  for (const auto& [k, v] : seen[1].headers) accepts += httpx::EqualFold(k, "Accept");
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(seen[1].Header("Accept"), "application/json");
}

TEST(DoGETTest, ForcedIPv4NeverDialsIPv6) {
  testutil::HTTPServerOptions v6;
  v6.ipv6 = true;
  HTTPServer srv([](const SeenRequest&) { return testutil::TextReply(200, "OK", "v6"); }, v6);
  // "localhost" names both loopback addresses; only ::1 listens.
  std::string url = "http://localhost:" + std::to_string(srv.port()) + "/";
  auto any = DoGET(base::Context(), *NewHTTPClient(false), url, {});
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(any->via, "[::1]:" + std::to_string(srv.port()) + " IPv6");
  auto v4 = DoGET(base::Context(), *NewHTTPClient(true), url, {});
  ASSERT_FALSE(v4);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(DoGETTest, ProxyEnvironmentIsIgnored) {
  HTTPServer proxy([](const SeenRequest&) { return testutil::TextReply(200, "OK", "proxy"); });
  HTTPServer origin([](const SeenRequest&) { return testutil::TextReply(200, "OK", "origin"); });
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY"}) {
    ::setenv(var, proxy.URL("").c_str(), 1);
  }
  auto r = DoGET(base::Context(), *NewHTTPClient(false), origin.URL("/"), {});
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY"}) ::unsetenv(var);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->response->ReadAll(100).value_or(""), "origin");
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(OpenHTTPStreamTest, ResponseHeaderTimeoutIsATransportFailure) {
  HTTPServer srv([](const SeenRequest&) { return testutil::DelayedReply(5s); });
  ProviderHTTPConfig cfg;
  cfg.timings.response_headers = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto r = Open(Deps(cfg), srv.URL("/live/u/p/1.ts"));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const UpstreamError& u = UpstreamOf(r.error());
  EXPECT_EQ(u.status, 0);
  EXPECT_FALSE(u.dns);
  EXPECT_EQ(r.error().Message(), "portal transport: timeout awaiting response headers");
}

TEST(OpenHTTPStreamTest, CertificatesAreVerified) {
  testutil::TestCA ca;
  auto issued = ca.IssueServer();
  auto self = testutil::SelfSignedServer();
  auto handler = [](const SeenRequest&) { return testutil::TextReply(200, "OK", "tls stream"); };
  testutil::HTTPServerOptions good_tls, bad_tls;
  good_tls.tls = std::make_pair(issued.cert_pem, issued.key_pem);
  bad_tls.tls = std::make_pair(self.cert_pem, self.key_pem);
  HTTPServer good(handler, good_tls);
  HTTPServer bad(handler, bad_tls);
  ProviderHTTPConfig trusting;
  trusting.ca_pem = ca.cert_pem();

  auto ok = Open(Deps(trusting), good.URL("/s.ts"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body->ReadAll(100).value_or(""), "tls stream");

  auto refused = Open(Deps(trusting), bad.URL("/s.ts"));
  ASSERT_FALSE(refused);
  const UpstreamError& u = UpstreamOf(refused.error());
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.where, "portal");
  const httpx::TransportError* t = base::As<httpx::TransportError>(u.err);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, httpx::FailureKind::kTLS);
}

TEST(OpenHTTPStreamTest, RefusalsAreClassified) {
  HTTPServer srv([](const SeenRequest& r) {
    if (r.target == "/429") {
      Reply rep = testutil::TextReply(429, "Too Many Requests", "  \n{\"error\":\"slow down\"}");
      rep.headers.emplace_back("Retry-After", "120");
      return rep;
    }
    if (r.target == "/challenge") {
      Reply rep = testutil::TextReply(403, "Forbidden", "<html>just a moment</html>");
      rep.headers.emplace_back("cf-mitigated", "challenge");
      return rep;
    }
    if (r.target == "/huge") {
      return testutil::TextReply(503, "Service Unavailable", std::string(1 << 20, 'x') + "cf-chl");
    }
    return testutil::TextReply(404, "Not Found", "[]");
  });
  struct Case {
    std::string path;
    int status;
    Duration retry;
    bool cloudflare;
    bool json;
  };
  for (const Case& c : std::vector<Case>{{"/429", 429, 120s, false, true},
                                         {"/challenge", 403, 0s, true, false},
                                         {"/huge", 503, 0s, false, false},
                                         {"/gone", 404, 0s, false, true}}) {
    SCOPED_TRACE(c.path);
    auto r = Open(Deps(), srv.URL(c.path));
    ASSERT_FALSE(r);
    const UpstreamError& u = UpstreamOf(r.error());
    EXPECT_EQ(u.status, c.status);
    EXPECT_EQ(u.where, "portal");
    EXPECT_EQ(u.retry_after, c.retry);
    EXPECT_EQ(u.cloudflare, c.cloudflare);
    EXPECT_EQ(u.json_body, c.json);
    EXPECT_EQ(r.error().Message(), "portal HTTP " + std::to_string(c.status));
  }
}

// A request that waits for the host while another is out must not leave
// into the silence that the other's answer asks for: the answer is
// recorded before the host takes its next request.
TEST(OpenHTTPStreamTest, ARequestWaitingForTheHostNeverDepartsIntoASilenceItsAnswerAsked) {
  for (const std::string path : {"/429", "/challenge"}) {
    SCOPED_TRACE(path);
    std::atomic<int> hits{0};
    HTTPServer srv([&](const SeenRequest& r) {
      hits++;
      // Long enough for the second request to be waiting its turn.
      std::this_thread::sleep_for(300ms);
      if (r.target == "/429") {
        Reply rep = testutil::TextReply(429, "Too Many Requests", "slow down");
        rep.headers.emplace_back("Retry-After", "120");
        return rep;
      }
      Reply rep = testutil::TextReply(403, "Forbidden", "<html>just a moment</html>");
      rep.headers.emplace_back("cf-mitigated", "challenge");
      return rep;
    });
    auto deps = Deps();
    auto first = std::async(std::launch::async, [&] { return Open(deps, srv.URL(path)); });
    std::this_thread::sleep_for(100ms);
    auto second = Open(deps, srv.URL(path));
    ASSERT_FALSE(first.get());
    ASSERT_FALSE(second);
    EXPECT_EQ(hits.load(), 1);
    const GovernorError* g = base::As<GovernorError>(second.error());
    ASSERT_NE(g, nullptr) << second.error().Message();
    EXPECT_EQ(g->reason, "cooldown");
    EXPECT_GT(g->retry_after, 60s);
    EXPECT_GT(deps.governor->Remaining(srv.HostPort()), 60s);
  }
}

TEST(OpenHTTPStreamTest, OtherSchemesAndCredentialsNeverLeaveOrShow) {
  int closed_port;
  {
    HTTPServer gone([](const SeenRequest&) { return Reply{}; });
    closed_port = gone.port();
  }
  HTTPServer srv([](const SeenRequest&) {
    return testutil::RedirectReply(302, "gopher://bob:hunter22@127.0.0.1/live/bob/hunter22/?token=tok123");
  });
  std::string hp = srv.HostPort();
  struct Case {
    std::string url;
    std::string where;
  };
  for (const Case& c :
       std::vector<Case>{{"ftp://bob:hunter22@" + hp + "/live/bob/hunter22/1.ts?token=tok123", "portal"},
                         {"file:///srv/hunter22/tok123", "portal"},
                         {"gopher://" + hp + "/hunter22", "portal"},
                         {"http://bob:hunter22@127.0.0.1:" + std::to_string(closed_port) +
                              "/live/bob/hunter22/1.ts?password=hunter22&token=tok123",
                          "portal"},
                         {"http://bob:hunter22@" + hp + "/get.php?username=bob&password=hunter22", "cdn"}}) {
    SCOPED_TRACE(c.where);
    size_t before = srv.Requests().size();
    auto r = Open(Deps(), c.url);
    ASSERT_FALSE(r);
    const UpstreamError& u = UpstreamOf(r.error());
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.where, c.where);
    EXPECT_EQ(r.error().Message().find("hunter22"), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("tok123"), std::string::npos) << r.error().Message();
    if (c.where == "portal") {
      EXPECT_EQ(srv.Requests().size(), before) << "a request went out";
    }
  }
}

TEST(TransportErrTest, NameNotFoundIsToldApartFromAFailingResolver) {
  struct Case {
    base::Error err;
    bool dns;
    std::string text;
    bool resolver = false;  // the lookup failed without a verdict on the name
  };
  std::vector<Case> cases = {
      {base::Make(httpx::TransportError{httpx::FailureKind::kNameNotFound, "lookup p.example: no such host"}), true,
       "api transport: lookup p.example: no such host"},
      {base::Make(
           httpx::TransportError{httpx::FailureKind::kResolverFailure, "lookup p.example: name resolution failed"}),
       false, "api transport: lookup p.example: name resolution failed", true},
      {base::Wrap(base::Errorf("dial tcp: lookup p.example: no such host"), "get"), true,
       "api transport: get: dial tcp: lookup p.example: no such host"},
      {base::Make(httpx::TransportError{httpx::FailureKind::kConnect, "connection refused"}), false,
       "api transport: connection refused"},
  };
  for (const Case& c : cases) {
    base::Error e = TransportErr("api", c.err);
    EXPECT_EQ(UpstreamOf(e).dns, c.dns) << c.text;
    EXPECT_EQ(UpstreamOf(e).resolver, c.resolver) << c.text;
    EXPECT_EQ(UpstreamOf(e).status, 0);
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_TRUE(UpstreamOf(e).err.SameAs(c.err));
  }
}

TEST(ParseRetryAfterTest, SecondsAndDatesCappedAtADay) {
  const base::Time now = base::FromUnix(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string text;
    Duration want;
  };
  for (const Case& c : std::vector<Case>{
           {"120", 120s},
           {" 120 ", 120s},
           {"900", 900s},
           {"0", 0s},
           {"86400", 24h},
           {"86401", 24h},
           {"999999999999999999999999999999", 24h},
           {"", 0s},
           {"-5", 0s},
           {"1.5", 0s},
           {"soon", 0s},
           {"Tue, 14 Nov 2023 22:14:50 GMT", 90s},
           {"Wed, 15 Nov 2023 01:13:20 GMT", 3h},
           {"Wednesday, 15-Nov-23 01:13:20 GMT", 3h},
           {"Wed Nov 15 01:13:20 2023", 3h},
           {"Wed, 15 Nov 2023 22:13:19 GMT", 24h - 1s},
           {"Sun Nov  6 08:49:37 2095", 24h},
           {"Fri, 31 Dec 9999 23:59:59 GMT", 24h},
           {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
           {"Tue, 14 Nov 2023 22:13:20 GMT", 0s},
           {"Tue, 14 Nov 2023 22:14:50 UTC", 0s},
       }) {
    EXPECT_EQ(ParseRetryAfter(c.text, now), c.want) << base::Quote(c.text);
  }
  // Clocks far from the date: the wait is worked out in seconds, never as
  // nanoseconds past the range of the clock.
  const base::Time far = base::FromUnix(8'600'000'000);  // the year 2242
  EXPECT_EQ(ParseRetryAfter("Fri, 01 Jan 1904 00:00:00 GMT", far), 0s);
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", base::FromUnix(0)), 24h);
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:14:50 GMT", now + 500ms), 89500ms);
}

TEST(CloudflareTest, BlockPages) {
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"cf-mitigated, any body", 403, {{"cf-mitigated", "challenge"}}, "", true},
           {"empty cf-mitigated", 403, {{"cf-mitigated", ""}}, "cf-chl", false},
           {"cloudflare server, 1005", 403, {{"Server", "CloudFlare"}}, "error code: 1005", true},
           {"CF-RAY and a challenge page", 403, {{"CF-RAY", "8a1b-AMS"}}, "<title>Attention Required!</title>", true},
           {"cloudflare server, plain refusal", 403, {{"Server", "cloudflare"}}, "forbidden", false},
           {"cf-chl from another server", 403, {{"Server", "nginx"}}, "cf-chl-bypass", false},
           {"not a 403", 503, {{"cf-mitigated", "challenge"}}, "", false}}) {
    httpx::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    EXPECT_EQ(IsCloudflareBlock(c.status, h, c.body), c.want) << c.name;
  }
}

TEST(MaskSecretsTest, CredentialsAreHidden) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"GET /player_api.php?username=bob&password=hunter22&action=get",
            {},
            "GET /player_api.php?username=***&password=***&action=get"},
           {"Cookie: mac=00:1A:79:00:00:01; stb_lang=en", {}, "Cookie: mac=***; stb_lang=en"},
           {"token=abc'x PLAY_TOKEN=q1\"y auth=z key=k", {}, "token=***'x PLAY_TOKEN=***\"y auth=*** key=***"},
           {"monkey=banana api_key=v", {}, "monkey=banana api_key=v"},
           {"open http://h/live/bob/hunter22/123.ts", {}, "open http://h/live/***/***/123.ts"},
           {"/timeshift/u/p/60/2024/1.ts and /play/a/b/", {}, "/timeshift/***/***/60/2024/1.ts and /play/***/***/"},
           {"Authorization: Bearer abc.DEF-1_2~3+4/5=", {}, "Authorization: Bearer ***"},
           {"authorization: bearer\tTOKEN99", {}, "authorization: Bearer ***"},
           {"login as pw ok", {"pw"}, "login as pw ok"},
           {"user bob said s3cr3t pass and s3cr3t+pass", {"s3cr3t pass", "bob"}, "user *** said *** and ***"},
           {"mac 00%3A1A%3A79%3A00%3A00%3A01 seen", {"00:1A:79:00:00:01"}, "mac *** seen"},
       }) {
    EXPECT_EQ(MaskSecrets(c.text, c.secrets), c.want) << c.text;
  }
}

TEST(URLHelpersTest, AuthorityAsWritten) {
  struct Case {
    std::string url;
    std::optional<std::vector<std::string>> want;  // scheme, host, port, HostPort()
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"http://Portal.Example:8080/c/", V{"http", "Portal.Example", "8080", "Portal.Example:8080"}},
      {"wss://relay.example/ws", V{"wss", "relay.example", "", "relay.example"}},
      {"HTTPS://host.example", V{"HTTPS", "host.example", "", "host.example"}},
      {"foo://h:1", V{"foo", "h", "1", "h:1"}},
      // User information, an "@" in the password, and one in the query.
      {"https://user:pw@192.0.2.20/get.php?x=1", V{"https", "192.0.2.20", "", "192.0.2.20"}},
      {"http://a@b@host.example:81/x", V{"http", "host.example", "81", "host.example:81"}},
      {"http://h.example:80?q=a@b#c@d", V{"http", "h.example", "80", "h.example:80"}},
      {"http://host.example#frag", V{"http", "host.example", "", "host.example"}},
      // IPv6, with and without brackets, with a zone.
      {"http://[2001:db8::1]:8080/c/", V{"http", "2001:db8::1", "8080", "[2001:db8::1]:8080"}},
      {"http://2001:db8::1/portal.php", V{"http", "2001:db8::1", "", "[2001:db8::1]"}},
      {"http://2001:db8::1:8080/", V{"http", "2001:db8::1:8080", "", "[2001:db8::1:8080]"}},
      {"http://[fe80::1%25eth0]:80/", V{"http", "fe80::1%eth0", "80", "[fe80::1%eth0]:80"}},
      // Nothing to read a host from.
      {"host.example:8080", std::nullopt},
      {"off", std::nullopt},
      {"://host.example", std::nullopt},
      {"http://", std::nullopt},
      {"http://:8080/live", std::nullopt},
      {"http://user@:8080", std::nullopt},
      {"http://[]:8080", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://bob:hunter22@[bad/live/bob/hunter22/1.ts", std::nullopt},
      {"wss://h:99999", std::nullopt},
      {"http://ex ample/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseAuthority(c.url);
    std::optional<V> seen;
    if (got) seen = V{got->scheme, got->host, got->port, got->HostPort()};
    EXPECT_EQ(seen, c.want) << c.url;
  }
}

TEST(URLHelpersTest, HostsLiteralsAndPlaylists) {
  EXPECT_EQ(HostOf("http://Portal.Example:8080/c/"), "portal.example:8080");
  EXPECT_EQ(HostOf("https://CDN.example/x"), "cdn.example");
  EXPECT_EQ(HostOf("http://[2001:DB8::1]:80/"), "[2001:db8::1]:80");
  EXPECT_EQ(HostOf("http://[::1"), "invalid-url");
  EXPECT_EQ(HostOf("http://bob:hunter22@[bad/live/bob/hunter22/1.ts"), "invalid-url");
  EXPECT_EQ(HostOf("/live/bob/hunter22/1.ts"), "invalid-url");

  struct Lit {
    std::string text;
    bool want;
  };
  for (const Lit& c : std::vector<Lit>{{"[2001:db8::1]:80", true},
                                       {"192.0.2.1:8080", true},
                                       {"192.0.2.1", true},
                                       {"::1", true},
                                       {"[::1]", true},
                                       {"portal.example:80", false},
                                       {"portal.example", false},
                                       {"999.1.1.1:80", false}}) {
    EXPECT_EQ(IsIPLiteral(c.text), c.want) << c.text;
  }
  for (const Lit& c : std::vector<Lit>{{"http://h/live/index.M3U8?x=1.ts", true},
                                       {"http://h/list.m3u", true},
                                       {"http://h/1.ts?type=.m3u8", false},
                                       {"http://h/", false}}) {
    EXPECT_EQ(IsHLSPath(c.text), c.want) << c.text;
  }
  auto loc = ResolveLocation("http://a.example/live/x/y/1.ts", "");
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error().Message(), "redirect without Location");
  EXPECT_EQ(ResolveLocation("http://a.example/live/1.ts", "/cdn/2.ts").value_or(""), "http://a.example/cdn/2.ts");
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
      {"9e18", 9'000'000'000'000'000'000},
      {"-1e30", kMin},
      {R"("2")", 2},
      {R"(" 7 ")", 7},
      {R"("+4")", 4},
      {R"("-4")", -4},
      {R"("9223372036854775807")", kMax},
      {R"("-9223372036854775808")", kMin},
      {R"("9223372036854775808")", std::nullopt},
      {R"("12a")", std::nullopt},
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

}  // namespace
}  // namespace luram::ingest
