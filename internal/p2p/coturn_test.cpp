// STUN against a real server: coturn's turnserver, started here in its
// STUN-only mode on 127.0.0.1 and 127.0.0.2, each on a free port of its
// own (3478 may belong to the package's own service).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/syserr.h"
#include "internal/p2p/p2p_testing.h"
#include "internal/p2p/stun.h"
#include "internal/p2p/wire.h"
#include "internal/testutil/tempdir.h"

// POSIX leaves the declaration of this variable to the program; Launch passes it on so that
// turnserver gets this process's own environment.
extern char** environ;

namespace luram::p2p {
namespace {

using namespace std::chrono_literals;
using testing::FakeStunServer;
using testing::StunHarness;
using testing::UdpPeer;

// waitpid has no time limit of its own, so this polls it with WNOHANG every 10 ms. True means the
// child has ended and is reaped, after which its pid may belong to another process and must not be
// signalled again.
bool ReapedWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One turnserver on ip, without a configuration file, answering Binding
// requests with fingerprints.
class Coturn {
 public:
  explicit Coturn(const std::string& ip) : ip_(ip) {
    // Each attempt probes for a new port, and the loop ends once Launch has set pid_. After three
    // failures ok() stays false, which the tests assert on before they use the server.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) Launch();
  }
  ~Coturn() { Stop(); }
  bool ok() const { return pid_ > 0; }
  AddrPort Addr() const { return AddrPort{*IPAddr::Parse(ip_), port_}; }
  std::string Server() const { return Addr().String(); }
  std::string Log() const {
    auto text = base::ReadWholeFile(dir_.Join("turn.log"), 1 << 20);
    return text ? *text : "";
  }

 private:
  void Launch() {
    {
      UdpPeer probe(ip_);  // a port free now; a clash at bind tries another
      // The probe leaves scope before the spawn, because turnserver could not bind a port that the
      // probe still holds.
      port_ = probe.Addr().port;
    }
    // Log, pid file and user database all lie in this object's own directory, so two servers
    // running at once share no file.
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--stun-only",
                                     "--fingerprint",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-tcp",
                                     "--listening-ip=" + ip_,
                                     "--listening-port=" + std::to_string(port_),
                                     "--log-file=" + dir_.Join("turn.log"),
                                     "--simple-log",
                                     "--no-stdout-log",
                                     "--pidfile=" + dir_.Join("turn.pid"),
                                     "--userdb=" + dir_.Join("turndb")};
    // The pointers refer into the strings of args, which must stay unchanged until the spawn; the
    // null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "turnserver", nullptr, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot run turnserver: scripts/install-deps installs coturn";
      return;
    }
    // A successful spawn does not yet mean a bound socket. Requests are repeated, with up to 50 ms
    // for each answer, until one arrives or 5 s have passed; pid_ is set only then, so ok() means
    // the server has answered.
    UdpPeer client;
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      client.SendTo(EncodeBindingRequest(NewTxID()), Addr());
      if (client.Recv(50ms)) {
        pid_ = pid;
        return;
      }
      int status = 0;
      // A child that ended early, as after a port clash, is reaped by this very call, so there is
      // nothing to kill and the constructor can try again.
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
    }
    ::kill(pid, SIGKILL);
    ReapedWithin(pid, 2000ms);
  }
  void Stop() {
    // Besides making a second call harmless, this keeps kill from getting 0 or -1, which would
    // signal a whole process group or every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!ReapedWithin(pid_, 3000ms)) {
      ::kill(pid_, SIGKILL);
      ReapedWithin(pid_, 3000ms);
    }
    pid_ = -1;
  }

  const std::string ip_;
  // Destroyed only after the destructor's body has run Stop, so the server's files outlive the
  // server.
  testutil::TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// No NAT lies between the loopback sockets, so the mapped address a server reports must be the
// shared socket's own port on 127.0.0.1.
AddrPort OwnLoopbackAddr(StunHarness& h) { return AddrPort{*IPAddr::Parse("127.0.0.1"), h.LocalAddr().port}; }

TEST(Coturn, ABindingExchangeFromTheSharedSocketGivesItsOwnAddress) {
  Coturn one("127.0.0.1");
  ASSERT_TRUE(one.ok()) << one.Log();
  StunHarness h({});
  ASSERT_TRUE(h.ok());
  auto got = h.rounds().Query(base::Context(), one.Addr());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, OwnLoopbackAddr(h));
}

