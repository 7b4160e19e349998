/*
 * Drives the P2P service through its public calls: offers go in through Accept, probes travel over
 * real loopback UDP sockets, and connections arrive through a fake QUIC transport that does no
 * handshake. Fixture builds one Service and hands the fake transport the service's own admission
 * callback, so a Dial runs from admission to slot, to the ready queue, to the service's accept
 * loop. Offer ages and lifetimes follow a manual clock that stands still until a test advances it,
 * while probe bursts and the polling loops run on real time. Tests that expect sessions, punches
 * or maintenance rounds call Start first. Error messages, close reasons and log lines are compared
 * as text, so rewording one in the service breaks tests here.
 */
#include "internal/p2p/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "internal/base/sync.h"
#include "internal/p2p/p2p_testing.h"
#include "internal/p2p/probe.h"
#include "internal/security/tokens.h"
#include "internal/testutil/command.h"
#include "internal/testutil/tempdir.h"

namespace luram::p2p {
namespace {

using namespace std::chrono_literals;
using testing::UdpPeer;

// Unix seconds at which the manual clock starts. An offer created at kNow has age zero until a
// test calls Advance.
constexpr int64_t kNow = 1'700'000'000;
// Parentheses matter: with braces the initializer-list constructor would win and give a
// two-character string instead of 32 equal bytes.
const std::string kSecret(32, '\x5a');

// A connection that exists once admitted; its streams never come.
class FakeConn final : public QuicConn {
 public:
  // The connection shares ownership of its admission. The slot counts as taken until the last
  // reference is dropped, so holding it here keeps the slot for as long as the connection lives.
  FakeConn(AddrPort remote, std::shared_ptr<Admission> slot) : remote_(remote), slot_(std::move(slot)) {}
  AddrPort RemoteAddr() const override { return remote_; }
  // Returns a copy taken under the lock, because CloseWithError may reset slot_ on another thread.
  // After the close the result is null.
  std::shared_ptr<Admission> Slot() const override {
    std::scoped_lock lock(mu_);
    return slot_;
  }
  base::Result<std::unique_ptr<netx::Conn>> AcceptStream(const base::Context& ctx) override {
    // Blocks without a time limit until the connection closes or the context ends, since no stream
    // is ever made.
    base::WaitAny(ctx, base::kForever, {&closed_});
    // When the context and the connection have both ended, the close wins and the caller sees
    // ErrLocalClosed.
    if (ctx.IsDone() && !closed_.IsClosed()) return base::Fail(ctx.Err());
    return base::Fail(ErrLocalClosed());
  }
  void CloseWithError(uint64_t, std::string_view reason) override {
    std::scoped_lock lock(mu_);
    // The first non-empty reason stays. A later close, such as the one at service shutdown, cannot
    // hide why the connection really ended.
    if (reason_.empty()) reason_ = std::string(reason);
    slot_.reset();  // an ended connection leaves its slot
    // Set after the reason is stored and with the lock still held, so a test that wakes from
    // WaitClosed and calls reason() reads the final text.
    closed_.Close();
  }
  std::chrono::steady_clock::time_point LastHeard() const override {
    std::scoped_lock lock(mu_);
    return heard_;
  }
  // Lets a test push a connection's last sign of life into the past, which decides who is silent
  // longest. The value is on the real steady clock, not on the fixture's manual one.
  void Heard(std::chrono::steady_clock::time_point t) {
    std::scoped_lock lock(mu_);
    heard_ = t;
  }
  std::string reason() {
    std::scoped_lock lock(mu_);
    return reason_;
  }
  // The two-second bound turns a connection that is never closed into a failed check instead of a
  // hanging test.
  bool WaitClosed() { return closed_.Wait(base::Context(), 2s); }

 private:
  AddrPort remote_;
  mutable std::mutex mu_;
  std::shared_ptr<Admission> slot_;
  // A new connection counts as just heard, so it is never the longest silent unless a test sets an
  // earlier time.
  std::chrono::steady_clock::time_point heard_ = std::chrono::steady_clock::now();
  base::Event closed_;
  std::string reason_;
};

// The endpoint stand-in: reads the socket on its own task and makes a
// connection for each Dial that admission lets through.
class FakeTransport final : public QuicTransport {
 public:
  FakeTransport(MuxConn& mux, AdmitFunc admit) : mux_(mux), admit_(std::move(admit)) {
    reader_ = base::Thread("fake-quic", [this] {
      std::vector<char> buf(65536);
      // What is read is thrown away. The loop has no stop flag: it ends when ReadFrom fails, which
      // the destructor brings about by closing mux_.
      while (mux_.ReadFrom(buf.data(), buf.size())) {
      }
    });
  }
  ~FakeTransport() override {
    // The order matters: Close wakes a waiting Accept, closing mux_ makes the reader's ReadFrom
    // fail, and only then can Join return. Joining first would wait for a read that has no reason
    // to end.
    Close();
    mux_.Close();
    reader_.Join();
  }
  // Admission and, when admitted and handshake_ok, a served connection.
  base::Result<std::shared_ptr<FakeConn>> Dial(const AddrPort& from, bool handshake_ok = true) {
    // The same admission callback a real endpoint would ask. A refusal becomes Dial's own error,
    // so tests read texts such as "too many sessions" straight from it.
    auto slot = admit_(from);
    if (!slot) return base::Fail(slot.error());
    // This is a success that holds a null pointer: the Result tests true, yet there is no
    // connection to use.
    if (!handshake_ok) return std::shared_ptr<FakeConn>();  // the slot goes with the handshake
    return Complete(from, std::move(*slot));
  }
  // The handshake of a connection admitted earlier completes.
  std::shared_ptr<FakeConn> Complete(const AddrPort& from, std::shared_ptr<Admission> slot) {
    auto c = std::make_shared<FakeConn>(from, std::move(slot));
    std::scoped_lock lock(mu_);
    // Queued before the signal is raised, so an Accept woken by it finds the connection. The test
    // gets the same object back and can watch it after the service has taken it.
    ready_.push_back(c);
    arrived_.Notify();
    return c;
  }
  base::Result<std::unique_ptr<QuicConn>> Accept(const base::Context& ctx) override {
    for (;;) {
      {
        std::scoped_lock lock(mu_);
        // The queue is looked at before waiting, so a connection that completed before Accept was
        // called is picked up at once. Connections come out in the order they completed.
        if (!ready_.empty()) {
          auto c = ready_.front();
          ready_.erase(ready_.begin());
          // The service may destroy this wrapper whenever it likes. The FakeConn behind it lives
          // on through the test's shared_ptr, so its close reason can still be read.
          return std::unique_ptr<QuicConn>(new Shared(c));
        }
      }
      // Index 0 is arrived_, which sends the loop back to the queue. Anything else, a closed
      // transport or an ended context, finishes Accept with ErrClosed.
      if (base::WaitAny(ctx, base::kForever, {&arrived_, &closed_}) != 0) return base::Fail(netx::ErrClosed());
    }
  }
  // Only wakes Accept. Connections already handed out stay open until somebody closes them one by
  // one.
  void Close() override { closed_.Close(); }
  // Admissions held before a handshake ends, as an endpoint holds them.
  std::vector<std::shared_ptr<Admission>> held;

