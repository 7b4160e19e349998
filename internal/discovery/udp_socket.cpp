/*
 * Wraps a bound datagram descriptor together with an eventfd used as a wake-up signal. A receive
 * first tries a read that does not block; if nothing is there, it polls the socket, that eventfd
 * and a second one tied to the caller's context, then loops to find out what happened. Closing
 * sets a flag and then signals, and both receiving and sending test the flag first. The
 * descriptors themselves stay open until destruction.
 */
#include "internal/discovery/udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/context.h"
#include "internal/base/syserr.h"

namespace luram::discovery {

const base::Error& ErrRecvTimeout() {
  static const base::Error e = base::Errorf("i/o timeout");
  return e;
}

const base::Error& ErrSocketClosed() {
  static const base::Error e = base::Errorf("use of closed network connection");
  return e;
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Adopt(int fd) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // errno is saved before close can overwrite it. The descriptor is closed on this path too,
    // since ownership passed on entry.
    int e = errno;
    close(fd);
    return base::Fail(base::ErrnoError("eventfd", "", e));
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, wake));
}

UdpSocket::~UdpSocket() {
  close(fd_);
  close(wake_);
}

int UdpSocket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

void UdpSocket::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // The flag is set before this write, so a woken receiver sees it. Nothing reads wake_ back, so
  // it stays readable and later polls return at once.
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

base::Result<Datagram> UdpSocket::Recv(const base::Context& ctx, char* buf, size_t cap, base::Duration timeout) {
  // The context's end closes nothing here: it only wakes this wait, so a
  // caller may decide what its end means for the socket.
  int ctx_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ctx_wake < 0) return base::Fail(base::ErrnoError("eventfd", "", errno));
  base::Registration reg = ctx.OnDone([ctx_wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(ctx_wake, &one, sizeof one);
  });
  struct CloseFd {
    int fd;
    ~CloseFd() { close(fd); }
  };
  // Fixed once, so interrupted or early wake-ups do not lengthen the total wait.
  auto deadline = base::SteadyDeadline(timeout);
  base::Result<Datagram> result = base::Fail(ErrRecvTimeout());
  for (;;) {
    // Checked before the read, so after Close even a datagram already queued is not returned.
    if (closed_.load()) {
      result = base::Fail(ErrSocketClosed());
      break;
    }
    if (auto err = ctx.Err()) {
      result = base::Fail(err);
      break;
    }
    Datagram d;
    iovec iov{buf, cap};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &d.from;
    msg.msg_namelen = sizeof d.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Read before the time check: a timeout of zero still picks up a datagram that is waiting.
    ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n >= 0) {
      d.size = static_cast<size_t>(n);
      d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
      d.from_len = msg.msg_namelen;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          // Copied out because the control data may not be aligned for the struct.
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          d.ifindex = info.ipi_ifindex;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          d.ifindex = static_cast<int>(info.ipi6_ifindex);
        }
      }
      result = d;
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      result = base::Fail(base::ErrnoError("read udp", "", errno));
      break;
    }
    auto left = base::SteadyRemaining(deadline);
    // Leaves result at the timeout error it was set to at the start.
    if (left <= base::Duration::zero()) break;
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {ctx_wake, POLLIN, 0}};
    // Rounded up: 0.4 ms left becomes 1, where 0 would make the loop spin. The cap keeps the value
    // within int, and the loop simply polls again.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    int wait_ms = ms > 60'000 ? 60'000 : static_cast<int>(ms);
    if (poll(fds, 3, wait_ms) < 0 && errno != EINTR) {
      result = base::Fail(base::ErrnoError("poll", "", errno));
      break;
    }
  }
  // The callback goes before its descriptor; otherwise a context ending in between could write to
  // a closed or reused one.
  reg.Reset();
  close(ctx_wake);
  return result;
}

base::Error UdpSocket::SendTo(const void* data, size_t len, const sockaddr* to, socklen_t to_len) {
  if (closed_.load()) return ErrSocketClosed();
  // A full send buffer gives an error instead of blocking the caller.
  ssize_t n = sendto(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, to, to_len);
  if (n < 0) return base::ErrnoError("write udp", "", errno);
  return {};
}

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

}  // namespace luram::discovery
