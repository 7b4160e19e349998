/*
 * Runs a built server and checks the offer route and the direct-access filter over HTTP, from
 * missing service to refused sign-in. The fixture prepares the configuration and makes offer
 * bodies, while a transport that just drains its socket takes the place of QUIC, so accepting an
 * offer needs no real peer. Within a test one service lives across many requests and remembers the
 * nonces it has accepted, so the order of the requests and the letter chosen for a nonce matter.
 * The filter test serves the same API handler twice over TLS, with and without the filter, to tell
 * the filter's refusals from the API's own.
 */
#include "internal/api/p2p_routes.h"
#include "internal/remoteaccess/remote_filter.h"

#include <gtest/gtest.h>

#include "internal/api/raw_call_test.h"
#include "internal/base/sync.h"
#include "internal/netx/websocket.h"
#include "internal/security/tokens.h"
#include "internal/server/app_fixture_test.h"
#include "internal/testutil/serving.h"
#include "internal/webtunnel/tunnel_client_testing.h"

namespace luram::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The QUIC endpoint's stand-in: it reads the shared socket and never
// completes a handshake.
class IdleTransport final : public p2p::QuicTransport {
 public:
  // Keeps a reference to the mux, which must therefore outlive this object. The thread starts in
  // the body, once the members it uses are constructed.
  explicit IdleTransport(p2p::MuxConn& mux) : mux_(mux) {
    reader_ = base::Thread("idle-quic", [this] {
      std::vector<char> buf(65536);
      // Packets are read and dropped. The loop ends when ReadFrom reports failure, which the
      // destructor brings about by closing the mux.
      while (mux_.ReadFrom(buf.data(), buf.size())) {
      }
    });
  }
  ~IdleTransport() override {
    // The order matters: closing the event releases a waiting Accept, and closing the mux ends the
    // reader's loop. Joining before the mux is closed could wait forever on a blocked read.
    Close();
    mux_.Close();
    reader_.Join();
  }
  base::Result<std::unique_ptr<p2p::QuicConn>> Accept(const base::Context& ctx) override {
    // Waits without a time limit until the context ends or Close is called. Both ways out give
    // ErrClosed, so the caller never receives a connection.
    base::WaitAny(ctx, base::kForever, {&closed_});
    return base::Fail(netx::ErrClosed());
  }
  void Close() override { closed_.Close(); }

 private:
  p2p::MuxConn& mux_;
  base::Event closed_;
  base::Thread reader_;
};

// Each test chooses its own server: BuildWithP2P gives one with the service running, a plain Build
// one without it.
class P2PRoutesTest : public server::AppTest {
 protected:
  void BuildWithP2P() {
    // The environment must be settled before Build is called below. With STUN off, the service
    // does not depend on an outside server.
    env.erase("LURAM_P2P_DISABLE");
    env["LURAM_P2P_STUN"] = "off";
    server::Options o = BaseOptions();
    o.remote.p2p_transport = [](p2p::MuxConn& mux,
                                p2p::AdmitFunc) -> base::Result<std::unique_ptr<p2p::QuicTransport>> {
      return std::unique_ptr<p2p::QuicTransport>(new IdleTransport(mux));
    };
    o.remote.p2p_config = [](p2p::Config& c) {
      c.port = -1;
      c.bind_host = "127.0.0.1";
      // A fixed host candidate keeps the offers' answers independent of the network interfaces of
      // the machine running the test.
      c.host_candidates = [](int port) { return std::vector<p2p::Candidate>{{"192.0.2.10", port, "host"}}; };
    };
    app::Config c = BaseConfig();
    c.p2p_port = 0;  // the configuration's own: p2p_config narrows it to a free loopback port
    Build(std::move(c), std::move(o));
    Start();
  }
  // The nonce is 16 copies of the first character of nonce_fill, in Base64. Two calls with the
  // same letter thus carry the same nonce, and the second counts as a replay once the first was
  // accepted. The creation time comes from the fixture's clock, so a new offer is not too old.
  std::string Offer(const std::string& nonce_fill = "n") {
    json j = {{"v", 1},
              {"deviceId", "dev1"},
              {"nonce", security::Base64Std(std::string(16, nonce_fill[0]))},
              {"createdAt", base::UnixSeconds(clock.Now())},
              {"candidates", {{{"addr", "127.0.0.1"}, {"port", 9}, {"kind", "host"}}}},
              {"quicPort", 9}};
    return j.dump();
  }
};

