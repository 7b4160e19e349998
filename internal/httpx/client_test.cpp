/*
 * Drives the HTTP client against in-process servers on loopback and checks both ends of the
 * exchange. A typical test scripts a server with a handler, builds a client from options, sends
 * through Get, and then compares what came back with the requests and connections the server
 * counted. Failures are sorted by the kind KindOf takes from the error. Servers, and whatever
 * their handlers capture by reference, must outlive the requests made to them, so declaration
 * order matters where one server's handler uses another. The last tests check URL and header
 * helpers without a network.
 */
#include "internal/httpx/client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/testutil/fake_dns.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/test_ca.h"

namespace luram::httpx {
namespace {

using namespace std::chrono_literals;
using testutil::HTTPServer;
using testutil::Reply;
using testutil::SeenRequest;

// An error of another type records a failure without ending the test, and kTransfer is returned so
// the caller can go on. A caller that expects kTransfer therefore still fails, although its own
// comparison matches.
FailureKind KindOf(const base::Error& err) {
  const TransportError* t = base::As<TransportError>(err);
  EXPECT_NE(t, nullptr) << err.Message();
  return t ? t->kind : FailureKind::kTransfer;
}

// Sends under a fresh Context that no one cancels, so the wait ends through the server or the
// client's own options. Tests that need to cancel call Do themselves.
base::Result<std::unique_ptr<Response>> Get(Client& c, const std::string& url, Headers headers = {}) {
  Request req;
  req.url = url;
  req.headers = std::move(headers);
  return c.Do(base::Context(), req);
}

TEST(ClientTest, AnswerCarriesStatusReasonHeadersAndBody) {
  HTTPServer srv([](const SeenRequest& r) {
    if (r.target == "/moved") {
      Reply moved = testutil::RedirectReply(302, "/elsewhere");
      moved.reason = "Found";
      return moved;
    }
    // The reason differs from the usual "OK" for 200, so the later check shows that it was read
    // from the status line and not looked up from the number.
    Reply ok = testutil::TextReply(200, "Fine Thanks", "hello");
    ok.headers.emplace_back("X-Answer", "42");
    return ok;
  });
  auto c = Client::New();

  Headers h;
  h.Add("User-Agent", "luram-test");
  // This host is not the address being connected to. Finding it in the recorded request proves
  // that the caller's Host replaces the one libcurl would derive from the URL.
  h.Add("Host", "portal.example:8080");
  auto r = Get(*c, srv.URL("/a?b=c"), h);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_EQ((*r)->reason(), "Fine Thanks");
  // Sent as "X-Answer" and asked for in lower case, which pins the lookup as case-insensitive.
  EXPECT_EQ((*r)->headers().Get("x-answer"), "42");
  EXPECT_EQ((*r)->remote_ip(), "127.0.0.1");
  EXPECT_EQ((*r)->remote_port(), srv.port());
  auto body = (*r)->ReadAll(1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello");

  // A redirect is an answer like any other when the client follows none.
  auto moved = Get(*c, srv.URL("/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->status(), 302);
  EXPECT_EQ((*moved)->reason(), "Found");
  EXPECT_EQ((*moved)->headers().Get("Location"), "/elsewhere");

  // Two requests, not three: the redirect's target /elsewhere was not fetched.
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/a?b=c");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].Header("User-Agent"), "luram-test");
  EXPECT_EQ(seen[0].Header("Host"), "portal.example:8080");
  EXPECT_EQ(seen[0].Header("Accept"), "*/*");
  // The test set no such header, so its absence shows that the client did not ask for a compressed
  // body on its own account.
  EXPECT_FALSE(seen[0].HasHeader("Accept-Encoding"));
}

TEST(ClientTest, BodyIsPulledInPiecesThroughAPausedTransfer) {
  // 6 MiB is 6291456 bytes, exactly 96 pieces of 65536, so the sending loop below ends on kTotal
  // without a partial piece. Keep it a multiple of the piece size or the length check fails.
  constexpr size_t kTotal = 6 << 20;
  HTTPServer srv([](const SeenRequest&) {
    Reply r;
    r.stream = [](const testutil::BodyWriter& w) {
      std::string piece(65536, '\0');
      for (size_t sent = 0; sent < kTotal; sent += piece.size()) {
        // A byte's value depends on its offset in the whole body. Since 65536 % 251 is 25, the
        // second piece starts with 25 where the first started with 0, so a lost, repeated or
        // swapped piece shows up as wrong bytes.
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((sent + i) % 251);
        if (!w(piece)) return;
      }
    };
    return r;
  });
  // Small reads leave most of each receive to the staging buffer; large
  // ones take it straight and stop libcurl before a receive that might not
  // fit; mixed ones move between the two.
  struct Case {
    const char* name;
    std::vector<size_t> reads;  // the sizes asked, in turn
  } cases[] = {
      {"small reads", {1000}},
      {"large reads", {256 * 1024}},
      {"mixed reads", {256 * 1024, 1000, kReceiveSize, 7, kReceiveSize + 188}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.buffer_bytes = 32 * 1024;  // far less than the body: libcurl must pause
    auto client = Client::New(o);
    auto r = Get(*client, srv.URL("/stream"));
    ASSERT_TRUE(r) << r.error().Message();
    size_t got = 0;
    bool intact = true;
    // Sized for the largest read of the case, because the same buffer serves whichever size comes
    // up in turn.
    std::vector<char> buf(*std::max_element(c.reads.begin(), c.reads.end()));
    for (size_t turn = 0;; ++turn) {
      // The list wraps around: with five sizes, turn 5 uses the first size again.
      const size_t want = c.reads[turn % c.reads.size()];
      auto n = (*r)->Read(buf.data(), want);
      ASSERT_TRUE(n) << n.error().Message();
      // Zero means the end of the body, which is the loop's normal way out. A short read is
      // allowed, so the position advances by what arrived and not by what was asked.
      if (*n == 0) break;
      ASSERT_LE(*n, want);
      // Folded into one flag because an expectation per byte would mean millions of checks and,
      // after one shifted byte, a flood of messages. The expected value uses the offset in the
      // body, got + i, not the offset in the buffer.
      for (size_t i = 0; i < *n; ++i) intact &= buf[i] == static_cast<char>((got + i) % 251);
      got += *n;
    }
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(intact);
  }
}

TEST(ClientTest, ContextEndsAWaitForHeadersAndABlockedRead) {
  HTTPServer srv([](const SeenRequest& r) {
    if (r.target == "/slow") return testutil::DelayedReply(10s);
    Reply reply;
    reply.stream = [](const testutil::BodyWriter& w) {
      w("first");
      // Holds the body open for up to 100 x 50 ms = 5 s without adding data, so that a read after
      // "first" has to wait. The loop stops early once w reports false.
      for (int i = 0; i < 100 && w(""); ++i) std::this_thread::sleep_for(50ms);
    };
    return reply;
  });
  auto c = Client::New();

  for (std::string path : {"/slow", "/trickle"}) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The init capture gives the thread its own copy of cancel, independent of the structured
    // binding in the loop body.
    std::thread canceller([cancel = cancel] {
      // The delay lets the request get as far as its wait. Cancelling at once would test a Context
      // that had ended before the work began.
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    auto started = std::chrono::steady_clock::now();
    Request req;
    req.url = srv.URL(path);
    // The two paths fail at different points: /slow sends no headers, so Do itself returns the
    // error, while /trickle gets its Response and fails in a later Read. Both must end with the
    // same kind and text.
    auto r = c->Do(ctx, req);
    base::Error err;
    if (!r) {
      err = r.error();
    } else {
      char buf[64];
      for (;;) {
        auto n = (*r)->Read(buf, sizeof buf);
        if (!n) {
          err = n.error();
          break;
        }
        ASSERT_NE(*n, 0u) << "body ended although the server still sends";
      }
    }
    canceller.join();
    EXPECT_EQ(KindOf(err), FailureKind::kCanceled);
    EXPECT_EQ(err.Message(), "context canceled");
    // Well before the server's 10 s, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  }
}

TEST(ClientTest, TimeoutsBeforeTheAnswer) {
  // A plain server on an https URL never completes a TLS handshake: it waits
  // for a request line that the ClientHello never ends.
  HTTPServer srv([](const SeenRequest&) { return testutil::DelayedReply(10s); });
  struct Case {
    std::string name;
    std::string url;
    ClientOptions opts;
    FailureKind want;
    std::string text;
  };
  // One timeout is set per option set, so the kind that comes back shows which phase the limit
  // applied to.
  ClientOptions header_opts;
  header_opts.header_timeout = 200ms;
  ClientOptions tls_opts;
  tls_opts.tls_handshake_timeout = 200ms;
  std::string https_url = "https://" + srv.HostPort() + "/";
  std::vector<Case> cases = {
      {"headers", srv.URL("/"), header_opts, FailureKind::kHeaderTimeout, "timeout awaiting response headers"},
      {"tls", https_url, tls_opts, FailureKind::kTLSHandshakeTimeout, "TLS handshake timeout"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Client::New(tc.opts);
    auto started = std::chrono::steady_clock::now();
    auto r = Get(*c, tc.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), tc.want);
    EXPECT_EQ(r.error().Message(), tc.text);
    // Well before the server's 10 s, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  }
}

TEST(ClientTest, CertificatesAreVerifiedAgainstTheTrustStore) {
  testutil::TestCA ca;
  auto issued = ca.IssueServer();
  auto self = testutil::SelfSignedServer();
  auto handler = [](const SeenRequest&) { return testutil::TextReply(200, "OK", "secure"); };
  testutil::HTTPServerOptions good_tls, bad_tls;
  good_tls.tls = std::make_pair(issued.cert_pem, issued.key_pem);
  bad_tls.tls = std::make_pair(self.cert_pem, self.key_pem);
  HTTPServer good(handler, good_tls);
  HTTPServer bad(handler, bad_tls);
  ClientOptions trusting;
  trusting.ca_pem = ca.cert_pem();

  // The first row is the control, and the others change one thing from it: the second swaps the
  // server's certificate, the third drops the test CA from the client. Both must end as kTLS.
  struct Case {
    std::string name;
    const HTTPServer* srv;
    bool trust_ca;
    bool ok;
  };
  for (const Case& tc : std::vector<Case>{{"test CA trusted", &good, true, true},
                                          {"self-signed", &bad, true, false},
                                          {"system roots only", &good, false, false}}) {
    SCOPED_TRACE(tc.name);
    auto c = Client::New(tc.trust_ca ? trusting : ClientOptions{});
    auto r = Get(*c, tc.srv->URL("/"));
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      // A failed read becomes an empty string here, so it shows as a mismatch with "secure" and
      // the error result is not dereferenced.
      EXPECT_EQ((*r)->ReadAll(100).value_or(""), "secure");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(KindOf(r.error()), FailureKind::kTLS) << r.error().Message();
    }
  }
}

// A local client pins its server's own self-signed certificate, which is no
// certificate authority, and pins the name to one loopback address.
TEST(ClientTest, PinnedSelfSignedLeafAndFixedAddress) {
  auto own = testutil::SelfSignedServer();
  auto other = testutil::SelfSignedServer();
  auto handler = [](const SeenRequest&) { return testutil::TextReply(200, "OK", "pinned"); };
  testutil::HTTPServerOptions own_tls, other_tls, own_v6;
  own_tls.tls = own_v6.tls = std::make_pair(own.cert_pem, own.key_pem);
  other_tls.tls = std::make_pair(other.cert_pem, other.key_pem);
  own_v6.ipv6 = true;
  HTTPServer v4(handler, own_tls);
  HTTPServer impostor(handler, other_tls);
  HTTPServer v6(handler, own_v6);

  // An empty fails means the request must succeed; otherwise it holds the expected kind.
  struct Case {
    std::string name;
    HTTPServer* srv;
    std::optional<FailureKind> fails;
  };
  // The impostor shares the address family but not the certificate, while v6 has the accepted
  // certificate but listens on the other loopback address. A failure in the last row thus comes
  // from the fixed address and not from trust.
  for (const Case& tc : std::vector<Case>{{"own certificate on 127.0.0.1", &v4, std::nullopt},
                                          {"another certificate with the same names", &impostor, FailureKind::kTLS},
                                          {"::1 is never tried", &v6, FailureKind::kConnect}}) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    o.ca_pem = own.cert_pem;
    o.tls12_minimum = true;
    std::string port = std::to_string(tc.srv->port());
    o.resolve = {"localhost:" + port + ":127.0.0.1"};
    // The client is a temporary and is gone when this statement ends, yet the body is read below.
    // The Response must therefore keep alive whatever it needs from the client.
    auto r = Get(*Client::New(o), "https://localhost:" + port + "/x");
    if (!tc.fails) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->remote_ip(), "127.0.0.1");
      EXPECT_EQ((*r)->ReadAll(100).value_or(""), "pinned");
      ASSERT_EQ(tc.srv->Requests().size(), 1u);
      // The server was reached by address, but the handshake must still carry the name from the
      // URL.
      EXPECT_EQ(tc.srv->Requests()[0].sni, "localhost");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(KindOf(r.error()), *tc.fails) << r.error().Message();
      // Both failures come before a request is written: one during the handshake, the other while
      // connecting.
      EXPECT_TRUE(tc.srv->Requests().empty());
    }
  }
}

TEST(ClientTest, OnlyHTTPAndHTTPSAreSpoken) {
  HTTPServer srv([&](const SeenRequest& r) {
    if (r.target == "/to-ftp") return testutil::RedirectReply(302, "ftp://127.0.0.1/x");
    if (r.target == "/to-file") return testutil::RedirectReply(301, "file:///etc/passwd");
    if (r.target == "/hop") return testutil::RedirectReply(307, "/end");
    return testutil::TextReply(200, "OK", "end");
  });
  ClientOptions following;
  // Room for three hops, so that the one-hop redirects to ftp and file are refused for their
  // scheme and not because the limit was reached.
  following.max_redirects = 3;
  auto c = Client::New(following);
  std::string hp = srv.HostPort();
  struct Case {
    std::string url;
    FailureKind want;
  };
  // The unclosed bracket is the one malformed URL and must be told apart from a refused scheme. An
  // address with no scheme counts as refused: it is not quietly taken as http.
  for (const Case& tc : std::vector<Case>{{"file:///etc/passwd", FailureKind::kRefusedScheme},
                                          {"ftp://" + hp + "/", FailureKind::kRefusedScheme},
                                          {"gopher://" + hp + "/", FailureKind::kRefusedScheme},
                                          {hp + "/no-scheme", FailureKind::kRefusedScheme},
                                          {"http://[::1/", FailureKind::kBadURL},
                                          {srv.URL("/to-ftp"), FailureKind::kRefusedScheme},
                                          {srv.URL("/to-file"), FailureKind::kRefusedScheme}}) {
    SCOPED_TRACE(tc.url);
    auto r = Get(*c, tc.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), tc.want);
  }
  // Only the two redirecting answers were ever asked for.
  EXPECT_EQ(srv.Requests().size(), 2u);

  auto followed = Get(*c, srv.URL("/hop"));
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ((*followed)->status(), 200);
  // After a redirect, url() names the page that answered and not the one first asked for.
  EXPECT_EQ((*followed)->url(), srv.URL("/end"));
}

TEST(ClientTest, RedirectFromHTTPSToHTTPIsRefusedWhenAsked) {
  testutil::TestCA ca;
  auto issued = ca.IssueServer();
  HTTPServer plain([](const SeenRequest&) { return testutil::TextReply(200, "OK", "plain"); });
  testutil::HTTPServerOptions tls;
  tls.tls = std::make_pair(issued.cert_pem, issued.key_pem);
  // Taken before the second server starts, because that server's handler refers to this string
  // when it answers /down.
  std::string plain_url = plain.URL("/file");
  HTTPServer secure(
      [&](const SeenRequest& r) {
        if (r.target == "/down") return testutil::RedirectReply(302, plain_url);
        if (r.target == "/hop") return testutil::RedirectReply(302, "/end");
        return testutil::TextReply(200, "OK", "secure");
      },
      tls);
  ClientOptions opts;
  opts.ca_pem = ca.cert_pem();
  opts.max_redirects = 5;
  opts.refuse_https_to_http = true;
  auto c = Client::New(opts);

  auto down = Get(*c, secure.URL("/down"));
  ASSERT_FALSE(down);
  EXPECT_EQ(KindOf(down.error()), FailureKind::kRefusedScheme);
  // The error alone would not show when the refusal happened; the empty record shows that the
  // plain server was not asked first.
  EXPECT_EQ(plain.Requests().size(), 0u);
  // https to https, and plain http onwards, still follow.
  auto hop = Get(*c, secure.URL("/hop"));
  ASSERT_TRUE(hop) << hop.error().Message();
  EXPECT_EQ((*hop)->ReadAll(100).value_or(""), "secure");
  // The control: the same redirect succeeds when the refusal is left at its default, so the
  // failure above comes from that option. Designated initializers must follow the order in which
  // the fields are declared.
  auto lenient = Client::New(ClientOptions{.max_redirects = 5, .ca_pem = ca.cert_pem()});
  auto followed = Get(*lenient, secure.URL("/down"));
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ((*followed)->ReadAll(100).value_or(""), "plain");
}

TEST(ClientTest, ProxyEnvironmentIsIgnoredUnlessAsked) {
  HTTPServer proxy([](const SeenRequest&) { return testutil::TextReply(200, "OK", "via proxy"); });
  HTTPServer origin([](const SeenRequest&) { return testutil::TextReply(200, "OK", "direct"); });
  ::setenv("http_proxy", proxy.URL("").c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.URL("").c_str(), 1);
  ::setenv("no_proxy", "", 1);
  ::unsetenv("NO_PROXY");
  // Both requests run while the variables are set, and their results are checked after the
  // variables are removed. An ASSERT in between would leave the test early and let the proxy
  // settings leak into later tests in this process.
  auto direct = Get(*Client::New(), origin.URL("/"));
  ClientOptions env;
  env.use_env_proxy = true;
  auto proxied = Get(*Client::New(env), origin.URL("/"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ((*direct)->ReadAll(100).value_or(""), "direct");
  // The control: the same environment does reach a client that honours it.
  ASSERT_TRUE(proxied) << proxied.error().Message();
  EXPECT_EQ((*proxied)->ReadAll(100).value_or(""), "via proxy");
  // One request and not two: the proxied one was answered by the proxy without reaching the
  // origin.
  EXPECT_EQ(origin.Requests().size(), 1u);
}

TEST(ClientTest, TransportFailuresAreTyped) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // The server is destroyed at the end of this block, and its port number outlives it in the
    // outer variable.
    HTTPServer gone([](const SeenRequest&) { return Reply{}; });
    port = gone.port();
  }
  HTTPServer hangup([](const SeenRequest&) {
    Reply r;
    r.hang_up = true;
    return r;
  });
  auto c = Client::New();
  auto refused = Get(*c, "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(KindOf(refused.error()), FailureKind::kConnect);
  // This time the connection itself succeeds and the exchange breaks afterwards, which must give a
  // kind other than kConnect.
  auto cut = Get(*c, hangup.URL("/"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(KindOf(cut.error()), FailureKind::kTransfer);
}

TEST(ClientTest, ConnectionsAreReusedAndIPv6PeersNamed) {
  testutil::HTTPServerOptions v6;
  v6.ipv6 = true;
  HTTPServer srv([](const SeenRequest&) { return testutil::TextReply(200, "OK", "x"); }, v6);
  auto c = Client::New();
  for (int i = 0; i < 3; ++i) {
    auto r = Get(*c, srv.URL("/"));
    ASSERT_TRUE(r) << r.error().Message();
    // The address comes without the brackets that an IPv6 host needs in a URL.
    EXPECT_EQ((*r)->remote_ip(), "::1");
    // Reading the body to its end matters for the count below: an HTTP/1.1 connection with unread
    // body bytes cannot carry the next request.
    EXPECT_EQ((*r)->ReadAll(10).value_or(""), "x");
  }
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(ClientTest, CredentialsStayWithTheFirstHostOnRedirect) {
  testutil::HTTPServerOptions v6;
  v6.ipv6 = true;
  // Listens on ::1 while the first server is on IPv4, so the two differ in host and not just in
  // port. It is declared first because the other handler refers to it, and locals are destroyed in
  // reverse order.
  HTTPServer other([](const SeenRequest&) { return testutil::TextReply(200, "OK", "there"); }, v6);
  HTTPServer first([&](const SeenRequest& r) {
    if (r.target == "/same") return testutil::RedirectReply(302, "/here");
    if (r.target == "/here") return testutil::TextReply(200, "OK", "here");
    return testutil::RedirectReply(302, other.URL("/there"));
  });
  ClientOptions o;
  o.max_redirects = 2;
  auto c = Client::New(o);
  Headers h;
  h.Add("Authorization", "Basic Ym9iOmh1bnRlcjIy");
  h.Add("Cookie", "mac=00:1A:79:00:00:01");
  h.Add("User-Agent", "luram-test");
  ASSERT_TRUE(Get(*c, first.URL("/same"), h));
  ASSERT_TRUE(Get(*c, first.URL("/away"), h));
  auto here = first.Requests();
  // The three are /same, /here and /away, in that order, so index 1 is the request that followed
  // the redirect within one host. That one must still carry the credentials.
  ASSERT_EQ(here.size(), 3u);
  EXPECT_EQ(here[1].Header("Authorization"), "Basic Ym9iOmh1bnRlcjIy");
  auto there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].HasHeader("Authorization"));
  EXPECT_FALSE(there[0].HasHeader("Cookie"));
  // An ordinary header still crosses to the new host, so the client drops the credentials and not
  // the caller's whole header set.
  EXPECT_EQ(there[0].Header("User-Agent"), "luram-test");
}

TEST(ClientTest, OneClientServesManyTasksAtOnceOverKeptConnections) {
  constexpr int kTasks = 4;
  constexpr int kEach = 25;
  // The body repeats the target, and each path is used once, so an answer delivered to the wrong
  // task is noticed.
  HTTPServer srv([](const SeenRequest& r) { return testutil::TextReply(200, "OK", "body of " + r.target); });
  ClientOptions o;
  // Leaves room to keep one idle connection per task. A smaller number could close connections
  // between requests, and the replacements would push the count past kTasks.
  o.max_idle_connections = kTasks;
  auto c = Client::New(o);
  std::atomic<int> ok{0};
  {
    // There is no explicit wait, so the test relies on the end of this scope to finish the tasks
    // before ok is read.
    base::TaskGroup tasks;
    for (int t = 0; t < kTasks; ++t) {
      // t is copied because the loop changes it while tasks run; the objects captured by reference
      // outlive the group.
      tasks.Go("get" + std::to_string(t), [&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string path = fmt::format("/t{}/{}", t, i);
          auto r = Get(*c, srv.URL(path));
          if (!r) {
            ADD_FAILURE() << r.error().Message();
            return;
          }
          if ((*r)->ReadAll(100).value_or("") == "body of " + path) ok.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kTasks * kEach);
  // Never more connections than transfers running at once.
  EXPECT_LE(srv.Connections(), kTasks);
}

TEST(ClientTest, HeaderWithLineBreakOrNulIsRefusedUnsent) {
  HTTPServer srv([](const SeenRequest&) { return testutil::TextReply(200, "OK", "x"); });
  auto c = Client::New();
  // Covers CR LF, a lone LF, a NUL, a break inside the name and a trailing CR. The Cookie value is
  // given its length, 5 + 1 + 4 = 10 bytes, because a string built from the plain literal would
  // stop at the NUL and look valid.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"User-Agent", "agent\r\nX-Injected: 1"},
      {"User-Agent", "agent\nX-Injected: 1"},
      {"Cookie", std::string("mac=1\0tail", 10)},
      {"X-Name\r\nX-Injected", "1"},
      {"X-Trailing", "value\r"},
  };
  for (const auto& [k, v] : bad) {
    SCOPED_TRACE(base::Quote(k + ": " + v));
    Headers h;
    h.Add(k, v);
    auto r = Get(*c, srv.URL("/"), h);
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), FailureKind::kBadHeader);
    // The search is case-sensitive, so an error that names the header "User-Agent" passes and one
    // that quotes "agent" from the value does not.
    EXPECT_EQ(r.error().Message().find("agent"), std::string::npos) << "a value reached the error text";
  }
  EXPECT_TRUE(srv.Requests().empty());
  // No connection was even opened, so the check on headers comes before dialling.
  EXPECT_EQ(srv.Connections(), 0);
}

TEST(ClientTest, SecondLookupEndsWithTheContext) {
  EXPECT_EQ(SystemLookup(base::Context(), "localhost"), LookupVerdict::kResolves);
  EXPECT_EQ(SystemLookup(base::Context(), "[::1]"), LookupVerdict::kResolves);
  // An asker whose Context has ended gets no verdict but "failing", at once.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // A cancelled lookup has learned nothing about the name, so it must not be reported as
  // kNotFound.
  EXPECT_EQ(SystemLookup(ctx, "portal.example"), LookupVerdict::kFailing);
}

// The verdict on a name that libcurl could not resolve, against a name
// server of the test's own: only a name the resolver says does not exist is
// "no such host"; a resolver that fails or stays silent is "name resolution
// failed"; a port and brackets are no part of the name.
TEST(ClientTest, LookupVerdictsAgainstALoopbackNameServer) {
  LURAM_IN_NET_AND_MOUNT_NAMESPACE();
  testutil::FakeNameServer dns;
  ASSERT_TRUE(dns.ok());
  struct Case {
    std::string host;
    LookupVerdict want;
  } cases[] = {
      {"tv.example", LookupVerdict::kResolves},       {"tv.example:42029", LookupVerdict::kResolves},
      {"[::1]:8080", LookupVerdict::kResolves},       {"[::1]", LookupVerdict::kResolves},
      {"nx.example", LookupVerdict::kNotFound},       {"nx.example:8080", LookupVerdict::kNotFound},
      {"servfail.example", LookupVerdict::kFailing},  {"servfail.example:8080", LookupVerdict::kFailing},
      {"hang.example:8080", LookupVerdict::kFailing},  // no answer within the asker's time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The silent name can end by timeout alone, so 300 ms keeps the test short. The others get 10
    // s so that a slow machine does not turn a real verdict into kFailing.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), c.host.starts_with("hang") ? 300ms : 10s);
    EXPECT_EQ(SystemLookup(ctx, c.host), c.want);
    cancel();
  }

  // The same through a request to a URL with a port, as providers give them.
  HTTPServer srv([](const SeenRequest&) { return testutil::TextReply(200, "OK", "x"); });
  const std::string port = srv.HostPort().substr(srv.HostPort().rfind(':') + 1);
  auto c = Client::New();
  auto ok = Get(*c, "http://tv.example:" + port + "/");
  ASSERT_TRUE(ok) << ok.error().Message();
  struct Failing {
    std::string name;
    FailureKind kind;
    // The text names the host without the port that the URL carries.
    std::string text;
  } failing[] = {
      {"nx.example", FailureKind::kNameNotFound, "lookup nx.example: no such host"},
      {"servfail.example", FailureKind::kResolverFailure, "lookup servfail.example: name resolution failed"},
  };
  for (const Failing& f : failing) {
    auto r = Get(*c, "http://" + f.name + ":" + port + "/");
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(KindOf(r.error()), f.kind) << r.error().Message();
    EXPECT_EQ(r.error().Message(), f.text);
  }
  dns.Release();
}

TEST(URLTest, CredentialsFollowOnlyToTheSameOrigin) {
  struct Case {
    std::string from, to;
    bool follow;
  };
  // An origin is scheme, host and port together. Letter case and a spelled-out default port (80
  // for http, 443 for https) make no difference, but a change of scheme does, even from http to
  // https. A host that merely begins with the first one is another host, and two equal strings
  // that are not URLs still give false.
  std::vector<Case> cases = {
      {"http://portal.example/a", "http://portal.example/b?x", true},
      {"http://Portal.Example:80/a", "http://portal.example/b", true},
      {"https://portal.example/a", "https://portal.example:443/b", true},
      {"https://portal.example/a", "http://portal.example/b", false},
      {"http://portal.example/a", "https://portal.example/b", false},
      {"http://portal.example:8080/a", "http://portal.example:8081/a", false},
      {"http://portal.example/a", "http://cdn.example/a", false},
      {"http://portal.example/a", "http://portal.example.evil/a", false},
      {"not a url", "not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CredentialsMayFollow(c.from, c.to), c.follow) << c.from << " -> " << c.to;
  }
  EXPECT_TRUE(IsCredentialHeader("authorization"));
  EXPECT_TRUE(IsCredentialHeader("COOKIE"));
  EXPECT_FALSE(IsCredentialHeader("User-Agent"));
}

TEST(URLTest, Helpers) {
  EXPECT_EQ(SchemeOf("HTTPS://x"), "https");
  EXPECT_EQ(SchemeOf("/relative"), "");
  // User and password are dropped and the host is lowered, while the port stays as written, even
  // when it is the default, as the next check shows with :80.
  EXPECT_EQ(HostPort("http://User:Pw@Portal.Example:8080/x").value_or(""), "portal.example:8080");
  EXPECT_EQ(HostPort("http://[2001:DB8::1]:80/").value_or(""), "[2001:db8::1]:80");
  // The base's last segment and query go first, leaving /b/, and ".." then climbs to the root,
  // which gives /e. In the next check the reference brings its own host and takes just the scheme
  // from the base.
  EXPECT_EQ(ResolveReference("http://a.example/b/c?d", "../e").value_or(""), "http://a.example/e");
  EXPECT_EQ(ResolveReference("http://a.example/b", "//cdn.example/s").value_or(""), "http://cdn.example/s");
}

}  // namespace
}  // namespace luram::httpx
