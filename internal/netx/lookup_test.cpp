// The bounded lookup against the host's own files and, inside namespaces of
// the test's own, against a name server on loopback that answers, refuses
// or holds every question until told to answer: a name service that hangs.
#include "internal/netx/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/sanitizers.h"
#if defined(LURAM_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/netx/tcp.h"
#include "internal/testutil/command.h"
#include "internal/testutil/fake_dns.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/tempdir.h"

namespace luram::netx {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// A literal is answered before the context is looked at, so the cancelled context does not matter
// here. The results are in canonical form: the mapped address comes back as plain IPv4 and the
// upper-case one in lower case.
TEST(LookupHost, LiteralsComeBackAtOnceEvenOnAnEndedContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"::ffff:192.0.2.7", "192.0.2.7"},
                        Case{"2001:DB8::1", "2001:db8::1"}}) {
    auto ips = LookupHost(ctx, c.in);
    ASSERT_TRUE(ips) << c.in << ": " << ips.error().Message();
    EXPECT_EQ(*ips, std::vector<std::string>{c.want}) << c.in;
  }
}

TEST(LookupHost, OneAddressFamily) {
  struct Case {
    const char* in;
    int family;
    const char* want;  // "" when the family does not match
  };
  for (const Case& c : {Case{"192.0.2.7", AF_INET, "192.0.2.7"}, Case{"::ffff:192.0.2.7", AF_INET, "192.0.2.7"},
                        Case{"2001:db8::1", AF_INET, ""}, Case{"2001:db8::1", AF_INET6, "2001:db8::1"},
                        Case{"192.0.2.7", AF_INET6, ""}, Case{"192.0.2.7", AF_UNSPEC, "192.0.2.7"}}) {
    auto ips = LookupHost(base::Context(), c.in, c.family);
    // True for the empty string, the table's sign that the family must be refused.
    if (*c.want == 0) {
      ASSERT_FALSE(ips) << c.in;
      const auto* failed = base::As<LookupError>(ips.error());
      ASSERT_NE(failed, nullptr) << ips.error().Message();
      EXPECT_EQ(failed->code, EAI_ADDRFAMILY) << c.in;
    } else {
      ASSERT_TRUE(ips) << c.in << ": " << ips.error().Message();
      EXPECT_EQ(*ips, std::vector<std::string>{c.want}) << c.in;
    }
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  auto v4 = LookupHost(ctx, "localhost", AF_INET);
  cancel();
  ASSERT_TRUE(v4) << v4.error().Message();
  // A colon appears in every IPv6 text and in no IPv4 text, which makes it enough to tell the
  // families apart.
  for (const auto& ip : *v4) EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
}

TEST(LookupHost, ANameOnAnEndedContextIsNotLookedUp) {
  // Lookups that earlier tests gave up on may still be finishing.
  for (int i = 0; i < 500 && LookupsInFlight() > 0; ++i) std::this_thread::sleep_for(10ms);
  // The count has to start at zero, or the last check could not show that this call left no lookup
  // behind.
  ASSERT_EQ(LookupsInFlight(), 0u);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto ips = LookupHost(ctx, "localhost");
  ASSERT_FALSE(ips);
  EXPECT_TRUE(base::Is(ips.error(), base::Canceled()));
  EXPECT_EQ(ips.error().Message(), "lookup localhost: context canceled");
  // The ended context is noticed before a lookup is created or queued, so the count does not move.
  EXPECT_EQ(LookupsInFlight(), 0u);
}

TEST(LookupHost, LocalhostFromTheHostsFile) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  auto ips = LookupHost(ctx, "localhost");
  cancel();
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_NE(std::find(ips->begin(), ips->end(), "127.0.0.1"), ips->end());
  for (const auto& ip : *ips) EXPECT_TRUE(IsLoopbackIP(ip)) << ip;

  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  auto conn = DialTCP(base::Context(), "localhost", (*ln)->LocalAddr().port);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr().port, (*ln)->LocalAddr().port);
}

using testutil::FakeNameServer;

