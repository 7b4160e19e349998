/*
 * Makes the server findable in two ways: an mDNS registration kept up through the responder, and a
 * UDP socket that answers request words with the server's info as JSON. Run drives the mDNS side
 * on its caller's thread, woken by Update or a ticker, while a task runs RunUDP. That task binds,
 * serves until the socket fails or its watchdog closes it, and binds again. Both sides report into
 * status_ under mu_, which also guards the registration and the interface signature it was made
 * with. Slow calls to the responder's Register, Browse and Shutdown are made without that lock.
 */
#include "internal/discovery/discovery.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/context.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/discovery/avahi_responder.h"
#include "internal/discovery/udp_socket.h"
#include "internal/logx/logx.h"

namespace luram::discovery {
namespace {

constexpr size_t kRequestBuffer = 512;
// Probe takes a reply with one recv, which cuts a longer datagram at this size, so InfoJSON's
// output has to fit for the self-probe to read it whole.
constexpr size_t kReplyBuffer = 2048;
constexpr int kBrowseQueue = 16;

// Notifies a signal every period of the given clock until stopped; ticks
// that the reader has not taken yet are merged, as a ticker's would be.
class Ticker {
 public:
  // The first tick comes one full period after construction, not at once. The context is captured
  // by value because the thread outlives this constructor.
  Ticker(const base::Clock* clock, base::Duration period, const base::Context& parent, const char* name) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    thread_ = base::Thread(name, [this, clock, period, ctx] {
      while (clock->Sleep(ctx, period)) tick_.Notify();
    });
  }
  ~Ticker() { Stop(); }
  // Cancelling comes first: the thread leaves its loop only when Sleep returns false, so Join
  // would otherwise not return. Run calls this and the destructor calls it again; the Joinable
  // check makes the second call skip the join.
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.Joinable()) thread_.Join();
  }
  base::Signal* Tick() { return &tick_; }

 private:
  base::Signal tick_;
  base::CancelFunc cancel_;
  base::Thread thread_;
};

// Matches by prefix, so text after the word does not spoil a request; the caller has already
// trimmed leading space.
bool HasRequestWord(std::string_view text) {
  for (auto word : kRequestWords) {
    if (text.starts_with(word)) return true;
  }
  return false;
}

base::Result<std::unique_ptr<UdpSocket>> BindOn(int family, const sockaddr* addr, socklen_t len,
                                                const std::string& what) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Wrap(base::ErrnoError("socket", "", errno), what));
  int on = 1;
  // With V6ONLY off, one IPv6 socket also takes IPv4 datagrams, whose senders then appear as
  // mapped addresses such as ::ffff:192.168.1.5.
  if (family == AF_INET6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  // The arriving interface, for the sender's on-link check.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (bind(fd, addr, len) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    close(fd);
    return base::Fail(base::Wrap(base::ErrnoError("bind", "", e), what));
  }
  return UdpSocket::Adopt(fd);
}

// Binds [::]:port for IPv4 and IPv6 alike (0.0.0.0:port where the host has
// no IPv6), or host:port when a host is given.
base::Result<std::unique_ptr<UdpSocket>> BindUDP(const std::string& host, int port) {
  std::string what = fmt::format("listen udp {}:{}", host, port);
  if (!host.empty()) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // Numeric only, so a host name is refused here without a DNS lookup that could block the bind.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
      return base::Fail(base::Errorf("{}: not an IP address", what));
    }
    auto sock = BindOn(res->ai_family, res->ai_addr, res->ai_addrlen, what);
    freeaddrinfo(res);
    return sock;
  }
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  a6.sin6_port = htons(static_cast<uint16_t>(port));
  auto sock = BindOn(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6, what);
  // Falls back to IPv4 only when the host lacks the address family. Any other error, such as a
  // port in use, goes back to RunUDP, which retries later.
  if (sock || !base::IsErrno(sock.error(), EAFNOSUPPORT)) return sock;
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(static_cast<uint16_t>(port));
  return BindOn(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4, what);
}

