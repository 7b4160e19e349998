// The service's watch loop and UDP responder against a fake mDNS facility,
// with a manual clock for the loop's tickers and real sockets on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "internal/discovery/discovery.h"
#include "internal/testutil/fast_clock.h"

namespace luram::discovery {
namespace {

using namespace std::chrono_literals;

// Polls pred once a millisecond on the real steady clock, so it works while the fixture's manual
// clock stands still. The predicate gets one more try after the limit, so a condition that came
// true during the last sleep still counts. It runs on the calling thread with no lock taken here,
// so it may lock mu_ or the responder's mu itself.
bool WaitFor(const std::function<bool()>& pred, base::Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// What a browse delivers: kSees gives a foreign entry and one with the latest registered TXT,
// kMisses the foreign entry alone, and kCannotStart an error before anything is queued.
enum class BrowseMode { kSees, kMisses, kCannotStart };

// Records what the service asks of the mDNS facility.
class FakeResponder final : public Responder {
 public:
  // Shared by a Reg and the fake's states list, so a test can clear alive on a registration that
  // the service owns, and the flags stay readable after the Reg is gone.
  struct RegState {
    std::atomic<bool> alive{true};
    std::atomic<bool> shut{false};
  };

  class Reg final : public Registration {
   public:
    Reg(FakeResponder* owner, std::string instance, std::shared_ptr<RegState> state)
        : owner_(owner), instance_(std::move(instance)), state_(std::move(state)) {}
    ~Reg() override { Shutdown(); }
    std::string Instance() const override { return instance_; }
    base::Error SetTxt(std::vector<std::string> txt) override {
      std::scoped_lock lock(owner_->mu);
      owner_->txt_updates.push_back(std::move(txt));
      return {};
    }
    bool Alive() const override { return state_->alive.load(); }
    void Shutdown() override {
      // The exchange lets only the first call through: an explicit Shutdown followed by the
      // destructor adds one to shutdowns, not two.
      if (state_->shut.exchange(true)) return;
      std::scoped_lock lock(owner_->mu);
      ++owner_->shutdowns;
    }

   private:
    FakeResponder* owner_;
    std::string instance_;
    std::shared_ptr<RegState> state_;
  };

  // The announcement is recorded before failures is looked at, so a refused attempt counts in
  // Registrations() as well. Each call uses up at most one queued error: with one queued, the
  // first call fails and the second succeeds, which leaves two announcements but a single entry in
  // states.
  base::Result<std::unique_ptr<Registration>> Register(const base::Context&, const Announcement& a) override {
    std::scoped_lock lock(mu);
    registered.push_back(a);
    if (!failures.empty()) {
      auto err = failures.front();
      failures.pop_front();
      return base::Fail(err);
    }
    states.push_back(std::make_shared<RegState>());
    return std::unique_ptr<Registration>(std::make_unique<Reg>(this, a.instance, states.back()));
  }

  base::Error Browse(const base::Context& ctx, const std::string& service, const std::string& domain,
                     base::Queue<BrowseEntry>* out) override {
    BrowseMode m;
    std::vector<std::string> txt;
    {
      // Mode and TXT are copied under the lock, which is released before the wait below. Holding
      // mu through WaitDone would block every test that reads a counter while a browse is running.
      std::scoped_lock lock(mu);
      ++browses;
      m = mode;
      // Takes the TXT of the latest Register call; an update that came through SetTxt is not
      // reflected in the browse result.
      if (!registered.empty()) txt = registered.back().txt;
      EXPECT_EQ(service, "_luram-server._tcp");
      EXPECT_EQ(domain, "local.");
    }
    if (m == BrowseMode::kCannotStart) return base::Errorf("browse refused");
    // An entry with a different sid is queued first in both remaining modes, so receiving some
    // entry is not the same as finding our own.
    out->TryPush(BrowseEntry{"Someone else", "other.local", 47820, {"sid=zzzz"}, {}});
    if (m == BrowseMode::kSees) out->TryPush(BrowseEntry{"Us", "us.local", 47820, txt, {}});
    // Keeps the call open until the caller ends the context, so the entries arrive while the
    // browse is still in progress.
    ctx.WaitDone();
    return {};
  }

  // Returns a copy made under mu, so the caller's checks run on a snapshot. For states the copied
  // elements are shared pointers: setting alive through the copy still reaches the registration in
  // use.
  template <typename T>
  T Get(T FakeResponder::*field) {
    std::scoped_lock lock(mu);
    return this->*field;
  }
  size_t Registrations() {
    std::scoped_lock lock(mu);
    return registered.size();
  }
  // Needs at least one recorded registration, since back() on an empty vector is undefined; the
  // tests wait for one first.
  Announcement Last() {
    std::scoped_lock lock(mu);
    return registered.back();
  }

  std::mutex mu;
  std::vector<Announcement> registered;
  // Handed out from the front, one for each Register call; once the queue is empty, registering
  // succeeds.
  std::deque<base::Error> failures;
  std::vector<std::shared_ptr<RegState>> states;
  std::vector<std::vector<std::string>> txt_updates;
  int shutdowns = 0;
  int browses = 0;
  BrowseMode mode = BrowseMode::kSees;
};

// Every interface built here gets index 1 and counts as up and multicast, so tests that care about
// one of these change it afterwards. A prefix that does not parse fails the test but does not stop
// it.
Interface Ifc(const std::string& name, const char* prefix) {
  Interface i;
  i.name = name;
  i.index = 1;
  i.up = i.multicast = true;
  IfAddress a;
  EXPECT_TRUE(ParsePrefix(prefix, &a));
  i.addresses.push_back(a);
  return i;
}

// Runs the service on its own thread against the fake responder. mu_ guards info_, ifs_, logs_ and
// interface_calls_, which the service's callbacks use while the test body reads or changes them.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    info_.sid = "a1b2c3d4";
    info_.name = "Living room";
    info_.fp = "0123456789abcdef";
    info_.port = 47820;
    // Two candidates, of which the tests expect only eth0 to be announced.
    ifs_ = {Ifc("eth0", "192.168.1.20/24"), Ifc("docker0", "172.17.0.1/16")};
    timing_.browse = 200ms;
    timing_.watchdog = 1000h;  // out of the way unless a test wants it
  }