 private:
  // The service owns its connection; the test keeps a view of it.
  class Shared final : public QuicConn {
   public:
    explicit Shared(std::shared_ptr<FakeConn> c) : c_(std::move(c)) {}
    AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
    std::shared_ptr<Admission> Slot() const override { return c_->Slot(); }
    std::chrono::steady_clock::time_point LastHeard() const override { return c_->LastHeard(); }
    base::Result<std::unique_ptr<netx::Conn>> AcceptStream(const base::Context& ctx) override {
      return c_->AcceptStream(ctx);
    }
    void CloseWithError(uint64_t code, std::string_view reason) override { c_->CloseWithError(code, reason); }

   private:
    std::shared_ptr<FakeConn> c_;
  };

  // Borrowed from the service, which has to keep it alive until this transport is destroyed, as
  // the destructor still closes it.
  MuxConn& mux_;
  AdmitFunc admit_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeConn>> ready_;
  base::Signal arrived_;
  base::Event closed_;
  base::Thread reader_;
};

// Builds a service with defaults that work and keeps what tests look at: the clock, the log lines,
// the construction error and a view of the fake transport. A failed construction leaves svc null,
// so tests check it before use.
struct Fixture {
  // must_build is false only where construction is meant to fail. The message is then found in
  // error, and no check fails here.
  explicit Fixture(std::function<void(Config&)> tune = {}, bool must_build = true) {
    clock.Set(base::FromUnix(kNow));
    Config c;
    // No real port has this number, so tests ask the built service for its port() instead of
    // assuming one.
    c.port = -1;
    c.bind_host = "127.0.0.1";
    // With no STUN server listed, the answer carries host candidates alone. Tests of the
    // server-reflexive address put their own fake server here.
    c.stun_servers = std::vector<std::string>{};
    // Any non-empty text will do for the certificate and key, because FakeTransport performs no
    // TLS. An empty key_pem makes New fail, as ServiceNew checks.
    c.cert_pem = "cert";
    c.key_pem = "key";
    c.cert_sha256 = "ab12";
    c.handler = [](httpx::ResponseWriter&, httpx::ServerRequest&) {};
    c.enabled = true;
    c.clock = &clock;
    // Exactly one host candidate, which is why the accepted rows of OfferTable expect an answer
    // with one candidate.
    c.host_candidates = [](int port) { return std::vector<Candidate>{{"192.0.2.10", port, "host"}}; };
    c.logf = [this](std::string_view line) {
      // Log lines may come from the service's own tasks while a test is searching them, so both
      // sides take log_mu.
      std::scoped_lock lock(log_mu);
      logs.emplace_back(line);
    };
    c.transport = [this](MuxConn& mux, AdmitFunc admit) -> base::Result<std::unique_ptr<QuicTransport>> {
      auto t = std::make_unique<FakeTransport>(mux, std::move(admit));
      // A borrowed view: the service owns the transport, so tr may be used only while svc is
      // alive.
      tr = t.get();
      return std::unique_ptr<QuicTransport>(std::move(t));
    };
    // Runs after the defaults, so whatever a test sets here wins.
    if (tune) tune(c);
    auto made = Service::New(std::move(c));
    if (must_build) {
      // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be
      // used in a constructor.
      EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    }
    if (made) svc = std::move(*made);
    if (!made) error = made.error().Message();
  }
  bool Logged(std::string_view part) {
    std::scoped_lock lock(log_mu);
    for (const auto& l : logs) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Declared before svc and so destroyed after it, because the service's Config keeps a pointer to
  // this clock.
  base::ManualClock clock;
  std::string error;
  FakeTransport* tr = nullptr;
  std::unique_ptr<Service> svc;
  std::mutex log_mu;
  std::vector<std::string> logs;
};

// One byte repeated sixteen times. Different fills give different nonces, and the first four bytes
// are easy to spot in a log line: fill 5 shows as 05050505.
Nonce NonceOf(uint8_t fill) {
  Nonce n;
  n.fill(fill);
  return n;
}

std::string NonceText(const Nonce& n) {
  // Sixteen bytes become 24 Base64 characters, the last two of them padding.
  return security::Base64Std(std::string_view(reinterpret_cast<const char*>(n.data()), n.size()));
}

// A valid offer by default, so a test edits just the field it is about. createdAt is fixed at
// kNow: after the clock has been advanced, a test has to set it anew or the offer may be stale.
nlohmann::json Offer(const Nonce& n, std::vector<Candidate> cands = {{"127.0.0.1", 40001, "host"}}) {
  nlohmann::json j = {
      {"v", 1}, {"deviceId", "dev-1"}, {"nonce", NonceText(n)}, {"createdAt", kNow}, {"quicPort", 40000}};
  j["candidates"] = nlohmann::json::array();
  for (const auto& c : cands) j["candidates"].push_back({{"addr", c.addr}, {"port", c.port}, {"kind", c.kind}});
  return j;
}

TEST(ServiceAccept, OfferTable) {
  // Bytes of 0xfb make the two Base64 alphabets differ: three of them encode as "+/v7" in the
  // standard one and "-_v7" in the URL-safe one. A nonce without such characters could not tell
  // whether both are accepted.
  const std::string nonce16 = std::string(16, '\xfb');
  const std::string std_pad = security::Base64Std(nonce16);
  const std::string url_nopad = security::Base64URL(nonce16);
  // Three outcomes are told apart: a malformed offer gives an error, a stale one succeeds with a
  // null exchange, and a good one succeeds with an exchange.
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> edit;
    std::string body;  // replaces the JSON when set
    std::string err;   // "" and !stale: accepted
    bool stale = false;
  };
  // The time rows pin both edges of the window: 120 s off in either direction is accepted and 121
  // s is not. The row in milliseconds sends 1'700'000'120'000, which has to be read as 120 s ahead
  // and not as a date in the far future.
  std::vector<Case> cases = {
      {"accepted", [](auto&) {}, "", ""},
      {"not json", {}, "{\"v\":1,", "invalid request JSON"},
      {"v of wrong type", [](auto& j) { j["v"] = "1"; }, "", "invalid request JSON"},
      {"v 0", [](auto& j) { j["v"] = 0; }, "", "unsupported request version 0"},
      {"v absent", [](auto& j) { j.erase("v"); }, "", "unsupported request version 0"},
      {"v 2", [](auto& j) { j["v"] = 2; }, "", ""},
      {"other device", [](auto& j) { j["deviceId"] = "dev-2"; }, "", "device mismatch"},
      {"device in other case and blanks", [](auto& j) { j["deviceId"] = " DEV-1 "; }, "", ""},
      {"nonce of 15 bytes", [](auto& j) { j["nonce"] = security::Base64Std(std::string(15, 'a')); }, "",
       "invalid nonce"},
      {"nonce of 17 bytes", [](auto& j) { j["nonce"] = security::Base64Std(std::string(17, 'a')); }, "",
       "invalid nonce"},
      {"nonce not base64", [](auto& j) { j["nonce"] = "!!!!!!!!!!!!!!!!!!!!!!!!"; }, "", "invalid nonce"},
      {"nonce standard with padding", [&](auto& j) { j["nonce"] = std_pad; }, "", ""},
      {"nonce standard without padding", [&](auto& j) { j["nonce"] = std_pad.substr(0, 22); }, "", ""},
      {"nonce URL-safe without padding, blanks around", [&](auto& j) { j["nonce"] = " " + url_nopad + "\n"; }, "", ""},
      {"nonce URL-safe with padding", [&](auto& j) { j["nonce"] = url_nopad + "=="; }, "", ""},
      {"121 s behind", [](auto& j) { j["createdAt"] = kNow - 121; }, "", "", true},
      {"121 s ahead", [](auto& j) { j["createdAt"] = kNow + 121; }, "", "", true},
      {"120 s behind", [](auto& j) { j["createdAt"] = kNow - 120; }, "", ""},
      {"120 s ahead in milliseconds", [](auto& j) { j["createdAt"] = (kNow + 120) * 1000; }, "", ""},
      {"fractional seconds", [](auto& j) { j["createdAt"] = kNow - 119.5; }, "", ""},
      {"createdAt 0", [](auto& j) { j["createdAt"] = 0; }, "", "", true},
      {"createdAt absent", [](auto& j) { j.erase("createdAt"); }, "", "", true},
      {"no candidate", [](auto& j) { j["candidates"] = nlohmann::json::array(); }, "", "no usable candidate"},
      {"only unusable candidates",
       [](auto& j) {
         // Three ways to be unusable: the unspecified address, a multicast address, and a port one
         // above the largest 16-bit value.
         j["candidates"] = {{{"addr", "0.0.0.0"}, {"port", 1}},
                            {{"addr", "224.0.0.1"}, {"port", 1}},
                            {{"addr", "192.0.2.1"}, {"port", 65536}}};
       },
       "", "no usable candidate"},
      {"port 0 takes quicPort",
       [](auto& j) {
         j["candidates"] = {{{"addr", "192.0.2.1"}, {"port", 0}}};
       },
       "", ""},
      {"port 0 and quicPort 0",
       [](auto& j) {
         // Nothing is left to fall back on, so the only candidate drops out and the offer is
         // refused.
         j["candidates"] = {{{"addr", "192.0.2.1"}, {"port", 0}}};
         j["quicPort"] = 0;
       },
       "", "no usable candidate"},
  };
  uint8_t fill = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row: nonces remembered from one row cannot make the next look like a
    // replay.
    Fixture f;
    ASSERT_TRUE(f.svc);
    auto j = Offer(NonceOf(fill++));
    // The "not json" row has no edit, and calling an empty std::function would throw.
    if (c.edit) c.edit(j);
    const std::string body = c.body.empty() ? j.dump() : c.body;
    auto got = f.svc->Accept(kSecret, "dev-1", body);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.stale) {
      // A stale offer is not an error to the caller; there is just no exchange to answer with.
      EXPECT_EQ(*got, nullptr);
      continue;
    }
    ASSERT_NE(*got, nullptr);
    const auto answer = nlohmann::json::parse((*got)->answer().JSON());
    // Echoed as text and not re-encoded: the row with blanks around its nonce must get back the
    // leading space and the trailing newline too.
    EXPECT_EQ(answer["nonce"], j["nonce"]) << "the nonce is echoed as received";
    EXPECT_EQ(answer["v"], 1);
    EXPECT_EQ(answer["createdAt"], kNow);
    EXPECT_EQ(answer["quicPort"], f.svc->port());
    EXPECT_EQ(answer["certSHA256"], "ab12");
    EXPECT_EQ(answer["candidates"].size(), 1u);
  }
}