// Where the self-probe goes: loopback, or the one address bound.
std::string SelfAddress(const std::string& host, int port) {
  // The IPv4 loopback also reaches a socket bound to [::], since BindOn turned V6ONLY off. A colon
  // in the host marks IPv6: "::1" with port 47820 becomes "[::1]:47820", and Probe takes the
  // brackets off again.
  if (host.empty() || host == "0.0.0.0" || host == "::") return "127.0.0.1:" + std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

// SelfBrowse looks for the whole string "sid=" plus the sid, so a change to that entry's form has
// to be made there too.
std::vector<std::string> TxtStrings(const Info& info) {
  return {"sid=" + info.sid, "name=" + info.name, "v=" + std::to_string(info.v),
          std::string("pair=") + (info.pair ? "1" : "0"), "fp=" + info.fp};
}

// "Den" with sid "a1b2c3d4" gives "Den (a1b2)". A sid of fewer than four characters adds nothing:
// with "a1" the name stays "Den".
std::string InstanceName(const Info& info) {
  std::string name(base::TrimSpace(info.name));
  if (name.empty()) name = "Luram Server";
  // Characters, as the sid is text: a sid is ASCII in practice, but four
  // bytes of a multi-byte character must not be cut.
  size_t end = 0;
  int chars = 0;
  while (end < info.sid.size() && chars < 4) {
    end += base::DecodeRune(std::string_view(info.sid).substr(end)).size;
    ++chars;
  }
  if (chars == 4) name += " (" + info.sid.substr(0, end) + ")";
  return name;
}

// Port 0 is accepted: the kernel then picks one, and RunUDP puts the real number in the status.
base::Result<std::unique_ptr<Service>> Service::New(Config cfg) {
  if (!cfg.info) return base::Fail(base::Errorf("discovery: no info function"));
  if (cfg.udp_port < 0 || cfg.udp_port > 65535) {
    return base::Fail(base::Errorf("discovery: UDP port {} out of range", cfg.udp_port));
  }
  return std::unique_ptr<Service>(new Service(std::move(cfg)));
}

// Fills in whatever the config leaves out. A clock passed in is held by pointer, so it must
// outlive the service.
Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  log_ = cfg_.log ? cfg_.log : logx::Tagged("discovery").Func();
  clock_ = cfg_.clock ? cfg_.clock : &base::SystemClock();
  if (!cfg_.responder) cfg_.responder = NewAvahiResponder();
  if (!cfg_.interfaces) cfg_.interfaces = [] { return ListInterfaces(); };
}

Service::~Service() = default;

// Carries no data: Run wakes and reads cfg_.info() itself, so several updates before that end in
// one refresh with the latest values.
void Service::Update() { update_.Notify(); }

Status Service::Status() const {
  std::scoped_lock lock(mu_);
  return status_;
}

// Blocks until the parent context ends. Shutting down withdraws the registration first and then
// waits for the UDP task, which uses this object and so must finish before Run returns.
void Service::Run(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  base::TaskGroup tasks;
  tasks.Go("discovery-udp", [this, ctx] { RunUDP(ctx); });
  RegisterMDNS(ctx);

  Ticker ticker(clock_, cfg_.timing.tick, ctx, "discovery-tick");
  int ticks = 0;
  int misses = 0;
  for (;;) {
    int got = base::WaitAny(ctx, base::kForever, {&update_, ticker.Tick()});
    if (got == base::kWaitDone) break;
    // 0 is update_'s place in the list. An update skips the tick count, so it does not shift which
    // ticks browse.
    if (got == 0) {
      RefreshTxt(ctx);
      continue;
    }
    bool missing;
    std::string signature = InterfaceSignature(cfg_.interfaces());
    {
      std::scoped_lock lock(mu_);
      // Only noted under the lock and acted on after it, because RegisterMDNS takes mu_ itself.
      missing = !reg_ || !reg_->Alive() || signature != signature_;
    }
    if (missing) {
      Log("interfaces changed or mDNS down: re-registering");
      RegisterMDNS(ctx);
      misses = 0;
    }
    // Every second tick browses, starting with the second. If the second and the fourth both miss,
    // the fourth registers again; a hit or a new registration in between starts the count over.
    if (cfg_.self_check && ticks % 2 == 1) {
      bool found = SelfBrowse(ctx);
      {
        std::scoped_lock lock(mu_);
        status_.mdns_verified = found;
      }
      if (found) {
        misses = 0;
      } else if (++misses >= 2) {
        Log(fmt::format("own service not seen by mDNS browse ({}): re-registering", cfg_.info().sid));
        RegisterMDNS(ctx);
        misses = 0;
      }
    }
    ++ticks;
  }

  std::unique_ptr<Registration> reg;
  {
    std::scoped_lock lock(mu_);
    reg = std::move(reg_);
  }
  if (reg) reg->Shutdown();
  ticker.Stop();
  cancel();
  tasks.Wait();
}