  // The runner uses svc_, and its callbacks use this object, so it must be joined before the
  // members are destroyed. This also covers a test that left early through a failed ASSERT.
  ~ServiceTest() override { Stop(); }

  // The info, log and interfaces callbacks lock mu_, so a test must not hold that mutex while it
  // waits for the service to do something.
  void Build(int udp_port = 0) {
    Config cfg;
    cfg.info = [this] {
      std::scoped_lock lock(mu_);
      return info_;
    };
    cfg.udp_port = udp_port;
    cfg.udp_host = "127.0.0.1";
    cfg.log = [this](std::string_view line) {
      std::scoped_lock lock(mu_);
      logs_.emplace_back(line);
    };
    cfg.responder = responder_;
    cfg.interfaces = [this] {
      std::scoped_lock lock(mu_);
      // Tick relies on this count to see that the loop has woken, so a hand-written config needs
      // the same increment.
      ++interface_calls_;
      return ifs_;
    };
    // Clock and timing are picked up here, so a test has to set fast_ and timing_ before Build or
    // Start.
    cfg.clock = fast_ ? static_cast<const base::Clock*>(fast_.get()) : &clock_;
    cfg.timing = timing_;
    svc_ = std::move(*Service::New(std::move(cfg)));
  }

  // A service that the test has already built is used as it is, and udp_port is then ignored. With
  // port 0 the system chooses one, which the test reads from Status().
  void Start(int udp_port = 0) {
    if (!svc_) Build(udp_port);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    runner_ = base::Thread("test-run", [this, ctx] { svc_->Run(ctx); });
  }

  // May run twice, once in a test body and again from the destructor; the Joinable check keeps the
  // second call from joining again. After it returns, Run has ended.
  void Stop() {
    if (cancel_) cancel_();
    if (runner_.Joinable()) runner_.Join();
  }

