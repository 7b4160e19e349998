/*
 * Runs one non-blocking UDP socket that QUIC, STUN and probe datagrams share. Both read calls go
 * through Drain, which hands probes and STUN messages to the configured callbacks and returns only
 * QUIC datagrams, each with the local address it arrived on; a write can name such an address as
 * its source. Blocking calls wait in poll and then recheck the closed flag and their deadline,
 * which other tasks may change meanwhile. Close only sets the flag and wakes the waiters. The
 * descriptors stay open until the destructor, so no call may still be running then.
 */
#include "internal/p2p/mux_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/syserr.h"
#include "internal/p2p/wire.h"

namespace luram::p2p {
namespace {

// A writer blocked for room looks at its deadline at least this often, so a
// deadline moved while it waits takes effect.
constexpr int kWriteRecheckMs = 100;

// Gives a timeout for poll: -1 waits without limit, 0 returns at once. Rounding up turns a
// remaining 0.4 ms into 1, where 0 would make the caller spin. The cap keeps the value within an
// int, and callers loop: with 90 s left, poll gets 60000 first and about 30000 next.
int MillisUntil(netx::Deadline d) {
  if (d == netx::kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

bool Passed(netx::Deadline d) { return d != netx::kNoDeadline && std::chrono::steady_clock::now() >= d; }

// An eventfd stays readable until its count is read. The write can fail when the count is full,
// but then the descriptor is readable already, so the result does not matter.
void Wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// msg's one control message: info at level and type.
template <typename Info>
void PutControl(msghdr* msg, char* control, int level, int type, const Info& info) {
  // msg keeps only a pointer, so control must outlive the sendmsg call, be aligned for cmsghdr and
  // hold CMSG_SPACE(sizeof info) bytes. The length is set before CMSG_FIRSTHDR, which returns null
  // when it is too small for a header.
  msg->msg_control = control;
  msg->msg_controllen = CMSG_SPACE(sizeof info);
  cmsghdr* c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

base::Error SetOpt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return base::ErrnoError(what, "", errno);
  return {};
}

}  // namespace

// An empty host asks for a dual-stack socket, with two ways back to plain IPv4: when the IPv6
// socket cannot be created and when its bind finds no address. A given host fixes the family, and
// its failures are returned.
base::Result<std::unique_ptr<MuxConn>> MuxConn::Listen(const MuxConfig& config) {
  std::string where = fmt::format("listen udp {}:{}", config.host, config.port);
  std::optional<IPAddr> host;
  if (!config.host.empty()) {
    host = IPAddr::Parse(config.host);
    // An IPv4-mapped IPv6 address thus counts as IPv4 and gets an AF_INET socket.
    if (!host) return base::Fail(base::Errorf("{}: not an IP address", where));
    *host = host->Unmap();
  }
  int family = host && host->Is4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && !host && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;  // a system without IPv6
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return base::Fail(base::Wrap(base::ErrnoError("socket", "", errno), where));
  // From here on the socket is open and owned by no object, so each error return has to go through
  // this to close it.
  auto fail = [&](base::Error err) {
    ::close(fd);
    return base::Fail(base::Wrap(err, where));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    // With no host the option is 0 and IPv4 peers reach the socket as mapped addresses; with an
    // IPv6 host it is 1.
    if (auto err = SetOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, host ? 1 : 0, "setsockopt IPV6_V6ONLY")) return fail(err);
    if (auto err = SetOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "setsockopt IPV6_RECVPKTINFO")) return fail(err);
    // IPv4 datagrams on the dual-stack socket bring their packet info too.
    if (!host) (void)SetOpt(fd, IPPROTO_IP, IP_PKTINFO, 1, "setsockopt IP_PKTINFO");
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(config.port));
    if (host) std::memcpy(&in6->sin6_addr, host->bytes(), 16);
    len = sizeof *in6;
  } else {
    if (auto err = SetOpt(fd, IPPROTO_IP, IP_PKTINFO, 1, "setsockopt IP_PKTINFO")) return fail(err);
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(config.port));
    if (host) std::memcpy(&in->sin_addr, host->bytes(), 4);
    len = sizeof *in;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    // A dual-stack bind where IPv6 is switched off: IPv4 only, then.
    if (!host && family == AF_INET6 && e == EADDRNOTAVAIL) {
      ::close(fd);
      // The copy names a host, so the nested call takes the IPv4 branch and cannot come back here:
      // the recursion is one level deep.
      MuxConfig v4 = config;
      v4.host = "0.0.0.0";
      return Listen(v4);
    }
    return fail(base::ErrnoError("bind", "", e));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // With port 0 the kernel picks the port, so the real one is known only now. Drain later puts it
  // into every local address it reports.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return fail(base::ErrnoError("getsockname", "", errno));
  }
  int close_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (close_wake < 0) return fail(base::ErrnoError("eventfd", "", errno));
  int deadline_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (deadline_wake < 0) {
    ::close(close_wake);
    return fail(base::ErrnoError("eventfd", "", errno));
  }
  AddrPort local = UnmapAP(FromSockaddr(reinterpret_cast<sockaddr*>(&bound)));
  return std::unique_ptr<MuxConn>(new MuxConn(fd, family, close_wake, deadline_wake, local, config));
}