// Changes the TXT strings of a live registration in place; without one it registers anew. The info
// function runs with mu_ held here, so it must not call Status, which takes the same lock.
void Service::RefreshTxt(const base::Context& ctx) {
  bool missing;
  {
    std::scoped_lock lock(mu_);
    missing = !reg_ || !reg_->Alive();
    if (!missing) {
      if (auto err = reg_->SetTxt(TxtStrings(cfg_.info()))) {
        status_.last_error = "mdns: " + err.Message();
      }
    }
  }
  if (missing) RegisterMDNS(ctx);
}

// The old registration is withdrawn before the new one is made. Were both alive, the Avahi
// responder would see the name as taken and move on to "<name> #2". Moving reg_ out leaves it
// null, so after a failure the next tick finds it missing and tries again.
void Service::RegisterMDNS(const base::Context& ctx) {
  Info info = cfg_.info();
  std::unique_ptr<Registration> old;
  {
    std::scoped_lock lock(mu_);
    old = std::move(reg_);
  }
  // Withdrawn outside the lock: it waits on the daemon.
  if (old) old->Shutdown();
  old.reset();

  Announcement a;
  a.instance = InstanceName(info);
  a.service = std::string(kServiceType);
  a.domain = std::string(kDomain);
  a.port = info.port;
  a.txt = TxtStrings(info);
  a.interfaces = UsableInterfaces(cfg_.interfaces());
  auto reg = cfg_.responder->Register(ctx, a);
  // Cut short by the end of the run: not a failure to report.
  if (!reg && ctx.IsDone()) return;
  std::string signature = InterfaceSignature(cfg_.interfaces());

  // Carries the text out of the locked block so that Log runs without mu_.
  std::string failure;
  {
    std::scoped_lock lock(mu_);
    signature_ = signature;
    if (reg) {
      reg_ = std::move(*reg);
      status_.mdns = true;
    } else {
      failure = reg.error().Message();
      status_.mdns = false;
      status_.last_error = "mdns: " + failure;
    }
  }
  if (!failure.empty()) Log(fmt::format("mDNS registration failed: {}", failure));
}

// Reports whether an mDNS browse turns up our own sid. The Avahi responder's Browse blocks until
// its context ends, so a second thread reads the entries and cancels the context on a match;
// without one the browse lasts the full timeout.
bool Service::SelfBrowse(const base::Context& parent) {
  std::string expected = "sid=" + cfg_.info().sid;
  auto [ctx, cancel] = base::WithTimeout(parent, cfg_.timing.browse);
  base::Queue<BrowseEntry> entries(kBrowseQueue);
  base::Signal found;
  base::Thread reader("discovery-browse", [&, ctx, cancel] {
    while (auto e = entries.Pop(ctx)) {
      for (const auto& t : e->txt) {
        if (t == expected) {
          found.Notify();
          cancel();
          return;
        }
      }
    }
  });
  base::Error err = cfg_.responder->Browse(ctx, std::string(kServiceType), std::string(kDomain), &entries);
  // After an error there is nothing to wait for, and cancelling lets the wait below return at
  // once. If Browse returned early without an error, that wait gives the reader the rest of the
  // time.
  if (err) cancel();
  ctx.WaitDone();
  entries.Close();
  reader.Join();
  cancel();
  // A match and a timeout both end the context, so the signal is what tells them apart. A failed
  // browse counts as a miss.
  return !err && found.TryTake();
}

// Each pass of the outer loop is one socket's life. The backoff starts over with each pass, so a
// rebind after a long good run is not slowed by earlier failures.
void Service::RunUDP(const base::Context& ctx) {
  while (!ctx.IsDone()) {
    base::Duration backoff = cfg_.timing.backoff_first;
    std::unique_ptr<UdpSocket> sock;
    for (;;) {
      auto bound = BindUDP(cfg_.udp_host, cfg_.udp_port);
      if (bound) {
        sock = std::move(*bound);
        break;
      }
      {
        std::scoped_lock lock(mu_);
        status_.udp = false;
        status_.last_error = "udp: " + bound.error().Message();
      }
      Log(fmt::format("UDP bind {} failed: {} (retry in {})", cfg_.udp_port, bound.error(),
                      base::FormatDuration(backoff)));
      if (!clock_->Sleep(ctx, backoff)) return;
      if (backoff < cfg_.timing.backoff_cap) backoff *= 2;
    }
    // Asked of the socket because the configured port may be 0; the watchdog's probe needs the
    // real one.
    int port = sock->LocalPort();
    {
      std::scoped_lock lock(mu_);
      status_.udp = true;
      status_.udp_port = port;
    }
    ServeUDP(ctx, *sock, port);
    sock->Close();
    sock.reset();
    std::scoped_lock lock(mu_);
    status_.udp = false;
  }
}