  // Advances one watch tick and waits until the loop has taken it up.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Waits until the expected number of sleepers is on the clock, so the advance finds the
      // loop's ticker already waiting.
      ASSERT_TRUE(WaitFor([&] { return clock_.Sleepers() >= sleepers_; }));
      // Read before the advance: taken afterwards, it might already include the call this tick
      // causes, and the wait below would time out. That wait ends when the loop asks for
      // interfaces, not when the tick's work is finished, so callers still need WaitFor for its
      // effects.
      int before = InterfaceCalls();
      clock_.Advance(timing_.tick);
      ASSERT_TRUE(WaitFor([&] { return InterfaceCalls() > before; }));
    }
  }

  int InterfaceCalls() {
    std::scoped_lock lock(mu_);
    return interface_calls_;
  }
  bool Logged(const std::string& line) {
    std::scoped_lock lock(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  std::vector<std::string> Logs() {
    std::scoped_lock lock(mu_);
    return logs_;
  }
  // f runs with mu_ held, so it must not call helpers such as Logged or InterfaceCalls, which lock
  // the same non-recursive mutex.
  void SetInfo(const std::function<void(Info&)>& f) {
    std::scoped_lock lock(mu_);
    f(info_);
  }

  base::ManualClock clock_;
  // For the watchdog, whose waits a test cannot see: time runs 1000 times
  // faster instead.
  std::unique_ptr<testutil::FastClock> fast_;
  std::shared_ptr<FakeResponder> responder_ = std::make_shared<FakeResponder>();
  Timing timing_;
  int sleepers_ = 2;  // the watch ticker and the UDP watchdog's
  std::mutex mu_;
  Info info_;
  std::vector<Interface> ifs_;
  std::vector<std::string> logs_;
  int interface_calls_ = 0;
  // Declared after the clocks, the responder and the data its callbacks read, so it is destroyed
  // before them. Registrations keep a raw pointer to the responder and lock its mutex when they
  // shut down.
  std::unique_ptr<Service> svc_;
  base::CancelFunc cancel_;
  base::Thread runner_;
};

TEST_F(ServiceTest, RegistersOnRealInterfacesAndWithdrawsAtTheEnd) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().mdns && svc_->Status().udp; }));
  Announcement a = responder_->Last();
  // The instance name is the display name plus the first four characters of the sid: "a1b2c3d4"
  // gives "(a1b2)".
  EXPECT_EQ(a.instance, "Living room (a1b2)");
  EXPECT_EQ(a.service, "_luram-server._tcp");
  EXPECT_EQ(a.domain, "local.");
  EXPECT_EQ(a.port, 47820);
  EXPECT_EQ(a.txt,
            (std::vector<std::string>{"sid=a1b2c3d4", "name=Living room", "v=1", "pair=0", "fp=0123456789abcdef"}));
  ASSERT_EQ(a.interfaces.size(), 1u);
  EXPECT_EQ(a.interfaces[0].name, "eth0");
  Stop();
  // No wait is needed here, because Stop has joined the thread that ran the service.
  EXPECT_EQ(responder_->Get(&FakeResponder::shutdowns), 1);
  EXPECT_FALSE(svc_->Status().udp);
}

TEST_F(ServiceTest, FailedRegistrationRetriedOnUpdateKeepsLastError) {
  // Queued before Start, so the very first registration attempt is the one that fails.
  responder_->failures.push_back(base::Errorf("no usable network interface"));
  Start();
  ASSERT_TRUE(WaitFor([&] { return Logged("mDNS registration failed: no usable network interface"); }));
  Status s = svc_->Status();
  EXPECT_FALSE(s.mdns);
  EXPECT_EQ(s.last_error, "mdns: no usable network interface");

  svc_->Update();
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().mdns; }));
  EXPECT_EQ(responder_->Registrations(), 2u);
  // last_error keeps the latest failure even after a success, so mdns, not an empty last_error,
  // tells whether the service is registered now.
  EXPECT_EQ(svc_->Status().last_error, "mdns: no usable network interface");
  // With no registration in place, the update had to go through Register; there was nothing whose
  // TXT could be changed.
  EXPECT_TRUE(responder_->Get(&FakeResponder::txt_updates).empty());
}

