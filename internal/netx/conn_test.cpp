/*
 * Puts IPv4 TCP, IPv6 TCP and the in-memory pipe through one shared set of behaviour checks, and
 * tests address text, context marks, TCP listeners and read-ahead replay on their own. The shared
 * tests take a connected pair and treat its first end as the one under test, the second as the
 * peer. Blocking calls run on a helper thread while the main thread changes a deadline, closes an
 * end or cancels a context. Plain variables written by a helper are read only after its Join. The
 * short sleeps give a helper time to block before the main thread acts.
 */
#include "internal/netx/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/netx/tcp.h"

namespace luram::netx {
namespace {

using namespace std::chrono_literals;

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The table has forms that need rewriting (mapped, upper case, uncompressed), forms already
// canonical, and text that is no address. "1.2.3" is there because inet_aton would take it as a
// short IPv4 form, while here it has to give "".
TEST(CanonicalIP, Forms) {
  struct Case {
    const char* in;
    const char* want;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::FFFF:192.168.1.7", "192.168.1.7", false},
      {"0:0:0:0:0:0:0:1", "::1", true},
      {"127.9.8.7", "127.9.8.7", true},
      {"fe80::1%eth0", "fe80::1%eth0", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"localhost", "", false},
      {"1.2.3", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalIP(c.in), c.want) << c.in;
    EXPECT_EQ(IsLoopbackIP(c.in), c.loopback) << c.in;
  }
  // Only IPv6 gets brackets, which keep its colons apart from the port's. With neither an IP nor a
  // text, the network name is all that is printed and the port is dropped.
  EXPECT_EQ((Addr{"tcp", "::1", 80}).String(), "[::1]:80");
  EXPECT_EQ((Addr{"tcp", "10.0.0.1", 8}).String(), "10.0.0.1:8");
  EXPECT_EQ((Addr{"relay", "", 0}).String(), "relay");
}

// A child context adds to its parent's marks and does not replace them: {true, false} joined with
// {false, true} gives {true, true}. The parent a still reads {true, false} after b was made from
// it.
TEST(Marks, JoinThroughContexts) {
  base::Context ctx;
  EXPECT_EQ(MarksOf(ctx), Marks{});
  auto a = WithMarks(ctx, {.direct = true});
  auto b = WithMarks(a, {.relayed = true});
  EXPECT_EQ(MarksOf(a), (Marks{true, false}));
  EXPECT_EQ(MarksOf(b), (Marks{true, true}));
}

// A connected pair over loopback TCP, or over the pipe.
struct Pair {
  std::unique_ptr<Conn> a, b;
};

// Port 0 lets the kernel pick a free port, which LocalAddr then reports to the dialling side.
// Accept and dial share one five-second context, so a failed handshake cannot hang the test. The
// listener ends with this function, while the two connections live on in the pair.
Pair TCPPair(const char* host = "127.0.0.1") {
  auto ln = ListenTCP(host, 0);
  EXPECT_TRUE(ln.has_value()) << ln.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  std::unique_ptr<Conn> server;
  base::Thread t("accept", [&] {
    auto c = (*ln)->Accept(ctx);
    EXPECT_TRUE(c.has_value());
    if (c) server = std::move(*c);
  });
  auto client = DialTCP(ctx, host, (*ln)->LocalAddr().port);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  t.Join();
  cancel();
  return {std::move(*client), std::move(server)};
}

class ConnKinds : public testing::TestWithParam<const char*> {
 protected:
  Pair Make() {
    if (std::string(GetParam()) == "pipe") {
      // A small buffer makes a large write block soon: a 1 MiB block cannot fit into 4,096 bytes
      // while nobody reads.
      auto [a, b] = Pipe(4096);
      return {std::move(a), std::move(b)};
    }
    return TCPPair(GetParam());
  }
};

TEST_P(ConnKinds, ExpiredReadDeadlineLeavesTheConnectionUsable) {
  Pair p = Make();
  char buf[16];
  p.a->SetReadDeadline(In(30ms));
  auto r = p.a->Read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout()));
  // The old deadline lies in the past by now and would end the next read too, so it is cleared
  // first.
  p.a->SetReadDeadline(kNoDeadline);
  // An Error tests true when it holds a failure, so ASSERT_FALSE on a write means that the write
  // succeeded.
  ASSERT_FALSE(p.b->Write("hello"));
  r = p.a->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, *r), "hello");
  // The other direction was never affected.
  ASSERT_FALSE(p.a->Write("back"));
  r = p.b->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, *r), "back");
}