TEST(ServiceAccept, ReplayAndStaleOffersBlockTheirNonce) {
  Fixture f;
  ASSERT_TRUE(f.svc);
  const auto offer = Offer(NonceOf(7)).dump();
  auto first = f.svc->Accept(kSecret, "dev-1", offer);
  ASSERT_TRUE(first && *first);
  auto again = f.svc->Accept(kSecret, "dev-1", offer);
  ASSERT_TRUE(again);
  // A replay looks the same to the caller as a stale offer: success, but no exchange.
  EXPECT_EQ(*again, nullptr);

  // A stale offer still enters its nonce: the same nonce with a good time is a replay.
  auto stale = Offer(NonceOf(8));
  // 500 s behind, far outside the 120 s window, so this offer is turned away for its age.
  stale["createdAt"] = kNow - 500;
  ASSERT_TRUE(f.svc->Accept(kSecret, "dev-1", stale.dump()));
  auto fresh = Offer(NonceOf(8));
  auto blocked = f.svc->Accept(kSecret, "dev-1", fresh.dump());
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, nullptr);

  // Twelve minutes on, with a fresh time, the first offer is accepted again.
  f.clock.Advance(12min + 1s);
  auto later = Offer(NonceOf(7));
  // The clock now stands 721 s past kNow. With the old createdAt the offer would be turned away as
  // stale, and the test would say nothing about the nonce having been forgotten.
  later["createdAt"] = kNow + 12 * 60 + 1;
  auto back = f.svc->Accept(kSecret, "dev-1", later.dump());
  ASSERT_TRUE(back);
  EXPECT_NE(*back, nullptr);
}

// An offer of the device with a nonce made from n, at the given time.
std::string OfferOf(const std::string& device, uint32_t n, double created_at, uint16_t port = 40001) {
  Nonce nonce{};
  // Writes n with its lowest byte first: 5000 is 0x1388, so the nonce starts with 88 13 00 00,
  // which the bounded-offers test looks for in a probe.
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(n >> (8 * i));
  // Keeps the nonce of n = 0 from being all zero.
  nonce[15] = 0xee;
  auto j = Offer(nonce, {{"127.0.0.1", port, "host"}});
  j["deviceId"] = device;
  j["createdAt"] = created_at;
  return j.dump();
}

// Floods the service with 3000 offers from one device and checks that what it holds stays small,
// that an old offer cannot be replayed, and that the device can still connect afterwards.
TEST(ServiceAccept, ADevicesManyOffersStayBoundedAndItsNextOfferStillWorks) {
  Fixture f;
  ASSERT_TRUE(f.svc);
  f.svc->Start(base::Context());
  UdpPeer third_party;  // named by every offer
  ASSERT_TRUE(third_party.ok());
  const uint16_t port = third_party.Addr().port;
  // The highest value seen of each count, taken after every offer, so a peak in the middle of the
  // run is caught even if the end looks fine.
  OfferHolding most;
  for (uint32_t i = 0; i < 3000; ++i) {
    // The app's clock moves on with each offer, a millisecond at a time.
    auto ex = f.svc->Accept(kSecret, "dev-1", OfferOf("dev-1", i, kNow + i / 1000.0, port));
    // The offers run up to 2.999 s ahead of the standing clock, well inside the window, so none is
    // refused for its time.
    ASSERT_TRUE(ex && *ex) << i << ": " << (ex ? "stale" : ex.error().Message());
    (*ex)->Start();
    const OfferHolding h = f.svc->Holding();
    most = {std::max(most.exchanges, h.exchanges), std::max(most.seen, h.seen), std::max(most.punching, h.punching)};
  }
  // Only the latest offer punches; the device holds a few exchanges and a
  // bounded memory of its nonces, however many offers it makes.
  EXPECT_LE(most.punching, 1u);
  EXPECT_LE(most.exchanges, 4u);
  EXPECT_LE(most.seen, 256u);
  // The first offer's nonce was let go, but its replay is still nothing.
  auto replay = f.svc->Accept(kSecret, "dev-1", OfferOf("dev-1", 0, kNow, port));
  // The replay's createdAt equals the clock, so its age alone would not turn it away.
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, nullptr);
  // The app's next offer is answered and punches.
  while (third_party.Recv(100ms)) {
  }
  // A number not used in the loop and a createdAt later than all before it, so neither a replay
  // nor the order of times stands in its way.
  auto next = f.svc->Accept(kSecret, "dev-1", OfferOf("dev-1", 5000, kNow + 10, port));
  ASSERT_TRUE(next && *next) << (next ? "stale" : next.error().Message());
  (*next)->Start();
  EXPECT_EQ(f.svc->Holding().punching, 1u);
  bool heard = false;
  // Probes of earlier offers may still be on their way, so datagrams are read until one carries
  // the new nonce. A Recv that gets nothing ends the test at once.
  for (int i = 0; i < 500 && !heard; ++i) {
    auto got = third_party.Recv();
    ASSERT_TRUE(got);
    // The nonce follows an eight-byte prefix. The explicit length 4 is needed because the expected
    // bytes contain zeros, at which a plain C string would end.
    heard = got->data.substr(8, 4) == std::string("\x88\x13\0\0", 4);  // the nonce of offer 5000
  }
  EXPECT_TRUE(heard);
}

