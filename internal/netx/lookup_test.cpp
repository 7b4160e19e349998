// The bounded lookup against the host's own files and, inside namespaces of
// the test's own, against a name server on loopback that answers, refuses
// or holds every question until told to answer: a name service that hangs.
#include "internal/netx/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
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
#include "internal/testutil/netns.h"
#include "internal/testutil/tempdir.h"

namespace luram::netx {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

TEST(LookupHost, LiteralsComeBackAtOnceEvenOnAnEndedContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"},
                        Case{"::ffff:192.0.2.7", "192.0.2.7"}, Case{"2001:DB8::1", "2001:db8::1"}}) {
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
  for (const auto& ip : *v4) EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
}

TEST(LookupHost, ANameOnAnEndedContextIsNotLookedUp) {
  // Lookups that earlier tests gave up on may still be finishing.
  for (int i = 0; i < 500 && LookupsInFlight() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(LookupsInFlight(), 0u);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto ips = LookupHost(ctx, "localhost");
  ASSERT_FALSE(ips);
  EXPECT_TRUE(base::Is(ips.error(), base::Canceled()));
  EXPECT_EQ(ips.error().Message(), "lookup localhost: context canceled");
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

// A name server on 127.0.0.1:53, inside the namespaces, that this
// process's resolver asks (the resolver reads its configuration again when
// the file changes, and waits long on its own, so every limit seen is
// ours). Names beginning with "hang" are held unanswered until Release,
// which answers them "no such name"; names beginning with "nx" have no such
// name; every other name is 127.0.0.1.
class FakeNameServer {
 public:
  FakeNameServer() {
    if (testutil::RunCommand("ip link set lo up").status != 0) return;
    std::string conf = dir_.Join("resolv.conf");
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return;
    std::fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", f);
    std::fclose(f);
    mounted_ = ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (bound_) thread_ = base::Thread("fake-dns", [this] { Serve(); });
  }
  ~FakeNameServer() {
    stop_.Close();
    thread_.Join();
    if (fd_ >= 0) ::close(fd_);
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
  }
  bool ok() const { return mounted_ && bound_; }

  // How many questions are held.
  size_t Held() {
    std::scoped_lock lock(mu_);
    return held_.size();
  }
  // Answers every held question, and every later one, "no such name".
  void Release() {
    std::scoped_lock lock(mu_);
    released_ = true;
    for (const auto& q : held_) Answer(q, 3, false);
    held_.clear();
  }

 private:
  struct Question {
    std::string packet;
    sockaddr_in from{};
  };

  void Serve() {
    char buf[1500];
    while (!stop_.IsClosed()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      Question q{std::string(buf, static_cast<size_t>(n)), from};
      std::string name = FirstLabel(q.packet);
      std::scoped_lock lock(mu_);
      if (name.starts_with("hang") && !released_) {
        held_.push_back(std::move(q));
      } else if (name.starts_with("hang") || name.starts_with("nx")) {
        Answer(q, 3, false);
      } else {
        Answer(q, 0, true);
      }
    }
  }

  static std::string FirstLabel(const std::string& packet) {
    auto len = static_cast<unsigned char>(packet[12]);
    return packet.substr(13, len);
  }

  // The reply to q with rcode; an A question gets 127.0.0.1 when address.
  void Answer(const Question& q, int rcode, bool address) {
    size_t end = 12;
    while (end < q.packet.size() && q.packet[end] != 0) end += 1 + static_cast<unsigned char>(q.packet[end]);
    end += 5;  // the root label, the type and the class
    if (end > q.packet.size()) return;
    std::string reply = q.packet.substr(0, end);
    bool type_a = q.packet[end - 4] == 0 && q.packet[end - 3] == 1;
    bool with_answer = address && type_a && rcode == 0;
    reply[2] = static_cast<char>(0x80 | (q.packet[2] & 0x01));  // a reply; recursion as asked
    reply[3] = static_cast<char>(0x80 | rcode);                  // recursion available
    reply[6] = 0;
    reply[7] = with_answer ? 1 : 0;
    for (int i = 8; i < 12; ++i) reply[i] = 0;
    if (with_answer) {
      const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      reply.append(reinterpret_cast<const char*>(rr), sizeof rr);
    }
    (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }

  testutil::TempDir dir_;
  bool mounted_ = false;
  int fd_ = -1;
  bool bound_ = false;
  base::Event stop_;
  std::mutex mu_;
  bool released_ = false;
  std::vector<Question> held_;
  base::Thread thread_;
};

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
  EXPECT_LT(Clock::now() - start, 2s);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  size_t held = dns.Held();
  base::Thread canceller("cancel", [&] {
    // Cancelled once the question has reached the server.
    if (Eventually([&] { return dns.Held() > held; })) cancel();
  });
  start = Clock::now();
  auto dropped = LookupHost(ctx, "hang-2.example");
  auto waited = Clock::now() - start;
  cancel();
  canceller.Join();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(base::Is(dropped.error(), base::Canceled())) << dropped.error().Message();
  EXPECT_LT(waited, 5s);
  EXPECT_GE(LookupsInFlight(), 2u) << "the resolver still holds both lookups";

  // Once the server answers, the given-up lookups free everything they held.
  dns.Release();
  ASSERT_TRUE(Eventually([] { return LookupsInFlight() == 0; })) << LookupsInFlight();
#if defined(LURAM_ASAN)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "an abandoned lookup leaked";
#endif
}

TEST(LookupHost, AQueuedLookupGivenUpOnLeavesTheQueue) {
  LURAM_IN_NET_AND_MOUNT_NAMESPACE();
  FakeNameServer dns;
  ASSERT_TRUE(dns.ok());
  // Enough hanging lookups to hold every resolver task.
  constexpr int kBusy = 8;
  auto [busy, stop_busy] = base::WithCancel(base::Context());
  base::TaskGroup callers;
  for (int i = 0; i < kBusy; ++i) {
    callers.Go("caller", [&, i] { (void)LookupHost(busy, "hang-" + std::to_string(i) + ".example"); });
  }
  ASSERT_TRUE(Eventually([&] { return dns.Held() >= 2 * kBusy; })) << dns.Held();

  auto [timed, cancel_timed] = base::WithTimeout(base::Context(), 100ms);
  auto queued = LookupHost(timed, "hang-queued.example");
  cancel_timed();
  ASSERT_FALSE(queued);
  EXPECT_EQ(LookupsInFlight(), static_cast<size_t>(kBusy)) << "the queued lookup is gone at once";

  stop_busy();
  callers.Wait();
  dns.Release();
  EXPECT_TRUE(Eventually([] { return LookupsInFlight() == 0; }));
  EXPECT_EQ(dns.Held(), 0u);
}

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
  EXPECT_TRUE(Eventually([] { return LookupsInFlight() == 0; }));
}

}  // namespace
}  // namespace luram::netx
