// What the direct-access tests share: a writer of STUN messages, a plain
// UDP peer, a scriptable STUN server on loopback, and the small stand-in for
// the direct-access service that owns the socket, its reader task and the
// STUN rounds (the lock, the last error, host candidates, the context, the
// log and the clock).
//
// Thread-safety: a FakeStunServer answers on its own task; its script and
// counters may be read and changed from the test's task at any time. The
// harness's accessors take its lock.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/p2p/mux_conn.h"
#include "internal/p2p/stun.h"
#include "internal/p2p/wire.h"

namespace luram::p2p {

// Readable values in the tests' failure messages.
inline void PrintTo(const AddrPort& ap, std::ostream* os) { *os << ap.String(); }
inline void PrintTo(const IPAddr& ip, std::ostream* os) { *os << ip.String(); }
inline void PrintTo(StunError e, std::ostream* os) { *os << "\"" << StunErrorText(e) << "\""; }
inline void PrintTo(const Candidate& c, std::ostream* os) { *os << c.addr << " " << c.port << " " << c.kind; }

}  // namespace luram::p2p

namespace luram::p2p::testing {

using namespace std::chrono_literals;

inline constexpr uint16_t kBindingRequestType = 0x0001;
inline constexpr uint16_t kBindingSuccessType = 0x0101;
inline constexpr uint16_t kBindingErrorType = 0x0111;
inline constexpr uint16_t kMappedAttr = 0x0001;
inline constexpr uint16_t kXorMappedAttr = 0x0020;
inline constexpr uint16_t kSoftwareAttr = 0x8022;
inline constexpr uint16_t kFingerprintAttr = 0x8028;

inline void PutBe16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

// A STUN message written attribute by attribute; the header's length
// follows the body unless told otherwise.
class StunMessage {
 public:
  StunMessage(uint16_t type, const StunTxID& tx) : type_(type), tx_(tx) {}

  // value and its filler up to a multiple of 4.
  StunMessage& Attr(uint16_t type, std::string_view value) {
    PutBe16(body_, type);
    PutBe16(body_, static_cast<uint16_t>(value.size()));
    body_.append(value);
    body_.append((4 - value.size() % 4) % 4, '\0');
    return *this;
  }
  // An address value of the given family byte, XORed when xored.
  static std::string AddressValue(const AddrPort& ap, bool xored, const StunTxID& tx, uint8_t family = 0) {
    std::string v;
    v.push_back('\0');
    v.push_back(static_cast<char>(family ? family : (ap.ip.Is4() ? 1 : 2)));
    PutBe16(v, xored ? ap.port ^ 0x2112 : ap.port);
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    size_t n = ap.ip.Is4() ? 4 : 16;
    for (size_t i = 0; i < n; ++i) {
      uint8_t mask = i < 4 ? cookie[i] : tx[i - 4];
      v.push_back(static_cast<char>(xored ? ap.ip.bytes()[i] ^ mask : ap.ip.bytes()[i]));
    }
    return v;
  }
  StunMessage& Mapped(const AddrPort& ap) { return Attr(kMappedAttr, AddressValue(ap, false, tx_)); }
  StunMessage& XorMapped(const AddrPort& ap) { return Attr(kXorMappedAttr, AddressValue(ap, true, tx_)); }
  // A FINGERPRINT over everything so far (its value xored with flip).
  StunMessage& Fingerprint(uint32_t flip = 0) {
    std::string head = Header(body_.size() + 8) + body_;
    uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size())));
    crc ^= 0x5354554E ^ flip;
    std::string v;
    PutBe16(v, static_cast<uint16_t>(crc >> 16));
    PutBe16(v, static_cast<uint16_t>(crc & 0xffff));
    return Attr(kFingerprintAttr, v);
  }
  // The header claims this body length instead of the real one.
  StunMessage& ClaimLength(size_t n) {
    claimed_ = n;
    return *this;
  }
  std::string Bytes() const { return Header(claimed_ ? *claimed_ : body_.size()) + body_; }

 private:
  std::string Header(size_t length) const {
    std::string h;
    PutBe16(h, type_);
    PutBe16(h, static_cast<uint16_t>(length));
    h += std::string("\x21\x12\xA4\x42", 4);
    h.append(reinterpret_cast<const char*>(tx_.data()), tx_.size());
    return h;
  }

  uint16_t type_;
  StunTxID tx_;
  std::string body_;
  std::optional<size_t> claimed_;
};