TEST_F(ServiceTest, RenameChangesTxtAtOnceAndInstanceNameAtNextRegistration) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().mdns; }));
  SetInfo([](Info& i) {
    i.name = "Kitchen";
    i.pair = true;
  });
  svc_->Update();
  ASSERT_TRUE(WaitFor([&] { return responder_->Get(&FakeResponder::txt_updates).size() == 1; }));
  EXPECT_EQ(responder_->Get(&FakeResponder::txt_updates)[0],
            (std::vector<std::string>{"sid=a1b2c3d4", "name=Kitchen", "v=1", "pair=1", "fp=0123456789abcdef"}));
  // The update reached the existing registration, so the instance is still announced as "Living
  // room (a1b2)" although the TXT already says Kitchen.
  EXPECT_EQ(responder_->Registrations(), 1u);

  Tick();  // nothing changed: no new registration
  EXPECT_EQ(responder_->Registrations(), 1u);

  SetInfo([](Info&) {});
  {
    std::scoped_lock lock(mu_);
    ifs_[0].addresses[0].bytes[3] = 99;  // DHCP gave eth0 another address
  }
  Tick();
  // The changed address forces a new registration, and only this one picks up the new name for the
  // instance.
  ASSERT_TRUE(WaitFor([&] { return responder_->Registrations() == 2; }));
  EXPECT_EQ(responder_->Last().instance, "Kitchen (a1b2)");
  EXPECT_TRUE(Logged("interfaces changed or mDNS down: re-registering"));
  EXPECT_EQ(responder_->Get(&FakeResponder::shutdowns), 1);  // the first one, withdrawn
}

TEST_F(ServiceTest, InterfaceRecreatedWithTheSameNameAndAddressReRegistersAtTheNextTick) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().mdns; }));
  {
    std::scoped_lock lock(mu_);
    // Name and address stay equal and only the index differs, so this passes only if the index
    // takes part in the comparison of interfaces.
    ifs_[0].index = 9;  // eth0 went away and came back: the daemon dropped what was on the old one
  }
  Tick();
  ASSERT_TRUE(WaitFor([&] { return responder_->Registrations() == 2; }));
  EXPECT_EQ(responder_->Last().interfaces[0].index, 9);
  EXPECT_EQ(responder_->Get(&FakeResponder::browses), 0);  // no self-browse miss needed
}

TEST_F(ServiceTest, NudgesWhileOneIsPendingAreMerged) {
  // Two nudges before the loop waits: one refresh.
  Build();
  // Both calls come before Run starts, so the loop cannot consume the first one before the second
  // arrives.
  svc_->Update();
  svc_->Update();
  Start();
  // Waits for at least one update rather than exactly one, so a surplus update shows up in the
  // exact check below instead of as a timeout.
  ASSERT_TRUE(WaitFor([&] { return responder_->Get(&FakeResponder::txt_updates).size() >= 1; }));
  Tick();  // the loop is past any pending nudge now
  EXPECT_EQ(responder_->Get(&FakeResponder::txt_updates).size(), 1u);
}

// Browses fall on ticks 2, 4 and 6. The first finds the service, the second misses and clears
// mdns_verified, and the third misses again, which makes two in a row and triggers the new
// registration.
TEST_F(ServiceTest, SelfBrowseEveryOtherTickAndTwoMissesReRegister) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().mdns; }));
  Tick();
  EXPECT_EQ(responder_->Get(&FakeResponder::browses), 0);
  EXPECT_FALSE(svc_->Status().mdns_verified);
  Tick();
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().mdns_verified; }));
  EXPECT_EQ(responder_->Get(&FakeResponder::browses), 1);

  {
    std::scoped_lock lock(responder_->mu);
    // Changed under the responder's own mutex, because Browse reads mode on another thread.
    responder_->mode = BrowseMode::kMisses;
  }
  Tick(2);
  ASSERT_TRUE(WaitFor([&] { return !svc_->Status().mdns_verified; }));
  EXPECT_EQ(responder_->Registrations(), 1u);  // one miss is not enough
  {
    std::scoped_lock lock(responder_->mu);
    responder_->mode = BrowseMode::kCannotStart;  // counts as a miss too
  }
  Tick(2);
  ASSERT_TRUE(WaitFor([&] { return responder_->Registrations() == 2; }));
  EXPECT_TRUE(Logged("own service not seen by mDNS browse (a1b2c3d4): re-registering"));
  EXPECT_EQ(responder_->Get(&FakeResponder::browses), 3);

  // The miss count restarted: the next miss alone does not re-register.
  // A browse runs after its tick has begun: give each tick time to show one.
  auto fourth = [&] { return WaitFor([&] { return responder_->Get(&FakeResponder::browses) == 4; }, 1s); };
  bool seen = false;
  // Does not assume on which tick the next browse falls after a new registration: up to three
  // ticks are tried, each with a second of real time for browse number four to appear.
  for (int i = 0; i < 3 && !seen; ++i) {
    Tick();
    seen = fourth();
  }
  ASSERT_TRUE(seen);
  // One more tick gives the loop the chance to act on that single miss; the count of registrations
  // must stay at two.
  Tick();
  EXPECT_EQ(responder_->Registrations(), 2u);
}