// The type comes from comparing what two servers report: the same mapped address from both gives
// cone, while a single server offers nothing to compare and leaves it unknown.
TEST(Coturn, TwoServersGiveConeAndOneLeavesTheTypeAlone) {
  Coturn one("127.0.0.1"), two("127.0.0.2");
  ASSERT_TRUE(one.ok()) << one.Log();
  ASSERT_TRUE(two.ok()) << two.Log();

  StunHarness both({.servers = {one.Server(), two.Server()}});
  both.rounds().Round(true);
  EXPECT_EQ(both.LastErr(), "");
  EXPECT_EQ(both.State().nat_type, "cone");
  EXPECT_EQ(both.State().srflx, OwnLoopbackAddr(both));
  EXPECT_EQ(both.Logs(), std::vector<std::string>{"p2p/nat type=cone srflx=" + OwnLoopbackAddr(both).String()});

  // A fake stands in second place here because it counts its requests, which shows that the quick
  // round left it alone.
  FakeStunServer second("127.0.0.2");
  StunHarness quick({.servers = {one.Server(), second.Server()}});
  quick.rounds().Round(false);
  EXPECT_EQ(quick.State().srflx, OwnLoopbackAddr(quick));
  EXPECT_EQ(second.Requests(), 0) << "a quick round asks only the first server";

  StunHarness single({.servers = {two.Server()}});
  single.rounds().Round(true);
  EXPECT_EQ(single.State().srflx, OwnLoopbackAddr(single));
  EXPECT_EQ(single.State().nat_type, "unknown");
}

// The value of the first attribute of this type in a response, as offsets.
std::optional<std::pair<size_t, size_t>> FindAttr(const std::string& msg, uint16_t type) {
  size_t pos = kStunHeaderSize;
  while (pos + 4 <= msg.size()) {
    uint16_t t = static_cast<uint16_t>(static_cast<uint8_t>(msg[pos]) << 8 | static_cast<uint8_t>(msg[pos + 1]));
    size_t len = static_cast<uint8_t>(msg[pos + 2]) << 8 | static_cast<uint8_t>(msg[pos + 3]);
    if (t == type) return std::make_pair(pos + 4, len);
    // Values are padded to a multiple of 4 that the length field does not count: a length of 5
    // advances by 4 + 8 = 12 bytes, a length of 8 also by 12.
    pos += 4 + ((len + 3) & ~size_t{3});
  }
  return std::nullopt;
}

TEST(Coturn, AByteFlippedBeforeTheFingerprint) {
  Coturn one("127.0.0.1");
  ASSERT_TRUE(one.ok()) << one.Log();
  UdpPeer client;
  StunTxID tx = NewTxID();
  ASSERT_TRUE(client.SendTo(EncodeBindingRequest(tx), one.Addr()));
  auto reply = client.Recv();
  ASSERT_TRUE(reply);
  BindingResponse real = DecodeBindingResponse(reply->data);
  ASSERT_EQ(real.error, StunError::kNone) << StunErrorText(real.error);
  EXPECT_EQ(real.tx, tx);
  EXPECT_EQ(real.mapped, client.Addr());
  auto fp = FindAttr(reply->data, testing::kFingerprintAttr);
  auto xor_mapped = FindAttr(reply->data, testing::kXorMappedAttr);
  ASSERT_TRUE(fp && xor_mapped) << "turnserver --fingerprint signs its answers";
  // The fingerprint covers only what precedes it, so the byte to flip has to lie before it.
  ASSERT_LT(xor_mapped->first, fp->first);

  std::string flipped = reply->data;
  // The last byte of the value belongs to the address, so the message keeps its structure and only
  // the checksum can reveal the change.
  flipped[xor_mapped->first + xor_mapped->second - 1] ^= 0x01;
  EXPECT_EQ(DecodeBindingResponse(flipped).error, StunError::kBadFingerprint);

  // Through a relay that flips that byte, the query ends with the error.
  FakeStunServer relay;
  UdpPeer upstream;
  // The request goes upstream under the caller's own transaction id, so that the answer matches
  // the pending query and is turned down for its fingerprint alone. An empty list means no answer
  // could be fetched.
  relay.SetScript([&](int, const StunTxID& id, const AddrPort&) {
    std::vector<FakeStunServer::Reply> out;
    if (!upstream.SendTo(EncodeBindingRequest(id), one.Addr())) return out;
    auto answer = upstream.Recv();
    if (!answer) return out;
    auto at = FindAttr(answer->data, testing::kXorMappedAttr);
    if (!at) return out;
    answer->data[at->first + at->second - 1] ^= 0x01;
    out.push_back({answer->data});
    return out;
  });
  StunHarness h({});
  auto got = h.rounds().Query(base::Context(), relay.Addr());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "stun: bad fingerprint");
}

}  // namespace
}  // namespace luram::p2p