TEST(ServiceAccept, OffersPastWhatOtherDevicesHoldAreRefusedAsTooMany) {
  struct Case {
    const char* name;
    int devices, offers;  // each of devices makes offers, then a new device one more
    bool start;           // whether they punch (else they end unanswered)
    const char* reason;
  };
  // Each row fills a different limit: 16 devices punching once, 64 exchanges that do not punch,
  // and 16 devices times 256 offers for 4096 nonces. The reason in the log proves that the
  // intended limit was the one hit.
  const Case cases[] = {
      {"sixteen punching", 16, 1, true, "too_many_punching"},
      {"sixty-four exchanges", 64, 1, false, "too_many_exchanges"},
      {"4096 nonces", 16, 256, false, "too_many_seen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An hour between probes keeps the punching offers from sending again while the test runs.
    Fixture f([](Config& cfg) { cfg.probe_every = 1h; });
    ASSERT_TRUE(f.svc);
    f.svc->Start(base::Context());
    // Counts on across all devices, so no two offers share a nonce.
    uint32_t n = 0;
    for (int d = 0; d < c.devices; ++d) {
      const std::string dev = fmt::format("dev-{}", d);
      for (int o = 0; o < c.offers; ++o, ++n) {
        auto ex = f.svc->Accept(kSecret, dev, OfferOf(dev, n, kNow + o / 1000.0));
        ASSERT_TRUE(ex && *ex) << dev << " " << o << ": " << (ex ? "stale" : ex.error().Message());
        // Started offers go on punching and fill that limit. Failed ones do not punch, yet the
        // second row shows that they still count as exchanges.
        if (c.start) {
          (*ex)->Start();
        } else {
          (*ex)->Fail("answer_write");
        }
      }
    }
    // Asked twice, so that the error is seen to repeat while the log line, counted below, does
    // not.
    for (int again = 0; again < 2; ++again) {
      auto refused = f.svc->Accept(kSecret, "dev-new", OfferOf("dev-new", n++, kNow));
      ASSERT_FALSE(refused);
      EXPECT_TRUE(base::Is(refused.error(), ErrTooManyOffers())) << refused.error().Message();
    }
    // The service may still be logging from its own tasks, so the list is read under its lock.
    std::scoped_lock lock(f.log_mu);
    const auto lines = std::count_if(f.logs.begin(), f.logs.end(),
                                     [](const std::string& l) { return l.find("p2p/offer_refused") == 0; });
    EXPECT_EQ(lines, 1) << "one line a minute";
    EXPECT_NE(
        std::find(f.logs.begin(), f.logs.end(), fmt::format("p2p/offer_refused device=dev-new reason={}", c.reason)),
        f.logs.end());
  }
}

TEST(ServiceAccept, SwitchedOffYieldsNothing) {
  Fixture f([](Config& c) { c.enabled = false; });
  ASSERT_TRUE(f.svc);
  auto got = f.svc->Accept(kSecret, "dev-1", Offer(NonceOf(1)).dump());
  ASSERT_TRUE(got);
  // The caller sees the same as for a stale offer: no error and no exchange.
  EXPECT_EQ(*got, nullptr);
}

AddrPort Loop(uint16_t port) { return AddrPort{*IPAddr::Parse("127.0.0.1"), port}; }

TEST(ServiceAdmit, AnnouncedAddressesForTheOffersLifetime) {
  Fixture f;
  ASSERT_TRUE(f.svc);
  std::vector<Candidate> cands;
  // Ports 41000 to 41019. Only the first 16 candidates count, so 41015 is the last address that
  // may connect.
  for (int i = 0; i < 20; ++i) cands.push_back({"127.0.0.1", 41000 + i, "host"});
  ASSERT_TRUE(f.svc->Accept(kSecret, "dev-1", Offer(NonceOf(3), cands).dump()));
  struct Case {
    AddrPort from;
    std::string err;
  };
  // The order of the rows matters: 41016 is refused first and gets the log line, which leaves
  // 42000 to be refused within the same 60 s without one. The last row is the IPv4-mapped IPv6
  // form of an announced address and has to be treated as that address.
  for (const Case& c : std::vector<Case>{{Loop(41000), ""},
                                         {Loop(41015), ""},
                                         {Loop(41016), "address not announced"},  // beyond the first 16
                                         {Loop(42000), "address not announced"},
                                         {AddrPort{*IPAddr::Parse("::ffff:127.0.0.1"), 41001}, ""}}) {
    SCOPED_TRACE(c.from.String());
    auto got = f.svc->Admit(c.from);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  EXPECT_TRUE(f.Logged("p2p/refused from=127.0.0.1:41016 reason=not_announced"));
  EXPECT_FALSE(f.Logged("p2p/refused from=127.0.0.1:42000")) << "one refusal line per 60 s";
  // One second past the 120 s for which the offer opens its addresses.
  f.clock.Advance(121s);
  auto late = f.svc->Admit(Loop(41000));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "address not announced");
  f.svc->SetEnabled(false);
  auto off = f.svc->Admit(Loop(41000));
  ASSERT_FALSE(off);
  // This address has expired as well, so getting this message shows that the switch is checked
  // before the address.
  EXPECT_EQ(off.error().Message(), "p2p disabled");
}

TEST(ServiceAdmit, SlotsCountFromAdmissionUntilTheConnectionEnds) {
  Fixture f([](Config& c) { c.max_sessions = 2; });
  ASSERT_TRUE(f.svc);
  ASSERT_TRUE(f.svc->Accept(kSecret, "dev-1", Offer(NonceOf(4), {{"127.0.0.1", 43000, "host"}}).dump()));
  // Two admitted together, neither served yet: the third is over the limit.
  auto a = f.svc->Admit(Loop(43000));
  auto b = f.svc->Admit(Loop(43000));
  ASSERT_TRUE(a && b);
  auto c = f.svc->Admit(Loop(43000));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "too many sessions");
  // A failed handshake gives its slot back.
  a->reset();
  // a is a Result around a shared_ptr, and the reset dropped the pointer inside it. Only b's slot
  // is left.
  EXPECT_EQ(f.svc->Slots(), 1);
  auto d = f.svc->Admit(Loop(43000));
  EXPECT_TRUE(d);
}