TEST_P(ConnKinds, DeadlineSetWhileBlockedWakesOnlyThatDirection) {
  Pair p = Make();
  // Atomic because the main thread looks at it while the reader is still running; read_err needs
  // no such care, as it is read after the Join.
  std::atomic<bool> read_done{false};
  base::Error read_err;
  base::Thread reader("reader", [&] {
    char buf[8];
    auto r = p.a->Read(buf, sizeof buf);
    if (!r) read_err = r.error();
    read_done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(read_done);
  p.a->SetWriteDeadline(In(1ms));  // the other direction: the reader stays
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(read_done);
  p.a->SetReadDeadline(In(1ms));
  reader.Join();
  EXPECT_TRUE(base::Is(read_err, ErrTimeout()));
}

TEST_P(ConnKinds, CloseWakesBlockedReaderAndWriter) {
  Pair p = Make();
  base::Error read_err, write_err;
  base::Thread reader("reader", [&] {
    char buf[8];
    auto r = p.a->Read(buf, sizeof buf);
    // A read that returns a count is turned into an error of its own, so the ErrClosed check below
    // fails and its message tells how many bytes came.
    read_err = r ? base::Errorf("read {} bytes", *r) : r.error();
  });
  base::Thread writer("writer", [&] {
    // Fills every buffer on the way, as the peer never reads.
    std::string block(1 << 20, 'x');
    // The first error ends the loop. The bound of 64 blocks, 64 MiB in all, keeps the writer from
    // running on for ever if nothing blocks it.
    for (int i = 0; i < 64 && !write_err; ++i) write_err = p.a->Write(block);
  });
  std::this_thread::sleep_for(50ms);
  p.a->Close();
  reader.Join();
  writer.Join();
  EXPECT_TRUE(base::Is(read_err, ErrClosed())) << read_err.Message();
  EXPECT_TRUE(base::Is(write_err, ErrClosed())) << write_err.Message();
  char buf[4];
  // Close also holds for calls that start after it, not just for those it woke.
  EXPECT_TRUE(base::Is(p.a->Read(buf, 4).error(), ErrClosed()));
}

TEST_P(ConnKinds, CloseWriteGivesPeerEndOfStreamWhileReadingGoesOn) {
  Pair p = Make();
  ASSERT_FALSE(p.a->Write("last"));
  ASSERT_FALSE(p.a->CloseWrite());
  std::string got;
  char buf[8];
  // A stream may hand over "last" in several pieces, so the loop collects them until a count of 0
  // marks the end.
  for (;;) {
    auto r = p.b->Read(buf, sizeof buf);
    ASSERT_TRUE(r.has_value());
    if (*r == 0) break;
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "last");
  ASSERT_FALSE(p.b->Write("reply"));
  auto r = p.a->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, *r), "reply");
}

TEST_P(ConnKinds, PeerGoneFiresWhenThePeerCloses) {
  // Declared before the watch and so destroyed after it, which OnPeerGone requires. The event the
  // callback captures also outlives the watch for this reason.
  PeerWatcher watcher;
  Pair p = Make();
  base::Event gone;
  auto watch = p.a->OnPeerGone(watcher, [&] { gone.Close(); });
  ASSERT_NE(watch, nullptr);
  // Data from a live peer is not a hang-up.
  ASSERT_FALSE(p.b->Write("more"));
  // The four bytes are left unread on purpose: the watch has to ignore them now and still notice
  // the close that follows behind them.
  EXPECT_FALSE(gone.Wait(base::Context(), 50ms));
  p.b->Close();
  EXPECT_TRUE(gone.Wait(base::Context(), 2s));
  watch.reset();
}