// Polls done every 5 ms for up to ten seconds. The call after the loop catches a condition that
// came true during the last sleep.
template <typename F>
bool Eventually(F done) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(LookupHost, AgainstALoopbackNameServer) {
  LURAM_IN_NET_AND_MOUNT_NAMESPACE();
  FakeNameServer dns;
  ASSERT_TRUE(dns.ok());

  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    auto ips = LookupHost(ctx, "tv.example");
    ASSERT_TRUE(ips) << ips.error().Message();
    EXPECT_EQ(*ips, std::vector<std::string>{"127.0.0.1"});
    auto v4 = LookupHost(ctx, "tv.example", AF_INET);
    ASSERT_TRUE(v4) << v4.error().Message();
    EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});

    auto unknown = LookupHost(ctx, "nx.example");
    ASSERT_FALSE(unknown);
    const auto* failed = base::As<LookupError>(unknown.error());
    ASSERT_NE(failed, nullptr) << unknown.error().Message();
    // The failure keeps the resolver's own code, so a caller can tell an unknown name from a
    // lookup that ran out of time, which carries the context's error instead.
    EXPECT_EQ(failed->code, EAI_NONAME);
    EXPECT_EQ(unknown.error().Message(), "lookup nx.example: Name or service not known");
    cancel();
  }

  // The name service hangs: the deadline ends the lookup, and so does a
  // cancel while it waits.
  auto start = Clock::now();
  auto [timed, cancel_timed] = base::WithTimeout(base::Context(), 200ms);
  auto late = LookupHost(timed, "hang-1.example");
  cancel_timed();
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::DeadlineExceeded())) << late.error().Message();
  EXPECT_EQ(late.error().Message(), "lookup hang-1.example: context deadline exceeded");
  // The bound is ten times the 200 ms deadline, which leaves room for a slow machine and still
  // shows that the caller did not wait for the server.
  EXPECT_LT(Clock::now() - start, 2s);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The server may still hold the questions of hang-1, so the canceller waits for the count to
  // rise above this value and not merely above zero.
  size_t held = dns.Held();
  base::Thread canceller("cancel", [&] {
    // Cancelled once the question has reached the server.
    if (Eventually([&] { return dns.Held() > held; })) cancel();
  });
  start = Clock::now();
  auto dropped = LookupHost(ctx, "hang-2.example");
  auto waited = Clock::now() - start;
  cancel();
  // The thread refers to held, dns and cancel on this stack frame, so it is joined before any
  // assertion can leave the test.
  canceller.Join();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(base::Is(dropped.error(), base::Canceled())) << dropped.error().Message();
  EXPECT_LT(waited, 5s);
  // Both callers have returned, but each lookup is shared with the worker that is still inside the
  // name service, so neither can be freed yet.
  EXPECT_GE(LookupsInFlight(), 2u) << "the resolver still holds both lookups";

  // Once the server answers, the given-up lookups free everything they held.
  dns.Release();
  ASSERT_TRUE(Eventually([] { return LookupsInFlight() == 0; })) << LookupsInFlight();
#if defined(LURAM_ASAN)
  // Run only after the count reached zero, when the workers have let go of both lookups. A result
  // other than 0 means the sanitizer found memory that nothing points to any more.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "an abandoned lookup leaked";
#endif
}

// Fills every worker with a hanging lookup so that one more has to stay in the queue, then lets
// that one time out. Its caller must take it off the queue, as no worker would come to free it
// while the server is silent.
TEST(LookupHost, AQueuedLookupGivenUpOnLeavesTheQueue) {
  LURAM_IN_NET_AND_MOUNT_NAMESPACE();
  FakeNameServer dns;
  ASSERT_TRUE(dns.ok());
  // Enough hanging lookups to hold every resolver task.
  constexpr int kBusy = 8;
  auto [busy, stop_busy] = base::WithCancel(base::Context());
  base::TaskGroup callers;
  for (int i = 0; i < kBusy; ++i) {
    // i is captured by value, since the loop changes it while the callers are starting. Each
    // caller gets a name of its own, and its result does not matter.
    callers.Go("caller", [&, i] { (void)LookupHost(busy, "hang-" + std::to_string(i) + ".example"); });
  }
  // A lookup without a fixed family asks for both IPv4 and IPv6 addresses, two questions each, so
  // eight of them make 16. Reaching that number shows that all eight are with the server and none
  // is still waiting for a worker.
  ASSERT_TRUE(Eventually([&] { return dns.Held() >= 2 * kBusy; })) << dns.Held();

  auto [timed, cancel_timed] = base::WithTimeout(base::Context(), 100ms);
  auto queued = LookupHost(timed, "hang-queued.example");
  cancel_timed();
  ASSERT_FALSE(queued);
  // Eight and not nine: withdrawing drops the queue's share of the extra lookup, and the caller's
  // own share goes when LookupHost returns. The eight others are still running.
  EXPECT_EQ(LookupsInFlight(), static_cast<size_t>(kBusy)) << "the queued lookup is gone at once";

  // Cancelling frees the callers only. The workers stay inside the name service until Release lets
  // the server answer, and the count falls to zero after that.
  stop_busy();
  callers.Wait();
  dns.Release();
  EXPECT_TRUE(Eventually([] { return LookupsInFlight() == 0; }));
  EXPECT_EQ(dns.Held(), 0u);
}

// Dialling by name goes through the same lookup, so it shares its deadline and its failures. The
// connection then reports the address that was found, not the name.
TEST(DialTCP, NamesThroughTheBoundedLookup) {
  LURAM_IN_NET_AND_MOUNT_NAMESPACE();
  FakeNameServer dns;
  ASSERT_TRUE(dns.ok());
  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  int port = (*ln)->LocalAddr().port;

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  auto conn = DialTCP(ctx, "tv.example", port);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr().String(), "127.0.0.1:" + std::to_string(port));

  auto unknown = DialTCP(ctx, "nx.example", port);
  ASSERT_FALSE(unknown);
  // The dial puts its own prefix with name and port in front of the resolver's text, and the
  // "lookup nx.example" part that LookupHost would show is not repeated.
  EXPECT_EQ(unknown.error().Message(), "dial tcp nx.example:" + std::to_string(port) + ": Name or service not known");
  cancel();

  // A hanging name service no longer holds the dial past its deadline.
  auto start = Clock::now();
  auto [timed, cancel_timed] = base::WithTimeout(base::Context(), 200ms);
  auto late = DialTCP(timed, "hang.example", port);
  cancel_timed();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "dial tcp hang.example:" + std::to_string(port) + ": context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 2s);
  dns.Release();
  // The dial has returned, but its lookup was still with a worker. Waiting for zero here shows
  // that it is freed once the server answers.
  EXPECT_TRUE(Eventually([] { return LookupsInFlight() == 0; }));
}

}  // namespace
}  // namespace luram::netx