// Walks through three shares with the default limits: two pending handshakes for an offer's
// address, four sessions for a device and eight pending handshakes in all. Each step builds on the
// sessions left by the one before.
TEST(ServiceAdmit, ADeviceOrAnOffersAddressesTakeOnlyTheirShareOfTheSlots) {
  Fixture f;
  ASSERT_TRUE(f.svc);
  f.svc->Start(base::Context());
  // Device d is reachable only from port 45000 + d, so the port alone says whose offer an
  // admission belongs to.
  auto from = [](int device) { return Loop(static_cast<uint16_t>(45000 + device)); };
  for (int d = 1; d <= 9; ++d) {
    auto offer = Offer(NonceOf(static_cast<uint8_t>(d)), {{"127.0.0.1", 45000 + d, "host"}});
    offer["deviceId"] = fmt::format("dev-{}", d);
    ASSERT_TRUE(f.svc->Accept(kSecret, fmt::format("dev-{}", d), offer.dump()));
  }
  auto sessions = [&](int n) {
    // A connection is counted as a session only after the service's own task has taken it from
    // Accept, so the count is polled for up to two seconds.
    for (int i = 0; i < 400 && f.svc->GetStatus().sessions < n; ++i) std::this_thread::sleep_for(5ms);
    return f.svc->GetStatus().sessions == n;
  };
  auto refused = [&](int device) {
    auto got = f.svc->Admit(from(device));
    // The text is compared too, so a refusal for an unannounced address is not mistaken for a full
    // one.
    return !got && got.error().Message() == "too many sessions";
  };
  // Forged first packets from an offer's address hold no more than two
  // handshakes; the device's own and the others' still get in.
  auto forged1 = f.svc->Admit(from(1));
  auto forged2 = f.svc->Admit(from(1));
  ASSERT_TRUE(forged1 && forged2);
  EXPECT_TRUE(refused(1));
  auto second = f.tr->Dial(from(2));
  ASSERT_TRUE(second);
  forged1->reset();
  forged2->reset();
  // A device's served sessions: four of the sixteen.
  std::vector<std::shared_ptr<FakeConn>> open;
  for (int i = 0; i < 4; ++i) {
    auto c = f.tr->Dial(from(1));
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    open.push_back(*c);
    // i + 2 is device 2's one session plus the i + 1 opened so far. The wait is needed: a dialled
    // connection counts as a handshake until it is served, and a third one pending from this
    // address would be refused.
    ASSERT_TRUE(sessions(i + 2));
  }
  // A fifth of its own takes the place of the one silent longest: the
  // device still holds four.
  open[2]->Heard(std::chrono::steady_clock::now() - 1min);
  auto fifth = f.tr->Dial(from(1));
  ASSERT_TRUE(fifth) << fifth.error().Message();
  ASSERT_TRUE(open[2]->WaitClosed());
  EXPECT_EQ(open[2]->reason(), "replaced");
  // Waits for the count to come down, because the replaced session may still be counted for a
  // moment. Five is four of device 1 and one of device 2.
  for (int i = 0; i < 400 && f.svc->GetStatus().sessions != 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.svc->GetStatus().sessions, 5);
  EXPECT_EQ(f.svc->Slots(), 5);
  auto third = f.tr->Dial(from(3));
  ASSERT_TRUE(third);
  ASSERT_TRUE(sessions(6));
  // Handshakes under way, of every device together: eight.
  std::vector<base::Result<std::shared_ptr<Admission>>> pending;
  // Devices 4 to 7 with two handshakes each, the most an address may hold, make eight.
  for (int d = 4; d <= 7; ++d) {
    pending.push_back(f.svc->Admit(from(d)));
    pending.push_back(f.svc->Admit(from(d)));
  }
  for (const auto& p : pending) ASSERT_TRUE(p);
  // Device 8 has nothing pending and only 14 of the 16 slots are taken, so it is the limit on
  // handshakes of all devices together that refuses it.
  EXPECT_TRUE(refused(8));
  // Destroying one Result drops its admission, which makes room for exactly one more handshake.
  pending.pop_back();
  EXPECT_TRUE(f.svc->Admit(from(8)));
  f.svc->Close();
}