// Writes its config by hand because Build has no switch for self_check. Start then finds svc_ set
// and does not build another.
TEST_F(ServiceTest, SelfCheckOffNeverBrowses) {
  Config cfg;
  cfg.info = [this] { return info_; };
  cfg.udp_port = 0;
  cfg.udp_host = "127.0.0.1";
  cfg.responder = responder_;
  cfg.interfaces = [this] {
    std::scoped_lock lock(mu_);
    ++interface_calls_;
    return ifs_;
  };
  cfg.clock = &clock_;
  cfg.timing = timing_;
  cfg.log = [](std::string_view) {};
  cfg.self_check = false;
  svc_ = std::move(*Service::New(std::move(cfg)));
  Start();
  // With the check on, four ticks would bring two browses, on ticks 2 and 4.
  Tick(4);
  EXPECT_EQ(responder_->Get(&FakeResponder::browses), 0);
}

TEST_F(ServiceTest, DeadRegistrationIsReplacedOnTickAndOnUpdate) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().mdns; }));
  // Index 0 is the first successful registration and index 1, used below, its replacement.
  responder_->Get(&FakeResponder::states)[0]->alive = false;
  Tick();
  ASSERT_TRUE(WaitFor([&] { return responder_->Registrations() == 2; }));
  EXPECT_TRUE(Logged("interfaces changed or mDNS down: re-registering"));

  responder_->Get(&FakeResponder::states)[1]->alive = false;
  svc_->Update();
  ASSERT_TRUE(WaitFor([&] { return responder_->Registrations() == 3; }));
  // Update on a dead registration registers anew instead of sending TXT to it.
  EXPECT_TRUE(responder_->Get(&FakeResponder::txt_updates).empty());
}

// A UDP socket bound to addr on a port the system chooses; -1 on failure.
int BoundUdp(uint32_t addr, int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  socklen_t len = sizeof a;
  // The checks run in order, so bind is not tried on a failed socket. getsockname then overwrites
  // a, whose port was 0 for the bind, with the port the system chose.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A client socket on loopback with a receive timeout.
class Client {
 public:
  Client() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 300 ms, so Receive gives up with nullopt instead of hanging when no reply comes.
    timeval tv{0, 300'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(fd_); }
  void Send(int port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  }
  // What is waiting now, without blocking.
  std::optional<std::string> Pending() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // Only a negative result means nothing was waiting; a datagram without payload has n of 0 and
    // comes back as an empty string.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  std::optional<std::string> Receive() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

TEST_F(ServiceTest, UdpAnswersDatagramsThatStartWithARequestWord) {
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().udp; }));
  int port = svc_->Status().udp_port;
  ASSERT_GT(port, 0);
  EXPECT_NE(port, 47820);
  const std::string want = InfoJSON(info_);

  // A request word counts when nothing but blanks precede it, whatever follows. The binary row
  // passes its length, 4 + 13 = 17 bytes, because its literal starts with a zero byte that would
  // otherwise end the string.
  struct Case {
    const char* what;
    std::string data;
    bool answered;
  } cases[] = {
      {"blanks, word, line feed", "  LURAM-SERVER?\n", true},
      {"second word and more", "LURAM-STATION? hello there", true},
      {"bare word", "LURAM-SERVER?", true},
      {"word glued to text", "\tLURAM-SERVER?xyz", true},
      {"long datagram, word first", "LURAM-SERVER?" + std::string(3000, 'x'), true},
      {"lower case", "luram-server?", false},
      {"no question mark", "LURAM-SERVER", false},
      {"empty", "", false},
      {"blanks only", " \r\n\t ", false},
      {"word not first", "x LURAM-SERVER?", false},
      {"word past 512 bytes", std::string(600, ' ') + "LURAM-SERVER?", false},
      {"binary", std::string("\x00\x01\xff\xfeLURAM-SERVER?", 17), false},
      {"oversized junk", std::string(9000, '\xab'), false},
  };
  // Each case has its own socket, so a reply can be matched to the datagram that caused it.
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->Send(port, c.data);
  }
  // A last probe: once it is answered, every earlier datagram has been read.
  Client last;
  last.Send(port, "LURAM-SERVER?");
  ASSERT_EQ(last.Receive(), want);
  for (size_t i = 0; i < clients.size(); ++i) {
    // Replies to earlier datagrams were sent before the last probe's, so a look without blocking
    // is enough, and silent cases cost no timeout.
    auto got = clients[i]->Pending();
    if (cases[i].answered) {
      EXPECT_EQ(got, want) << cases[i].what;
    } else {
      EXPECT_FALSE(got) << cases[i].what;
    }
  }
  EXPECT_TRUE(svc_->Status().udp);
  EXPECT_EQ(svc_->Status().udp_port, port);  // no harm done: still the same socket

  auto probed = Probe("127.0.0.1:" + std::to_string(port), 1s);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->port, 47820);  // the API's port, not the UDP one
  EXPECT_EQ(probed->sid, "a1b2c3d4");
}

