/*
 * Drives the server from outside, over loopback sockets, TLS and an in-memory pipe. A test starts
 * a Running with a handler and options, sends bytes through Raw or a plain descriptor, then checks
 * the reply, whether the connection closed and the server's counters. Handlers and the log
 * callback run on the server's tasks, so what they share with the test body is an atomic, guarded
 * by a mutex or a base::Event, and is declared before the Running so that it outlives it. Upper
 * time bounds are loose for slow machines; lower ones sit a little under the configured limit.
 */
#include "internal/httpx/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/httpx/router.h"
#include "internal/netx/tcp.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/sockets.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/test_ca.h"

namespace luram::httpx {
namespace {

using namespace std::chrono_literals;
using testutil::ClosedOf;
using testutil::DialAny;

using Running = testutil::ServingHTTP;

// A raw client: sends bytes, reads what comes until the server closes or
// the time runs out.
struct Raw {
  // Dials from 127.0.0.1. The server trusts loopback peers, so a Raw is not closed to make room
  // for a newcomer; tests of that rule dial from other addresses with DialAny.
  explicit Raw(int port) {
    auto c = netx::DialTCP(base::Context(), "127.0.0.1", port);
    EXPECT_TRUE(c.has_value());
    conn = std::move(*c);
  }
  // Over TLS with tls, the client's configuration.
  Raw(int port, const std::shared_ptr<const netx::TLSContext>& tls) : Raw(port) {
    auto t = netx::TLSClient(std::move(conn), tls);
    // A base::Error is true when it holds an error, so EXPECT_FALSE around a call means that the
    // call succeeded. The same reading applies to Write, Shutdown and Router::Handle below.
    EXPECT_FALSE(t->Handshake(base::Context()));
    conn = std::move(t);
  }
  explicit Raw(std::unique_ptr<netx::Conn> c) : conn(std::move(c)) {}
  void Send(std::string_view s) { EXPECT_FALSE(conn->Write(s)); }
  // Reads until `until` appears (or the end); everything read.
  std::string ReadUntil(std::string_view until = "", std::chrono::milliseconds limit = 3000ms) {
    // The deadline is set once for the whole call, so a server that trickles bytes cannot stretch
    // the wait beyond limit.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + limit);
    char buf[4096];
    // got keeps what earlier calls read, so a marker already received returns at once without
    // reading. A test that waits for the same text again must clear got first. With an empty
    // marker the loop runs to the end of the stream or the deadline.
    while (until.empty() || got.find(until) == std::string::npos) {
      auto r = conn->Read(buf, sizeof buf);
      if (!r || *r == 0) {
        // Only a clean end of stream (a read of 0 bytes) counts as closed. A read that fails, by
        // the deadline for one, leaves it false, so a test that expects a close also fails when
        // the server merely stays silent.
        closed = r.has_value();
        break;
      }
      got.append(buf, *r);
    }
    return got;
  }
  std::unique_ptr<netx::Conn> conn;
  std::string got;
  bool closed = false;
};

// Joins stderr to the output, so a failed comparison shows the command's own message. The exit
// status is dropped: callers judge by the text alone.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

// Answers with the method, the path and the body, separated by spaces, which gives each test a
// marker to wait for. A body over 1 MiB (1 << 20 bytes) gets a 413, any other read failure a 400.
// With no body the trailing space stays: "GET /a " is 7 bytes.
void Echo(ResponseWriter& w, ServerRequest& r) {
  auto body = r.ReadAllBody(1 << 20);
  if (!body) {
    PlainError(w, body.error().SameAs(ErrBodyTooLarge()) ? 413 : 400, body.error().Message());
    return;
  }
  w.header().Set("Content-Type", "text/plain");
  (void)w.Write(r.method() + " " + r.path() + " " + *body);
}

TEST(Server, KeepAliveAndPipelining) {
  std::atomic<int> ports{0};
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    ports = r.remote_addr().port;
    Echo(w, r);
  });
  Raw c(s.port());
  // Three requests go out in one write, so bytes of the later ones can be read together with the
  // first. The server has to keep that surplus and parse it as the next request, across both a
  // counted and a chunked body.
  c.Send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  std::string got = c.ReadUntil("POST /c hi");
  EXPECT_NE(got.find("Content-Length: 7\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nGET /a "), std::string::npos) << got;
  EXPECT_NE(got.find("POST /b xyz"), std::string::npos) << got;
  EXPECT_NE(got.find("POST /c hi"), std::string::npos) << got;
  // No reply announces a close and the connection still counts as open, so all three were answered
  // on the one connection.
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_EQ(s.server().OpenConnections(), 1);
}

TEST(Server, MalformedRequestsGetPlainRepliesAndTheConnectionCloses) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  // Small enough that the X-Big field of 4000 bytes passes the limit, while the other requests in
  // the table stay below it and fail for their own reason.
  opts.max_header_bytes = 2048;
  Running s(
      [&](ResponseWriter& w, ServerRequest& r) {
        ++calls;
        Echo(w, r);
      },
      opts);
  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host
      {"GET x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Codings this server does not read: their bodies must not become the
      // next request.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked"
       "\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  // Each case needs a connection of its own, because the server closes it after the refusal.
  // Reading without a marker runs to that close, so got holds all that the server sent.
  for (const auto& c : cases) {
    Raw raw(s.port());
    raw.Send(c.request);
    std::string got = raw.ReadUntil();
    EXPECT_TRUE(got.starts_with(c.status)) << c.request.substr(0, 60) << " -> " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    // The search starts at offset 1 to skip the first status line. A second one would mean that
    // the bytes after the refused request were taken for a request and answered.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "one reply only: " << got;
    EXPECT_TRUE(raw.closed);
  }
  // The handler must not see any of these requests: they are refused while the header is parsed.
  EXPECT_EQ(calls, 0);
  // The server still serves others.
  Raw ok(s.port());
  ok.Send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(ok.ReadUntil("GET /fine").find("200 OK"), std::string::npos);
}

