// The hand-over listener: a push waits for an Accept, many pushers and
// accepters meet one to one, and an ended context or Close sends every
// waiting connection back closed.
#include "internal/p2p/chan_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/thread.h"
#include "internal/netx/conn.h"

namespace luram::p2p {
namespace {

using namespace std::chrono_literals;

netx::Addr UdpAddr() { return netx::Addr{"udp", "192.0.2.1", 47824}; }

// One end of a pipe to push, and a way to see from the other end whether
// the pushed end was closed.
struct PipePair {
  std::unique_ptr<netx::Conn> pushed, peer;
  PipePair() { std::tie(pushed, peer) = netx::Pipe(); }
  bool PushedEndClosed() {
    peer->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    char c;
    auto n = peer->Read(&c, 1);
    return !n || *n == 0;
  }
};

TEST(ChanListener, APushWaitsForTheAcceptThatTakesIt) {
  ChanListener ln(UdpAddr());
  EXPECT_EQ(ln.LocalAddr().String(), "192.0.2.1:47824");
  PipePair p;
  netx::Conn* raw = p.pushed.get();
  std::atomic<bool> pushed{false}, result{false};
  base::Thread pusher("pusher", [&] {
    result = ln.Push(base::Context(), std::move(p.pushed));
    pushed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed.load()) << "the hand-over has no buffer";
  auto conn = ln.Accept(base::Context());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->get(), raw);
  pusher.Join();
  EXPECT_TRUE(result.load());
  ASSERT_FALSE((*conn)->Write("x"));
}

TEST(ChanListener, ManyPushersAndAcceptersMeetOneToOne) {
  ChanListener ln(UdpAddr());
  constexpr int kConns = 24;
  std::vector<PipePair> pipes(kConns);
  std::set<netx::Conn*> sent;
  for (auto& p : pipes) sent.insert(p.pushed.get());
  std::atomic<int> handed{0};
  std::mutex mu;
  std::set<netx::Conn*> taken;
  std::vector<std::unique_ptr<netx::Conn>> keep;
  {
    base::TaskGroup tasks;
    // The accepters start first and wait, so several wait for one push.
    for (int i = 0; i < 4; ++i) {
      tasks.Go("accepter", [&] {
        for (;;) {
          auto c = ln.Accept(base::Context());
          if (!c) return;
          std::scoped_lock lock(mu);
          taken.insert(c->get());
          keep.push_back(std::move(*c));
          if (static_cast<int>(taken.size()) == kConns) ln.Close();
        }
      });
    }
    std::this_thread::sleep_for(20ms);
    for (auto& p : pipes) {
      netx::Conn* conn = p.pushed.release();  // a task's function is copied: no unique_ptr in it
      tasks.Go("pusher", [&, conn] {
        if (ln.Push(base::Context(), std::unique_ptr<netx::Conn>(conn))) handed.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(handed.load(), kConns);
  EXPECT_EQ(taken, sent);
}

TEST(ChanListener, AnEndedContextOrCloseSendsTheConnectionBackClosed) {
  {
    ChanListener ln(UdpAddr());
    PipePair p;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::atomic<bool> result{true};
    base::Thread pusher("pusher", [&, ctx = ctx] { result = ln.Push(ctx, std::move(p.pushed)); });
    std::this_thread::sleep_for(20ms);
    cancel();
    pusher.Join();
    EXPECT_FALSE(result.load());
    EXPECT_TRUE(p.PushedEndClosed());
    // Nothing is left for a later Accept.
    auto [short_ctx, stop] = base::WithTimeout(base::Context(), 30ms);
    auto none = ln.Accept(short_ctx);
    stop();
    ASSERT_FALSE(none);
    EXPECT_TRUE(base::Is(none.error(), base::DeadlineExceeded())) << none.error().Message();
  }
  {
    ChanListener ln(UdpAddr());
    std::vector<PipePair> pipes(3);
    std::atomic<int> refused{0};
    base::TaskGroup tasks;
    for (auto& p : pipes) {
      netx::Conn* conn = p.pushed.release();
      tasks.Go("pusher", [&, conn] {
        if (!ln.Push(base::Context(), std::unique_ptr<netx::Conn>(conn))) refused.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(20ms);
    ln.Close();
    tasks.Wait();
    EXPECT_EQ(refused.load(), 3) << "Close wakes every pusher";
    for (auto& p : pipes) EXPECT_TRUE(p.PushedEndClosed());

    auto after = ln.Accept(base::Context());
    ASSERT_FALSE(after);
    EXPECT_TRUE(base::Is(after.error(), netx::ErrClosed()));
    EXPECT_EQ(after.error().Message(), "use of closed network connection");
    PipePair late;
    EXPECT_FALSE(ln.Push(base::Context(), std::move(late.pushed)));
    EXPECT_TRUE(late.PushedEndClosed());
    ln.Close();
  }
  {
    // Close also wakes a waiting Accept.
    ChanListener ln(UdpAddr());
    base::Result<std::unique_ptr<netx::Conn>> got = base::Fail(base::Errorf("not returned"));
    base::Thread accepter("accepter", [&] { got = ln.Accept(base::Context()); });
    std::this_thread::sleep_for(20ms);
    ln.Close();
    accepter.Join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), netx::ErrClosed()));
  }
}

}  // namespace
}  // namespace luram::p2p