TEST(ServiceAdmit, ADeviceTakesThePlaceOfItsOwnSessionSilentLongestAndOfNoOneElses) {
  Fixture f;
  ASSERT_TRUE(f.svc);
  f.svc->Start(base::Context());
  // Each call needs a fill not used before in this test, or the offer would count as a replay and
  // yield no exchange.
  auto offer = [&](const std::string& device, uint16_t port, uint8_t fill) {
    auto o = Offer(NonceOf(fill), {{"127.0.0.1", port, "host"}});
    o["deviceId"] = device;
    auto ex = f.svc->Accept(kSecret, device, o.dump());
    return ex && *ex;
  };
  auto settled = [&](int n) {
    // Sessions and slots must agree on n: this holds only when no handshake is pending and no
    // ended connection still keeps its slot.
    for (int i = 0; i < 400 && (f.svc->GetStatus().sessions != n || f.svc->Slots() != n); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return f.svc->GetStatus().sessions == n && f.svc->Slots() == n;
  };
  // Twelve other devices' live sessions and the phone's four fill all sixteen.
  std::vector<std::shared_ptr<FakeConn>> others, phone;
  for (uint8_t d = 0; d < 12; ++d) {
    ASSERT_TRUE(offer(fmt::format("tv-{}", d), static_cast<uint16_t>(46100 + d), static_cast<uint8_t>(100 + d)));
    auto c = f.tr->Dial(Loop(static_cast<uint16_t>(46100 + d)));
    ASSERT_TRUE(c) << c.error().Message();
    others.push_back(*c);
    ASSERT_TRUE(settled(d + 1));
  }
  ASSERT_TRUE(offer("phone", 46000, 1));
  const auto now = std::chrono::steady_clock::now();
  // Two connections share the longest silence, 50 s, at positions 1 and 3. That sets up the tie
  // which the older one, position 1, has to lose.
  for (const auto heard : {now - 20s, now - 50s, now - 5s, now - 50s}) {
    auto c = f.tr->Dial(Loop(46000));
    ASSERT_TRUE(c) << c.error().Message();
    (*c)->Heard(heard);
    phone.push_back(*c);
    ASSERT_TRUE(settled(12 + static_cast<int>(phone.size())));
  }
  for (auto& o : others) o->Heard(now - 1h);  // quieter still, and not the phone's
  // An empty reason means the connection is still open, so comparing the whole list shows both who
  // was closed and that nobody else was.
  auto reasons = [&](const std::vector<std::shared_ptr<FakeConn>>& conns) {
    std::vector<std::string> r;
    for (const auto& c : conns) r.push_back(c->reason());
    return r;
  };
  // A device without a session of its own finds no place.
  ASSERT_TRUE(offer("visitor", 46200, 2));
  auto visitor = f.tr->Dial(Loop(46200));
  ASSERT_FALSE(visitor);
  EXPECT_EQ(visitor.error().Message(), "too many sessions");
  // First packets from the phone's new address whose handshake never
  // completes (a forged source) close nothing, and hold two handshakes at most.
  ASSERT_TRUE(offer("phone", 46001, 3));
  {
    // Admitted although all sixteen slots are taken, because the phone has sessions of its own
    // that could give way. Admission alone closes none of them.
    auto forged1 = f.svc->Admit(Loop(46001));
    auto forged2 = f.svc->Admit(Loop(46001));
    ASSERT_TRUE(forged1 && forged2);
    auto third = f.svc->Admit(Loop(46001));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().Message(), "too many sessions");
  }
  // Also proves that both forged handshakes gave their slots back when the block ended.
  EXPECT_TRUE(settled(16));
  EXPECT_EQ(reasons(phone), std::vector<std::string>(4, ""));
  // The completed handshake takes the place of the session silent longest,
  // the older of two equally silent.
  auto moved = f.tr->Dial(Loop(46001));
  ASSERT_TRUE(moved) << moved.error().Message();
  ASSERT_TRUE(phone[1]->WaitClosed());
  EXPECT_TRUE(settled(16));
  EXPECT_EQ(reasons(phone), (std::vector<std::string>{"", "replaced", "", ""}));
  EXPECT_EQ(reasons(others), std::vector<std::string>(12, ""));
  // Admitted in place of a session that ended by itself before the
  // handshake completed, while another device took the place it left: the
  // newcomer is the one that does not fit.
  auto pending = f.svc->Admit(Loop(46001));
  ASSERT_TRUE(pending) << pending.error().Message();
  // Position 1 was replaced earlier, so with moved these are all the sessions the phone has left.
  for (int i : {0, 2, 3}) phone[i]->CloseWithError(0, "idle_timeout");
  (*moved)->CloseWithError(0, "idle_timeout");
  for (int i = 0; i < 400 && f.svc->Slots() != 12 + 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.svc->Slots(), 12 + 1) << "the pending handshake holds a slot of its own";
  // Four other devices take the places the phone's sessions left, which brings the served sessions
  // from 12 back to 16.
  for (uint8_t d = 0; d < 4; ++d) {
    const auto port = static_cast<uint16_t>(46300 + d);
    ASSERT_TRUE(offer(fmt::format("late-{}", d), port, static_cast<uint8_t>(10 + d)));
    auto c = f.tr->Dial(Loop(port));
    ASSERT_TRUE(c) << d << ": " << c.error().Message();
    for (int i = 0; i < 400 && f.svc->GetStatus().sessions != 13 + d; ++i) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(f.svc->GetStatus().sessions, 16);
  // Sixteen served sessions and the phone's handshake, which is still pending.
  EXPECT_EQ(f.svc->Slots(), 16 + 1);
  // The phone no longer has a session to give up, so the newly completed connection is closed
  // itself and nobody else's is touched.
  auto late = f.tr->Complete(Loop(46001), std::move(*pending));
  ASSERT_TRUE(late->WaitClosed());
  EXPECT_EQ(late->reason(), "too many sessions");
  EXPECT_TRUE(settled(16));
  EXPECT_EQ(reasons(others), std::vector<std::string>(12, ""));
  f.svc->Close();
}

TEST(ServiceSessions, ServedConnectionsHoldSlotsAndCloseWithTheirReason) {
  Fixture f([](Config& c) { c.max_sessions = 2; });
  ASSERT_TRUE(f.svc);
  f.svc->Start(base::Context());
  ASSERT_TRUE(f.svc->Accept(kSecret, "dev-1", Offer(NonceOf(5), {{"127.0.0.1", 44000, "host"}}).dump()));
  auto failed = f.tr->Dial(Loop(44000), false);
  ASSERT_TRUE(failed);
  // A handshake that fails must leave no slot behind, or the two dials below could not both be
  // admitted with max_sessions at 2.
  EXPECT_EQ(f.svc->Slots(), 0);
  auto one = f.tr->Dial(Loop(44000));
  auto two = f.tr->Dial(Loop(44000));
  ASSERT_TRUE(one && two);
  // Another device's: its own sessions are the only ones a device may
  // take the place of.
  auto other = Offer(NonceOf(6), {{"127.0.0.1", 44001, "host"}});
  other["deviceId"] = "dev-2";
  ASSERT_TRUE(f.svc->Accept(kSecret, "dev-2", other.dump()));
  auto three = f.tr->Dial(Loop(44001));
  ASSERT_FALSE(three);
  for (int i = 0; i < 200 && f.svc->GetStatus().sessions < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.svc->GetStatus().sessions, 2);
  // The log shows the first four bytes of the nonce in hex, here fill 5 four times.
  EXPECT_TRUE(f.Logged("p2p/session_open device=dev-1 nonce=05050505 from=127.0.0.1:44000"));

  f.svc->SetEnabled(false);
  ASSERT_TRUE((*one)->WaitClosed());
  ASSERT_TRUE((*two)->WaitClosed());
  EXPECT_EQ((*one)->reason(), "disabled");
  EXPECT_EQ((*two)->reason(), "disabled");
  // The connections are closed by now, but the service may drop its last references a little
  // later, so the slots are polled.
  for (int i = 0; i < 200 && f.svc->Slots() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.svc->Slots(), 0) << "ended connections give their slots back";

  f.svc->SetEnabled(true);
  // No new offer is made: the clock has not moved, and the addresses announced before the switch
  // was turned off are still admitted.
  auto four = f.tr->Dial(Loop(44000));
  ASSERT_TRUE(four);
  // Waits until the connection is served, so that Close meets a running session and not one still
  // in the queue.
  for (int i = 0; i < 200 && f.svc->GetStatus().sessions < 1; ++i) std::this_thread::sleep_for(5ms);
  f.svc->Close();
  // Read without waiting, so Close must have closed its sessions by the time it returns.
  EXPECT_EQ((*four)->reason(), "shutdown");
}

// A started service with one answered offer from an app socket on loopback.
struct Punching {
  Punching(base::Duration every, base::Duration for_, const Nonce& n)
      : f([&](Config& c) {
          c.probe_every = every;
          c.probe_for = for_;
        }),
        nonce(n) {
    EXPECT_TRUE(app.ok());
    // A constructor cannot abort the test, so it stops here and the test's own check of svc
    // reports the failure.
    if (!f.svc) return;
    f.svc->Start(base::Context());
    auto got = f.svc->Accept(kSecret, "dev-1", Offer(nonce, {{"127.0.0.1", app.Addr().port, "host"}}).dump());
    EXPECT_TRUE(got && *got);
    if (got && *got) (*got)->Start();
  }
  // Declared before f, so the app's socket exists before the service starts sending to it and is
  // closed only after the service is gone.
  UdpPeer app;
  Fixture f;
  Nonce nonce;
};

TEST(ServicePunch, ProbesOpenThePathAndStopOnAReply) {
  Punching p(20ms, 5s, NonceOf(9));
  ASSERT_TRUE(p.f.svc);
  auto& app = p.app;
  auto& f = p.f;
  const Nonce nonce = p.nonce;
  auto first = app.Recv();
  ASSERT_TRUE(first);
  // The key is the secret's raw bytes, the label that of the opening role.
  const std::string want_tag =
      security::HmacSHA256(kSecret, std::string(reinterpret_cast<const char*>(nonce.data()), 16) + "probe")
          .substr(0, 16);
  EXPECT_EQ(first->data.size(), kProbeSize);
  // A probe is an eight-byte prefix, the sixteen-byte nonce and a sixteen-byte tag, so the tag
  // starts at 24.
  EXPECT_EQ(first->data.substr(24), want_tag);
  const AddrPort server = Loop(static_cast<uint16_t>(f.svc->port()));

  ASSERT_TRUE(app.SendTo(EncodeProbe(kSecret, ProbeRole::kOpening, nonce), server));
  bool replied = false;
  // More opening probes may arrive before the reply does, so the role of each datagram is checked
  // instead of trusting the next one.
  for (int i = 0; i < 50 && !replied; ++i) {
    auto got = app.Recv();
    ASSERT_TRUE(got);
    replied = VerifyProbe(kSecret, got->data).role == ProbeRole::kReply;
  }
  EXPECT_TRUE(replied);
  // The bursts stop: drain what was already under way, then silence.
  while (app.Recv(100ms)) {
  }
  // 200 ms of silence is ten probe intervals and far short of the 5 s limit, so it is the answer
  // that stopped the bursts and not the timeout.
  EXPECT_FALSE(app.Recv(200ms));
  const Status st = f.svc->GetStatus();
  // Exactly kNow, because success is stamped with the manual clock.
  EXPECT_EQ(st.last_success_at, kNow);
  EXPECT_EQ(st.last_error, "");
  EXPECT_TRUE(f.Logged("p2p/punch_ok device=dev-1 nonce=09090909 from=127.0.0.1:"));
  // A reply-role probe gets no answer.
  ASSERT_TRUE(app.SendTo(EncodeProbe(kSecret, ProbeRole::kReply, nonce), server));
  // Only opening probes are answered. If replies were answered as well, two peers could send them
  // back and forth without end.
  EXPECT_FALSE(app.Recv(200ms));
  // An address the app never offered may connect once a valid probe came from it.
  UdpPeer roaming;
  ASSERT_TRUE(roaming.ok());
  // Refused before the probe, so the admission below can come only from what the probe taught the
  // service.
  EXPECT_FALSE(f.svc->Admit(roaming.Addr()));
  ASSERT_TRUE(roaming.SendTo(EncodeProbe(kSecret, ProbeRole::kOpening, nonce), server));
  EXPECT_TRUE(roaming.Recv());
  EXPECT_TRUE(f.svc->Admit(roaming.Addr()));
  // A probe with a wrong key neither answers nor teaches an address.
  UdpPeer forger;
  ASSERT_TRUE(forger.ok());
  // The nonce is the right one and only the key differs, so the tag alone decides.
  ASSERT_TRUE(forger.SendTo(EncodeProbe(std::string(32, 'x'), ProbeRole::kOpening, nonce), server));
  EXPECT_FALSE(forger.Recv(200ms));
  EXPECT_FALSE(f.svc->Admit(forger.Addr()));
}

TEST(ServicePunch, WithoutAnAnswerBurstsEndInPunchTimeout) {
  Punching p(10ms, 500ms, NonceOf(10));
  ASSERT_TRUE(p.f.svc);
  auto& app = p.app;
  auto& f = p.f;
  // Counts datagrams until 300 ms pass without one. That is thirty intervals, so a late timer does
  // not end the count too soon.
  int bursts = 0;
  while (app.Recv(300ms)) ++bursts;
  // They come again and again, never more than the timeout holds intervals
  // (a loaded machine fires the timer late and makes them fewer: how many
  // is the timer's accuracy, not the punch's).
  EXPECT_GE(bursts, 2);
  // 500 ms hold fifty intervals of 10 ms; two more are allowed for the edges.
  EXPECT_LE(bursts, 52);
  EXPECT_EQ(f.svc->GetStatus().last_error, "punch_timeout");
  EXPECT_TRUE(f.Logged("p2p/punch_fail device=dev-1 nonce=0a0a0a0a reason=timeout"));
}

// The punching peer in Python, so that the probe's tag is checked by
// another HMAC than ours: it verifies the server's opening probe, and
// either answers it with one of its own and counts what still comes after
// the server's reply, or stays silent and counts the bursts.
constexpr const char* kPythonPuncher = R"PY(
import hashlib, hmac, json, socket, sys
secret, port, mode, ready = bytes.fromhex(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
s.sendto(b"ready", ("127.0.0.1", ready))
s.settimeout(3)
def tag(nonce, label):
    return hmac.new(secret, nonce + label, hashlib.sha256).digest()[:16]
def count(quiet):
    n = 0
    s.settimeout(quiet)
    try:
        while True:
            s.recvfrom(2048)
            n += 1
    except socket.timeout:
        return n
data, server = s.recvfrom(2048)
nonce = data[8:24]
out = {"first_ok": len(data) == 40 and data[:8] == b"LURAMP2P" and data[24:] == tag(nonce, b"probe"),
       "server_port": server[1]}
if mode == "answer":
    s.sendto(b"LURAMP2P" + nonce + tag(nonce, b"probe"), server)
    while True:
        d, _ = s.recvfrom(2048)
        if len(d) == 40 and d[24:] == tag(nonce, b"ans"):
            out["reply"] = "ans"
            break
    count(0.1)  # bursts already under way
    out["later"] = count(0.4)
else:
    out["bursts"] = 1 + count(0.4)
print(json.dumps(out))
)PY";

TEST(ServicePunch, AnIndependentPeerChecksTheProbesAndStopsTheBursts) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("punch.py"), kPythonPuncher);
  // The secret travels on the command line as 64 hex digits, which the script turns back into the
  // 32 raw bytes that key the HMAC.
  std::string hex;
  for (unsigned char ch : kSecret) hex += fmt::format("{:02x}", ch);
  for (const std::string mode : {"answer", "silent"}) {
    SCOPED_TRACE(mode);
    Fixture f([](Config& c) {
      c.probe_every = 20ms;
      c.probe_for = 1s;
    });
    ASSERT_TRUE(f.svc);
    f.svc->Start(base::Context());
    uint16_t port = 0;
    {
      // The socket is opened only to be given a port by the system. It closes at the end of the
      // block, so the script can bind that port itself.
      UdpPeer free_port;
      port = free_port.Addr().port;
    }
    UdpPeer ready;
    // RunCommand returns only when the script ends, and the script waits for probes that this
    // thread has yet to cause, so it has to run beside the test.
    auto run = std::async(std::launch::async, [&] {
      return testutil::RunCommand(
          fmt::format("/usr/bin/python3 {} {} {} {} {}", dir.Join("punch.py"), hex, port, mode, ready.Addr().port));
    });
    // Punching starts once the peer listens.
    EXPECT_TRUE(ready.Recv(5000ms));
    const Nonce nonce = NonceOf(mode == "answer" ? 21 : 22);
    auto ex = f.svc->Accept(kSecret, "dev-1", Offer(nonce, {{"127.0.0.1", port, "host"}}).dump());
    ASSERT_TRUE(ex && *ex);
    (*ex)->Start();
    auto r = run.get();
    ASSERT_EQ(r.status, 0) << r.output;
    // Anything printed before the JSON is skipped by parsing from the first brace.
    auto j = nlohmann::json::parse(r.output.substr(r.output.find('{')));
    EXPECT_EQ(j["first_ok"], true);
    EXPECT_EQ(j["server_port"], f.svc->port());
    if (mode == "answer") {
      EXPECT_EQ(j["reply"], "ans");
      // The script first lets datagrams under way run out, then listens until 0.4 s pass quietly,
      // twenty intervals at 20 ms, so a service that kept probing would be counted.
      EXPECT_EQ(j["later"], 0);
      EXPECT_EQ(f.svc->GetStatus().last_error, "");
    } else {
      // 1 s of bursts every 20 ms: at most about 50, fewer when a loaded
      // machine fires the timer late.
      EXPECT_GE(j["bursts"].get<int>(), 2) << r.output;
      EXPECT_LE(j["bursts"].get<int>(), 52) << r.output;
      // The script stops counting on its own schedule, so the service gets up to a second more to
      // record its timeout.
      for (int i = 0; i < 100 && f.svc->GetStatus().last_error.empty(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(f.svc->GetStatus().last_error, "punch_timeout");
    }
  }
}

TEST(ServiceNew, RequiresIdentityHandlerAndFallsBackFromABusyPort) {
  // One row takes away the handler and the other the key; both must fail with the same message.
  for (auto drop : std::vector<std::function<void(Config&)>>{[](Config& c) { c.handler = nullptr; },
                                                             [](Config& c) { c.key_pem.clear(); }}) {
    Fixture none(drop, false);
    EXPECT_EQ(none.svc, nullptr);
    EXPECT_EQ(none.error, "p2p: TLS and Handler are required");
  }
  // Stays bound on loopback for the whole test, so the service cannot have this port and has to
  // settle for another.
  UdpPeer busy;
  ASSERT_TRUE(busy.ok());
  Fixture f([&](Config& c) { c.port = busy.Addr().port; });
  ASSERT_TRUE(f.svc);
  EXPECT_NE(f.svc->port(), busy.Addr().port);
  EXPECT_EQ(f.svc->GetStatus().port, f.svc->port());
  EXPECT_TRUE(f.Logged(fmt::format("p2p/bind port={} unavailable", busy.Addr().port)));
}

}  // namespace
}  // namespace luram::p2p