TEST_F(P2PRoutesTest, WithoutTheServiceTheOfferIsUnavailable) {
  Build();
  Start();
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + Token()}};
  auto r = Do("POST", "/v1/p2p/offer", Offer(), auth);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.JSON()["code"], "p2p_unavailable");
  EXPECT_EQ(Do("GET", "/v1/remote/status", "", auth).JSON()["p2p"]["lastError"], "unavailable");
  // An endpoint that cannot be made leaves the server without the service, and the server says so.
  env.erase("LURAM_P2P_DISABLE");
  // The first server is stopped before a second is built in the same fixture with the changed
  // environment.
  Stop();
  app::Config c = BaseConfig();
  c.p2p_port = 0;
  server::Options o = BaseOptions();
  o.remote.p2p_transport = [](p2p::MuxConn&, p2p::AdmitFunc) -> base::Result<std::unique_ptr<p2p::QuicTransport>> {
    return base::Fail(base::Errorf("no endpoint"));
  };
  o.remote.p2p_config = [](p2p::Config& pc) {
    pc.port = -1;
    pc.bind_host = "127.0.0.1";
  };
  Build(std::move(c), std::move(o));
  Start();
  // A failing transport factory does not stop the server from starting; P2P() then gives nullptr,
  // the case the route answers with 503.
  EXPECT_EQ(app->RemoteAccess().P2P(), nullptr);
  EXPECT_TRUE(log.Has("log", "p2p unavailable: p2p: quic listen: no endpoint"));
}