TEST_P(ConnKinds, StoppedWatchNeverFires) {
  PeerWatcher watcher;
  Pair p = Make();
  std::atomic<int> fired{0};
  auto watch = p.a->OnPeerGone(watcher, [&] { ++fired; });
  // The watch ends before the peer closes, so the later close has nobody to report to and the
  // count stays 0.
  watch.reset();
  p.b->Close();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired, 0);
}

// Test names may hold only letters, digits and underscores, so the addresses cannot serve as names
// and are mapped to TCP4 and TCP6.
INSTANTIATE_TEST_SUITE_P(Kinds, ConnKinds, testing::Values("127.0.0.1", "::1", "pipe"), [](const auto& info) {
  std::string s = info.param;
  return s == "pipe" ? std::string("Pipe") : s == "::1" ? std::string("TCP6") : std::string("TCP4");
});

TEST(TCP, PeerAddressesAreCanonical) {
  // A dual-stack listener sees an IPv4 client as a mapped address; the
  // connection reports it as IPv4.
  auto ln = ListenTCP("::", 0);
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  auto ctx = base::Context();
  std::unique_ptr<Conn> server;
  base::Thread t("accept", [&] {
    auto c = (*ln)->Accept(ctx);
    if (c) server = std::move(*c);
  });
  auto client = DialTCP(ctx, "127.0.0.1", (*ln)->LocalAddr().port);
  ASSERT_TRUE(client.has_value());
  t.Join();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->RemoteAddr().ip, "127.0.0.1");
  EXPECT_TRUE(server->RemoteAddr().IsLoopback());
  EXPECT_EQ((*client)->RemoteAddr().port, (*ln)->LocalAddr().port);
}

// Cancelling the context ends just the one Accept that was given it. The listener stays open, so a
// second Accept can block on it with a context that never ends, and only Close gets that one out.
TEST(TCP, AcceptEndsWithCloseOrContext) {
  auto ln = ListenTCP("127.0.0.1", 0, {.marks = {.relayed = true}});
  ASSERT_TRUE(ln.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Error err;
  base::Thread t("accept", [&] { err = (*ln)->Accept(ctx).error(); });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.Join();
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Message();

  base::Thread t2("accept", [&] { err = (*ln)->Accept(base::Context()).error(); });
  std::this_thread::sleep_for(20ms);
  (*ln)->Close();
  t2.Join();
  EXPECT_TRUE(base::Is(err, ErrClosed())) << err.Message();
}

TEST(TCP, ListenerMarksItsConnections) {
  auto ln = ListenTCP("127.0.0.1", 0, {.marks = {.relayed = true}});
  ASSERT_TRUE(ln.has_value());
  // No accepting thread is needed: the kernel completes the handshake from the listen queue, so
  // the dial returns before Accept is called.
  auto client = DialTCP(base::Context(), "127.0.0.1", (*ln)->LocalAddr().port);
  ASSERT_TRUE(client.has_value());
  auto server = (*ln)->Accept(base::Context());
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE((*server)->marks().relayed);
  // The mark comes from the listener's options and stays on the accepted end; nothing of it
  // travels to the client.
  EXPECT_FALSE((*client)->marks().relayed);
}

TEST(TCP, DialFailures) {
  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln.has_value());
  int port = (*ln)->LocalAddr().port;
  // Destroys the listener inside the result, so its port has nobody listening and the dial is
  // refused.
  ln->reset();
  auto refused = DialTCP(base::Context(), "127.0.0.1", port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos) << refused.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(DialTCP(ctx, "127.0.0.1", port).has_value());
  EXPECT_FALSE(ListenTCP("not-an-ip", 0).has_value());
}

TEST(Prefix, ReplaysReadAheadBytesFirst) {
  auto [a, b] = Pipe();
  auto c = WithPrefix(std::move(a), "GET");
  ASSERT_FALSE(b->Write(" /"));
  char buf[8];
  std::string got;
  while (got.size() < 5) {
    // Two bytes at a time cannot take the three-byte prefix in one read, so the replay has to keep
    // its place between calls. The loop counts to five bytes and does not care where the pieces
    // split.
    auto r = c->Read(buf, 2);
    ASSERT_TRUE(r.has_value());
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "GET /");
}

}  // namespace
}  // namespace luram::netx
