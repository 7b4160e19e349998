// Our mDNS responder and browser on real sockets, inside a network namespace
// made for each test: a veth pair eth0/eth1, with 10.66.0.1/24 on eth0.
#include "internal/discovery/mdns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "internal/discovery/discovery.h"
#include "internal/discovery/dns_message.h"
#include "internal/testutil/command.h"
#include "internal/testutil/fast_clock.h"
#include "internal/testutil/netns.h"

namespace luram::discovery {
namespace {

using namespace std::chrono_literals;

// Needs LURAM_IN_NET_NAMESPACE() to have run first, so that the links are made in the test's own
// namespace. The extra text joins the same shell script, so it must consist of whole commands, and
// set -e turns the failure of one into a failed status.
void MakeLinks(const std::string& extra = "") {
  auto r = testutil::RunCommand(
      "set -e; ip link set lo up; ip link add eth0 type veth peer name eth1;"
      "ip addr add 10.66.0.1/24 dev eth0; ip link set eth0 up; ip link set eth1 up;" + extra);
  ASSERT_EQ(r.status, 0) << r.output;
}

// The fixed label makes the SRV target predictable ("testhost-luram.local" below). Probing and
// querying are sped up from 250 ms and 1 s, so short browses still fit several queries;
// announce_interval keeps its default.
MdnsOptions FastOptions() {
  MdnsOptions o;
  o.host_label = "testhost-luram";
  o.probe_interval = 50ms;
  o.query_interval = 100ms;
  return o;
}

Announcement Den(std::vector<std::string> txt = {"sid=a1b2c3d4", "name=Den", "v=1", "pair=0",
                                                  "fp=0123456789abcdef"}) {
  Announcement a;
  a.instance = "Den (a1b2)";
  a.service = "_luram-server._tcp";
  a.domain = "local.";
  a.port = 47820;
  a.txt = std::move(txt);
  // Read at each call, so the links must exist before Den() is called.
  a.interfaces = UsableInterfaces(ListInterfaces());
  return a;
}

// Blocks for the whole of d, because Browse returns only when its context ends; the queue is
// drained after that. Entries beyond the 16 it holds would be dropped.
std::vector<BrowseEntry> BrowseFor(Responder& r, base::Duration d = 400ms) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  base::Queue<BrowseEntry> q(16);
  EXPECT_FALSE(r.Browse(ctx, "_luram-server._tcp", "local.", &q));
  cancel();
  std::vector<BrowseEntry> out;
  while (auto e = q.TryPop()) out.push_back(std::move(*e));
  return out;
}

TEST(MdnsTest, AnnouncesAnswersRefreshesAndWithdraws) {
  LURAM_IN_NET_NAMESPACE();
  MakeLinks();
  auto responder = NewMdnsResponder(FastOptions());
  // The registration must stay in scope while the test browses, since destroying it withdraws the
  // announcement.
  auto reg = responder->Register(Den());
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ((*reg)->Instance(), "Den (a1b2)");

  auto seen = BrowseFor(*responder);
  // 400 ms leaves room for about four queries 100 ms apart, yet one service must come out as one
  // entry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].instance, "Den (a1b2)");
  EXPECT_EQ(seen[0].port, 47820);
  EXPECT_EQ(seen[0].host, "testhost-luram.local");
  EXPECT_EQ(seen[0].addresses, std::vector<std::string>{"10.66.0.1"});
  EXPECT_EQ(seen[0].txt, Den().txt);

  std::vector<std::string> paired = {"sid=a1b2c3d4", "name=Den", "v=1", "pair=1", "fp=0123456789abcdef"};
  // SetTxt returns an error that tests true on failure, hence ASSERT_FALSE. Only pair changes
  // here, from 0 to 1.
  ASSERT_FALSE((*reg)->SetTxt(paired));
  // A new browse starts with an empty queue, so it shows what is answered now and not the earlier
  // entry.
  seen = BrowseFor(*responder);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].txt, paired);

  (*reg)->Shutdown();
  EXPECT_TRUE(BrowseFor(*responder, 250ms).empty());
}

