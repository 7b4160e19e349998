// A request body that the server's pace rules or its connection end: the
// handler learns that it was cut, not that its data is wrong, and keeps
// learning so on every later read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "internal/base/sync.h"
#include "internal/httpx/handler.h"
#include "internal/httpx/server.h"
#include "internal/netx/tcp.h"
#include "internal/testutil/serving.h"

namespace luram::httpx {
namespace {

using namespace std::chrono_literals;

// What the handler saw of its body.
struct Seen {
  std::mutex mu;
  std::string first, again;  // the errors of the first failed read and of one after it
  bool cut = false;          // BodyCut of the first
};

// The status line and everything after it that came within 3 s.
std::string Exchange(int port, std::string_view sent, bool close_write) {
  auto c = netx::DialTCP(base::Context(), "127.0.0.1", port);
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return "";
  auto& conn = *c;
  EXPECT_FALSE(conn->Write(sent));
  if (close_write) EXPECT_FALSE(conn->CloseWrite());
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(BodyCut, EachRuleAndTheConnectionCutTheBodyAsSuch) {
  const std::string length = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n12345";
  const std::string chunked = "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12";
  const std::string whole = "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\n12345";
  const std::string slow = "http: request body too slow", cut = "http: request body cut short";
  struct Case {
    const char* name;
    base::Duration grace;
    int64_t rate;
    base::Duration total, stall;
    std::string sent;
    bool close_write;
    int status;
    std::string error;  // "" for a body read whole
  };
  const Case cases[] = {
      {"below its rate after the grace", 200ms, 1000, 0ms, 10s, length, false, 408, slow},
      {"past the request's total time", 0ms, 0, 400ms, 10s, length, false, 408, slow},
      {"no byte for the read timeout", 0ms, 0, 0ms, 300ms, length, false, 408, slow},
      {"its connection ended before its length", 0ms, 0, 0ms, 10s, length, true, 400, cut},
      {"its connection ended inside a chunk", 0ms, 0, 0ms, 10s, chunked, true, 400, cut},
      {"whole within every rule", 200ms, 10, 5s, 1s, whole, false, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.body_grace = c.grace;
    opts.min_body_rate = c.rate;
    opts.max_request_time = c.total;
    opts.body_read_timeout = c.stall;
    Seen seen;
    testutil::ServingHTTP s(
        [&](ResponseWriter& w, ServerRequest& r) {
          auto body = r.ReadAllBody(1 << 20);
          if (body) return (void)w.Write("whole");
          char b[16];
          auto again = r.ReadBody(b, sizeof b);
          {
            std::scoped_lock lock(seen.mu);
            seen.first = body.error().Message();
            seen.again = again ? "a read after it succeeded" : again.error().Message();
            seen.cut = BodyCut(body.error());
          }
          PlainError(w, BodyErrorStatus(body.error()), body.error().Message());
        },
        opts);
    const std::string got = Exchange(s.port(), c.sent, c.close_write);
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << got;
    std::scoped_lock lock(seen.mu);
    EXPECT_EQ(seen.first, c.error);
    if (c.error.empty()) continue;
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    EXPECT_TRUE(seen.cut);
    EXPECT_EQ(seen.again, c.error) << "a later read tells the same";
  }
}

}  // namespace
}  // namespace luram::httpx