TEST_F(ServiceTest, UdpBindFailureBacksOffUntilThePortIsFree) {
  // Hold a port so the responder cannot bind it.
  int port = 0;
  int blocker = BoundUdp(INADDR_LOOPBACK, &port);
  ASSERT_GE(blocker, 0);

  sleepers_ = 2;  // the watch ticker and the back-off wait
  Start(port);
  std::string cause = fmt::format("listen udp 127.0.0.1:{}: bind: address already in use", port);
  // The wait doubles from 1 s up to 32 s; the repeated last value shows that it stops growing
  // there.
  std::vector<std::string> waits = {"1s", "2s", "4s", "8s", "16s", "32s", "32s"};
  base::Duration step = 1s;
  for (size_t i = 0; i < waits.size(); ++i) {
    std::string line = fmt::format("UDP bind {} failed: {} (retry in {})", port, cause, waits[i]);
    ASSERT_TRUE(WaitFor([&] { return Logged(line); })) << line;
    if (i == 0) {
      EXPECT_FALSE(svc_->Status().udp);
      EXPECT_EQ(svc_->Status().last_error, "udp: " + cause);
    }
    ASSERT_TRUE(WaitFor([&] { return clock_.Sleepers() >= 2; }));
    // The port is freed in the last round before the clock moves, so the attempt that follows this
    // wait finds it available.
    if (i + 1 == waits.size()) close(blocker);
    clock_.Advance(step);
    // Keeps step equal to the wait just logged: 1, 2, 4, 8, 16, 32 and again 32 seconds.
    if (step < 32s) step *= 2;
  }
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().udp; }));
  EXPECT_EQ(svc_->Status().udp_port, port);
  EXPECT_EQ(svc_->Status().last_error, "udp: " + cause);  // kept after the success
  EXPECT_TRUE(Probe("127.0.0.1:" + std::to_string(port), 1s));
}

TEST_F(ServiceTest, UdpRebindsAfterTwoFailedSelfProbes) {
  fast_ = std::make_unique<testutil::FastClock>(1000);  // a 30 s watchdog tick in 30 ms
  timing_.watchdog = 30s;
  // A reply too long for a probe to read can never decode: the self-probe
  // fails while the socket itself still works.
  SetInfo([](Info& i) { i.name = std::string(3000, 'n'); });
  Start(0);
  const std::string line = "UDP responder does not answer its own probe: rebinding";
  ASSERT_TRUE(WaitFor([&] { return Logged(line); }));
  // Once replies fit again the self-probe passes and the fresh socket stays.
  SetInfo([](Info& i) { i.name = "Den"; });
  // Reads the port afresh on each try, since with port 0 a rebind may land on another one.
  ASSERT_TRUE(WaitFor([&] {
    auto s = svc_->Status();
    return s.udp && Probe("127.0.0.1:" + std::to_string(s.udp_port), 1s).has_value();
  }));
}

