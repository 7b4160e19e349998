// A UDP socket whose blocking receive can be interrupted: Close from any task
// (a watchdog, a context's end) wakes a receive blocked on another task, and
// the descriptor is released only when the owner destroys the socket, after
// every blocked call has returned.
//
// Thread-safety: one task receives while others send or Close; Close is
// idempotent.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace luram::base {
class Context;
}

namespace luram::discovery {

// The error of a receive that waited past its timeout.
const base::Error& ErrRecvTimeout();
// The error of any call after Close.
const base::Error& ErrSocketClosed();

struct Datagram {
  size_t size = 0;         // bytes stored (at most the buffer's capacity)
  bool truncated = false;  // the datagram was longer than the buffer
  sockaddr_storage from{};
  socklen_t from_len = 0;
  int ifindex = 0;  // the arriving interface, when IP_PKTINFO or IPV6_RECVPKTINFO is on
};

class UdpSocket {
 public:
  // Takes ownership of a datagram socket the caller has configured and bound.
  static base::Result<std::unique_ptr<UdpSocket>> Adopt(int fd);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  // The bound port.
  int LocalPort() const;

  // Receives one datagram into buf, waiting at most timeout; fails with
  // ErrRecvTimeout, ErrSocketClosed, the context's error or the system's.
  base::Result<Datagram> Recv(const base::Context& ctx, char* buf, size_t cap, base::Duration timeout);

  base::Error SendTo(const void* data, size_t len, const sockaddr* to, socklen_t to_len);

  // Wakes every blocked call; later calls fail with ErrSocketClosed.
  void Close();
  bool IsClosed() const { return closed_.load(); }

 private:
  UdpSocket(int fd, int wake) : fd_(fd), wake_(wake) {}
  const int fd_;
  const int wake_;
  std::atomic<bool> closed_{false};
};

// "10.0.0.2:5353" or "[fe80::1]:5353" (an IPv4-mapped address as IPv4).
std::string AddressText(const sockaddr* sa);

}  // namespace luram::discovery