TEST(Server, BodyLimitAndUnreadBodiesCloseAfterTheReply) {
  Router router;
  // The filter refuses before the body is read.
  ASSERT_FALSE(router.Handle("POST /refuse", [](ResponseWriter& w, ServerRequest&) { PlainError(w, 401, "no"); }));
  ASSERT_FALSE(router.Handle("POST /small", WithBodyLimit(8, Echo)));
  Running s(router.AsHandler());
  struct Case {
    std::string request;
    const char* status;
  };
  // The chunked case has the same size as the counted one: the chunk size 14 is hexadecimal, so 20
  // bytes against a limit of 8. There the server learns the size only while reading, not from a
  // Content-Length.
  const Case cases[] = {
      {"POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x'), "HTTP/1.1 413"},
      {"POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'x') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 401"},
  };
  for (const auto& c : cases) {
    Raw raw(s.port());
    raw.Send(c.request);
    std::string got = raw.ReadUntil();
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    // The rest of a refused body may still be on its way. On a connection kept open those bytes
    // would be read as the next request line, so the reply has to announce the close.
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(raw.closed) << got;
  }
  // A body within the limit keeps the connection.
  Raw fits(s.port());
  // Exactly 8 bytes: the limit is inclusive, and a body read to its end leaves the connection
  // usable.
  fits.Send("POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n12345678");
  std::string got = fits.ReadUntil("12345678");
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
}

TEST(Server, ABodyReadWithoutALimitComesWhole) {
  Running s([](ResponseWriter& w, ServerRequest& r) {
    std::string body;
    // Smaller than the body, so the 20 bytes need at least three reads, for example 7, 7 and 6,
    // before the read of 0 that marks the end. Each read may return less than the buffer holds.
    char buf[7];
    for (;;) {
      auto got = r.ReadBody(buf, sizeof buf);
      if (!got) return PlainError(w, 400, got.error().Message());
      if (*got == 0) break;
      body.append(buf, *got);
    }
    (void)w.Write(body);
  });
  Raw c(s.port());
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  EXPECT_NE(c.ReadUntil("01234567890123456789").find("\r\n\r\n01234567890123456789"), std::string::npos);
}

TEST(Server, FramingPastItsCapsIsRefusedAndClosesTheConnection) {
  std::atomic<int> threw{0};
  ServerOptions opts;
  // Adds 1 for each log line that contains "threw", the word the server uses when an exception
  // leaves a handler.
  opts.log = [&](std::string_view line) { threw += line.find("threw") != std::string_view::npos; };
  Running s(Echo, opts);
  const std::string head = "POST /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_trailers;
  // 3000 fields of 8 bytes make 24,000 bytes. That is less than the 64 KiB which the single long
  // field exceeds, so many short fields have to be refused at a smaller total.
  for (int i = 0; i < 3000; ++i) many_trailers += "X-T: v\r\n";
  struct Case {
    const char* name;
    std::string request;  // never finished where the framing is endless
    const char* status;
  };
  // The endless cases stop in the middle of an extension or a field, so a server that waited for
  // the line end would hang instead of replying. The huge Content-Length sends one byte of body
  // and expects 413, not 400: the framing is valid, and the declared length alone exceeds Echo's 1
  // MiB.
  const Case cases[] = {
      {"endless chunk extension", head + "5;ext=" + std::string(256 * 1024, 'e'), "HTTP/1.1 400"},
      {"endless trailer", head + "5\r\nhello\r\n0\r\nX-T: " + std::string(256 * 1024, 't'), "HTTP/1.1 400"},
      {"trailer field over 64 KiB", head + "0\r\nX-T: " + std::string(70 * 1024, 't') + "\r\n\r\n", "HTTP/1.1 400"},
      {"many trailer fields", head + "0\r\n" + many_trailers + "\r\n", "HTTP/1.1 400"},
      {"chunk size past 64 bits", head + "ffffffffffffffffff\r\nx\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"huge Content-Length", "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000000000\r\n\r\nx",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    Raw raw(s.port());
    // The server may stop reading before the end of an endless piece.
    raw.conn->SetWriteDeadline(std::chrono::steady_clock::now() + 3s);
    (void)raw.conn->Write(c.request);
    std::string got = raw.ReadUntil();
    EXPECT_TRUE(got.starts_with(c.status)) << c.name << " -> " << got.substr(0, 80);
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(raw.closed) << c.name;
  }
  EXPECT_EQ(threw, 0) << "no parser error reaches the handler as an exception";
  // Framing within the caps still reads.
  Raw ok(s.port());
  // A quoted extension value and a trailer of 2000 bytes are legal framing, so the caps must not
  // refuse extensions or trailers as such.
  ok.Send(head + "5;name=\"v\"\r\nhello\r\n0\r\nX-T: " + std::string(2000, 't') + "\r\n\r\n");
  EXPECT_NE(ok.ReadUntil("hello").find("200 OK"), std::string::npos);
}

TEST(Server, AHandlersExceptionIsLoggedWithThePathCut) {
  std::mutex mu;
  std::string logged;
  ServerOptions opts;
  opts.log = [&](std::string_view line) {
    // The callback runs on a server task while the test body reads logged, hence the mutex. The
    // assignment copies the text out of the view.
    std::scoped_lock lock(mu);
    logged = line;
  };
  Running s([](ResponseWriter&, ServerRequest&) { throw std::runtime_error("boom"); }, opts);
  Raw raw(s.port());
  // 60,000 bytes of path still fit the default header limit of 64 KiB, so the request reaches the
  // handler. With the leading slash the path is 60,001 bytes, the number the log line has to give
  // in place of the full text.
  raw.Send("GET /" + std::string(60000, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(raw.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 500"));
  // The checks start as soon as the header of the 500 has arrived, so they rely on the server
  // logging the exception before it sends that reply.
  std::scoped_lock lock(mu);
  EXPECT_NE(logged.find("... (60001 bytes) threw: boom"), std::string::npos) << logged.substr(0, 400);
  EXPECT_LT(logged.size(), 400u);
}

TEST(Server, ContinueIsSentOnlyOnceTheHandlerReadsTheBody) {
  Router router;
  ASSERT_FALSE(
      router.Handle("POST /refuse", [](ResponseWriter& w, ServerRequest&) { PlainError(w, 401, "unauthorized"); }));
  ASSERT_FALSE(router.Handle("POST /echo", Echo));
  Running s(router.AsHandler());
  // Begins with a space because the method and path are put in front of it. The four bytes of the
  // body are held back, as a client that waits for the interim reply would do.
  const std::string head = " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  Raw refused(s.port());
  refused.Send("POST /refuse" + head);
  std::string got = refused.ReadUntil();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
  // The filter answered without reading the body, so the final status must come alone. An interim
  // 100 before it would have invited a body that nobody reads.
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;

  Raw accepted(s.port());
  accepted.Send("POST /echo" + head);
  got = accepted.ReadUntil("\r\n\r\n");
  // An exact match: Echo is blocked reading the body, so nothing but the interim reply can have
  // been sent yet. The body follows only after this check.
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  accepted.Send("body");
  got = accepted.ReadUntil("POST /echo body");
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
}

TEST(Server, SlowHeadersAreCutAndIdleConnectionsClosed) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  opts.idle_timeout = 300ms;
  Running s(Echo, opts);
  Raw slow(s.port());
  auto start = std::chrono::steady_clock::now();
  slow.Send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  // Sent about 100 ms into the 200 ms allowed. The limit covers the whole header block, so this
  // progress must not start it again; the cut is due near 200 ms, which the bounds of 190 ms and
  // 1500 ms enclose.
  slow.Send("Host: h\r\n");  // still inside the time, but the header never ends
  std::string got = slow.ReadUntil("", 3000ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(slow.closed);
  // A header that times out gets no reply at all, just the close.
  EXPECT_EQ(got, "");
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 190ms);

  Raw idle(s.port());
  idle.Send("GET /once HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("GET /once").find("200 OK"), std::string::npos);
  start = std::chrono::steady_clock::now();
  // The marker "never" does not occur in a reply, so this reads until the server closes. The
  // server began its 300 ms when it finished the reply, slightly before start was taken here,
  // which is why the lower bound is 250 ms.
  idle.ReadUntil("never", 3000ms);
  EXPECT_TRUE(idle.closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(Server, ZeroIdleTimeoutKeepsConnectionsWithoutLimit) {
  ServerOptions opts;
  // Zero has to mean "no limit". Taken as a plain duration it would be a deadline that has already
  // passed, and the second request 50 ms later would find the connection closed.
  opts.idle_timeout = base::Duration::zero();
  Running s(Echo, opts);
  Raw c(s.port());
  c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadUntil("GET /one").find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(50ms);
  c.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.ReadUntil("GET /two");
  EXPECT_NE(got.find("GET /two"), std::string::npos) << got;
  EXPECT_FALSE(c.closed);
}

// A client that stops sending its body, or stops reading the reply, holds
// its task only as long as the deadlines allow.
TEST(Server, StalledBodiesAndStalledReadersEndTheRequest) {
  ServerOptions opts;
  opts.body_read_timeout = 200ms;
  opts.write_timeout = 200ms;
  // Closed by the handler when its read or write returns an error, so the test can tell that the
  // handler itself was released and not merely that the client saw a close.
  base::Event body_failed, write_failed;
  Running s(
      [&](ResponseWriter& w, ServerRequest& r) {
        if (r.path() == "/body") {
          auto body = r.ReadAllBody(1 << 20);
          if (!body) body_failed.Close();
          PlainError(w, 400, "body");
          return;
        }
        const std::string piece(64 * 1024, 'x');
        for (int i = 0; i < 1024; ++i) {  // 64 MiB: more than any socket buffer
          if (w.Write(piece)) {
            write_failed.Close();
            return;
          }
        }
      },
      opts);

  Raw slow(s.port());
  // One byte of the ten declared. The handler waits for the other nine until body_read_timeout
  // ends the read.
  slow.Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nx");
  EXPECT_TRUE(body_failed.Wait(base::Context(), 3s));
  slow.ReadUntil("", 3000ms);
  EXPECT_TRUE(slow.closed);

  Raw stalled(s.port());
  // The client never reads this reply, so once the socket buffers are full the handler's Write
  // stops making progress, and write_timeout has to fail it.
  stalled.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(write_failed.Wait(base::Context(), 5s));
  // The count drops only after the handler has returned and its task has ended, so poll for up to
  // 2 seconds (100 times 20 ms) instead of checking once.
  for (int i = 0; i < 100 && s.server().OpenConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.server().OpenConnections(), 0);
}

// A connection from a chosen loopback address: the caps count per peer.
int DialFrom(const char* src, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, src, &from.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

TEST(Server, ConnectionCapsRefuseAFloodAndKeepServingOthers) {
  ServerOptions opts;
  opts.max_connections = 12;
  opts.max_connections_per_peer = 5;
  std::mutex mu;
  std::vector<std::string> log;
  opts.log = [&](std::string_view line) {
    std::scoped_lock lock(mu);
    log.emplace_back(line);
  };
  Running s(Echo, opts);
  std::vector<int> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(DialFrom("127.0.0.2", s.port()));
  // 40 connections from one address against a cap of 5 per peer leave 35 to be closed. The five
  // that stay are silent, yet as loopback peers they do not give way.
  EXPECT_EQ(ClosedOf(flood, 500ms), 35);
  EXPECT_LE(s.server().OpenConnections(), 5);
  {
    // Another peer is still served, at once.
    Raw ok(s.port());
    auto start = std::chrono::steady_clock::now();
    ok.Send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(ok.ReadUntil("GET /fine").find("200 OK"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // Waits for the Raw above to leave the count; otherwise it would still hold one of the places
  // reckoned with below.
  for (int i = 0; i < 100 && s.server().OpenConnections() > 5; ++i) std::this_thread::sleep_for(20ms);
  // The listener's cap holds across peers.
  std::vector<int> more;
  for (const char* peer : {"127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 5; ++i) more.push_back(DialFrom(peer, s.port()));
  }
  // Five of the 12 places are still held by the first peer, so 7 of these 10 connections fit and 3
  // are refused, although each peer is within its own cap of 5.
  EXPECT_EQ(ClosedOf(more, 500ms), 3);
  EXPECT_LE(s.server().OpenConnections(), 12);
  {
    std::scoped_lock lock(mu);
    int reports = 0;
    for (const auto& line : log) reports += line.find("refused") != std::string::npos;
    // 35 and then 3 connections were refused, all within the 30 seconds of kRefusedLogEvery, so
    // they share one line.
    EXPECT_EQ(reports, 1) << "reports are rate-limited";
  }
  for (int fd : flood) ::close(fd);
  for (int fd : more) ::close(fd);
}

// One GET over fd; true when it was answered 200 within the time.
bool Answered(int fd, std::chrono::milliseconds limit) {
  // Works with a handler that puts the path in its reply, as Echo does: "/owner" coming back marks
  // the answer as complete. MSG_NOSIGNAL turns a write to a closed connection into an error
  // instead of a SIGPIPE that would end the test program. The poll runs in slices of 20 ms so that
  // the time limit is checked between them.
  std::string req = "GET /owner HTTP/1.1\r\nHost: h\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  while (got.find("/owner") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 20};
    if (::poll(&p, 1, 20) != 1) continue;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

TEST(Server, OneHostOfManyAddressesCannotHoldTheListener) {
  // The addresses added next exist only in this network namespace. A /16 on the loopback device
  // makes every IPv4 address in it local, while the IPv6 /64 needs the explicit local route before
  // its other addresses can be used as sources.
  LURAM_IN_NET_NAMESPACE();
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.9.0.1/16 dev lo && "
                        "ip -6 addr add fd09::1/64 dev lo nodad && ip -6 route replace local fd09::/64 dev lo"),
            0);
  ServerOptions opts;
  opts.max_connections = 24;
  opts.max_connections_per_peer = 4;
  opts.trusted_peer = [](std::string_view ip) { return ip == "10.9.200.1"; };
  Running s(Echo, opts, "::");
  // Twenty addresses of one /64 share one peer's four connections.
  std::vector<int> v6;
  for (int i = 2; i < 22; ++i) v6.push_back(DialAny(fmt::format("fd09::{:x}", i), "fd09::1", s.port()));
  // 20 connections, each from its own address but all in fd09::/64, count as one peer: 4 stay and
  // 16 are closed.
  EXPECT_EQ(ClosedOf(v6, 500ms), 16);
  // A paired device's address, and loopback, hold connections that no
  // newcomer may take.
  std::vector<int> kept = {DialAny("10.9.200.1", "10.9.0.1", s.port()), DialAny("10.9.200.1", "10.9.0.1", s.port()),
                           DialAny("127.0.0.1", "127.0.0.1", s.port())};
  // Many IPv4 aliases, silent or trickling a body, fill the listener again
  // and again.
  std::vector<int> v4;
  for (int i = 1; i <= 120; ++i) {
    int fd = DialAny(fmt::format("10.9.{}.{}", 1 + i / 200, 1 + i % 200), "10.9.0.1", s.port());
    if (fd >= 0 && i % 2 == 0) {
      // A complete header with 1 of 1000 body bytes puts the handler into a wait for the client.
      // Such a connection has no request in hand by the server's rule and can be replaced, just
      // like the silent ones.
      std::string trickle = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nx";
      (void)::send(fd, trickle.data(), trickle.size(), MSG_NOSIGNAL);
    }
    v4.push_back(fd);
  }
  // A newcomer that no paired device used is let in all the same. The
  // listener takes connections in the order they came, so once it is
  // answered every one of the flood has met the caps: until then a loaded
  // machine may still be taking them, each one over the cap for the moment
  // that the one it replaced is closing.
  int owner = DialAny("10.9.100.1", "10.9.0.1", s.port());
  EXPECT_TRUE(Answered(owner, 1000ms));
  // Those closed for a newcomer leave as their tasks see it, which a loaded
  // machine (or ThreadSanitizer) runs late; none comes any more.
  for (int i = 0; i < 500 && s.server().OpenConnections() > 24; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LE(s.server().OpenConnections(), 24);
  // The protected ones were never closed for the flood.
  for (int fd : kept) EXPECT_TRUE(Answered(fd, 1000ms));
  for (int fd : v6) ::close(fd);
  for (int fd : v4) ::close(fd);
  for (int fd : kept) ::close(fd);
  ::close(owner);
}

TEST(Server, ABodyBelowItsRateOrPastTheRequestTimeIsCut) {
  struct Case {
    const char* name;
    base::Duration grace;
    int64_t rate;
    base::Duration total;
    bool cut;
  };
  // A zero switches its rule off, so each of the first two cases tests one rule. The client sends
  // a byte every 50 ms, or 20 a second: too few for a rate of 200 once 300 ms have passed, and
  // only about 12 of the 24 bytes are in after 600 ms. In the third case 20 a second beats the
  // required 10, and the 1.2 seconds needed are inside the 5.
  const Case cases[] = {
      {"below the rate after the grace", 300ms, 200, 0ms, true},
      {"past the total time", 0ms, 0, 600ms, true},
      {"at the rate, within the total", 300ms, 10, 5s, false},
  };
  for (const auto& c : cases) {
    ServerOptions opts;
    opts.body_grace = c.grace;
    opts.min_body_rate = c.rate;
    opts.max_request_time = c.total;
    base::Event failed;
    Running s(
        [&](ResponseWriter& w, ServerRequest& r) {
          auto body = r.ReadAllBody(1 << 20);
          if (!body) {
            // The event stands for a failure that BodyErrorStatus maps to 408, so a body that
            // fails for another reason does not count as cut by these limits.
            if (BodyErrorStatus(body.error()) == 408) failed.Close();
            return PlainError(w, 408, body.error().Message());
          }
          (void)w.Write("got " + *body);
        },
        opts);
    Raw slow(s.port());
    // Twenty bytes a second for 1.2 s: 24 bytes.
    slow.Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 24\r\n\r\n");
    // The wait on the event is also the 50 ms pause between bytes, and it ends the loop as soon as
    // the handler's read has failed. The steady trickle always makes progress, so
    // body_read_timeout cannot be what ends it.
    for (int i = 0; i < 24 && !failed.Wait(base::Context(), 50ms); ++i) {
      if (slow.conn->Write("x")) break;
    }
    std::string got = slow.ReadUntil("\r\n\r\n", 2000ms);
    if (c.cut) {
      EXPECT_TRUE(failed.Wait(base::Context(), 10ms)) << c.name;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << c.name << ": " << got;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << c.name << ": " << got;
    }
  }
}

// A flood that leaves no thread to start: each connection is closed, and
// reported at most once in a while. Run in a child process of its own that
// gives up root, so that its limit of one task holds and touches nothing
// else.
TEST(ServerDeathTest, ConnectionsThatGetNoTaskAreReportedOnceInAWhile) {
  // In this style the child runs the test program afresh up to EXPECT_EXIT instead of continuing
  // from a fork, which is unreliable once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    // The group goes first, since after setuid the process may no longer change it. Giving up root
    // matters because Linux does not apply RLIMIT_NPROC to a privileged process. Codes 2 and 3
    // tell a failed set-up from a failed check, which exits with 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    ServerOptions opts;
    std::mutex mu;
    std::vector<std::string> log;
    opts.log = [&](std::string_view line) {
      std::scoped_lock lock(mu);
      log.emplace_back(line);
    };
    int closed = 0, lines = 0;
    {
      // Started before the limit is lowered, since the server needs threads of its own to accept
      // connections. After that no further thread can start, so each accepted connection fails to
      // get a task.
      Running s(Echo, opts);
      rlimit none{};
      getrlimit(RLIMIT_NPROC, &none);
      rlimit was = none;
      // Only the soft limit is lowered. The hard one stays, so the process can restore the old
      // value without privileges.
      none.rlim_cur = 1;
      if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(3);
      std::vector<int> flood;
      // 20 connections are below the default cap of 64 per peer, so a close here comes from the
      // missing task and not from a cap.
      for (int i = 0; i < 20; ++i) flood.push_back(DialFrom("127.0.0.5", s.port()));
      closed = ClosedOf(flood, 1000ms);
      (void)setrlimit(RLIMIT_NPROC, &was);
      for (int fd : flood) ::close(fd);
      // Declared after s, so it is released before the Server is destroyed. The log callback takes
      // the same mutex, and holding it during the destructor could block a task that is being
      // joined.
      std::scoped_lock lock(mu);
      for (const auto& line : log) {
        lines += line.starts_with("http: cannot serve 127.0.0.5:");
        fprintf(stderr, "%s\n", line.c_str());
      }
    }
    fprintf(stderr, "closed %d, lines %d\n", closed, lines);
    // Ends the child at once, without exit handlers or static destructors; the exit code carries
    // the result to EXPECT_EXIT.
    _exit(closed == 20 && lines == 1 ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Threads of this process that carry name.
int ThreadsNamed(const std::string& name) {
  // Counts over the whole process, so a test that uses it must be the only one with a server
  // running. A thread that ends during the walk cannot be opened and is skipped. Linux keeps 15
  // bytes of a thread's name, so a longer name would not match. The result is a snapshot, best
  // polled through Eventually.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Waits (a little) until cond holds.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
  // The condition is tested before the clock, so one that already holds returns at once, and one
  // that comes true during the last sleep still counts.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A kept-alive connection that pauses gives its task back and waits with
// the other idle ones; when the client sends again it is served on a new
// task, as many times as it pauses. A connection without a socket keeps
// its task and is served all the same.
TEST(Server, IdleConnectionsWaitWithoutATaskAndAreServedAgain) {
  testutil::TestCA ca;
  auto ck = ca.IssueServer();
  netx::TLSClientConfig ccfg;
  ccfg.server_name = "127.0.0.1";
  ccfg.ca_pem = ca.cert_pem();
  auto client_tls = netx::NewClientTLS(ccfg);
  ASSERT_TRUE(client_tls.has_value());
  enum Kind { kTCP, kTLS, kPipe };
  // The pipe has no socket that the idle task could wait on, so it covers the case where Park has
  // to decline. TLS and plain TCP both have one and are expected to park.
  for (Kind kind : {kTCP, kTLS, kPipe}) {
    SCOPED_TRACE(kind);
    ServerOptions opts;
    opts.park_after = 20ms;
    if (kind == kTLS) {
      netx::TLSServerConfig tls;
      tls.cert_pem = ck.cert_pem;
      tls.key_pem = ck.key_pem;
      opts.tls = tls;
    }
    Running s(Echo, opts);
    std::unique_ptr<Raw> c;
    if (kind == kPipe) {
      auto [ours, theirs] = netx::Pipe();
      ASSERT_FALSE(s.server().ServeConn(base::Context(), std::move(theirs)));
      c = std::make_unique<Raw>(std::move(ours));
    } else if (kind == kTLS) {
      c = std::make_unique<Raw>(s.port(), *client_tls);
    } else {
      c = std::make_unique<Raw>(s.port());
    }
    // The number of parked connections expected between requests. The one connection is either
    // parked without a task or holds exactly one, so the tasks to expect are 1 - parked.
    const int parked = kind == kPipe ? 0 : 1;
    for (int round = 0; round < 3; ++round) {
      std::string path = "/r" + std::to_string(round);
      // Without this, the "200 OK" of an earlier round would satisfy the check below.
      c->got.clear();
      c->Send("POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok");
      std::string got = c->ReadUntil("POST " + path + " ok");
      EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
      // Checked in each of the three rounds, so a connection that was woken and served has to park
      // again and its last task has to end, not just the first time. Polled because parking waits
      // for park_after and the task then needs a moment to finish.
      EXPECT_TRUE(Eventually([&] {
        return s.server().ParkedConnections() == parked && ThreadsNamed("http-conn") == 1 - parked;
      })) << "parked "
          << s.server().ParkedConnections() << ", tasks " << ThreadsNamed("http-conn");
      EXPECT_EQ(s.server().OpenConnections(), 1);
    }
    // A request in two pieces, the second after the connection parked.
    c->got.clear();
    // On a socket this first piece is what wakes the parked connection. The rest comes 60 ms
    // later, three times park_after, and the request parses only if the bytes already read were
    // kept.
    c->Send("GET /split HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(60ms);
    c->Send("st: h\r\n\r\n");
    EXPECT_NE(c->ReadUntil("GET /split").find("200 OK"), std::string::npos) << c->got;
    EXPECT_FALSE(c->closed);
  }
}

// A parked connection still ends at its idle deadline, when its client
// leaves, and at Shutdown or Close (promptly, with nothing running); it
// counts under the caps as long as it is open.
TEST(Server, ParkedConnectionsKeepTheirLimits) {
  ServerOptions opts;
  opts.park_after = 20ms;
  opts.idle_timeout = 300ms;
  {
    Running s(Echo, opts);
    Raw idle(s.port());
    idle.Send("GET /once HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(idle.ReadUntil("GET /once").find("200 OK"), std::string::npos);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return s.server().ParkedConnections() == 1; }));
    idle.ReadUntil("never", 3000ms);
    EXPECT_TRUE(idle.closed);
    // Parking after 20 ms must not extend the wait: the deadline of 300 ms travels with the
    // connection as idle_by and still counts from the end of the reply.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_TRUE(Eventually([&] { return s.server().OpenConnections() == 0; }));
  }

  // Long enough that idleness cannot be what closes a connection in the rest of the test.
  opts.idle_timeout = 10s;
  opts.max_connections_per_peer = 2;
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "Shutdown" : "Close");
    Running s(Echo, opts);
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<Raw>(s.port()));
      held.back()->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_NE(held.back()->ReadUntil("GET /hold").find("200 OK"), std::string::npos);
    }
    ASSERT_TRUE(Eventually([&] { return s.server().ParkedConnections() == 2; }));
    int over = DialFrom("127.0.0.1", s.port());
    EXPECT_EQ(ClosedOf({over}, 300ms), 1) << "parked connections count under the cap";
    ::close(over);
    // A client that leaves while parked gives its place back.
    held.pop_back();
    EXPECT_TRUE(Eventually([&] { return s.server().OpenConnections() == 1; }));
    held.push_back(std::make_unique<Raw>(s.port()));
    held.back()->Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(held.back()->ReadUntil("GET /again").find("200 OK"), std::string::npos);
    ASSERT_TRUE(Eventually([&] { return s.server().ParkedConnections() == 2; }));

    auto start = std::chrono::steady_clock::now();
    if (shutdown) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
      EXPECT_FALSE(s.server().Shutdown(ctx));
    } else {
      s.server().Close();
    }
    // Well below the idle timeout of 10 seconds, so the stop does not wait for parked clients.
    // Both counts are read without polling, because Shutdown and Close return only after the
    // connections are gone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(s.server().OpenConnections(), 0);
    EXPECT_EQ(s.server().ParkedConnections(), 0);
    for (auto& c : held) {
      c->ReadUntil("never", 1000ms);
      EXPECT_TRUE(c->closed);
    }
  }
}

TEST(Server, ThePeerGoneTaskIsTheServersOwn) {
  base::Event entered, ended;
  // Held by pointer so that the test can destroy the server with reset() and look at the threads
  // afterwards.
  auto s = std::make_unique<Running>([&](ResponseWriter&, ServerRequest& r) {
    entered.Close();
    if (r.context().WaitDone(10s)) ended.Close();
  });
  Raw c(s->port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered.Wait(base::Context(), 2s));
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("peer-gone") == 1; }));
  // The handler neither reads nor writes at this point, so the only way it can learn of the close
  // is through its Context, which the watcher ends.
  c.conn->Close();
  EXPECT_TRUE(ended.Wait(base::Context(), 2s)) << "the client's leaving was not seen";
  s.reset();
  // Not polled on purpose: the watcher's thread must already be joined when the server's
  // destructor returns.
  EXPECT_EQ(ThreadsNamed("peer-gone"), 0) << "the watcher's task outlived its server";
}

TEST(Server, StreamsChunkedAndEndsTheContextWhenTheClientLeaves) {
  base::Event handler_saw_end;
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    w.header().Set("Content-Type", "text/event-stream");
    (void)w.Write("first\n");
    (void)w.Flush();
    r.context().WaitDone(5s);
    if (r.context().Err()) handler_saw_end.Close();
  });
  Raw c(s.port());
  c.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.ReadUntil("first\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  // The flush sends the reply before its length is known, which calls for chunked framing.
  // "first\n" is 6 bytes, hence the chunk size 6.
  EXPECT_NE(got.find("6\r\nfirst\n\r\n"), std::string::npos) << got;
  c.conn->Close();
  c.conn.reset();
  EXPECT_TRUE(handler_saw_end.Wait(base::Context(), 2s));
}

TEST(Server, HeadAnswersWithoutBody) {
  Router router;
  ASSERT_FALSE(router.Handle("GET /doc", [](ResponseWriter& w, ServerRequest&) { (void)w.Write("twelve bytes"); }));
  Running s(router.AsHandler());
  Raw c(s.port());
  // The GET in the same write shows that the HEAD reply was framed correctly: a stray body after
  // its header would sit in front of the second status line. The length promised is that of the
  // GET's body, 12 bytes.
  c.Send("HEAD /doc HTTP/1.1\r\nHost: h\r\n\r\nGET /doc HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.ReadUntil("twelve bytes");
  // The HEAD reply carries the length and no body; the GET after it parses.
  size_t second = got.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << got;
  std::string head = got.substr(0, second);
  EXPECT_NE(head.find("Content-Length: 12"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

// A body shorter than its declared length must end the connection: kept
// open, the client would read the next reply as the rest of this body.
TEST(Server, ABodyShortOfItsContentLengthClosesTheConnection) {
  // flush_first covers a header that is already on the wire when the handler falls short, so the
  // server can no longer correct the length and can only close.
  struct Case {
    const char* name;
    std::string_view body;
    bool flush_first;
  } cases[] = {
      {"nothing written", "", false},
      {"part written", "abcd", false},
      {"part flushed, then returns", "abcd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running s([&](ResponseWriter& w, ServerRequest& r) {
      if (r.path() != "/short") {
        (void)w.Write("next");
        return;
      }
      w.header().Set("Content-Length", "10");
      if (c.flush_first) (void)w.Flush();
      (void)w.Write(c.body);
    });
    Raw cl(s.port());
    // The second request is already waiting when the first handler returns, so a server that kept
    // the connection would answer it.
    cl.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got = cl.ReadUntil();
    EXPECT_TRUE(cl.closed) << got;
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos) << got;
    // What follows the header must be exactly the bytes written, with neither padding up to 10 nor
    // a reply to /next.
    EXPECT_EQ(got.substr(end + 4), c.body);
  }
}

TEST(Server, HijackHandsOverTheConnectionWithReadAheadBytes) {
  Running s([](ResponseWriter& w, ServerRequest&) {
    auto c = w.Hijack();
    ASSERT_TRUE(c.has_value());
    (void)(*c)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    char buf[16];
    std::string got;
    // "early" was sent together with the header, so the server may have read it already. The
    // connection handed over has to return those bytes first, and a single Read may give fewer
    // than five.
    while (got.size() < 5) {
      auto r = (*c)->Read(buf, sizeof buf);
      if (!r || *r == 0) break;
      got.append(buf, *r);
    }
    (void)(*c)->Write("echo:" + got);
    (*c)->Close();
  });
  Raw c(s.port());
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\n\r\nearly");
  std::string got = c.ReadUntil("echo:early");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_NE(got.find("echo:early"), std::string::npos) << got;
}

// Hijacked connections that hold a listener full: those still unproven
// (a WebSocket before its sign-in) give way to a newcomer, the oldest first,
// unless a trusted peer holds them; proven ones do not.
TEST(Server, UnprovenHijackedConnectionsGiveWayToANewcomer) {
  LURAM_IN_NET_NAMESPACE();
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.9.0.1/16 dev lo"), 0);
  struct Case {
    const char* path;
    const char* from;
    bool newcomer_in;
  };
  // The holders differ in one respect at a time. Unproven ones from an ordinary address give way;
  // the same connections proven do not, nor do unproven ones from loopback, which is trusted.
  for (const Case& c : {Case{"/unproven", "10.9.1.1", true}, Case{"/proven", "10.9.1.1", false},
                        Case{"/unproven", "127.0.0.1", false}}) {
    ServerOptions opts;
    opts.max_connections = 4;
    Running s(
        [](ResponseWriter& w, ServerRequest& r) {
          if (r.path() == "/owner") return Echo(w, r);
          auto conn = w.Hijack();
          ASSERT_TRUE(conn.has_value());
          netx::Conn* raw = conn->get();
          // mark is declared after conn and so destroyed first. Once it is gone evict is not
          // called any more, which keeps raw from being used after its connection. The mark is
          // also set before the 101 goes out, so a client that has seen the 101 knows its
          // connection is marked.
          Unproven mark = MarkUnproven(r.context(), [raw] { raw->Close(); });
          if (r.path() == "/proven") mark.Proven();
          (void)raw->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
          char b;
          // Holds the connection until the client leaves or evict closes it. Either one ends the
          // Read and lets the handler return.
          while (true) {
            auto got = raw->Read(&b, 1);
            if (!got || *got == 0) break;
          }
        },
        opts, "0.0.0.0");
    // A loopback source is paired with a loopback destination, and the 10.9 addresses with each
    // other.
    const std::string to = std::string(c.from).starts_with("127.") ? "127.0.0.1" : "10.9.0.1";
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(DialAny(c.from, to, s.port()));
      std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", c.path);
      ASSERT_EQ(::send(held.back(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
      // Waiting for each upgrade makes sure that all four places are taken and marked before the
      // newcomer dials, and that held[0] is the oldest.
      char buf[64];
      ASSERT_GT(::recv(held.back(), buf, sizeof buf, 0), 0) << "no upgrade";
    }
    int owner = DialAny("10.9.2.1", "10.9.0.1", s.port());
    EXPECT_EQ(Answered(owner, 2000ms), c.newcomer_in) << c.path << " from " << c.from;
    if (c.newcomer_in) {
      EXPECT_EQ(ClosedOf({held[0]}, 2000ms), 1) << "the oldest gave way";
      EXPECT_EQ(ClosedOf({held[1], held[2], held[3]}, 200ms), 0);
    }
    ::close(owner);
    for (int fd : held) ::close(fd);
  }
}

TEST(Server, HandlerHeaderValuesCannotSplitTheReply) {
  Running s([](ResponseWriter& w, ServerRequest&) {
    w.header().Set("X-Name", "a\r\nSet-Cookie: evil=1");
    w.WriteHeader(204);
  });
  Raw c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.ReadUntil("\r\n\r\n");
  // Looks for the field at the start of a line. How the server treats the bad value is left open,
  // as long as the line break inside it does not begin a new header field.
  EXPECT_EQ(got.find("\r\nSet-Cookie"), std::string::npos) << got;
}

TEST(Server, ShutdownLetsRunningRequestsFinish) {
  base::Event entered, release;
  Running s([&](ResponseWriter& w, ServerRequest&) {
    entered.Close();
    release.Wait(base::Context(), 5s);
    (void)w.Write("done");
  });
  Raw busy(s.port());
  Raw idle(s.port());
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered.Wait(base::Context(), 2s));
  base::Error shut_err;
  // Shutdown blocks until the busy request ends, and that waits for release below, so it needs a
  // thread of its own. shut_err is read only after Join, which orders the two accesses.
  base::Thread shut("shutdown", [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
    shut_err = s.server().Shutdown(ctx);
  });
  EXPECT_TRUE(s.served().Wait(base::Context(), 2s));
  EXPECT_TRUE(base::Is(s.serve_err(), ErrServerClosed()));
  // Comes before release on purpose: the idle connection has to close while the other request is
  // still running, not after it.
  idle.ReadUntil("", 2000ms);
  EXPECT_TRUE(idle.closed);
  release.Close();
  std::string got = busy.ReadUntil();
  shut.Join();
  EXPECT_FALSE(shut_err) << shut_err.Message();
  EXPECT_NE(got.find("done"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(busy.closed);
}

TEST(Server, ShutdownEndsConnectionsWithNoRequestRunningAtOnce) {
  base::Event busy_entered, body_failed;
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    if (r.path() == "/pair") {
      // The client sends one byte of its body and holds the rest.
      if (!r.ReadAllBody(1 << 20)) body_failed.Close();
      return;
    }
    if (r.path() == "/busy") {
      busy_entered.Close();
      std::this_thread::sleep_for(200ms);
    }
    (void)w.Write("done");
  });
  Raw silent(s.port());
  Raw half_header(s.port());
  half_header.Send("GET / HTTP/1.1\r\nHo");
  Raw half_body(s.port());
  half_body.Send("POST /pair HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n{");
  Raw kept(s.port());
  kept.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  kept.ReadUntil("done");
  // Covers a connection that has completed one request and is part-way through the header of the
  // next. It has no request running either, so it must end at once.
  kept.Send("GET /again HTTP/1.1\r\nHo");
  Raw busy(s.port());
  busy.Send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(busy_entered.Wait(base::Context(), 2s));
  // All five must have been accepted first. One still queued at the listener when Shutdown begins
  // would not test how an open connection is ended.
  ASSERT_TRUE(Eventually([&] { return s.server().OpenConnections() == 5; }));
  std::this_thread::sleep_for(50ms);  // the body's first byte is read

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.server().Shutdown(ctx));
  // The bound leaves room for the 200 ms of /busy but lies far below the 10 seconds of ctx and the
  // default header and body timeouts, so waiting for one of the stalled clients would fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a client held the stop";
  EXPECT_TRUE(body_failed.IsClosed());
  for (Raw* c : {&silent, &half_header, &half_body, &kept}) {
    c->ReadUntil("", 1000ms);
    EXPECT_TRUE(c->closed);
  }
  EXPECT_NE(busy.ReadUntil().find("done"), std::string::npos) << "a running request was cut";
}

TEST(Server, ShutdownEndsLongStreamsAtOnceAndLetsOthersFinish) {
  base::Event streaming, busy_entered, stream_ended;
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    if (r.path() == "/events") {
      // Without the mark Shutdown would treat this as an ordinary request and leave it to finish,
      // and the handler would sit in WaitDone for its full 10 seconds.
      EndOnShutdown(r.context());
      (void)w.Flush();
      streaming.Close();
      if (r.context().WaitDone(10s)) stream_ended.Close();
      return;
    }
    busy_entered.Close();
    std::this_thread::sleep_for(200ms);
    (void)w.Write("done");
  });
  Raw events(s.port());
  events.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(streaming.Wait(base::Context(), 2s));
  Raw busy(s.port());
  busy.Send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(busy_entered.Wait(base::Context(), 2s));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.server().Shutdown(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(stream_ended.IsClosed());
  EXPECT_NE(busy.ReadUntil().find("done"), std::string::npos);
}

TEST(Server, CloseEndsHijackedConnections) {
  base::Event hijacked, ended;
  auto s = std::make_unique<Running>([&](ResponseWriter& w, ServerRequest& r) {
    auto c = w.Hijack();
    ASSERT_TRUE(c.has_value());
    hijacked.Close();
    // The handler waits on its Context and not on the connection it took over, so Close has to end
    // that Context as well. The hijacked connection stays open in c until then.
    if (r.context().WaitDone(10s)) ended.Close();
  });
  Raw c(s->port());
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(hijacked.Wait(base::Context(), 2s));
  // A hijacked connection keeps its place in the count while its handler runs.
  EXPECT_EQ(s->server().OpenConnections(), 1);
  auto start = std::chrono::steady_clock::now();
  s->server().Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(ended.IsClosed());
}

TEST(Server, ShutdownDeadlineClosesStreamsThatDoNotEnd) {
  Running s([&](ResponseWriter& w, ServerRequest& r) {
    (void)w.Flush();
    // Not marked with EndOnShutdown, so Shutdown first leaves it to finish. When the 100 ms of ctx
    // are over, the server closes it, which must end this wait long before its 10 seconds.
    r.context().WaitDone(10s);
  });
  Raw c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  c.ReadUntil("\r\n\r\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  auto start = std::chrono::steady_clock::now();
  base::Error err = s.server().Shutdown(ctx);
  // The deadline is reported even though the connections were then closed and joined, so a caller
  // can tell a forced stop from a clean one.
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(s.server().OpenConnections(), 0);
}

TEST(Server, MarksReachTheRequestContext) {
  ServerOptions opts;
  opts.marks.relayed = true;
  // Both start at the opposite of what is expected, so the test also fails when the handler does
  // not run. The client dials from loopback, yet the relayed mark must keep the request from
  // counting as local.
  std::atomic<bool> relayed{false}, local{true};
  Running s(
      [&](ResponseWriter& w, ServerRequest& r) {
        relayed = netx::MarksOf(r.context()).relayed;
        local = IsLocalSurface(r);
        w.WriteHeader(204);
      },
      opts);
  Raw c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(relayed);
  EXPECT_FALSE(local);
}

// Over HTTPS with curl: the versions the app may use, keep-alive across
// requests, and a JSON reply.
class HTTPS : public testing::Test {
 protected:
  void SetUp() override {
    auto ck = ca_.IssueServer();
    testutil::WriteFile(dir_.Join("ca.pem"), ca_.cert_pem());
    ServerOptions opts;
    netx::TLSServerConfig tls;
    tls.cert_pem = ck.cert_pem;
    tls.key_pem = ck.key_pem;
    opts.tls = tls;
    server_ = std::make_unique<Running>(
        [this](ResponseWriter& w, ServerRequest& r) {
          {
            std::scoped_lock lock(mu_);
            // Connections open at the same time have different client ports, so the size of the
            // set stands for the number of connections used. Handlers run on several tasks, hence
            // the lock.
            conns_.insert(r.remote_addr().port);
          }
          w.header().Set("Content-Type", "application/json; charset=utf-8");
          (void)w.Write(R"({"path":")" + r.path() + "\"}\n");
        },
        opts);
  }
  // Each character of paths other than a space becomes one URL: "ab" asks for /a and /b in a
  // single curl run, which can reuse its connection for the second.
  std::string Curl(const std::string& flags, const std::string& paths) {
    std::string urls;
    for (char c : paths) {
      if (c == ' ') continue;
      urls += " https://127.0.0.1:" + std::to_string(server_->port()) + "/" + c;
    }
    return RunCommand("curl -sS --max-time 10 --cacert " + dir_.Join("ca.pem") + " " + flags + urls);
  }
  testutil::TestCA ca_;
  testutil::TempDir dir_;
  size_t Connections() {
    std::scoped_lock lock(mu_);
    return conns_.size();
  }
  std::mutex mu_;
  std::set<int> conns_;
  // Declared last so that it is destroyed first: its connection tasks are joined before the mutex
  // and the set that the handler uses go away.
  std::unique_ptr<Running> server_;
};

TEST_F(HTTPS, CurlWithTLS12And13OnOneKeptAliveConnection) {
  EXPECT_EQ(Curl("--tlsv1.2 --tls-max 1.2", "ab"), "{\"path\":\"/a\"}\n{\"path\":\"/b\"}\n");
  EXPECT_EQ(Curl("--tlsv1.3", "c"), "{\"path\":\"/c\"}\n");
  // Three requests but two ports: the first curl run sent both of its requests over one
  // connection, and the second run opened another.
  EXPECT_EQ(Connections(), 2u);
}

TEST_F(HTTPS, PlainHTTPOnTheTLSPortIsDropped) {
  Raw c(server_->port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.ReadUntil();
  // The request bytes are not a TLS handshake, so they must not reach the handler. What the server
  // sends back, if anything, is not checked beyond the missing 200.
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
  // Still serving.
  EXPECT_EQ(Curl("", "d"), "{\"path\":\"/d\"}\n");
}

}  // namespace
}  // namespace luram::httpx
