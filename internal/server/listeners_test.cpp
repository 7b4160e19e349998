// The listener supervisor: a listener that dies is logged and bound again
// after waits measured on the clock, a failed re-bind is logged and waited
// out longer, and the server serves again on the address it had.
#include "internal/server/listeners.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/sync.h"
#include "internal/httpx/server.h"
#include "internal/logx/logx.h"
#include "internal/netx/tcp.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/event_log.h"

namespace luram::server {
namespace {

using namespace std::chrono_literals;

// A listener that fails its first Accept as a dead socket would, on the
// address of a real one.
class DyingListener final : public netx::Listener {
 public:
  explicit DyingListener(netx::Addr addr) : addr_(std::move(addr)) {}
  base::Result<std::unique_ptr<netx::Conn>> Accept(const base::Context&) override {
    return base::Fail(base::Errorf("accept: bad file descriptor"));
  }
  void Close() override {}
  netx::Addr LocalAddr() const override { return addr_; }

 private:
  netx::Addr addr_;
};

// Waits until the supervisor sleeps on the clock.
void AwaitSleeper(const base::ManualClock& clock) {
  for (int i = 0; i < 500 && clock.Sleepers() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(clock.Sleepers(), 0) << "the supervisor never went to sleep";
}

std::string Get(int port) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto c = netx::DialTCP(ctx, "127.0.0.1", port);
  cancel();
  if (!c) return "dial: " + c.error().Message();
  if (auto err = (*c)->Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return err.Message();
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  std::string got;
  char buf[1024];
  while (auto n = (*c)->Read(buf, sizeof buf)) {
    if (*n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(ListenersTest, ADeadListenerIsBoundAgainAfterTheClocksWaits) {
  testutil::EventLog log;
  base::ManualClock clock;
  // The address the dead listener had: a free port, found by binding it.
  auto probe = netx::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  const netx::Addr addr = (*probe)->LocalAddr();
  (*probe)->Close();
  probe->reset();

  std::atomic<int> binds = 0;
  ListenerDeps deps;
  deps.clock = &clock;
  deps.timings = {1s, 30s};
  logx::SetOutput([&](std::string_view line) { log.Add("log", std::string(line)); });
  deps.log = logx::Tagged("server");
  deps.listen = [&](const std::string& ip, int port) -> base::Result<std::unique_ptr<netx::Listener>> {
    EXPECT_EQ(ip, addr.ip);
    EXPECT_EQ(port, addr.port);
    // The first re-bind finds the port still taken.
    if (++binds == 1) return base::Fail(base::Errorf("address already in use"));
    return netx::ListenTCP(ip, port);
  };
  auto made = Listeners::New(std::move(deps));
  ASSERT_TRUE(made) << made.error().Message();
  Listeners& listeners = **made;
  auto [run, cancel] = base::WithCancel(base::Context());
  // On every way out, also a failed assertion: the supervisor ends with its
  // run and the log hook lets go of this test's log.
  testutil::Cleanup end([&, cancel = cancel] {
    cancel();
    listeners.Shutdown(base::Context());
    listeners.Wait();
    logx::SetOutput(nullptr);
  });
  auto srv = httpx::Server::New([](httpx::ResponseWriter& w, httpx::ServerRequest&) {
    w.WriteHeader(200);
    (void)w.Write("back");
  });
  ASSERT_TRUE(srv);
  listeners.Add(run, "api", std::move(*srv), std::make_unique<DyingListener>(addr));

  AwaitSleeper(clock);
  EXPECT_TRUE(
      log.Has("log", "[server] listener " + addr.String() + " died (accept: bad file descriptor): rebinding in 1s"));
  EXPECT_EQ(binds, 0) << "no re-bind before the wait";
  clock.Advance(1s);
  // The failed re-bind is said, and the next wait is twice as long.
  for (int i = 0; i < 500 && !log.Has("log", "[server] rebind " + addr.String() + " failed: address already in use");
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log.Has("log", "[server] rebind " + addr.String() + " failed: address already in use"));
  // The next wait is said just before the supervisor sleeps on it.
  AwaitSleeper(clock);
  EXPECT_TRUE(log.Has("log", "no listener after a failed rebind): rebinding in 2s"));
  clock.Advance(1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(binds, 1) << "the second wait is 2 s";
  clock.Advance(1s);
  for (int i = 0; i < 500 && binds < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(binds, 2);
  EXPECT_NE(Get(addr.port).find("back"), std::string::npos) << "the server serves on its address again";
}

}  // namespace
}  // namespace luram::server