// Returns when the context ends or the socket fails, including when the watchdog closes it. The
// watchdog holds references to the socket and to done, so it is joined before they go.
void Service::ServeUDP(const base::Context& ctx, UdpSocket& sock, int port) {
  base::Event done;
  base::Thread watchdog("discovery-udp-wd", [&, ctx] { Watchdog(ctx, sock, port, &done); });
  char buf[kRequestBuffer];
  for (;;) {
    auto d = sock.Recv(ctx, buf, sizeof buf, base::kForever);
    if (!d) {
      if (!ctx.IsDone()) Log(fmt::format("UDP read error: {} (rebinding)", d.error()));
      break;
    }
    // Only the first 512 bytes of a longer datagram count: the kernel cut it.
    if (!HasRequestWord(base::TrimSpace(std::string_view(buf, d->size)))) continue;
    // Only senders on a link of ours: the reply is some fifteen times the
    // request, so answering a forged source elsewhere would make us an
    // amplifier, and the app asks from the home network anyway.
    IfAddress sender;
    // Interfaces are listed afresh per request, so an address gained since the bind counts. OnLink
    // has to accept loopback as well: by default the self-probe comes from there, and leaving it
    // unanswered would make the watchdog rebind again and again.
    if (!AddressOf(reinterpret_cast<const sockaddr*>(&d->from), &sender) ||
        !OnLink(sender, d->ifindex, ListInterfaces())) {
      continue;
    }
    std::string reply = InfoJSON(cfg_.info());
    (void)sock.SendTo(reply.data(), reply.size(), reinterpret_cast<const sockaddr*>(&d->from), d->from_len);
  }
  // Wakes a watchdog that is between probes. One in the middle of a probe is joined only after
  // that probe ends, as Probe does not watch the context.
  done.Close();
  watchdog.Join();
}

// Probes our own socket from outside while ServeUDP's thread answers. Two failures in a row close
// the socket, which ends Recv there and makes RunUDP bind a new one; a success in between clears
// the count.
void Service::Watchdog(const base::Context& ctx, UdpSocket& sock, int port, base::Event* done) {
  Ticker ticker(clock_, cfg_.timing.watchdog, ctx, "discovery-probe");
  int failures = 0;
  for (;;) {
    int got = base::WaitAny(ctx, base::kForever, {done, ticker.Tick()});
    if (got == base::kWaitDone) {
      sock.Close();
      return;
    }
    if (got == 0) return;
    if (Probe(SelfAddress(cfg_.udp_host, port), cfg_.timing.self_probe_timeout)) {
      failures = 0;
      continue;
    }
    if (++failures >= 2) {
      Log("UDP responder does not answer its own probe: rebinding");
      sock.Close();
      return;
    }
  }
}

// Sends one request and returns the parsed reply, or nothing on any failure. The last colon splits
// off the port, so "[::1]:47820" gives "::1" once the brackets are gone. An empty host resolves to
// loopback.
std::optional<Info> Probe(const std::string& address, base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return std::nullopt;
  }
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  // Connecting a UDP socket sends nothing, but it limits replies to this one peer and lets a
  // refused datagram surface as an error.
  bool connected = fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  // Set up before the connected check so that a socket whose connect failed is closed too.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  if (!connected) return std::nullopt;

  auto wait = [&](short events) {
    for (;;) {
      // Rounded up so that a remainder of 0.3 ms still polls for 1 ms instead of counting as
      // expired. The time left is worked out anew on each turn, so interrupted polls do not extend
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      // An error without the wanted event gives false, so a refused request fails at once instead
      // of using up the timeout.
      if (n > 0) return (p.revents & events) != 0;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  std::string_view word = kRequestWords[0];
  if (!wait(POLLOUT) || send(fd, word.data(), word.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(word.size())) {
    return std::nullopt;
  }
  char buf[kReplyBuffer];
  for (;;) {
    if (!wait(POLLIN)) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 0) return ParseInfoJSON(std::string_view(buf, static_cast<size_t>(n)));
    // A readable socket can still have nothing to give by the time of recv; that and an
    // interrupted call go back to waiting under the same deadline.
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
  }
}

}  // namespace luram::discovery
