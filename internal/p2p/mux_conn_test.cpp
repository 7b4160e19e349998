// The shared socket on loopback and in a namespace of the test's own:
// which datagrams reach which reader, the sizes at the edges, writes to
// either family, deadlines and Close, and replies that leave from the
// address the peer wrote to.
#include "internal/p2p/mux_conn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/syserr.h"
#include "internal/base/thread.h"
#include "internal/p2p/p2p_testing.h"
#include "internal/testutil/command.h"
#include "internal/testutil/netns.h"

namespace luram::p2p {
namespace {

using namespace std::chrono_literals;
using testing::UdpPeer;

// What the handlers were given.
struct Handled {
  // Guards both vectors. The handlers lock it on the task that reads, inside the read, so a test
  // must not hold it across ReadFrom or TryReadFrom on its own thread: the handler would then
  // block on a mutex that thread already owns.
  std::mutex mu;
  std::vector<std::pair<std::string, Path>> probes, stun;

  // The handlers capture this, so a Handled must outlive the MuxConn built from its config. The
  // tests get this by declaring it before the mux, since locals are destroyed in reverse order.
  MuxConfig Config(std::string host = "") {
    MuxConfig c;
    c.host = std::move(host);
    c.on_probe = [this](std::string d, const Path& p) {
      std::scoped_lock lock(mu);
      probes.emplace_back(std::move(d), p);
    };
    c.on_stun = [this](std::string d, const Path& p) {
      std::scoped_lock lock(mu);
      stun.emplace_back(std::move(d), p);
    };
    return c;
  }
};

// A mux bound to every address reports :: as its local address, which is no target to send to; the
// loopback address with the mux's port is.
AddrPort Loopback(const MuxConn& mux) { return AddrPort{*IPAddr::Parse("127.0.0.1"), mux.LocalAddr().port}; }

TEST(MuxConn, ProbesAndStunGoToTheirHandlersAndTheRestIsQuic) {
  Handled handled;
  auto mux = MuxConn::Listen(handled.Config());
  ASSERT_TRUE(mux) << mux.error().Message();
  UdpPeer peer;
  ASSERT_TRUE(peer.ok());
  AddrPort to = Loopback(**mux);

  const std::string probe = std::string(kProbeMagic) + std::string(32, 'p');
  const std::string short_probe = std::string(kProbeMagic) + std::string(22, 's');
  const std::string response =
      testing::StunMessage(testing::kBindingSuccessType, StunTxID{}).XorMapped(testing::AP("192.0.2.1:9")).Bytes();
  // The order carries the check: the two probes and the STUN response are queued ahead of q1, so
  // the first ReadFrom must pass all three to return it. The empty datagram sits between q1 and q2
  // to show that a size of 0 neither ends the stream nor gets skipped.
  for (const std::string& d : {probe, short_probe, response, std::string("q1"), std::string(), std::string("q2")}) {
    ASSERT_TRUE(peer.SendTo(d, to));
  }
  std::vector<char> buf(2048, '\0');
  auto first = (*mux)->ReadFrom(buf.data(), buf.size());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(std::string(buf.data(), first->size), "q1");
  EXPECT_EQ(first->path.remote, peer.Addr()) << "the sender, unmapped";
  EXPECT_EQ(first->path.local, to) << "the address the peer wrote to";
  auto empty = (*mux)->ReadFrom(buf.data(), buf.size());
  ASSERT_TRUE(empty) << "a datagram of no bytes is a datagram, not the end";
  EXPECT_EQ(empty->size, 0u);
  auto second = (*mux)->ReadFrom(buf.data(), buf.size());
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(buf.data(), second->size), "q2");

  // The handlers' copies are their own: the buffer was read into since.
  std::scoped_lock lock(handled.mu);
  // No waiting is needed: the handlers ran on this thread, inside the reads above.
  ASSERT_EQ(handled.probes.size(), 2u);
  EXPECT_EQ(handled.probes[0].first, probe);
  EXPECT_EQ(handled.probes[1].first, short_probe) << "any length with the magic is kept from QUIC";
  EXPECT_EQ(handled.probes[0].second.remote, peer.Addr());
  EXPECT_EQ(handled.probes[0].second.local, to);
  ASSERT_EQ(handled.stun.size(), 1u);
  EXPECT_EQ(handled.stun[0].first, response);
}

TEST(MuxConn, TheLargestDatagramsAndOnesCutByTheBuffer) {
  Handled handled;
  auto mux = MuxConn::Listen(handled.Config());
  ASSERT_TRUE(mux);
  UdpPeer peer;
  AddrPort to = Loopback(**mux);
  // The 16-bit IPv4 length allows 65535 bytes, less 20 for the IP header and 8 for the UDP header.
  constexpr size_t kMax = 65507;  // the largest UDP payload over IPv4
  std::vector<char> buf(65536);

  std::string quic(kMax, 'q');
  ASSERT_TRUE(peer.SendTo(quic, to));
  auto got = (*mux)->ReadFrom(buf.data(), buf.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf.data(), got->size), quic);