TEST_F(P2PRoutesTest, OfferRouteAnswersInItsOrder) {
  BuildWithP2P();
  ASSERT_NE(app->RemoteAccess().P2P(), nullptr);
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + Token()}};

  // Other devices punching as many offers as the service sends probes for
  // at once leave none for this one: 429, in the error shape.
  std::vector<std::shared_ptr<p2p::Exchange>> others;
  for (int d = 0; d < 16; ++d) {
    // The letters run from 'A' to 'P', so the 16 nonces differ from one another and from the
    // lowercase ones sent through the route.
    json other = json::parse(Offer(std::string(1, static_cast<char>('A' + d))));
    other["deviceId"] = fmt::format("other-{}", d);
    auto ex = app->RemoteAccess().P2P()->Accept("secret", fmt::format("other-{}", d), other.dump());
    // Accept has two ways to refuse: an error, or a null exchange for a stale offer. Both must be
    // ruled out before Start.
    ASSERT_TRUE(ex && *ex) << d << ": " << (ex ? "stale" : ex.error().Message());
    (*ex)->Start();
    others.push_back(*ex);
  }
  auto busy = Do("POST", "/v1/p2p/offer", Offer("d"), auth);
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_EQ(busy.JSON(),
            json({{"code", "too_many_offers"}, {"message", "too many offers at once; try again shortly"}}));
  // Failing the exchanges gives their places back; without this the next offer would get 429 too.
  for (const auto& ex : others) ex->Fail("answer_write");

  // This accepted offer uses up nonce 'a', which the "replayed" case below relies on.
  auto ok = Do("POST", "/v1/p2p/offer", Offer("a"), auth);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  ASSERT_FALSE(ok.body.empty());
  EXPECT_EQ(ok.body.back(), '\n');
  json answer = ok.JSON();
  EXPECT_EQ(answer["nonce"], security::Base64Std(std::string(16, 'a')));
  EXPECT_EQ(answer["quicPort"], app->RemoteAccess().P2P()->port());
  EXPECT_EQ(answer["certSHA256"], app->Identity().Fingerprint());

  struct Case {
    std::string name, body;
    int status;
    std::string code, message;
  };
  std::string huge = Offer("b");
  // The padding goes in before the closing brace. Its 33000 characters alone exceed the 32768
  // bytes the route reads, so the cut falls inside the string and the rest is broken JSON: 400,
  // not 413.
  huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string(33000, 'x') + "\"");
  for (const Case& c : std::vector<Case>{
           {"replayed", Offer("a"), 409, "stale", "request already seen or too old"},
           {"bad nonce", R"({"v":1,"deviceId":"dev1","nonce":"abc","createdAt":1})", 400, "bad_request",
            "invalid nonce"},
           {"other device", R"({"v":1,"deviceId":"dev9"})", 400, "bad_request", "device mismatch"},
           {"over 32768 bytes", huge, 400, "bad_request", "invalid request JSON"},
       }) {
    // Some bodies are wrong in more than one way, which pins the order of the checks: the wrong
    // device is reported although the nonce is missing too, and the bad nonce although createdAt
    // is 1.
    auto r = Do("POST", "/v1/p2p/offer", c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.JSON()["code"], c.code) << c.name;
    EXPECT_EQ(r.JSON()["message"], c.message) << c.name;
  }

  // Framing the server cannot use is the client's fault: 4xx, never 500.
  for (const auto& [name, head, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"declared past any use", "Content-Length: 1000000000000000\r\n\r\n{", 413},
           {"chunk size past 64 bits", "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n{", 400},
       }) {
    // The first length, 10^15, is above the route's declared limit of 2^40, about 1.1 * 10^12. The
    // second chunk size has 18 hex digits, 72 bits. Just one body byte follows, so the status has
    // to come without the rest.
    server::SlowUpload raw(
        *app, "POST /v1/p2p/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth[0].second + "\r\n" + head);
    EXPECT_EQ(raw.Status(), status) << name;
  }

  // A body the client holds back is cut as such, not read as bad JSON.
  {
    auto handler = app->Handler();
    ASSERT_TRUE(handler) << handler.error().Message();
    httpx::ServerOptions o;
    // A short limit makes the held-back body time out quickly; this is why the handler gets a
    // server of its own here.
    o.body_read_timeout = 300ms;
    testutil::ServingHTTP s(*handler, o);
    for (const bool close_write : {false, true}) {
      auto [status, reply] =
          apptest::RawCall(s.port(),
                           "POST /v1/p2p/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth[0].second +
                               "\r\nContent-Length: 200\r\n\r\n" + Offer("e").substr(0, 20),
                           close_write);
      // Both clients send 20 of the declared 200 bytes. One then stays silent until the read limit
      // passes, giving 408; the other closes its sending side, so the body ends early, giving 400.
      EXPECT_EQ(status, close_write ? 400 : 408) << reply.dump();
      EXPECT_EQ(reply["message"], close_write ? "request body cut short" : "request body too slow");
    }
  }

  // The service's status in remote status, and without address and port in the snapshot.
  json remote = Do("GET", "/v1/remote/status", "", auth).JSON()["p2p"];
  EXPECT_EQ(remote["enabled"], true);
  EXPECT_EQ(remote["port"], app->RemoteAccess().P2P()->port());
  auto snap = app->State().SnapshotJSON();
  ASSERT_TRUE(snap);
  json sp = json::parse(*snap)["p2p"];
  EXPECT_EQ(sp["enabled"], true);
  EXPECT_FALSE(sp.contains("port"));

  // The settings switch turns the service off.
  auto put = Do("PUT", "/v1/settings", R"({"setP2PEnabled":false})", auth);
  ASSERT_EQ(put.status, 200) << put.body;
  // Turning the setting off leaves the service object in place, so P2P() can still be dereferenced
  // and the route answers 409 rather than 503.
  EXPECT_FALSE(app->RemoteAccess().P2P()->Enabled());
  auto off = Do("POST", "/v1/p2p/offer", Offer("c"), auth);
  EXPECT_EQ(off.status, 409);
  // A stale offer is a 409 as well, so the code is what tells the two apart.
  EXPECT_EQ(off.JSON()["code"], "p2p_disabled");
}

