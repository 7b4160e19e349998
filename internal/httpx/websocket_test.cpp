/*
 * Dials and upgrades WebSockets over loopback. EchoServer runs UpgradeWebSocket inside an HTTP
 * server and notes two request fields under its mutex. The WebSocketDial tests go through
 * netx::DialWebSocket and look at messages and errors, while the upgrade test writes its requests
 * byte by byte over TCP, so that it decides each field and sees the raw answer.
 */
#include "internal/httpx/websocket.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "internal/netx/tcp.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/test_ca.h"

namespace luram::httpx {
namespace {

using namespace std::chrono_literals;

// Echoes each message with its type until the peer closes; any other path
// refuses the upgrade with 403.
struct EchoServer {
  explicit EchoServer(ServerOptions opts = {})
      : serving(
            [this](ResponseWriter& w, ServerRequest& r) {
              {
                // The lock ends before the echo loop; held longer, it would block a test that
                // reads the fields while the socket is open.
                std::scoped_lock lock(mu);
                user_agent = r.headers().Get("User-Agent");
                extensions = r.headers().Get("Sec-WebSocket-Extensions");
              }
              if (r.path() != "/echo") return PlainError(w, 403, "no");
              auto ws = UpgradeWebSocket(w, r);
              if (!ws) return;
              // A failed read, the peer's close included, ends the loop, and so does a failed
              // write: WriteMessage returns an error that tests true on failure.
              while (auto m = (*ws)->ReadMessage()) {
                if ((*ws)->WriteMessage(m->type, m->data)) break;
              }
            },
            std::move(opts)) {}
  std::mutex mu;
  std::string user_agent;
  std::string extensions;
  // Declared last because the handler uses the members above: they are built before the server and
  // destroyed after it.
  testutil::ServingHTTP serving;
};

TEST(WebSocketDial, EchoOverPlainTCPWithOurHeaders) {
  EchoServer s;
  netx::WSDialConfig cfg;
  cfg.headers = {{"User-Agent", "Luram-Server/9.9"}};
  auto ws = netx::DialWebSocket(base::Context(), fmt::format("ws://127.0.0.1:{}/echo?x=1", s.serving.port()), cfg);
  ASSERT_TRUE(ws) << ws.error().Message();
  // A text with a two-byte UTF-8 character, a message too long for a 16-bit frame length (200000
  // is over 65535), and an empty one.
  for (auto [type, data] : {std::pair{netx::WSType::kText, std::string("h\xc3\xa9llo")},
                            {netx::WSType::kBinary, std::string(200000, '\x01')},
                            {netx::WSType::kBinary, std::string()}}) {
    ASSERT_FALSE((*ws)->WriteMessage(type, data));
    auto m = (*ws)->ReadMessage();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->type, type);
    EXPECT_EQ(m->data, data);
  }
  (*ws)->Close();
  std::scoped_lock lock(s.mu);
  EXPECT_EQ(s.user_agent, "Luram-Server/9.9");
  EXPECT_EQ(s.extensions, "");  // nothing offered: no compression
}

TEST(WebSocketDial, RefusedUpgradeGivesItsStatus) {
  EchoServer s;
  auto ws = netx::DialWebSocket(base::Context(), fmt::format("ws://127.0.0.1:{}/other", s.serving.port()), {});
  ASSERT_FALSE(ws);
  // The HTTP status travels in the error's type, not only in its text; 403 is what EchoServer
  // answers for a path other than /echo.
  const auto* refused = base::As<netx::WSUpgradeRefused>(ws.error());
  ASSERT_NE(refused, nullptr) << ws.error().Message();
  EXPECT_EQ(refused->status, 403);
}

TEST(WebSocketDial, BadURLsAndAnEndedContext) {
  // In turn: another scheme, no host, user info, port 0, a port over 65535, an unclosed bracket
  // and a port that is no number. The last also carries a query value that must not show up in the
  // error text.
  for (const char* url : {"http://127.0.0.1/", "ws://", "ws://user@127.0.0.1/", "ws://127.0.0.1:0/",
                          "ws://127.0.0.1:99999/", "ws://[::1/", "ws://127.0.0.1:x/v1/data?sig=secret"}) {
    auto ws = netx::DialWebSocket(base::Context(), url, {});
    ASSERT_FALSE(ws) << url;
    EXPECT_EQ(ws.error().Message().find("secret"), std::string::npos) << ws.error().Message();
  }
  // A listener that never answers the upgrade: the context's deadline ends
  // the dial.
  auto ln = netx::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  // The system completes the TCP connection from the listen queue although nothing accepts it, so
  // the dial gets as far as waiting for an answer.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  auto ws = netx::DialWebSocket(ctx, fmt::format("ws://127.0.0.1:{}/", (*ln)->LocalAddr().port), {});
  // Cancelled only once the dial has returned, so the error checked below is the deadline's.
  cancel();
  ASSERT_FALSE(ws);
  EXPECT_TRUE(base::Is(ws.error(), base::DeadlineExceeded())) << ws.error().Message();
}

TEST(WebSocketDial, WSSChecksTheCertificate) {
  testutil::TestCA ca;
  struct Case {
    const char* name;
    // Names given to IssueServer. The first case passes none and expects success, so the default
    // must cover 127.0.0.1.
    std::vector<std::string> names;
    bool trusted;
    bool ok;
  } cases[] = {
      {"issued for the address", {}, true, true},
      {"issued for another host", {"relay.example", "192.0.2.7"}, true, false},
      {"from another CA", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = ca.IssueServer(c.names);
    ServerOptions opts;
    netx::TLSServerConfig tls;
    tls.cert_pem = cert.cert_pem;
    tls.key_pem = cert.key_pem;
    opts.tls = tls;
    EchoServer s(opts);
    netx::WSDialConfig cfg;
    // A second TestCA is another root: the name on the certificate is right and only the issuer is
    // unknown to the client.
    cfg.tls.ca_pem = c.trusted ? ca.cert_pem() : testutil::TestCA().cert_pem();
    auto ws = netx::DialWebSocket(base::Context(), fmt::format("wss://127.0.0.1:{}/echo", s.serving.port()), cfg);
    ASSERT_EQ(ws.has_value(), c.ok) << (ws ? "" : ws.error().Message());
    if (!c.ok) continue;
    ASSERT_FALSE((*ws)->WriteMessage(netx::WSType::kText, "over tls"));
    auto m = (*ws)->ReadMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "over tls");
  }
}

TEST(WebSocketUpgrade, RefusalsAnswerWithTheirStatus) {
  EchoServer s;
  // 24 base64 characters, two of them padding, decode to the 16 bytes required; the short key
  // below, 8 characters with one of padding, gives only 5.
  const std::string good_key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string field;
  } cases[] = {
      {"a POST",
       "POST /echo HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           good_key + "\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405", "Allow: GET"},
      {"no upgrade", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400", ""},
      {"version 8",
       "GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
       "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: " +
           good_key + "\r\n\r\n",
       "HTTP/1.1 426", "Sec-WebSocket-Version: 13"},
      {"a short key",
       "GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: c2hvcnQ=\r\n\r\n",
       "HTTP/1.1 400", ""},
      // The RFC's own example: the answer carries its accept value.
      {"the RFC's example",
       "GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           good_key + "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "HTTP/1.1 101", "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = netx::DialTCP(base::Context(), "127.0.0.1", s.serving.port());
    ASSERT_TRUE(conn);
    ASSERT_FALSE((*conn)->Write(c.request));
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
    std::string got;
    char buf[4096];
    // One Read may return part of the header, so reading goes on to its blank line. An error, the
    // end of the stream or the 3-second deadline leaves what has arrived for the checks below.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    if (!c.field.empty()) {
      // The line end is part of the search, so the value must match whole: "Allow: GET, POST"
      // would not pass for "Allow: GET".
      EXPECT_NE(got.find(c.field + "\r\n"), std::string::npos) << got;
    }
    // Holds for the last case too, which offers permessage-deflate and is still accepted.
    EXPECT_EQ(got.find("Sec-WebSocket-Extensions"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace luram::httpx
