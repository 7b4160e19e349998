/*
 * Opens TCP connections from a chosen source address and counts how many of a set of sockets the
 * far side has ended. DialAny returns plain descriptors that the caller owns and must close;
 * ClosedOf only reads from the ones it is given and closes none.
 */
#include "internal/testutil/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace luram::testutil {

int DialAny(const std::string& src, const std::string& dst, int port) {
  const bool v6 = src.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Free binding lets bind take an address that no interface has been assigned, so it must be set
  // before the bind below.
  int one = 1;
  ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &one, sizeof one);
  sockaddr_storage from{}, to{};
  socklen_t len;
  if (v6) {
    auto* f = reinterpret_cast<sockaddr_in6*>(&from);
    auto* t = reinterpret_cast<sockaddr_in6*>(&to);
    f->sin6_family = t->sin6_family = AF_INET6;
    inet_pton(AF_INET6, src.c_str(), &f->sin6_addr);
    inet_pton(AF_INET6, dst.c_str(), &t->sin6_addr);
    t->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* f = reinterpret_cast<sockaddr_in*>(&from);
    auto* t = reinterpret_cast<sockaddr_in*>(&to);
    f->sin_family = t->sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &f->sin_addr);
    inet_pton(AF_INET, dst.c_str(), &t->sin_addr);
    t->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ClosedOf(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::set<int> closed;
  while (std::chrono::steady_clock::now() < until) {
    for (int fd : fds) {
      if (closed.contains(fd)) continue;
      pollfd p{fd, POLLIN, 0};
      char b;
      // A readable socket whose read gives 0 (end of stream) or an error counts as closed. Pending
      // data is consumed one byte per round, so a peer that wrote before closing is counted only
      // after its bytes are drained.
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) closed.insert(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return static_cast<int>(closed.size());
}

}  // namespace luram::testutil