// Takes ownership of the three descriptors. Deadlines are kept as clock tick counts, which are
// converted back at each use.
MuxConn::MuxConn(int fd, int family, int close_wake, int deadline_wake, AddrPort local, const MuxConfig& config)
    : fd_(fd),
      family_(family),
      close_wake_(close_wake),
      deadline_wake_(deadline_wake),
      local_(local),
      on_probe_(config.on_probe),
      on_stun_(config.on_stun),
      read_deadline_(netx::kNoDeadline.time_since_epoch().count()),
      write_deadline_(netx::kNoDeadline.time_since_epoch().count()) {}

MuxConn::~MuxConn() {
  ::close(fd_);
  ::close(close_wake_);
  ::close(deadline_wake_);
}

// The flag is set before the wake, so a woken waiter finds it. Nothing reads close_wake_
// afterwards: it stays readable and wakes every reader and writer, including one that starts to
// poll later.
void MuxConn::Close() {
  if (closed_.exchange(true)) return;
  Wake(close_wake_);
}

void MuxConn::SetReadDeadline(netx::Deadline t) {
  // Stored before the wake, since a reader woken first could load the old deadline and go back to
  // waiting on it.
  read_deadline_.store(t.time_since_epoch().count());
  Wake(deadline_wake_);
}

// Needs no wake: a blocked writer loads the deadline again after at most kWriteRecheckMs.
void MuxConn::SetWriteDeadline(netx::Deadline t) { write_deadline_.store(t.time_since_epoch().count()); }

base::Error MuxConn::SetReadBuffer(int bytes) {
  if (closed_.load()) return netx::ErrClosed();
  return SetOpt(fd_, SOL_SOCKET, SO_RCVBUF, bytes, "setsockopt SO_RCVBUF");
}

base::Error MuxConn::SetWriteBuffer(int bytes) {
  if (closed_.load()) return netx::ErrClosed();
  return SetOpt(fd_, SOL_SOCKET, SO_SNDBUF, bytes, "setsockopt SO_SNDBUF");
}

// Returns the next QUIC datagram, or an empty optional when the socket has no more or the budget
// is spent. Every datagram received costs one, including probes, STUN and truncated ones: with a
// budget of 3, two probes and a QUIC datagram leave 0. A null budget sets no limit. The callbacks
// run on the reading task, so a slow one delays the reads.
base::Result<std::optional<Received>> MuxConn::Drain(char* buf, size_t cap, size_t* budget) {
  for (;;) {
    if (closed_.load()) return base::Fail(netx::ErrClosed());
    if (budget && *budget == 0) return std::optional<Received>();
    sockaddr_storage from{};
    iovec iov{buf, cap};
    // Has room for both kinds of packet info at once: on 64-bit Linux they take 32 and 40 bytes.
    alignas(cmsghdr) char control[128];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Received>();
      return base::Fail(base::ErrnoError("read udp", "", errno));
    }
    if (budget) --*budget;
    // A datagram cut by the buffer is no datagram of any kind.
    if (msg.msg_flags & MSG_TRUNC) continue;
    Path path;
    path.remote = UnmapAP(FromSockaddr(reinterpret_cast<sockaddr*>(&from)));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        path.local.ip = IPAddr::V4(reinterpret_cast<const uint8_t*>(&info.ipi_addr));
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        // Unmapping gives an IPv4 datagram the same local address whichever kind of packet info
        // brought it.
        path.local.ip = IPAddr::V6(info.ipi6_addr.s6_addr).Unmap();
      }
    }
    // Packet info carries no port, so the socket's own is used. Without packet info the local
    // address stays invalid, which WriteAP takes as no choice of source.
    if (path.local.ip.valid()) path.local.port = local_.port;
    std::string_view datagram(buf, static_cast<size_t>(n));
    switch (ClassifyDatagram(datagram)) {
      case DatagramKind::kProbe:
        // The callback gets its own copy because buf is overwritten by the next datagram in this
        // loop. With no callback set, the datagram is dropped.
        if (on_probe_) on_probe_(std::string(datagram), path);
        continue;
      case DatagramKind::kSTUN:
        if (on_stun_) on_stun_(std::string(datagram), path);
        continue;
      case DatagramKind::kQUIC:
        return std::optional<Received>(Received{static_cast<size_t>(n), path});
    }
  }
}