// Both responders run on one host with the same host label, so only the instance name is
// contested. The first Register has returned before the second starts, which settles who keeps the
// plain name.
TEST(MdnsTest, TakenNameGetsAnAlternative) {
  LURAM_IN_NET_NAMESPACE();
  MakeLinks();
  auto first = NewMdnsResponder(FastOptions());
  auto second = NewMdnsResponder(FastOptions());
  auto a = first->Register(Den());
  ASSERT_TRUE(a);
  auto b = second->Register(Den());
  ASSERT_TRUE(b);
  EXPECT_EQ((*a)->Instance(), "Den (a1b2)");
  EXPECT_EQ((*b)->Instance(), "Den (a1b2) #2");
  auto seen = BrowseFor(*first);
  std::vector<std::string> names;
  for (const auto& e : seen) names.push_back(e.instance);
  // Answers may arrive in either order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Den (a1b2)", "Den (a1b2) #2"}));
}

// Needs no namespace: whatever interfaces the machine has are cleared from the list before
// Register sees it.
TEST(MdnsTest, RegisterRefusesAnEmptyInterfaceList) {
  auto responder = NewMdnsResponder(FastOptions());
  Announcement a = Den();
  a.interfaces.clear();
  auto reg = responder->Register(a);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "no usable network interface");
}