  std::string probe = std::string(kProbeMagic) + std::string(kMax - kProbeMagic.size(), 'p');
  // The sizes add up to kMax: a 20-byte header, 4 bytes of attribute type and length, a value of
  // 65507 - 27 = 65480 bytes that needs no filler as it is a multiple of 4, and the 3 trailing
  // bytes. The header claims a body of 65484 bytes, so "xyz" lies outside it.
  std::string stun = testing::StunMessage(testing::kBindingSuccessType, StunTxID{})
                         .Attr(testing::kSoftwareAttr, std::string(kMax - 27, 's'))
                         .Bytes() +
                     "xyz";  // past the body: still the STUN shape
  ASSERT_EQ(stun.size(), kMax);
  // The small datagram after each big one gives ReadFrom something to return. Once "after" is
  // back, the big one has been through its handler on this thread.
  for (const std::string* big : {&probe, &stun}) {
    ASSERT_TRUE(peer.SendTo(*big, to));
    ASSERT_TRUE(peer.SendTo("after", to));
    got = (*mux)->ReadFrom(buf.data(), buf.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf.data(), got->size), "after");
  }
  {
    std::scoped_lock lock(handled.mu);
    ASSERT_EQ(handled.probes.size(), 1u);
    EXPECT_EQ(handled.probes[0].first, probe);
    ASSERT_EQ(handled.stun.size(), 1u);
    EXPECT_EQ(handled.stun[0].first, stun);
  }

  // A buffer of 1500 bytes: what does not fit is dropped, whatever it is.
  for (const std::string& cut : {std::string(2000, 'q'), std::string(kProbeMagic) + std::string(1992, 'p')}) {
    ASSERT_TRUE(peer.SendTo(cut, to));
  }
  ASSERT_TRUE(peer.SendTo("fits", to));
  // The cap is what limits the read, not the vector, which is still 65536 bytes long. Both
  // datagrams before "fits" exceed 1500 bytes, so getting "fits" here shows that neither was
  // handed over truncated.
  got = (*mux)->ReadFrom(buf.data(), 1500);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf.data(), got->size), "fits");
  std::scoped_lock lock(handled.mu);
  // The one probe counted is the full-size one from the loop above.
  EXPECT_EQ(handled.probes.size(), 1u) << "the cut probe never reached its handler";
}

TEST(MuxConn, WritesToEitherFamily) {
  auto dual = MuxConn::Listen({});
  ASSERT_TRUE(dual) << dual.error().Message();
  EXPECT_FALSE((*dual)->IPv4Only());
  EXPECT_EQ((*dual)->LocalAddr().String(), "[::]:" + std::to_string((*dual)->LocalAddr().port));
  UdpPeer v4("127.0.0.1"), v6("::1");
  ASSERT_TRUE(v4.ok());
  ASSERT_TRUE(v6.ok());

  // An IPv4 target goes out in mapped form on the dual-stack socket.
  ASSERT_FALSE((*dual)->WriteAP("to v4", v4.Addr()));
  auto got = v4.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "to v4");
  EXPECT_EQ(got->from.port, (*dual)->LocalAddr().port);
  // The same peer, with its address already in mapped form: the caller may pass either form and
  // reach the same IPv4 socket.
  ASSERT_FALSE((*dual)->WriteAP("to mapped", AddrPort{v4.Addr().ip.Mapped(), v4.Addr().port}));
  got = v4.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "to mapped");
  ASSERT_FALSE((*dual)->WriteAP("to v6", v6.Addr()));
  got = v6.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "to v6");
  sockaddr_storage ss;
  socklen_t len = SockaddrFor(v4.Addr(), &ss);
  ASSERT_FALSE((*dual)->WriteTo("by sockaddr", reinterpret_cast<sockaddr*>(&ss), len));
  got = v4.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "by sockaddr");

  auto only4 = MuxConn::Listen({.host = "0.0.0.0"});
  ASSERT_TRUE(only4);
  EXPECT_TRUE((*only4)->IPv4Only());
  EXPECT_EQ((*only4)->LocalAddr().ip.String(), "0.0.0.0");
  ASSERT_FALSE((*only4)->WriteAP("to v4", v4.Addr()));
  ASSERT_TRUE(v4.Recv());
  base::Error err = (*only4)->WriteAP("to v6", v6.Addr());
  ASSERT_TRUE(err);
  // The errno must stay recognisable beneath the "write udp" prefix, so both the code and the text
  // are checked.
  EXPECT_TRUE(base::IsErrno(err, EAFNOSUPPORT)) << err.Message();
  EXPECT_EQ(err.Message(), "write udp: address family not supported by protocol");
}