TEST_F(ServiceTest, UdpSelfProbeThatAnswersNeverRebinds) {
  fast_ = std::make_unique<testutil::FastClock>(1000);
  timing_.watchdog = 30s;
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return svc_->Status().udp; }));
  int port = svc_->Status().udp_port;
  // 200 ms at 1000 times the speed is 200 s of service time, which holds six full watchdog ticks
  // of 30 s.
  std::this_thread::sleep_for(200ms);  // some six self-probes
  EXPECT_FALSE(Logged("UDP responder does not answer its own probe: rebinding"));
  EXPECT_EQ(svc_->Status().udp_port, port);
  EXPECT_TRUE(svc_->Status().udp);
}

TEST(ProbeTest, NothingOnEveryKindOfFailure) {
  // A server of ours that answers with whatever the case says, or not at all.
  int port = 0;
  int fd = BoundUdp(INADDR_LOOPBACK, &port);
  ASSERT_GE(fd, 0);
  std::string addr = "127.0.0.1:" + std::to_string(port);

  std::mutex mu;
  std::string reply;
  std::vector<std::string> requests;
  std::atomic<bool> stop{false};
  base::Thread server("probe-server", [&] {
    // The 20 ms timeout makes the thread return to the loop condition regularly, so it notices
    // stop even when no request arrives.
    timeval tv{0, 20'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      char buf[64];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      std::scoped_lock lock(mu);
      requests.emplace_back(buf, static_cast<size_t>(n));
      // An empty reply stands for a server that stays silent; the request is still recorded.
      if (!reply.empty()) {
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  });
  // Ends the server on every way out, including a failed ASSERT. Declared after the state the
  // thread uses, it is destroyed first. The descriptor is closed only after the join, so the
  // thread never reads from a closed or reused one.
  struct Join {
    std::atomic<bool>& stop;
    base::Thread& t;
    int fd;
    ~Join() {
      stop = true;
      t.Join();
      close(fd);
    }
  } join{stop, server, fd};

  auto set = [&](std::string r) {
    std::scoped_lock lock(mu);
    reply = std::move(r);
  };
  set(R"({"sid":"s1","name":"n","v":1,"pair":false,"fp":"f","port":47820})");
  auto ok = Probe(addr, 1s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sid, "s1");
  {
    std::scoped_lock lock(mu);
    EXPECT_EQ(requests.back(), "LURAM-SERVER?");
  }

  set("not json");
  EXPECT_FALSE(Probe(addr, 1s));
  set("[1,2,3]");
  // Valid JSON, but an array where an object is needed.
  EXPECT_FALSE(Probe(addr, 1s));

  set("");  // silent: the deadline ends it
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Probe(addr, 150ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // In turn: no port, a port that is not a number, a host that does not resolve, and both parts
  // empty.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:notaport", "no such host:1", ":"}) {
    EXPECT_FALSE(Probe(bad, 200ms)) << bad;
  }
}

TEST(ProbeTest, ClosedPortFailsFast) {
  int port = 0;
  int fd = BoundUdp(INADDR_LOOPBACK, &port);
  ASSERT_GE(fd, 0);
  close(fd);  // nobody listens there now
  auto t0 = std::chrono::steady_clock::now();
  // The limit is 5 s but the check below allows 2 s, so the failure must come from the closed port
  // and not from the deadline running out.
  EXPECT_FALSE(Probe("127.0.0.1:" + std::to_string(port), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(ServiceConfigTest, RefusesMissingInfoAndNegativePort) {
  Config no_info;
  EXPECT_FALSE(Service::New(std::move(no_info)));
  Config negative;
  // info is set so that the negative port is the only reason left to refuse this config.
  negative.info = [] { return Info{}; };
  negative.udp_port = -1;
  EXPECT_FALSE(Service::New(std::move(negative)));
}

}  // namespace
}  // namespace luram::discovery
