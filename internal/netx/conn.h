// Connections as the whole program sees them: a full-duplex byte stream with
// separate read and write deadlines, whatever carries it (TCP, TLS over any
// Conn, an in-memory pipe, later QUIC streams, relayed streams and WebSocket
// byte streams). Also the canonical form of peer addresses and the marks of
// the surface a connection came from.
//
// Thread-safety: one task may block in Read while another blocks in Write.
// Close, CloseWrite and the deadline setters may be called from any task at
// any time; Close wakes every blocked call, and the connection's resources
// are released only once those calls have returned and the owner destroys it.
// Two tasks reading at once (or writing at once) is a caller error. marks()
// and set_marks() are not synchronised: mark a connection before sharing it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace luram::netx {

// A steady-clock instant after which a blocked call gives up.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// "use of closed network connection": the call ran or was woken after Close.
const base::Error& ErrClosed();
// "i/o timeout": the read or write deadline passed. A read that ends so
// leaves the connection usable; a write may have sent part of its data.
const base::Error& ErrTimeout();

// The canonical text of an IP address: an IPv4-mapped IPv6 address becomes
// its IPv4 address, IPv6 is written in its shortest form, zone kept ("fe80::1%eth0");
// "" when text is not an IP address.
std::string CanonicalIP(std::string_view text);
// True for 127.0.0.0/8 and ::1 (and their mapped forms).
bool IsLoopbackIP(std::string_view text);

// One end of a connection.
struct Addr {
  std::string network;  // "tcp", "pipe", "relay", ...
  std::string ip;       // canonical (CanonicalIP); "" when not an IP address
  int port = 0;
  std::string text{};  // what an address without an IP reads as; "": the network name

  // "192.0.2.1:80", "[::1]:80"; text (else the network name) when the
  // address has no IP.
  std::string String() const;
  bool IsLoopback() const { return IsLoopbackIP(ip); }
};

// How a connection or request reached the server. A request that carries
// either mark never counts as local, whatever its peer address says.
struct Marks {
  bool direct = false;   // over direct access (QUIC)
  bool relayed = false;  // through the relay link

  Marks operator|(Marks o) const { return {direct || o.direct, relayed || o.relayed}; }
  bool operator==(const Marks&) const = default;
};

// A child of ctx whose marks are those of ctx joined with m.
base::Context WithMarks(const base::Context& ctx, Marks m);
// The marks ctx carries (none when it carries none).
Marks MarksOf(const base::Context& ctx);

// A running watch; destroying it ends the watch.
class PeerWatcher;

class Watch {
 public:
  virtual ~Watch() = default;
};

class Conn {
 public:
  virtual ~Conn() = default;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes (n > 0): the count read, 0 at the end of the stream,
  // or an error (ErrTimeout, ErrClosed, a reset). Blocks until at least one
  // byte is there.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;

  // Writes all of data, blocking while the peer does not take it; an error
  // when that fails part-way (ErrTimeout, ErrClosed, a reset).
  virtual base::Error Write(std::string_view data) = 0;

  // Shuts the connection down and wakes every blocked call. Idempotent.
  virtual void Close() = 0;

  // Ends the sending direction (the peer reads the end of the stream) while
  // reading goes on. TLS sends its close notification first.
  virtual base::Error CloseWrite() = 0;

  // Deadlines for later and already blocked calls; kNoDeadline clears.
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
  void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Calls fn once, from another task, when the peer is seen to have gone
  // (it closed its sending side or reset the connection) while no Read is
  // needed to find out: lets a request end its Context when the client
  // leaves. Sockets are watched by watcher (which must outlive the watch);
  // other kinds watch on their own or, when they cannot tell, return
  // nullptr. Destroying the watch stops it and waits for a running fn.
  virtual std::unique_ptr<Watch> OnPeerGone(PeerWatcher& watcher, std::function<void()> fn);

  // The socket that turns readable when a Read would return without
  // blocking, while nothing is buffered above it: lets a server wait for
  // many idle connections on one task. -1 for kinds without one (pipes,
  // QUIC streams) and while bytes already read wait in a buffer.
  virtual int IdleFD() const { return -1; }

  Marks marks() const { return marks_; }
  void set_marks(Marks m) { marks_ = m; }

 private:
  Marks marks_;
};

// Closes conn when ctx ends, for a blocking call that takes no Context.
[[nodiscard]] base::Registration CloseOnDone(const base::Context& ctx, Conn* conn);

// A connection whose first reads return `already_read` (bytes a parser read
// ahead) before reading conn; everything else goes to conn. Addresses and
// marks are conn's.
std::unique_ptr<Conn> WithPrefix(std::unique_ptr<Conn> conn, std::string already_read);

// Two connected ends of an in-memory byte stream; each direction buffers up
// to `buffer` bytes before Write blocks. Addresses are network "pipe".
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe(size_t buffer = 64 * 1024);

}  // namespace luram::netx