TEST(MuxConn, BindErrorsAndAPortInUse) {
  auto a = MuxConn::Listen({.host = "127.0.0.1"});
  ASSERT_TRUE(a);
  int port = (*a)->LocalAddr().port;
  // The first socket stays open until the test ends, so the port it was given is certain to be
  // taken here.
  auto b = MuxConn::Listen({.host = "127.0.0.1", .port = port});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "listen udp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  // A host name is refused, not resolved. The message ends in :0 because the config leaves the
  // port at its default.
  auto c = MuxConn::Listen({.host = "example.com"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "listen udp example.com:0: not an IP address");
}

TEST(MuxConn, DeadlinesCloseAndReadsWithoutWaiting) {
  Handled handled;
  auto mux = MuxConn::Listen(handled.Config("127.0.0.1"));
  ASSERT_TRUE(mux);
  MuxConn& m = **mux;
  UdpPeer peer;
  std::vector<char> buf(1500);

  // Two levels are checked: the Result holds a value, so nothing failed, and the optional inside
  // is empty, so nothing was waiting.
  auto nothing = m.TryReadFrom(buf.data(), buf.size());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  ASSERT_TRUE(peer.SendTo(std::string(kProbeMagic) + std::string(32, 'p'), m.LocalAddr()));
  // The probe is handled by the read that finds it, which then has no QUIC
  // datagram to give.
  for (int i = 0; i < 200; ++i) {
    // Each pass reads first and locks after, because the handler takes the same mutex during the
    // read. With 5 ms between tries, the loop allows the probe about one second to arrive.
    auto r = m.TryReadFrom(buf.data(), buf.size());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    std::scoped_lock lock(handled.mu);
    if (!handled.probes.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  {
    std::scoped_lock lock(handled.mu);
    EXPECT_EQ(handled.probes.size(), 1u);
  }

  m.SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
  auto timed = m.ReadFrom(buf.data(), buf.size());
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), netx::ErrTimeout())) << timed.error().Message();
  // The deadline has already passed, so even the read that never waits reports a timeout instead
  // of an empty result.
  auto timed_try = m.TryReadFrom(buf.data(), buf.size());
  ASSERT_FALSE(timed_try);
  EXPECT_TRUE(base::Is(timed_try.error(), netx::ErrTimeout()));
  m.SetReadDeadline(netx::kNoDeadline);
  ASSERT_TRUE(peer.SendTo("later", m.LocalAddr()));
  auto later = m.ReadFrom(buf.data(), buf.size());
  ASSERT_TRUE(later) << "an expired deadline leaves the socket usable";
  EXPECT_EQ(std::string(buf.data(), later->size), "later");

  // A deadline set while a read waits ends that read.
  base::Result<Received> blocked = base::Fail(base::Errorf("not returned"));
  // The reader writes blocked and buf without a lock; the test may touch them again only after
  // Join.
  base::Thread reader("reader", [&] { blocked = m.ReadFrom(buf.data(), buf.size()); });
  // Gives the reader time to start waiting. If it is late, it meets a deadline already passed and
  // still ends with the timeout, so a slow machine does not fail the test.
  std::this_thread::sleep_for(20ms);
  m.SetReadDeadline(std::chrono::steady_clock::now());
  reader.Join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), netx::ErrTimeout())) << blocked.error().Message();
  // Without this reset the next read would end with the old timeout, and not with the ErrClosed
  // that Close must produce.
  m.SetReadDeadline(netx::kNoDeadline);

  // Close wakes a blocked read; every call after it fails.
  base::Thread closer_reader("reader", [&] { blocked = m.ReadFrom(buf.data(), buf.size()); });
  std::this_thread::sleep_for(20ms);
  m.Close();
  closer_reader.Join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), netx::ErrClosed())) << blocked.error().Message();
  EXPECT_TRUE(base::Is(m.WriteAP("x", peer.Addr()), netx::ErrClosed()));
  EXPECT_FALSE(m.TryReadFrom(buf.data(), buf.size()));
  m.Close();
}

