/*
 * Tests the router together with the request parsing it relies on: path cleaning, query decoding
 * and the local-surface check. FakeRequest builds a real ServerRequest from a method and a target,
 * and FakeWriter records what a handler or the router answers, so no socket is involved. The
 * router tests register patterns, call Serve directly and compare the status, the Allow header and
 * a string that the chosen handler wrote.
 */
#include "internal/httpx/router.h"

#include <gtest/gtest.h>

namespace luram::httpx {
namespace {

class FakeRequest final : public ServerRequest {
 public:
  FakeRequest(std::string method, std::string target) : ServerRequest(MakeInit(std::move(method), std::move(target))) {}
  // Static, because it runs to build the argument of the base constructor, before the object
  // exists. The Surface test uses it too, to change an Init before a request is made from it.
  static Init MakeInit(std::string method, std::string target) {
    Init init;
    init.method = std::move(method);
    init.target = std::move(target);
    return init;
  }

 protected:
  // Zero bytes stand for the end of the body, so these requests have none.
  base::Result<size_t> ReadBodyRaw(char*, size_t) override { return size_t{0}; }
};

class FakeWriter final : public ResponseWriter {
 public:
  Headers& header() override { return h; }
  void WriteHeader(int s) override {
    // The first status is kept and later ones are ignored; Write without a status sets 200.
    if (!status) status = s;
  }
  base::Error Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return {};
  }
  Headers h;
  int status = 0;
  std::string body;
};

TEST(Path, CleanedOnceForRouterAndFilters) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // Escapes are decoded before dot segments are resolved, so "/a/%2e%2e/b" becomes "/b"; a path
  // cannot climb above "/". The query is kept as written, with "%20" still encoded.
  const Case cases[] = {
      {"/v1/info", "/v1/info", ""},
      {"/v1/../v1/admin/status", "/v1/admin/status", ""},
      {"//v1//recordings/", "/v1/recordings/", ""},
      {"/v1/./x?a=1&b=%20c", "/v1/x", "a=1&b=%20c"},
      {"/a/%2e%2e/b", "/b", ""},
      {"/../..", "/", ""},
      {"/web/", "/web/", ""},
  };
  for (const auto& c : cases) {
    FakeRequest r("GET", c.target);
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.raw_query(), c.query) << c.target;
  }
  FakeRequest q("GET", "/x?token=a%2Bb&empty=&plus=a+b&token=second");
  // The first of two token members is returned. "%2B" decodes to a plus sign, while a bare plus
  // decodes to a space.
  EXPECT_EQ(q.Query("token"), "a+b");
  EXPECT_EQ(q.Query("plus"), "a b");
  EXPECT_TRUE(q.HasQuery("empty"));
  EXPECT_FALSE(q.HasQuery("none"));
  // CheckTarget returns an error, so true means refused: an empty or relative target, a full URL,
  // a broken or cut escape, and an encoded NUL.
  for (const char* bad : {"", "x", "http://h/x", "/a%zz", "/a%0", "/a%00b"}) {
    EXPECT_TRUE(ServerRequest::CheckTarget(bad)) << bad;
  }
  // A broken escape in the query does not make the target invalid.
  EXPECT_FALSE(ServerRequest::CheckTarget("/v1/info?x=%zz"));
}