// Never waits for data. A passed deadline gives the timeout error even if datagrams are queued.
base::Result<std::optional<Received>> MuxConn::TryReadFrom(char* buf, size_t cap, size_t* budget) {
  if (Passed(netx::Deadline(netx::Deadline::duration(read_deadline_.load())))) {
    return base::Fail(netx::ErrTimeout());
  }
  return Drain(buf, cap, budget);
}

base::Result<Received> MuxConn::ReadFrom(char* buf, size_t cap) {
  for (;;) {
    if (closed_.load()) return base::Fail(netx::ErrClosed());
    netx::Deadline deadline(netx::Deadline::duration(read_deadline_.load()));
    if (Passed(deadline)) return base::Fail(netx::ErrTimeout());
    // The socket is read before polling, so datagrams already queued are returned without a wait.
    auto got = Drain(buf, cap, nullptr);
    if (!got) return base::Fail(got.error());
    if (*got) return **got;
    pollfd fds[3] = {{fd_, POLLIN, 0}, {close_wake_, POLLIN, 0}, {deadline_wake_, POLLIN, 0}};
    // After EINTR the revents are still 0, so the loop simply starts over with a freshly computed
    // timeout.
    if (::poll(fds, 3, MillisUntil(deadline)) < 0 && errno != EINTR) {
      return base::Fail(base::ErrnoError("poll", "", errno));
    }
    // The count must be read back to zero, or poll would return at once from now on. The next pass
    // then loads the new deadline.
    if (fds[2].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(deadline_wake_, &count, sizeof count);
    }
  }
}

base::Error MuxConn::WriteAP(std::string_view data, const AddrPort& to, const IPAddr& from, bool wait) {
  sockaddr_storage ss;
  socklen_t len = SockaddrFor(to, &ss, family_);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  IPAddr source = from.Unmap();
  IPAddr target = to.ip.Unmap();
  // A source is set only if it is a specific address of the target's family; otherwise, as with an
  // IPv4 source for an IPv6 target, the kernel chooses. The interface index stays 0 in both
  // branches, which leaves the interface to routing.
  if (source.valid() && !source.IsUnspecified() && source.Is4() == target.Is4()) {
    if (source.Is4()) {
      // Taken by the IPv4 path of either kind of socket.
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, source.bytes(), 4);
      PutControl(&msg, control, IPPROTO_IP, IP_PKTINFO, info);
    } else {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, source.bytes(), 16);
      PutControl(&msg, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
  }
  for (;;) {
    if (closed_.load()) return netx::ErrClosed();
    netx::Deadline deadline(netx::Deadline::duration(write_deadline_.load()));
    if (Passed(deadline)) return netx::ErrTimeout();
    ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::ErrnoError("write udp", "", errno);
    // A full send buffer is reported to a caller that will not wait with the same error as a
    // passed deadline.
    if (!wait) return netx::ErrTimeout();
    int wait = MillisUntil(deadline);
    // With no deadline the -1 becomes 100, 5 s left also becomes 100, and 30 ms left stays 30.
    if (wait < 0 || wait > kWriteRecheckMs) wait = kWriteRecheckMs;
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {close_wake_, POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0 && errno != EINTR) return base::ErrnoError("poll", "", errno);
  }
}

base::Error MuxConn::WriteTo(std::string_view data, const sockaddr* to, socklen_t to_len, const IPAddr& from,
                             bool wait) {
  // Family and length are checked before FromSockaddr reads the address, so a null pointer, a
  // short structure or another family ends here with an error.
  if (!to || (to->sa_family == AF_INET && to_len < sizeof(sockaddr_in)) ||
      (to->sa_family == AF_INET6 && to_len < sizeof(sockaddr_in6)) ||
      (to->sa_family != AF_INET && to->sa_family != AF_INET6)) {
    return base::Errorf("write udp: not an IP socket address");
  }
  return WriteAP(data, FromSockaddr(to), from, wait);
}

}  // namespace luram::p2p