namespace luram::p2p {
namespace {

using testing::FakeStunServer;

TEST(ServiceGather, ServerReflexiveCandidateOnlyWhenFreshAndNotAHostAddress) {
  FakeStunServer stun;
  ASSERT_TRUE(stun.ok());
  const AddrPort mapped{*IPAddr::Parse("198.51.100.9"), 5555};
  stun.AnswerWith(mapped);
  std::vector<Candidate> hosts = {{"192.0.2.10", 0, "host"}};
  // The service may ask for host addresses from its own tasks while the test changes the list.
  std::mutex hosts_mu;
  Fixture f([&](Config& c) {
    c.stun_servers = std::vector<std::string>{stun.Server()};
    // Short, because the last step waits for a server that no longer answers.
    c.stun_timeout = 300ms;
    c.host_candidates = [&](int) {
      std::scoped_lock lock(hosts_mu);
      return hosts;
    };
  });
  ASSERT_TRUE(f.svc);
  auto kinds = [&](uint8_t fill) {
    auto offer = Offer(NonceOf(fill));
    // Taken from the clock and not fixed at kNow, because the last call comes after the clock was
    // moved by 301 s and would otherwise be stale.
    offer["createdAt"] = base::UnixSeconds(f.clock.Now());
    auto ex = f.svc->Accept(kSecret, "dev-1", offer.dump());
    EXPECT_TRUE(ex && *ex);
    std::vector<std::string> out;
    if (ex && *ex) {
      for (const auto& c : (*ex)->answer().candidates)
        out.push_back(c.kind + " " + c.addr + ":" + std::to_string(c.port));
    }
    return out;
  };
  // The server-reflexive candidate comes first. The host's port 0 is passed on as the callback
  // gave it.
  EXPECT_EQ(kinds(20), (std::vector<std::string>{"srflx 198.51.100.9:5555", "host 192.0.2.10:0"}));
  EXPECT_EQ(f.svc->GetStatus().JSON(true).find("\"srflx\":\"198.51.100.9:5555\"") != std::string::npos, true);
  {
    std::scoped_lock lock(hosts_mu);
    hosts = {{"198.51.100.9", 5555, "host"}};  // the public address sits on an interface
  }
  // The mapped address now equals a host candidate, so it is listed once, as host.
  EXPECT_EQ(kinds(21), (std::vector<std::string>{"host 198.51.100.9:5555"}));
  {
    std::scoped_lock lock(hosts_mu);
    hosts = {{"192.0.2.10", 0, "host"}};
  }
  // The server stops answering: the mapping ages past 300 s and is left out.
  stun.SetScript([](int, const StunTxID&, const AddrPort&) { return std::vector<FakeStunServer::Reply>{}; });
  f.clock.Advance(301s);
  EXPECT_EQ(kinds(22), (std::vector<std::string>{"host 192.0.2.10:0"}));
  // The failed query is recorded even though the offer itself was answered with the host
  // candidate.
  EXPECT_EQ(f.svc->GetStatus().last_error, "stun_failed");
}

// Waits until n tasks sleep on the clock.
bool SleepersReach(base::ManualClock& clock, int n) {
  // Gives up after two seconds of real time. Waiting matters because the next sleep is measured
  // from the clock as it stands: advancing before the task sleeps would not count towards it.
  for (int i = 0; i < 400; ++i) {
    if (clock.Sleepers() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Steps the maintenance task through the clock in 5 s ticks and counts STUN requests to see which
// ticks started a round.
TEST(ServiceMaintain, RoundsFollowTheAppsActivity) {
  FakeStunServer stun;
  ASSERT_TRUE(stun.ok());
  stun.AnswerWith(AddrPort{*IPAddr::Parse("198.51.100.9"), 5555});
  Fixture f([&](Config& c) {
    c.stun_servers = std::vector<std::string>{stun.Server()};
    c.stun_timeout = 300ms;
  });
  ASSERT_TRUE(f.svc);
  f.svc->Start(base::Context());
  auto tick = [&] {
    // This ASSERT leaves only the lambda, so the test goes on with its later checks.
    ASSERT_TRUE(SleepersReach(f.clock, 1));
    f.clock.Advance(5s);
  };
  auto requests_after = [&](int at_least) {
    // The clock is manual but the STUN traffic is real, so the requests are waited for in real
    // time, at most one second.
    for (int i = 0; i < 200 && stun.Requests() < at_least; ++i) std::this_thread::sleep_for(5ms);
    return stun.Requests();
  };
  // No round has completed: the first tick starts a full one.
  tick();
  EXPECT_GE(requests_after(1), 1);
  std::this_thread::sleep_for(200ms);  // the round's further queries, if any
  const int full = stun.Requests();
  // Idle, and the last round is recent: nothing on later ticks.
  for (int i = 0; i < 6; ++i) tick();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stun.Requests(), full);
  // Within the keep-alive window a quick round runs once 25 s have passed.
  f.svc->KeepAliveUntil(f.clock.Now() + 15min);
  // More than 25 s have already passed since the first round, so one tick inside the window is
  // enough.
  tick();
  EXPECT_GT(requests_after(full + 1), full);
  std::this_thread::sleep_for(200ms);
  const int quick = stun.Requests();
  // Switched off: no round on the schedule.
  f.svc->SetEnabled(false);
  // 35 s, past the 25 s interval and still well inside the 15-minute window, so only the switch
  // can explain that no round runs.
  for (int i = 0; i < 7; ++i) tick();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stun.Requests(), quick);
}

}  // namespace
}  // namespace luram::p2p