// A socket of a querier on eth0 (or another interface), from a port other
// than 5353, so the responder would answer it directly.
class Querier {
 public:
  // The port stays 0, so the kernel picks a free one. The source address and the outgoing
  // interface are set separately, which lets a test send out of eth0 from an address that does not
  // belong to it.
  explicit Querier(const char* ifname, const char* local = "10.66.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, local, &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Multicast would otherwise leave by the interface the routing table picks, not by the one
    // under test.
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(if_nametoindex(ifname));
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    // 300,000 microseconds, or 300 ms: a missing answer then ends Receive with nullopt instead of
    // hanging the test.
    timeval tv{0, 300'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Querier() { close(fd_); }
  void Send(const std::string& wire, const char* to = "224.0.0.251") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    inet_pton(AF_INET, to, &a.sin_addr);
    ASSERT_EQ(sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(wire.size()));
  }
  // With wait false it only takes a datagram that is already queued. Timeout, empty queue and
  // socket error all give nullopt.
  std::optional<dns::Message> Receive(bool wait = true) {
    char buf[9000];
    ssize_t n = recv(fd_, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    auto m = dns::Parse(std::string_view(buf, static_cast<size_t>(n)));
    EXPECT_TRUE(m) << "a reply that does not parse";
    return m;
  }

 private:
  int fd_;
};

// The caller picks the id, so that a reply can be matched to the query that caused it.
std::string PtrQuery(uint16_t id, const char* name = "_luram-server._tcp.local") {
  dns::Message q;
  q.id = id;
  q.questions.push_back({dns::NameFromDotted(name), dns::kTypePTR, dns::kClassIN, false});
  return *dns::Serialize(q);
}

TEST(MdnsTest, MalformedAndForeignPacketsGetNoAnswerAndDoNoHarm) {
  LURAM_IN_NET_NAMESPACE();
  MakeLinks("ip addr add 10.99.0.1/32 dev lo;");  // an address off eth0's link
  auto responder = NewMdnsResponder(FastOptions());
  auto reg = responder->Register(Den());
  ASSERT_TRUE(reg);

  // The junk made from this query carries id 0x1111, the off-link query 0x5555 and the good one
  // 0x7777, so a reply shows by its id which packet drew it.
  std::string ptr = PtrQuery(0x1111);
  dns::Message response = *dns::Parse(PtrQuery(0x1111));
  response.flags = dns::kFlagResponse;
  std::string opcode = ptr;
  // Byte 2 holds the response bit, then four opcode bits: 0x28 is 0010 1000, so the response bit
  // is 0 and the opcode 0101.
  opcode[2] = 0x28;  // opcode 5 (update)
  // Literals with zero bytes inside are given an explicit length, or they would end at the first
  // one. In the pointer loop, c0 0c points to offset 12, which is the pointer itself.
  const std::vector<std::pair<const char*, std::string>> junk = {
      {"empty", ""},
      {"header only, cut", ptr.substr(0, 7)},
      {"question cut", ptr.substr(0, ptr.size() - 3)},
      {"pointer loop", std::string("\x11\x11\0\0\0\1\0\0\0\0\0\0\xc0\x0c\0\x0c\0\1", 18)},
      {"counts past the end", std::string("\x11\x11\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
      {"random bytes", std::string(1200, '\x9c')},
      {"oversized", ptr + std::string(20000, '\0')},
      {"another service", PtrQuery(0x1111, "_printer._tcp.local")},
      {"another opcode", opcode},
      {"a response, not a query", *dns::Serialize(response)},
  };
  // A well-formed query, but from a source that is not on the link.
  Querier far("eth0", "10.99.0.1");
  far.Send(PtrQuery(0x5555));
  Querier q("eth0");
  for (const auto& [what, wire] : junk) {
    q.Send(wire);
    q.Send(wire, "10.66.0.1");  // and straight to the port
  }
  // The good query goes last: its answer comes after any answer to the junk.
  q.Send(PtrQuery(0x7777));
  auto first = q.Receive();
  ASSERT_TRUE(first);
  // Had any junk been answered, that reply would be queued ahead of this one and carry another id.
  EXPECT_EQ(first->id, 0x7777);
  ASSERT_FALSE(first->answers.empty());
  EXPECT_EQ(first->answers[0].target[0], "Den (a1b2)");
  EXPECT_LE(first->answers[0].ttl, 10u);  // legacy answers carry short TTLs
  ASSERT_EQ(first->questions.size(), 1u);
  // No wait is needed: replies to the earlier packets would have arrived before the one just read.
  EXPECT_FALSE(q.Receive(/*wait=*/false));
  EXPECT_FALSE(far.Receive(/*wait=*/false));
  EXPECT_TRUE((*reg)->Alive());
}

TEST(MdnsTest, ServiceInNamespaceVerifiesItselfAndSkipsTheContainerBridge) {
  LURAM_IN_NET_NAMESPACE();
  MakeLinks(
      "ip link add docker0 type bridge; ip addr add 172.17.0.1/16 dev docker0;"
      "ip link set docker0 up;");
  testutil::FastClock clock(200);  // a 60 s watch tick in 300 ms
  // Guards info, which the service reads through cfg.info while the test changes it further down.
  std::mutex mu;
  Info info;
  info.sid = "a1b2c3d4";
  info.name = "Den";
  info.fp = "0123456789abcdef";
  info.port = 47820;
  Config cfg;
  cfg.info = [&] {
    std::scoped_lock lock(mu);
    return info;
  };
  // Port 0 lets the system choose; the real port is read back from the status for the probe.
  cfg.udp_port = 0;
  cfg.responder = std::shared_ptr<Responder>(NewMdnsResponder(FastOptions()));
  cfg.clock = &clock;
  cfg.timing.browse = 500ms;
  cfg.log = [](std::string_view) {};
  auto svc = std::move(*Service::New(std::move(cfg)));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Thread runner("run", [&, ctx] { svc->Run(ctx); });
  // A failed ASSERT returns from the test early, so the cleanup sits in a destructor. Declared
  // after svc and runner, it runs before they are destroyed. It must cancel before joining, since
  // Run goes on until its context ends.
  struct Stop {
    base::CancelFunc cancel;
    base::Thread& t;
    ~Stop() {
      cancel();
      t.Join();
    }
  } stop{cancel, runner};

  // Polls up to 500 times, 10 ms apart, so about 5 s plus the time f itself takes. f is called
  // once more for the result, so it must be repeatable.
  auto until = [](const std::function<bool()>& f) {
    for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(10ms);
    return f();
  };
  ASSERT_TRUE(until([&] { return svc->Status().mdns_verified; })) << StatusJSON(svc->Status());
  Status s = svc->Status();
  EXPECT_TRUE(s.mdns);
  EXPECT_TRUE(s.udp);
  auto probed = Probe("10.66.0.1:" + std::to_string(s.udp_port), 1s);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->sid, "a1b2c3d4");

  // Answered on eth0; not on the container bridge, which is not real.
  Querier on_eth0("eth0");
  on_eth0.Send(PtrQuery(0x2222));
  auto answer = on_eth0.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answers.at(0).target.at(0), "Den (a1b2)");
  Querier on_docker("docker0", "172.17.0.1");
  // The answer on eth0 has already shown that the responder is running, so silence here comes from
  // the choice of interfaces. Receive waits its full 300 ms to establish it.
  on_docker.Send(PtrQuery(0x3333));
  EXPECT_FALSE(on_docker.Receive());

  // Opening the pairing window shows in the TXT record at once.
  {
    // The lock is released before Update, because cfg.info takes the same non-recursive mutex.
    std::scoped_lock lock(mu);
    info.pair = true;
  }
  svc->Update();
  // A separate responder with no registration of its own, so what it sees has come from the
  // service.
  auto browser = NewMdnsResponder(FastOptions());
  ASSERT_TRUE(until([&] {
    for (const auto& e : BrowseFor(*browser, 200ms)) {
      if (std::find(e.txt.begin(), e.txt.end(), "pair=1") != e.txt.end()) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace luram::discovery