inline AddrPort AP(std::string_view text) {
  auto ap = ParseAddrPort(text);
  EXPECT_TRUE(ap) << text;
  return ap ? *ap : AddrPort{};
}

inline AddrPort AddrPortOf(const sockaddr_storage& ss) {
  return UnmapAP(FromSockaddr(reinterpret_cast<const sockaddr*>(&ss)));
}

// A plain UDP socket bound to one address: the other side of the socket
// under test.
class UdpPeer {
 public:
  explicit UdpPeer(const std::string& ip = "127.0.0.1", uint16_t port = 0) {
    AddrPort ap{*IPAddr::Parse(ip), port};
    fd_ = ::socket(ap.ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = SockaddrFor(ap, &ss);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    int big = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  ~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool ok() const { return bound_; }
  AddrPort Addr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return AddrPortOf(ss);
  }
  bool SendTo(std::string_view data, const AddrPort& to) {
    sockaddr_storage ss;
    socklen_t len = SockaddrFor(to, &ss);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
           static_cast<ssize_t>(data.size());
  }
  struct Got {
    std::string data;
    AddrPort from;
  };
  // The next datagram within timeout.
  std::optional<Got> Recv(std::chrono::milliseconds timeout = 2000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return Got{std::move(buf), AddrPortOf(from)};
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Datagrams of every kind the shared socket may meet, each cut or filled
// with noise to any length: what a stranger may send.
struct StrangerKind {
  const char* name;
  // The kind's opening bytes for a datagram of len bytes.
  std::function<std::string(size_t len)> head;
};

inline std::vector<StrangerKind> StrangerKinds() {
  auto lng = [](uint8_t form, std::string version, uint8_t dcid, uint8_t scid) {
    return [=](size_t) {
      return std::string(1, static_cast<char>(form)) + version + static_cast<char>(dcid) + std::string(dcid, '\x11') +
             static_cast<char>(scid) + std::string(scid, '\x22');
    };
  };
  const std::string v1("\x00\x00\x00\x01", 4);
  return {
      {"noise", [](size_t) { return std::string(); }},
      {"probe", [](size_t) { return std::string(kProbeMagic); }},
      // A header whose length the datagram holds: the STUN shape from 20 bytes.
      {"stun",
       [](size_t len) {
         const size_t body = len < kStunHeaderSize ? 0 : (len - kStunHeaderSize) / 4 * 4;
         std::string h("\x01\x01", 2);
         h += static_cast<char>(body >> 8);
         h += static_cast<char>(body & 0xff);
         h += std::string("\x21\x12\xa4\x42", 4);
         return h;
       }},
      {"initial", lng(0xc0, v1, 8, 8)},
      {"0-rtt", lng(0xd0, v1, 8, 8)},
      {"handshake", lng(0xe0, v1, kQuicCidLen, 8)},
      {"retry", lng(0xf0, v1, 8, 8)},
      {"initial with ids too long", lng(0xc0, v1, 255, 255)},
      {"version negotiation", lng(0x80, std::string(4, '\0'), 8, 8)},
      {"unknown version", lng(0xc0, "\x0a\x0a\x0a\x0a", 8, 8)},
      {"unknown version with ids of 255 bytes", lng(0xc0, "\x0a\x0a\x0a\x0a", 255, 255)},
      {"short header", [](size_t) { return std::string("\x40"); }},
      // A stateless reset's shape: a short header, noise, a token at the end.
      {"stateless reset", [](size_t) { return std::string("\x5f"); }},
  };
}

// A datagram of exactly len bytes of the kind: its head, cut at len, then
// noise from rng.
inline std::string StrangerDatagram(const StrangerKind& kind, size_t len, uint32_t& rng) {
  std::string d = kind.head(len).substr(0, len);
  while (d.size() < len) d += static_cast<char>((rng = rng * 1103515245 + 12345) >> 16);
  return d;
}

// A STUN server on loopback whose answers a test scripts: for each request
// the script gets its number (from 1), transaction id and sender, and
// returns the datagrams to send back, at once or after a delay.
class FakeStunServer {
 public:
  struct Reply {
    std::string datagram;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<std::vector<Reply>(int n, const StunTxID& tx, const AddrPort& from)>;

  explicit FakeStunServer(const std::string& ip = "127.0.0.1") : peer_(ip) {
    if (peer_.ok()) thread_ = base::Thread("fake-stun", [this] { Serve(); });
  }
  ~FakeStunServer() {
    stop_.Close();
    thread_.Join();
  }
  bool ok() const { return peer_.ok(); }
  AddrPort Addr() const { return peer_.Addr(); }
  std::string Server() const { return Addr().String(); }

  void SetScript(Script s) {
    std::scoped_lock lock(mu_);
    script_ = std::move(s);
  }
  // Answers every request with a success carrying this mapping.
  void AnswerWith(const AddrPort& mapped) {
    SetScript([mapped](int, const StunTxID& tx, const AddrPort&) {
      return std::vector<Reply>{{StunMessage(kBindingSuccessType, tx).XorMapped(mapped).Fingerprint().Bytes()}};
    });
  }
  // Answers every request with the mapping the server sees.
  void AnswerWithSender() {
    SetScript([](int, const StunTxID& tx, const AddrPort& from) {
      return std::vector<Reply>{{StunMessage(kBindingSuccessType, tx).XorMapped(from).Bytes()}};
    });
  }
  int Requests() {
    std::scoped_lock lock(mu_);
    return static_cast<int>(txs_.size());
  }
  std::vector<StunTxID> TxIDs() {
    std::scoped_lock lock(mu_);
    return txs_;
  }
  // Sends a datagram of the test's own from the server's socket.
  bool SendTo(std::string_view data, const AddrPort& to) { return peer_.SendTo(data, to); }

 private:
  struct Later {
    std::chrono::steady_clock::time_point at;
    std::string datagram;
    AddrPort to;
  };

  void Serve() {
    std::vector<Later> later;
    std::string buf(65536, '\0');
    while (!stop_.IsClosed()) {
      pollfd p{peer_.fd(), POLLIN, 0};
      int wait = 10;
      if (::poll(&p, 1, wait) > 0) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(peer_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n == static_cast<ssize_t>(kStunHeaderSize) && buf[0] == 0 && buf[1] == 1) {
          StunTxID tx;
          std::memcpy(tx.data(), buf.data() + 8, tx.size());
          AddrPort sender = AddrPortOf(from);
          Script script;
          int count = 0;
          {
            std::scoped_lock lock(mu_);
            txs_.push_back(tx);
            count = static_cast<int>(txs_.size());
            script = script_;
          }
          if (script) {
            for (auto& r : script(count, tx, sender)) {
              later.push_back({std::chrono::steady_clock::now() + r.delay, std::move(r.datagram), sender});
            }
          }
        }
      }
      auto now = std::chrono::steady_clock::now();
      for (auto it = later.begin(); it != later.end();) {
        if (it->at <= now) {
          peer_.SendTo(it->datagram, it->to);
          it = later.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  UdpPeer peer_;
  base::Event stop_;
  std::mutex mu_;
  Script script_;
  std::vector<StunTxID> txs_;
  base::Thread thread_;
};

// Times of a query shrunk for tests: the same shape, a fifth of the wait.
inline StunTiming QuickTiming() {
  StunTiming t;
  t.sends = {0ms, 50ms, 150ms, 250ms};
  t.query_timeout = 300ms;
  t.round_margin = 200ms;
  return t;
}

// The stand-in for the direct-access service: the socket read by a task of
// its own, and the STUN rounds under one lock.
class StunHarness {
 public:
  struct Options {
    std::vector<std::string> servers = {};
    std::vector<Candidate> hosts = {{"198.51.100.7", 0, "host"}};
    StunTiming timing = QuickTiming();
    std::string bind = "";  // the socket's host: "" dual stack, "0.0.0.0" IPv4 only
  };

  explicit StunHarness(Options o) : hosts_(std::move(o.hosts)) {
    MuxConfig mc;
    mc.host = o.bind;
    mc.on_stun = [this](std::string d, const Path& p) {
      stun_datagrams_.fetch_add(1);
      rounds_->OnSTUN(std::move(d), p);
    };
    auto mux = MuxConn::Listen(mc);
    if (!mux) {
      ADD_FAILURE() << mux.error().Message();
      return;
    }
    mux_ = std::move(*mux);
    StunDeps d;
    d.mu = &mu_;
    d.last_err = &last_err_;
    d.servers = std::move(o.servers);
    d.host_candidates = [this] {
      std::scoped_lock lock(hosts_mu_);
      return hosts_;
    };
    d.context = [] { return base::Context(); };
    d.logf = [this](std::string_view line) {
      // The rounds log only with the service's lock released. Another task
      // may hold it for a moment (a response's lookup): so a few tries.
      bool free = false;
      for (int i = 0; i < 50 && !free; ++i) {
        free = mu_.try_lock();
        if (free) {
          mu_.unlock();
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
      if (!free) logged_under_lock_.store(true);
      std::scoped_lock lock(log_mu_);
      logs_.emplace_back(line);
    };
    d.clock = &clock;
    d.send = [this](std::string_view datagram, const AddrPort& to) { return mux_->WriteAP(datagram, to); };
    d.timing = o.timing;
    rounds_ = std::make_unique<StunRounds>(std::move(d));
    reader_ = base::Thread("mux-reader", [this] {
      std::vector<char> buf(65536);
      for (;;) {
        auto got = mux_->ReadFrom(buf.data(), buf.size());
        if (!got) return;
      }
    });
  }
  ~StunHarness() {
    if (mux_) mux_->Close();
    reader_.Join();
  }

  bool ok() const { return mux_ != nullptr; }
  StunRounds& rounds() { return *rounds_; }
  MuxConn& mux() { return *mux_; }
  AddrPort LocalAddr() const { return mux_->LocalAddr(); }

  StunState State() {
    std::scoped_lock lock(mu_);
    return rounds_->StateLocked();
  }
  std::string LastErr() {
    std::scoped_lock lock(mu_);
    return last_err_;
  }
  void SetLastErr(std::string e) {
    std::scoped_lock lock(mu_);
    last_err_ = std::move(e);
  }
  std::vector<std::string> Logs() {
    std::scoped_lock lock(log_mu_);
    return logs_;
  }
  int StunDatagrams() const { return stun_datagrams_.load(); }
  // True when a line was logged while the lock was held.
  bool LoggedUnderLock() const { return logged_under_lock_.load(); }

  base::ManualClock clock;

 private:
  std::mutex mu_;
  std::string last_err_;
  std::mutex hosts_mu_;
  std::vector<Candidate> hosts_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  std::atomic<int> stun_datagrams_{0};
  std::atomic<bool> logged_under_lock_{false};
  std::unique_ptr<MuxConn> mux_;
  std::unique_ptr<StunRounds> rounds_;
  base::Thread reader_;
};

}  // namespace luram::p2p::testing