TEST(Query, ParseQueryTakesTheQueryAsWrittenOrNotAtAll) {
  struct Case {
    std::string raw;
    bool ok;
    QueryMembers want = {};
  };
  // Members are split before they are decoded, so "k%3D=v%26w" is one member, "k=" with the value
  // "v&w". Empty pieces between ampersands are dropped, but "=v" counts as a member with an empty
  // name. One bad escape refuses the whole query.
  const Case cases[] = {
      {"", true},
      {"a=1&b=%20c&a=2", true, {{"a", "1"}, {"b", " c"}, {"a", "2"}}},
      {"k%3D=v%26w&plus=a+b%2B", true, {{"k=", "v&w"}, {"plus", "a b+"}}},
      {"&&flag&empty=&=v", true, {{"flag", ""}, {"empty", ""}, {"", "v"}}},
      {"a=%41%6a", true, {{"a", "Aj"}}},
      {"a=1%", false},
      {"a=%4", false},
      {"a=%zz", false},
      {"a=%%41", false},
      {"a%=1", false},
      {"a=1&b=50%off", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = ParseQuery(c.raw);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(*got, c.want);
  }
  // A request's own reader skips what the strict one refuses.
  FakeRequest r("GET", "/x?a=50%off&b=2");
  EXPECT_FALSE(r.HasQuery("a"));
  EXPECT_EQ(r.Query("b"), "2");
}

TEST(Router, MostSpecificPatternWins) {
  Router r;
  std::string hit;
  // Each handler writes its name and the non-empty path values into hit, for example "get id=r1".
  // With an empty rest, as for "/web/", only the name appears.
  auto mark = [&](std::string name) {
    return [&hit, name](ResponseWriter& w, ServerRequest& req) {
      hit = name;
      for (const char* k : {"id", "rel", "recordingId"}) {
        if (!req.PathValue(k).empty()) hit += " " + std::string(k) + "=" + req.PathValue(k);
      }
      w.WriteHeader(204);
    };
  };
  ASSERT_FALSE(r.Handle("GET /{$}", mark("root")));
  ASSERT_FALSE(r.Handle("GET /web/{rel...}", mark("web")));
  ASSERT_FALSE(r.Handle("GET /web/ws", mark("ws")));
  ASSERT_FALSE(r.Handle("GET /v1/recordings/{id}", mark("get")));
  ASSERT_FALSE(r.Handle("PATCH /v1/recordings/{id}", mark("patch")));
  ASSERT_FALSE(r.Handle("GET /v1/recordings/{id}/media", mark("media")));
  ASSERT_FALSE(r.Handle("POST /v1/recordings/{id}/stop", mark("stop")));
  ASSERT_FALSE(r.Handle("GET /v1/live/{recordingId}/stream", mark("live")));
  ASSERT_FALSE(r.Handle("GET /v1/recordings/search", mark("search")));
  // No method and a trailing slash: it takes every method and everything below "/any/".
  ASSERT_FALSE(r.Handle("/any/", mark("any")));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* hit;
    const char* allow;
  };
  // For a 404 or 405 the expected hit is empty, which shows that no handler ran. A DELETE of
  // "/v1/recordings/r1" matches the GET and PATCH routes by path only, so Allow is "GET, HEAD,
  // PATCH", HEAD being added for GET.
  const Case cases[] = {
      {"GET", "/", 204, "root", ""},
      {"HEAD", "/", 204, "root", ""},
      {"GET", "/nothing", 404, "", ""},
      {"GET", "/web/", 204, "web", ""},
      {"GET", "/web/app/main.js", 204, "web rel=app/main.js", ""},
      {"GET", "/web/ws", 204, "ws", ""},
      {"GET", "/web", 404, "", ""},
      {"GET", "/v1/recordings/r1", 204, "get id=r1", ""},
      {"GET", "/v1/recordings/search", 204, "search", ""},
      {"PATCH", "/v1/recordings/r1", 204, "patch id=r1", ""},
      {"DELETE", "/v1/recordings/r1", 405, "", "GET, HEAD, PATCH"},
      {"GET", "/v1/recordings/", 404, "", ""},
      {"GET", "/v1/recordings/r1/media", 204, "media id=r1", ""},
      {"GET", "/v1/live/r2/stream", 204, "live recordingId=r2", ""},
      {"GET", "/v1/recordings/r1/stop", 405, "", "POST"},
      {"GET", "/v1/x/../recordings/r9", 204, "get id=r9", ""},
      {"DELETE", "/any/thing", 204, "any", ""},
  };
  for (const auto& c : cases) {
    // hit outlives each case; without this a request that reaches no handler would show the
    // previous name.
    hit.clear();
    FakeRequest req(c.method, c.target);
    FakeWriter w;
    r.Serve(w, req);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(hit, c.hit) << c.method << " " << c.target;
    EXPECT_EQ(w.h.Get("Allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST(Router, ExplicitHeadBeatsGet) {
  Router r;
  std::string hit;
  // GET is registered first and would also answer HEAD, so the test shows that the exact method
  // wins over the order of registration.
  ASSERT_FALSE(r.Handle("GET /x", [&](ResponseWriter&, ServerRequest&) { hit = "get"; }));
  ASSERT_FALSE(r.Handle("HEAD /x", [&](ResponseWriter&, ServerRequest&) { hit = "head"; }));
  FakeRequest req("HEAD", "/x");
  FakeWriter w;
  r.Serve(w, req);
  EXPECT_EQ(hit, "head");
}

TEST(Router, BadAndConflictingPatternsAreRefused) {
  Router r;
  auto h = [](ResponseWriter&, ServerRequest&) {};
  ASSERT_FALSE(r.Handle("GET /a/{id}", h));
  EXPECT_TRUE(r.Handle("GET /a/{other}", h));  // the same requests
  // The same path under another method is no conflict.
  EXPECT_FALSE(r.Handle("POST /a/{id}", h));
  for (const char* bad :
       {"GET a", "GET /a/{", "GET /a/x{id}", "GET /{rest...}/x", "GET /{$}/x", "GET /{a}/{a}", "GET /{bad-name}"}) {
    EXPECT_TRUE(r.Handle(bad, h)) << bad;
  }
  // The first failure stays for whoever built the router from many groups.
  EXPECT_EQ(r.Err().Message(), R"(route pattern "GET /a/{other}": conflicts with an earlier pattern)");
  // Refused patterns leave no trace in the list, and the accepted ones keep their order.
  EXPECT_EQ(r.Patterns(), (std::vector<std::string>{"GET /a/{id}", "POST /a/{id}"}));
}

TEST(Surface, LocalOnlyForAnUnmarkedLoopbackPeer) {
  struct Case {
    const char* ip;
    netx::Marks marks;
    bool local;
  };
  // Loopback alone is not enough: either mark on the connection makes the same address non-local.
  const Case cases[] = {
      {"127.0.0.1", {}, true},
      {"::1", {}, true},
      {"192.168.1.2", {}, false},
      {"127.0.0.1", {.direct = true}, false},
      {"127.0.0.1", {.relayed = true}, false},
  };
  for (const auto& c : cases) {
    ServerRequest::Init init = FakeRequest::MakeInit("GET", "/");
    init.remote_addr = {"tcp", c.ip, 5000};
    // The marks reach IsLocalSurface through the request's context, not through its address.
    init.context = netx::WithMarks(base::Context(), c.marks);
    // FakeRequest takes only a method and a target, so this class inherits the constructor that
    // takes a whole Init.
    class R final : public ServerRequest {
     public:
      using ServerRequest::ServerRequest;
      base::Result<size_t> ReadBodyRaw(char*, size_t) override { return size_t{0}; }
    } r(std::move(init));
    EXPECT_EQ(IsLocalSurface(r), c.local) << c.ip;
  }
}

}  // namespace
}  // namespace luram::httpx