// Both ends of a veth pair in the test's namespace: p2pa carries two
// addresses of each family, p2pb the peer's.
TEST(MuxConn, AReadsBudgetCountsDatagramsOfEveryKind) {
  Handled handled;
  auto mux = MuxConn::Listen(handled.Config("127.0.0.1"));
  ASSERT_TRUE(mux);
  MuxConn& m = **mux;
  UdpPeer peer;
  const std::string probe = std::string(kProbeMagic) + std::string(32, 'p');
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(peer.SendTo(probe, m.LocalAddr()));
  ASSERT_TRUE(peer.SendTo("quic", m.LocalAddr()));
  pollfd p{m.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  // The poll reports only that the first datagram is there; the pause lets the others arrive, as
  // the counts below depend on all of them.
  std::this_thread::sleep_for(50ms);  // all seven in the socket
  std::vector<char> buf(1500);
  // A flood of probes ends the read when the budget is spent, not when the
  // flood stops.
  size_t budget = 4;
  auto r = m.TryReadFrom(buf.data(), buf.size(), &budget);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(budget, 0u);
  {
    std::scoped_lock lock(handled.mu);
    EXPECT_EQ(handled.probes.size(), 4u);
  }
  // Two of the six probes are left, then the QUIC datagram: three reads out of four, which leaves
  // a budget of 1.
  budget = 4;
  r = m.TryReadFrom(buf.data(), buf.size(), &budget);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::string(buf.data(), (*r)->size), "quic");
  EXPECT_EQ(budget, 1u);
}

TEST(MuxConn, RepliesLeaveFromTheAddressThePeerWroteTo) {
  LURAM_IN_NET_NAMESPACE();
  for (const char* cmd : {"ip link set lo up", "ip link add p2pa type veth peer name p2pb", "ip link set p2pa up",
                          "ip link set p2pb up", "ip addr add 10.7.0.1/24 dev p2pa", "ip addr add 10.7.0.2/24 dev p2pa",
                          "ip addr add 10.7.0.9/24 dev p2pb", "ip -6 addr add fd07::1/64 dev p2pa nodad",
                          "ip -6 addr add fd07::2/64 dev p2pa nodad", "ip -6 addr add fd07::9/64 dev p2pb nodad"}) {
    auto r = testutil::RunCommand(cmd);
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.output;
  }
  std::mutex mu;
  std::vector<Path> probe_paths;
  // The handler needs the mux, but the config that holds the handler must exist before Listen. The
  // pointer is set before the reader starts, and handlers run only inside a read, so the handler
  // never sees it null.
  MuxConn* self = nullptr;
  MuxConfig config;
  config.on_probe = [&](std::string, const Path& path) {
    {
      std::scoped_lock lock(mu);
      // Recorded before the answer is sent, so once the client has the answer, the path is there
      // for the test to check.
      probe_paths.push_back(path);
    }
    (void)self->WriteAP("probe answer", path.remote, path.local.ip);
  };
  auto mux = MuxConn::Listen(config);
  ASSERT_TRUE(mux) << mux.error().Message();
  self = mux->get();
  const uint16_t port = (*mux)->LocalAddr().port;
  base::Thread reader("reader", [&] {
    std::vector<char> buf(1500);
    for (;;) {
      auto got = self->ReadFrom(buf.data(), buf.size());
      if (!got) return;
      std::string text(buf.data(), got->size);
      if (text == "quic") (void)self->WriteAP("quic answer", got->path.remote, got->path.local.ip);
      if (text == "quic, any source") (void)self->WriteAP("any", got->path.remote);
    }
  });

  struct Case {
    const char* client;
    const char* target;
  };
  // Each target is the second address p2pa was given in its family, and the last check in the loop
  // confirms the system would not choose it unprompted.
  for (const Case& c : {Case{"10.7.0.9", "10.7.0.2"}, Case{"fd07::9", "fd07::2"}}) {
    UdpPeer client(c.client);
    ASSERT_TRUE(client.ok()) << c.client;
    AddrPort target{*IPAddr::Parse(c.target), port};

    ASSERT_TRUE(client.SendTo(std::string(kProbeMagic) + std::string(32, 'p'), target));
    auto answer = client.Recv();
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->data, "probe answer");
    EXPECT_EQ(answer->from, target) << "the probe answer left from the address written to";
    {
      std::scoped_lock lock(mu);
      ASSERT_FALSE(probe_paths.empty());
      EXPECT_EQ(probe_paths.back().local, target);
      EXPECT_EQ(probe_paths.back().remote, client.Addr());
    }

    ASSERT_TRUE(client.SendTo("quic", target));
    answer = client.Recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "quic answer");
    EXPECT_EQ(answer->from, target);

    // Left to itself the system picks another source: what the packet
    // info is for.
    ASSERT_TRUE(client.SendTo("quic, any source", target));
    answer = client.Recv();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->from, target) << "the check above would prove nothing here";
  }
  (*mux)->Close();
  // The reader leaves its loop only when ReadFrom fails, which Close brings about; joining before
  // Close would wait forever.
  reader.Join();
}

}  // namespace
}  // namespace luram::p2p
