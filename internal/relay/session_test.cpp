// A connection of the relay driven step by step on one loop of the test's
// own, so that a stopping relay's calls land exactly where a race would put
// them.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <istream>
#include <memory>
#include <string>
#include <thread>

#include "internal/relay/core.h"
#include "internal/testutil/test_ca.h"

namespace luram::relay {
namespace {

using detail::Core;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs one handler of loop; false when none ran within a generous while.
bool RunOne(asio::io_context& loop) { return loop.run_one_for(std::chrono::seconds(10)) > 0; }

// Runs loop until done is set; false when it stalls first.
bool RunUntil(asio::io_context& loop, const bool& done) {
  while (!done) {
    if (!RunOne(loop)) return false;
  }
  return true;
}

// A relay's core with small caps, over TLS (true) or plain TCP.
void MakeCore(Core& core, bool tls) {
  core.logf = [](const std::string&) {};
  core.directory = NewMemoryDirectory();
  core.conns.Set(8, 4, "");
  core.handshakes.Set(8, 4, "");
  if (tls) {
    const testutil::CertAndKey ck = testutil::TestCA().IssueServer({"127.0.0.1"});
    core.tls.emplace(asio::ssl::context::tls_server);
    core.tls->use_certificate_chain(asio::buffer(ck.cert_pem));
    core.tls->use_private_key(asio::buffer(ck.key_pem), asio::ssl::context::pem);
  }
}

// A stopping relay takes its list of connections and tells each one, from
// its own thread, while the loops go on: a connection listed just before
// its upgrade is told after the upgrade gave its stream to the WebSocket
// session. Over plain TCP and over TLS (true), whose moved-from stream
// holds nothing at all.
class RelaySessionTest : public ::testing::TestWithParam<bool> {};

TEST_P(RelaySessionTest, AConnectionToldOfTheStopAfterItsUpgradeHandedTheStreamOn) {
  const bool tls = GetParam();
  Core core;
  MakeCore(core, tls);
  asio::io_context loop(1);
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> client(loop, client_tls);
  client.next_layer().connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept(asio::make_strand(loop));
  const char* why = "";
  auto slot = core.conns.Take("127.0.0.1", why);
  ASSERT_TRUE(slot) << why;
  (tls ? detail::StartTlsHTTP : detail::StartPlainHTTP)(core, std::move(accepted), "127.0.0.1", std::move(slot));
  if (tls) {
    bool shook = false;
    client.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      shook = true;
    });
    ASSERT_TRUE(RunUntil(loop, shook));
  }

  const std::string upgrade = "GET /v1/app?room=" + std::string(64, 'a') +
                              " HTTP/1.1\r\nHost: relay.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::streambuf answer;
  bool answered = false;
  auto talk = [&](auto& stream) {
    asio::async_write(stream, asio::buffer(upgrade),
                      [](boost::system::error_code ec, size_t) { EXPECT_FALSE(ec) << ec.message(); });
    asio::async_read_until(stream, answer, "\r\n", [&](boost::system::error_code ec, size_t) {
      EXPECT_FALSE(ec) << ec.message();
      answered = true;
    });
  };
  tls ? talk(client) : talk(client.next_layer());
  auto listed = core.Live();
  ASSERT_EQ(listed.size(), 1u);
  // The request is read and upgraded: the WebSocket session is listed too.
  while (core.LiveCount() < 2) ASSERT_TRUE(RunOne(loop));

  for (auto& s : listed) s->GoingAway();
  listed.clear();

  // The WebSocket session took the connection over: it answers the upgrade.
  ASSERT_TRUE(RunUntil(loop, answered));
  std::istream in(&answer);
  std::string status;
  std::getline(in, status);
  EXPECT_EQ(status.rfind("HTTP/1.1 101", 0), 0u) << status;

  for (auto& s : core.Live()) s->Shutdown();
  loop.restart();
  while (loop.poll() > 0) {
  }
  EXPECT_EQ(core.LiveCount(), 0u);
}

// A request the relay refuses before reading it whole gets its answer, and
// over TLS close_notify after it: the client can tell the whole answer from
// a cut one.
TEST_P(RelaySessionTest, ARequestRefusedUnreadIsAnsweredAndTheConnectionEndsCleanly) {
  const bool tls = GetParam();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"a request line that is no HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
      {"a header field without a colon", "GET / HTTP/1.1\r\nHost relay.test\r\n\r\n", "HTTP/1.1 400"},
      {"a length that is no number", "POST /v1/push HTTP/1.1\r\nHost: relay.test\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"a header past its limit",
       "GET / HTTP/1.1\r\nHost: relay.test\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 400"},
      {"a body past its limit", "POST /v1/push HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 70000\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    MakeCore(core, tls);
    core.limits.request_timeout = std::chrono::seconds(5);
    asio::io_context loop(1);
    tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::io_context client_io;
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> client(client_io, client_tls);
    client.next_layer().connect(acceptor.local_endpoint());
    const char* why = "";
    auto slot = core.conns.Take("127.0.0.1", why);
    ASSERT_TRUE(slot) << why;
    (tls ? detail::StartTlsHTTP : detail::StartPlainHTTP)(core, acceptor.accept(asio::make_strand(loop)), "127.0.0.1",
                                                          std::move(slot));
    // The relay's own timeouts end every connection, so the client's
    // blocking calls below end too.
    auto work = asio::make_work_guard(loop);
    std::thread server([&] { loop.run(); });
    struct Stop {
      asio::io_context& loop;
      std::thread& t;
      ~Stop() {
        loop.stop();
        t.join();
      }
    } stop{loop, server};

    boost::system::error_code ec;
    std::string answer;
    auto talk = [&](auto& stream) {
      asio::write(stream, asio::buffer(c.request), ec);
      ASSERT_FALSE(ec) << ec.message();
      asio::read(stream, asio::dynamic_buffer(answer), ec);
    };
    if (tls) {
      client.handshake(asio::ssl::stream_base::client, ec);
      ASSERT_FALSE(ec) << ec.message();
      talk(client);
    } else {
      talk(client.next_layer());
    }
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    // Over TLS, eof is close_notify; a bare close reads as a truncated
    // stream.
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, RelaySessionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace luram::relay