TEST_F(P2PRoutesTest, DirectAccessFilterKeepsPairingAndAdministrationLocal) {
  Build();
  Start();
  auto api = app->Handler();
  ASSERT_TRUE(api);
  httpx::ServerOptions o;
  o.tls = app->Identity().TLSConfig();
  // The mark, not the peer's address, makes these connections count as direct access, since the
  // test client itself connects over loopback.
  o.marks = netx::Marks{.direct = true};
  testutil::ServingHTTP direct(remoteaccess::DirectAccessHandler(*api), std::move(o));
  const std::string token = Token();
  auto call = [&](const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> h = {}) {
    return server::apptest::CallAPI(Client(), direct.port(), method, path, "", h);
  };
  // An ordinary route works with this token through the filter, so the refusals below are not due
  // to a bad token or connection.
  EXPECT_EQ(call("GET", "/v1/recordings", {{"Authorization", "Bearer " + token}}).status, 200);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"POST", "/v1/pair"},
                                                                                     {"GET", "/v1/pair/challenge"},
                                                                                     {"POST", "/v1/pairing-window"},
                                                                                     {"GET", "/v1/admin/status"},
                                                                                     {"GET", "/"}}) {
    // The token and the admin key are both sent, so a 403 cannot come from missing credentials.
    auto r = call(method, path, {{"Authorization", "Bearer " + token}, {"X-Luram-Admin", app->AdminKey()}});
    ASSERT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(r.JSON()["code"], "forbidden_remote") << path;
    EXPECT_EQ(r.JSON()["message"], "not available through the remote connection") << path;
  }
  // Other spellings of those paths reach the same handlers, and the filter.
  for (const std::string path : {"/v1//pair", "/v1/%70air", "/v1/./admin/status", "/v1/pair/../admin/status"}) {
    // %70 is 'p', so "/v1/%70air" means /v1/pair, and "/v1/pair/../admin/status" comes down to
    // /v1/admin/status. A filter comparing raw text would miss these.
    auto r = call("GET", path, {{"Authorization", "Bearer " + token}, {"X-Luram-Admin", app->AdminKey()}});
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(r.JSON()["code"], "forbidden_remote") << path << ": " << r.body;
  }
  // This path merely begins like the blocked /v1/pairing-window, so the filter must not match by
  // bare prefix.
  EXPECT_EQ(call("GET", "/v1/pairing-windows").status, 404) << "the router's answer, not the filter's";

  // Past the filter too, a loopback request with the mark is no local administrator.
  httpx::ServerOptions marked;
  marked.tls = app->Identity().TLSConfig();
  marked.marks = netx::Marks{.direct = true};
  testutil::ServingHTTP unfiltered(*api, std::move(marked));
  auto admin = server::apptest::CallAPI(Client(), unfiltered.port(), "GET", "/v1/admin/status", "",
                                        {{"X-Luram-Admin", app->AdminKey()}});
  EXPECT_EQ(admin.status, 403);
  // The code is "forbidden", not the filter's "forbidden_remote": the API itself refuses the valid
  // admin key because of the mark.
  EXPECT_EQ(admin.JSON()["code"], "forbidden");
  EXPECT_EQ(Do("GET", "/v1/admin/status", "", {{"X-Luram-Admin", app->AdminKey()}}).status, 200)
      << "the same request on the API port is local";

  // Past the filter, the page's socket from a home address over direct
  // access is a remote page: the home network's access code opens nothing.
  netx::WSDialConfig wc;
  wc.tls.server_name = "127.0.0.1";
  // The server presents its own identity's certificate, so the client has to be given that
  // certificate to trust.
  wc.tls.ca_pem = app->Identity().CertPEM();
  auto ws = netx::DialWebSocket(base::Context(), fmt::format("wss://127.0.0.1:{}/web/ws", unfiltered.port()), wc);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto page = netx::WebSocketConn(std::move(*ws));
  webtunnel::testing::TunnelClient tunnel_client(*page);
  // The code comes straight from the running app, so the refusal is not about a mistyped one.
  EXPECT_EQ(tunnel_client.SignIn(app->WebAccess().WebCode(base::Context()).first), "no_password");
}

}  // namespace
}  // namespace luram::api
