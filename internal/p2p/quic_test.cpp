#include "internal/p2p/quic.h"
#include "internal/testutil/cleanup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "internal/base/sync.h"
#include "internal/p2p/p2p_testing.h"
#include "internal/p2p/quicpeer_testing.h"
#include "internal/p2p/service.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"
#include "internal/testutil/command.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/tempdir.h"

namespace luram::p2p {
namespace {

using namespace std::chrono_literals;
using testing::PeerRun;
using testing::RunQuicPeer;
using testing::UdpPeer;

const std::string kQuicSecret(32, '\x33');

// What the handler saw of a request whose client went away.
struct GoneSeen {
  std::atomic<bool> write_failed{false};
  std::atomic<bool> ctx_ended{false};
  base::Event done;
};

void ServeTest(GoneSeen& gone, httpx::ResponseWriter& w, httpx::ServerRequest& r) {
  if (r.path() == "/echo") {
    std::string body;
    char buf[64 * 1024];
    for (;;) {
      auto n = r.ReadBody(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    w.header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
    return;
  }
  if (r.path() == "/big") {
    const size_t n = std::stoull(r.Query("n"));
    w.header().Set("Content-Length", std::to_string(n));
    std::string chunk(64 * 1024, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + 3);
    for (size_t sent = 0; sent < n;) {
      const size_t k = std::min(chunk.size(), n - sent);
      if (w.Write(std::string_view(chunk).substr(0, k))) return;
      sent += k;
    }
    return;
  }
  if (r.path() == "/endless") {
    std::string chunk(64 * 1024, 'x');
    while (!w.Write(chunk)) {
      if (r.context().IsDone()) break;
    }
    gone.write_failed = true;
    gone.ctx_ended = r.context().WaitDone(5s);
    gone.done.Close();
    return;
  }
  if (r.path() == "/sink") {
    // Reads nothing for a while: the peer's upload must wait for credit.
    (void)r.context().WaitDone(1500ms);
    (void)w.Write("unread");
    return;
  }
  (void)w.Write("ok");
}

// The service on loopback with the real endpoint, serving the test handler.
struct QuicRig {
  explicit QuicRig(std::function<void(Config&)> tune = {}, std::function<void(QuicOptions&)> tune_quic = {}) {
    auto made = security::LoadOrCreateIdentity(dir.Path(), "quic-test");
    EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    if (!made) return;
    id.emplace(std::move(*made));
    Config c;
    c.port = -1;
    c.bind_host = "127.0.0.1";
    c.stun_servers = std::vector<std::string>{};
    c.cert_pem = id->CertPEM();
    c.key_pem = id->KeyPEM();
    c.cert_sha256 = id->Fingerprint();
    c.handler = [this](httpx::ResponseWriter& w, httpx::ServerRequest& r) { ServeTest(gone, w, r); };
    c.enabled = true;
    c.host_candidates = [](int port) { return std::vector<Candidate>{{"192.0.2.10", port, "host"}}; };
    c.logf = [this](std::string_view line) {
      std::scoped_lock lock(log_mu);
      logs.emplace_back(line);
    };
    QuicOptions o{.cert_pem = id->CertPEM(), .key_pem = id->KeyPEM()};
    if (tune_quic) tune_quic(o);
    c.transport = [this, o](MuxConn& mux, AdmitFunc admit) -> base::Result<std::unique_ptr<QuicTransport>> {
      auto counted = [this, admit](const AddrPort& remote) {
        auto got = admit(remote);
        if (got) {
          std::scoped_lock lock(log_mu);
          admitted.push_back(remote);
        }
        return got;
      };
      auto ep = QuicEndpoint::Listen(mux, std::move(counted), o);
      if (!ep) return base::Fail(ep.error());
      endpoint = ep->get();
      return std::unique_ptr<QuicTransport>(std::move(*ep));
    };
    if (tune) tune(c);
    auto svc_made = Service::New(std::move(c));
    EXPECT_TRUE(svc_made) << (svc_made ? "" : svc_made.error().Message());
    if (!svc_made) return;
    svc = std::move(*svc_made);
    svc->Start(base::Context());
  }
  ~QuicRig() {
    if (svc) svc->Close();
  }

  // A free loopback UDP port for a peer, announced by an accepted offer.
  uint16_t AnnouncedPort(uint8_t fill, const std::string& ip = "127.0.0.1", const std::string& device = "dev-1") {
    uint16_t port = 0;
    {
      UdpPeer probe_port(ip);
      port = probe_port.Addr().port;
    }
    Nonce n;
    n.fill(fill);
    nlohmann::json offer = {
        {"v", 1},
        {"deviceId", device},
        {"nonce", security::Base64Std(std::string_view(reinterpret_cast<const char*>(n.data()), n.size()))},
        {"createdAt", static_cast<double>(base::UnixSeconds(base::SystemClock().Now()))},
        {"candidates", {{{"addr", ip}, {"port", port}, {"kind", "host"}}}}};
    auto ex = svc->Accept(kQuicSecret, device, offer.dump());
    EXPECT_TRUE(ex && *ex) << (ex ? "stale" : ex.error().Message());
    return port;
  }
  std::vector<std::string> PeerArgs(uint16_t port, std::vector<std::string> steps = {},
                                    std::vector<std::string> flags = {}, const std::string& ip = "127.0.0.1") {
    std::vector<std::string> a = {
        "-local", fmt::format("{}:{}", ip, port), "-quic-port", std::to_string(svc->port()), "-pin", id->Fingerprint()};
    a.insert(a.end(), flags.begin(), flags.end());
    a.insert(a.end(), steps.begin(), steps.end());
    return a;
  }
  PeerRun Peer(uint16_t port, std::vector<std::string> steps, std::vector<std::string> flags = {}) {
    return RunQuicPeer(LURAM_QUICPEER, PeerArgs(port, std::move(steps), std::move(flags)));
  }
  bool Logged(std::string_view part) {
    std::scoped_lock lock(log_mu);
    for (const auto& l : logs) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits up to a few seconds for cond.
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 300; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

  testutil::TempDir dir;
  std::optional<security::Identity> id;
  GoneSeen gone;
  QuicEndpoint* endpoint = nullptr;
  std::unique_ptr<Service> svc;
  std::mutex log_mu;
  std::vector<std::string> logs;
  std::vector<AddrPort> admitted;  // every address given a slot, under log_mu
};

// Sends a first packet of a version we do not speak, as large as a first
// packet may be, and waits for the version negotiation packet that echoes
// its id back: the endpoint has then read everything sent before it.
bool AnswersAfterAll(UdpPeer& from, const AddrPort& to, uint32_t id) {
  std::string ping = std::string("\xc0\x0a\x0a\x0a\x0a\x08", 6) + std::string(8, '\x5a') + '\x04';
  for (int shift = 24; shift >= 0; shift -= 8) ping += static_cast<char>(id >> shift);
  ping.resize(1200, '\0');
  if (!from.SendTo(ping, to)) return false;
  for (;;) {
    auto got = from.Recv(3000ms);
    if (!got) return false;
    const std::string& d = got->data;
    // Version 0, then our source id as the destination id.
    if (d.size() >= 10 && d.substr(1, 4) == std::string(4, '\0') && d[5] == 4 && d.substr(6, 4) == ping.substr(15, 4)) {
      return true;
    }
  }
}

#define REQUIRE_PEER() \
  if (!testing::HaveQuicPeer(LURAM_QUICPEER)) GTEST_SKIP() << "no Go QUIC peer built"

TEST(QuicEndpoint, RequestsStreamsAndBodiesOverOneConnection) {
  REQUIRE_PEER();
  QuicRig rig;
  ASSERT_TRUE(rig.svc);
  const uint16_t port = rig.AnnouncedPort(1);
  auto run = rig.Peer(port, {"req,GET,/ok", "seq,/ok,100", "par,/ok,64", "echo,/echo,4194304", "get,/big?n=4194304"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.Step("connect")["alpn"], "luram-p2p/1");
  EXPECT_EQ(run.Step("req")["status"], 200);
  // 100 streams one after another pass the 64 open at once: the limit is
  // raised as streams close.
  EXPECT_EQ(run.Step("seq")["statuses"], nlohmann::json({{"200", 100}})) << run.output;
  EXPECT_EQ(run.Step("par")["statuses"], nlohmann::json({{"200", 64}})) << run.output;
  auto echo = run.Step("echo");
  EXPECT_EQ(echo["status"], 200);
  EXPECT_EQ(echo["gotLen"], 4194304);
  EXPECT_EQ(echo["got"], echo["sent"]);
  auto big = run.Step("get");
  EXPECT_EQ(big["len"], 4194304);
  std::string want;
  for (int rep = 0; rep < 64; ++rep) {
    for (size_t i = 0; i < 64 * 1024; ++i) want += static_cast<char>(i * 7 + 3);
  }
  EXPECT_EQ(big["sha256"], security::Fingerprint(want));
  ASSERT_TRUE(QuicRig::Eventually([&] { return rig.svc->Slots() == 0 && rig.svc->GetStatus().sessions == 0; }));
  EXPECT_TRUE(rig.Logged("p2p/session_open device=dev-1 nonce=01010101 from=127.0.0.1:"));
  EXPECT_TRUE(rig.Logged("reason=peer_closed"));
}

TEST(QuicEndpoint, SeveralSessionsWithConcurrentStreams) {
  REQUIRE_PEER();
  QuicRig rig;
  ASSERT_TRUE(rig.svc);
  std::vector<std::future<PeerRun>> runs;
  for (int i = 0; i < 4; ++i) {
    // Each a device of its own: a device's handshakes at once are few.
    const uint16_t port = rig.AnnouncedPort(static_cast<uint8_t>(80 + i), "127.0.0.1", fmt::format("dev-{}", i));
    runs.push_back(std::async(std::launch::async, [&rig, port] {
      return rig.Peer(port, {"par,/big?n=65536,32", "echo,/echo,262144"});
    }));
  }
  for (auto& f : runs) {
    PeerRun r = f.get();
    EXPECT_EQ(r.Step("par")["statuses"], nlohmann::json({{"200", 32}})) << r.output;
    EXPECT_EQ(r.Step("echo")["got"], r.Step("echo")["sent"]) << r.output;
  }
}

TEST(QuicEndpoint, RefusedPeersLeaveNoSlotBehind) {
  REQUIRE_PEER();
  QuicRig rig;
  ASSERT_TRUE(rig.svc);
  struct Case {
    const char* name;
    bool announce;
    std::vector<std::string> flags;
    const char* heard;  // in the peer's connect result
  };
  const Case cases[] = {
      {"an address no offer names", false, {}, R"("closeReason":"address not announced")"},
      // TLS alert no_application_protocol (120) as a QUIC crypto error.
      {"an application protocol other than ours", true, {"-alpn", "h3"}, R"("transportCode":376)"},
  };
  uint8_t fill = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    if (c.announce) {
      port = rig.AnnouncedPort(fill++);
    } else {
      UdpPeer free_port;
      port = free_port.Addr().port;
    }
    auto run = rig.Peer(port, {"req,GET,/ok"}, c.flags);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.Step("connect")["ok"], false) << run.output;
    EXPECT_NE(run.output.find(c.heard), std::string::npos) << run.output;
    EXPECT_TRUE(run.Step("req").is_null());
    EXPECT_TRUE(QuicRig::Eventually([&] { return rig.svc->Slots() == 0; })) << rig.svc->Slots();
  }
  EXPECT_TRUE(rig.Logged("p2p/refused from=127.0.0.1:"));
}

TEST(QuicEndpoint, AHandshakeThatNeverEndsGivesItsSlotBackAtItsTimeout) {
  REQUIRE_PEER();
  QuicRig rig({}, [](QuicOptions& o) { o.handshake_timeout = 300ms; });
  ASSERT_TRUE(rig.svc);
  const uint16_t port = rig.AnnouncedPort(11);
  // The peer hears nothing back, so its handshake stalls after admission.
  auto run = std::async(std::launch::async, [&] {
    return rig.Peer(port, {"hold"}, {"-deaf", "-handshake-timeout", "1500ms"});
  });
  ASSERT_TRUE(QuicRig::Eventually([&] { return rig.svc->Slots() == 1; }));
  EXPECT_TRUE(QuicRig::Eventually([&] { return rig.svc->Slots() == 0; }));
  EXPECT_EQ(rig.svc->GetStatus().sessions, 0);
  EXPECT_EQ(run.get().Step("connect")["ok"], false);
}

TEST(QuicEndpoint, SixteenSessionsAtOnceTheSeventeenthRefusedAndShutdownClosesThem) {
  REQUIRE_PEER();
  QuicRig rig;
  ASSERT_TRUE(rig.svc);
  std::vector<uint16_t> ports;
  // Each port is free when picked, and the kernel may hand a port just let
  // go of out again: no two peers may share one.
  for (int i = 0; ports.size() < 17 && i < 100; ++i) {
    // A device needs its latest offer only: each peer is a device of its own.
    uint16_t p = rig.AnnouncedPort(static_cast<uint8_t>(40 + i), "127.0.0.1", fmt::format("dev-{}", i));
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  ASSERT_EQ(ports.size(), 17u);
  // All at once, as many as may handshake together: the slots count from
  // admission, so no handshake still under way lets a seventeenth in.
  std::vector<std::future<PeerRun>> runs;
  // A held peer ends only with the service: closed first on an early return.
  testutil::Cleanup close_first([&rig] { rig.svc->Close(); });
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i == 8) ASSERT_TRUE(QuicRig::Eventually([&] { return rig.svc->GetStatus().sessions == 8; }));
    const uint16_t p = ports[i];
    runs.push_back(std::async(std::launch::async, [&rig, p] { return rig.Peer(p, {"hold"}); }));
  }
  ASSERT_TRUE(QuicRig::Eventually([&] { return rig.svc->GetStatus().sessions == 16; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.svc->GetStatus().sessions, 16);
  EXPECT_EQ(rig.svc->Slots(), 16);
  rig.svc->Close();
  int held = 0, refused = 0;
  for (auto& f : runs) {
    PeerRun r = f.get();
    if (r.Step("connect")["ok"] == true) {
      ++held;
      EXPECT_EQ(r.Step("hold")["closeReason"], "shutdown") << r.output;
      EXPECT_EQ(r.Step("hold")["closeCode"], 0) << r.output;
    } else {
      ++refused;
      EXPECT_NE(r.output.find("too many sessions"), std::string::npos) << r.output;
    }
  }
  EXPECT_EQ(held, 16);
  EXPECT_EQ(refused, 1);
}

TEST(QuicEndpoint, ADevicesIdleSessionsLeaveTheOtherDevicesTheirSlots) {
  REQUIRE_PEER();
  QuicRig rig([](Config& c) { c.max_sessions = 4; });
  ASSERT_TRUE(rig.svc);
  std::vector<std::future<PeerRun>> holds;
  // A held peer ends only with the service: closed first on an early return.
  testutil::Cleanup close_first([&rig] { rig.svc->Close(); });
  for (uint8_t fill = 60; fill < 64; ++fill) {
    const uint16_t p = rig.AnnouncedPort(fill, "127.0.0.1", "greedy");
    holds.push_back(std::async(std::launch::async, [&rig, p] { return rig.Peer(p, {"hold"}); }));
    if (fill == 61) ASSERT_TRUE(QuicRig::Eventually([&] { return rig.svc->GetStatus().sessions == 2; }));
  }
  std::this_thread::sleep_for(300ms);
  const uint16_t other = rig.AnnouncedPort(70, "127.0.0.1", "other");
  auto run = rig.Peer(other, {"req,GET,/ok"});
  EXPECT_EQ(run.Step("req")["status"], 200) << run.output;
  rig.svc->Close();
  // Its later sessions took the places of its earlier ones, so that it
  // held no more than its share at any time.
  std::map<std::string, int> ends;
  for (auto& h : holds) {
    PeerRun r = h.get();
    EXPECT_EQ(r.Step("connect")["ok"], true) << r.output;
    ++ends[r.Step("hold").value("closeReason", r.output)];
  }
  EXPECT_EQ(ends, (std::map<std::string, int>{{"replaced", 2}, {"shutdown", 2}})) << "a device's share of four slots";
}

TEST(QuicEndpoint, APhoneThatChangedNetworkTakesThePlacesOfItsDeadSessions) {
  REQUIRE_PEER();
  struct Case {
    const char* name;
    int others;  // live sessions of other devices
  };
  for (const Case& c : {Case{"alone", 0}, Case{"beside twelve live sessions", 12}}) {
    SCOPED_TRACE(c.name);
    QuicRig rig;
    ASSERT_TRUE(rig.svc);
    auto sessions = [&rig](int n) {
      return QuicRig::Eventually([&rig, n] { return rig.svc->GetStatus().sessions == n; });
    };
    std::vector<std::future<PeerRun>> holds;
    // A held peer ends only with the service: closed first on an early return.
    testutil::Cleanup close_first([&rig] { rig.svc->Close(); });
    uint8_t fill = 100;
    for (int i = 0; i < c.others; ++i) {
      if (i == 6) ASSERT_TRUE(sessions(6));  // no more handshakes at once than may be
      const uint16_t p = rig.AnnouncedPort(fill++, "127.0.0.1", fmt::format("tv-{}", i));
      holds.push_back(std::async(std::launch::async, [&rig, p] { return rig.Peer(p, {"hold"}); }));
    }
    ASSERT_TRUE(sessions(c.others));
    // The phone's four sessions end without a close, as when it leaves the
    // Wi-Fi: the server hears nothing until their idle time-out.
    for (int i = 0; i < 4; ++i) {
      const uint16_t p = rig.AnnouncedPort(fill++, "127.0.0.1", "phone");
      auto run = rig.Peer(p, {"req,GET,/ok", "vanish"});
      ASSERT_EQ(run.Request("GET", "/ok")["status"], 200) << run.output;
    }
    ASSERT_TRUE(sessions(c.others + 4));
    // Twice over, from an address of another network each time, long
    // before those sessions' time-out.
    for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
      SCOPED_TRACE(ip);
      const uint16_t p = rig.AnnouncedPort(fill++, ip, "phone");
      auto run = RunQuicPeer(LURAM_QUICPEER, rig.PeerArgs(p, {"req,GET,/ok", "vanish"}, {}, ip));
      EXPECT_EQ(run.Step("connect")["ok"], true) << run.output;
      EXPECT_EQ(run.Request("GET", "/ok")["status"], 200) << run.output;
      EXPECT_TRUE(sessions(c.others + 4)) << rig.svc->GetStatus().sessions;
      EXPECT_EQ(rig.svc->Slots(), c.others + 4);
    }
    rig.svc->Close();
    for (auto& h : holds) {
      PeerRun r = h.get();
      EXPECT_EQ(r.Step("hold")["closeReason"], "shutdown") << "another device's live session untouched: " << r.output;
    }
  }
}

TEST(QuicEndpoint, ADevicesUnreadStreamsLeaveOthersServedAndTheirBytesGoAtTheWriteDeadline) {
  REQUIRE_PEER();
  constexpr size_t kMiB = 1024 * 1024;
  QuicRig rig([](Config& c) { c.write_timeout = 2s; },
              [](QuicOptions& o) {
                o.send_buffer = kMiB;
                o.conn_send_buffer = 2 * kMiB;
                o.total_send_buffer = 2 * kMiB;
              });
  ASSERT_TRUE(rig.svc);
  const std::string step = "noread,/big?n=268435456,";
  // Two streams, each held at its own limit: none waits for the other's
  // room, so each meets its deadline once.
  const uint16_t greedy = rig.AnnouncedPort(80, "127.0.0.1", "greedy");
  auto hold = std::async(std::launch::async, [&] { return rig.Peer(greedy, {step + "0", step + "7"}); });
  ASSERT_TRUE(QuicRig::Eventually([&] { return rig.endpoint->Stats().unacked >= 2 * kMiB; }));
  // The endpoint's budget is held whole; another device's connection still
  // has its reserve, long before the greedy streams' deadline.
  const uint16_t other = rig.AnnouncedPort(81, "127.0.0.1", "other");
  auto run = rig.Peer(other, {"seq,/ok,3", "get,/big?n=4194304"});
  EXPECT_EQ(run.Step("seq")["statuses"], nlohmann::json({{"200", 3}})) << run.output;
  EXPECT_EQ(run.Step("get")["len"], 4194304) << run.output;
  EXPECT_LT(run.Step("get").value("seconds", 99.0), 1.5) << run.output;
  // Past their write deadline the unread streams are reset: their bytes go
  // although their connection stays.
  EXPECT_TRUE(QuicRig::Eventually([&] { return rig.endpoint->Stats().unacked == 0; })) << rig.endpoint->Stats().unacked;
  EXPECT_TRUE(QuicRig::Eventually([&] { return rig.svc->GetStatus().sessions == 1; }));
  hold.get();
}

TEST(QuicEndpoint, SwitchingOffClosesSessionsWithDisabled) {
  REQUIRE_PEER();
  QuicRig rig;
  ASSERT_TRUE(rig.svc);
  const uint16_t port = rig.AnnouncedPort(2);
  auto run = std::async(std::launch::async, [&] { return rig.Peer(port, {"hold"}); });
  ASSERT_TRUE(QuicRig::Eventually([&] { return rig.svc->GetStatus().sessions == 1; }));
  rig.svc->SetEnabled(false);
  PeerRun r = run.get();
  EXPECT_EQ(r.Step("hold")["closeReason"], "disabled") << r.output;
  EXPECT_EQ(r.Step("hold")["remote"], true);
  ASSERT_TRUE(QuicRig::Eventually([&] { return rig.svc->Slots() == 0; }));
  EXPECT_TRUE(rig.Logged("reason=local_closed"));
}

TEST(QuicEndpoint, AQuietSessionEndsAtItsIdleTimeout) {
  REQUIRE_PEER();
  QuicRig rig({}, [](QuicOptions& o) {
    o.idle_timeout = 400ms;
    o.keep_alive = 10s;  // longer than the idle time-out: nothing keeps it up
  });
  ASSERT_TRUE(rig.svc);
  const uint16_t port = rig.AnnouncedPort(8);
  auto run = rig.Peer(port, {"req,GET,/ok", "sleep,1200"}, {"-keep-alive=false"});
  EXPECT_EQ(run.Request("GET", "/ok")["status"], 200) << run.output;
  ASSERT_TRUE(QuicRig::Eventually([&] { return rig.Logged("reason=idle_timeout"); }));
  EXPECT_EQ(rig.svc->Slots(), 0);
}

TEST(QuicEndpoint, AStrangersDatagramsOfEveryKindAndLengthLeaveItAnswering) {
  // Direct access switched off in the settings leaves the socket read.
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "on" : "off");
    QuicRig rig;
    ASSERT_TRUE(rig.svc);
    rig.svc->SetEnabled(enabled);
    UdpPeer stranger;
    const AddrPort to{*IPAddr::Parse("127.0.0.1"), static_cast<uint16_t>(rig.svc->port())};
    uint32_t rng = 7, pings = 0;
    for (const auto& kind : testing::StrangerKinds()) {
      SCOPED_TRACE(kind.name);
      for (size_t len = 0; len <= kQuicMinInitial; ++len) {
        ASSERT_TRUE(stranger.SendTo(testing::StrangerDatagram(kind, len, rng), to));
        // Now and then all of it read, so that none is lost to a full socket
        // buffer and every one reaches the endpoint.
        if (len % 32 == 31 || len == kQuicMinInitial) {
          ASSERT_TRUE(AnswersAfterAll(stranger, to, ++pings)) << "after " << len << " bytes";
        }
      }
    }
    EXPECT_EQ(rig.svc->Slots(), 0);
    std::scoped_lock lock(rig.log_mu);
    EXPECT_TRUE(rig.admitted.empty());
  }
}

TEST(QuicEndpoint, ProbesAreHandledOutsideTheEndpointsLock) {
  testutil::TempDir dir;
  auto id = security::LoadOrCreateIdentity(dir.Path(), "quic-test");
  ASSERT_TRUE(id);
  std::atomic<QuicEndpoint*> ep{nullptr};
  std::atomic<int> handled{0};
  MuxConfig mc;
  mc.host = "127.0.0.1";
  // A handler that asks the endpoint something, as the service's handlers
  // take locks and log: under the endpoint's own lock this would hang.
  mc.on_probe = [&](std::string, const Path&) {
    if (QuicEndpoint* e = ep.load()) (void)e->Stats();
    ++handled;
  };
  auto mux = MuxConn::Listen(mc);
  ASSERT_TRUE(mux);
  auto refuse = [](const AddrPort&) -> base::Result<std::shared_ptr<Admission>> {
    return base::Fail(base::Errorf("address not announced"));
  };
  auto endpoint = QuicEndpoint::Listen(**mux, refuse, QuicOptions{.cert_pem = id->CertPEM(), .key_pem = id->KeyPEM()});
  ASSERT_TRUE(endpoint);
  ep = endpoint->get();
  UdpPeer stranger;
  const AddrPort to{*IPAddr::Parse("127.0.0.1"), (*mux)->LocalAddr().port};
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(stranger.SendTo(std::string(kProbeMagic) + std::string(32, 'p'), to));
  EXPECT_TRUE(AnswersAfterAll(stranger, to, 1));
  EXPECT_EQ(handled.load(), 64);
  (*endpoint)->Close();
  (*mux)->Close();
}

TEST(QuicEndpoint, BadDatagramsNeitherCrashNorStallASession) {
  REQUIRE_PEER();
  QuicRig rig;
  ASSERT_TRUE(rig.svc);
  UdpPeer attacker;
  const AddrPort to{*IPAddr::Parse("127.0.0.1"), static_cast<uint16_t>(rig.svc->port())};
  std::atomic<bool> stop{false};
  // A long header of an unknown version, as large as a first packet, is
  // answered with the versions we speak.
  std::string unknown_version =
      std::string("\xc0\x0a\x0a\x0a\x0a", 5) + '\x08' + std::string(8, '\x11') + '\x08' + std::string(8, '\x22');
  unknown_version.resize(1200, '\0');
  ASSERT_TRUE(attacker.SendTo(unknown_version, to));
  auto vn = attacker.Recv();
  ASSERT_TRUE(vn);
  ASSERT_GE(vn->data.size(), 11u);
  EXPECT_EQ(vn->data.substr(1, 4), std::string(4, '\0'));                         // a version negotiation packet
  EXPECT_EQ(vn->data.substr(vn->data.size() - 4), std::string("\0\0\0\x01", 4));  // version 1
  std::thread noise([&] {
    std::string junk(1300, '\0');
    uint32_t x = 12345;
    for (int i = 0; !stop; ++i) {
      for (auto& ch : junk) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
      const size_t len = static_cast<size_t>(i % 7 == 0 ? 1200 : i % 1301);
      if (i % 3 == 0) junk[0] = '\xc0';  // long header, version 1, cut or garbled
      if (i % 3 == 0) junk.replace(1, 4, std::string("\0\0\0\x01", 4));
      attacker.SendTo(std::string_view(junk).substr(0, len), to);
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  const uint16_t port = rig.AnnouncedPort(3);
  auto run = rig.Peer(port, {"seq,/ok,50", "get,/big?n=1048576"});
  stop = true;
  noise.join();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.Step("seq")["statuses"], nlohmann::json({{"200", 50}}));
  EXPECT_EQ(run.Step("get")["len"], 1048576);
  // Garbage won no slot: the one admission was the peer's.
  {
    std::scoped_lock lock(rig.log_mu);
    EXPECT_EQ(rig.admitted, (std::vector<AddrPort>{{*IPAddr::Parse("127.0.0.1"), port}}));
  }
  EXPECT_TRUE(QuicRig::Eventually([&] { return rig.svc->Slots() == 0; }));
}

TEST(QuicEndpoint, APeerThatNeverReadsCostsNoMoreThanTheWindows) {
  REQUIRE_PEER();
  QuicRig rig;
  ASSERT_TRUE(rig.svc);
  const uint16_t port = rig.AnnouncedPort(4);
  auto run = std::async(std::launch::async, [&] { return rig.Peer(port, {"noread,/big?n=268435456,2"}); });
  ASSERT_TRUE(QuicRig::Eventually([&] { return rig.svc->GetStatus().sessions == 1; }));
  size_t most = 0;
  for (int i = 0; i < 60; ++i) {
    most = std::max(most, rig.endpoint->Stats().unacked);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, QuicOptions{}.send_buffer);
  // The other way: an upload to a handler that reads nothing gets no more
  // credit than the stream's window.
  const uint16_t uploader = rig.AnnouncedPort(9);
  auto upload = std::async(std::launch::async, [&] { return rig.Peer(uploader, {"echo,/sink,16777216"}); });
  size_t unread = 0;
  for (int i = 0; i < 60; ++i) {
    unread = std::max(unread, rig.endpoint->Stats().unread);
    std::this_thread::sleep_for(20ms);
  }
  upload.get();
  EXPECT_GT(unread, 0u);
  EXPECT_LE(unread, QuicOptions{}.stream_window);
  // Meanwhile another session is served.
  const uint16_t other = rig.AnnouncedPort(5);
  auto second = rig.Peer(other, {"seq,/ok,10"});
  EXPECT_EQ(second.Step("seq")["statuses"], nlohmann::json({{"200", 10}})) << second.output;
  run.get();
}

TEST(QuicEndpoint, PeersThatNeverReadHoldNoMoreThanASessionsAndTheEndpointsShare) {
  REQUIRE_PEER();
  constexpr size_t kMiB = 1024 * 1024;
  QuicRig rig({}, [](QuicOptions& o) {
    o.send_buffer = kMiB;
    o.conn_send_buffer = 3 * kMiB / 2;
    o.total_send_buffer = 2 * kMiB;
  });
  ASSERT_TRUE(rig.svc);
  // Each peer leaves four streams unread.
  const std::string step = "noread,/big?n=268435456,";
  std::vector<std::future<PeerRun>> runs;
  for (uint8_t fill : {20, 21}) {
    const uint16_t port = rig.AnnouncedPort(fill);
    runs.push_back(std::async(std::launch::async, [&rig, port, step] {
      return rig.Peer(port, {step + "0", step + "0", step + "0", step + "2"});
    }));
  }
  ASSERT_TRUE(QuicRig::Eventually([&] { return rig.svc->GetStatus().sessions == 2; }));
  QuicStats most;
  for (int i = 0; i < 60; ++i) {
    const QuicStats st = rig.endpoint->Stats();
    most.unacked = std::max(most.unacked, st.unacked);
    most.unacked_most = std::max(most.unacked_most, st.unacked_most);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(most.unacked_most, kMiB);  // more than one stream's worth
  EXPECT_LE(most.unacked_most, 3 * kMiB / 2);
  EXPECT_LE(most.unacked, 2 * kMiB);
  for (auto& r : runs) r.get();
}

TEST(QuicEndpoint, AClientGoneMidResponseEndsTheHandlersContext) {
  REQUIRE_PEER();
  // The peer closes its connection, or stops reading the one stream.
  for (const std::string step : {"gone", "cancel"}) {
    SCOPED_TRACE(step);
    QuicRig rig;
    ASSERT_TRUE(rig.svc);
    const uint16_t port = rig.AnnouncedPort(6);
    auto run = rig.Peer(port, {step + ",/endless"});
    EXPECT_EQ(run.Step(step)["read"], true) << run.output;
    ASSERT_TRUE(rig.gone.done.Wait(base::Context(), 10s));
    EXPECT_TRUE(rig.gone.ctx_ended);
  }
}

TEST(QuicEndpoint, APeerOfTheSecondAddressHearsItFromThatAddress) {
  REQUIRE_PEER();
  LURAM_IN_NET_NAMESPACE();
  for (const char* cmd :
       {"ip link set lo up", "ip link add qa type veth peer name qb", "ip link set qa up", "ip link set qb up",
        "ip addr add 10.8.0.1/24 dev qa", "ip addr add 10.8.0.2/24 dev qa", "ip addr add 10.8.0.9/24 dev qb"}) {
    auto r = testutil::RunCommand(cmd);
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.output;
  }
  QuicRig rig([](Config& c) { c.bind_host = ""; });
  ASSERT_TRUE(rig.svc);
  const uint16_t port = rig.AnnouncedPort(7, "10.8.0.9");
  // The peer drops whatever does not come from the address it wrote to, as
  // its NAT would.
  auto run = RunQuicPeer(LURAM_QUICPEER,
                         rig.PeerArgs(port, {"seq,/ok,3"}, {"-server", "10.8.0.2", "-strict-source"}, "10.8.0.9"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.Step("connect")["ok"], true);
  EXPECT_EQ(run.Step("seq")["statuses"], nlohmann::json({{"200", 3}}));
}

}  // namespace
}  // namespace luram::p2p
