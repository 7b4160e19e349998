// The one UDP socket of direct access and the demultiplexer on it: probes
// (by their magic) and STUN responses (by their shape) go to their handlers
// as private copies; everything else is QUIC and is read into the caller's
// buffer, uncopied. Each datagram comes with the address it was sent to
// (from the packet info), so a reply can leave from that very address: on
// a host with several addresses the kernel would otherwise pick one, and
// the peer's NAT would drop the answer.
//
// The socket is read by one task: the owner of the QUIC event loop, which
// polls fd() and calls TryReadFrom until it gives nothing, or a reader that
// blocks in ReadFrom. The handlers run on that task, inside the read, and
// must not block.
//
// Thread-safety: one task reads (ReadFrom or TryReadFrom); any number write
// (WriteTo, WriteAP) at once. Close and the deadline and buffer setters may
// be called from any task at any time; Close wakes the reader and every
// blocked writer. The descriptor is released when the owner destroys the
// MuxConn, after every call has returned.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/netx/conn.h"
#include "internal/p2p/addr.h"

namespace luram::p2p {

// Where a datagram travelled: the sender, and our address that it was sent
// to with our port (invalid when the system gave no packet info). Both are
// unmapped.
struct Path {
  AddrPort remote;
  AddrPort local;
};

// A handler of probe or STUN datagrams: its own copy of the bytes, and the
// path. Runs on the reading task and must not block.
using DatagramHandler = std::function<void(std::string datagram, const Path& path)>;

struct MuxConfig {
  // "" binds every address, dual stack where the system offers it (IPv4
  // only where it has no IPv6); "0.0.0.0" binds every IPv4 address only;
  // another literal binds that address.
  std::string host = "";
  int port = 0;                   // 0: a port the system chooses
  DatagramHandler on_probe = {};  // may be empty: probes are then dropped
  DatagramHandler on_stun = {};   // likewise
};

// One QUIC datagram, read into the caller's buffer.
struct Received {
  size_t size = 0;
  Path path;
};

class MuxConn {
 public:
  // Binds the socket with packet info on. Fails as "listen udp HOST:PORT:
  // <cause>".
  static base::Result<std::unique_ptr<MuxConn>> Listen(const MuxConfig& config);
  ~MuxConn();
  MuxConn(const MuxConn&) = delete;
  MuxConn& operator=(const MuxConn&) = delete;

  // The next QUIC datagram (a datagram of 0 bytes is one), passing probes
  // and STUN responses to their handlers on the way and dropping datagrams
  // longer than cap. Blocks until one arrives; netx::ErrTimeout once the
  // read deadline passes, netx::ErrClosed after Close, or the system's
  // error.
  base::Result<Received> ReadFrom(char* buf, size_t cap);
  // The same without waiting: nullopt when no QUIC datagram is waiting
  // (handled probes and STUN responses are consumed meanwhile). With a
  // budget, every datagram read costs one, whatever its kind, and the read
  // stops (nullopt) once the budget is spent.
  base::Result<std::optional<Received>> TryReadFrom(char* buf, size_t cap, size_t* budget = nullptr);

  // Sends one datagram to `to` (an IPv4 target goes in mapped form on a
  // dual-stack socket). A valid `from` of the target's family is the source
  // address, as a reply to a datagram sent to it must use; otherwise the
  // system chooses. Waits for room until the write deadline, or, when told
  // not to wait (the reading task, which must not block), fails with
  // netx::ErrTimeout at once: a lost datagram is the sender's to repeat. An
  // IPv6 target on an IPv4-only socket fails with the system's error.
  base::Error WriteAP(std::string_view data, const AddrPort& to, const IPAddr& from = {}, bool wait = true);
  // The same for a socket address (AF_INET or AF_INET6).
  base::Error WriteTo(std::string_view data, const sockaddr* to, socklen_t to_len, const IPAddr& from = {},
                      bool wait = true);

  // Wakes every blocked call; later calls fail with netx::ErrClosed.
  // Idempotent.
  void Close();

  // The bound address, unmapped: 0.0.0.0 or :: with the port.
  AddrPort LocalAddr() const { return local_; }
  // True when the socket carries IPv4 only (its local address is IPv4).
  bool IPv4Only() const { return family_ == AF_INET; }
  // For the event loop's poll: readable when TryReadFrom has work.
  int fd() const { return fd_; }

  void SetDeadline(netx::Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(netx::Deadline t);
  void SetWriteDeadline(netx::Deadline t);
  base::Error SetReadBuffer(int bytes);
  base::Error SetWriteBuffer(int bytes);

 private:
  MuxConn(int fd, int family, int close_wake, int deadline_wake, AddrPort local, const MuxConfig& config);
  // Reads until a QUIC datagram, EAGAIN or the spent budget (nullopt).
  base::Result<std::optional<Received>> Drain(char* buf, size_t cap, size_t* budget);

  const int fd_;
  const int family_;
  const int close_wake_;     // written once by Close, never drained
  const int deadline_wake_;  // written when the read deadline changes
  const AddrPort local_;
  const DatagramHandler on_probe_;
  const DatagramHandler on_stun_;
  std::atomic<bool> closed_{false};
  std::atomic<netx::Deadline::rep> read_deadline_;
  std::atomic<netx::Deadline::rep> write_deadline_;
};

}  // namespace luram::p2p
