/*
 * Carries connections over non-blocking TCP sockets: an operation tries its system call first and,
 * when that would block, waits in Waker, which polls the socket together with an eventfd.
 * ListenTCP leads to TCPListener, whose Accept wraps sockets in TCPConn, while DialTCP looks a
 * host up and wraps the first socket that connects. Close shuts a socket down and wakes its
 * waiters, but the descriptor is released in the destructor, so its number cannot be reused under
 * a blocked task. PeerWatcher stands apart: one epoll task runs a callback when a watched peer
 * hangs up.
 */
#include "internal/netx/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/syserr.h"
#include "internal/base/thread.h"
#include "internal/netx/lookup.h"

namespace luram::netx {
namespace {

// Any other address family leaves the text empty and the port 0. Ports arrive in network byte
// order: the bytes 0x1F 0x90 become 8080.
Addr FromSockaddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {0};
  Addr a{"tcp", "", 0};
  if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
    a.port = ntohs(s4->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
    a.port = ntohs(s6->sin6_port);
  }
  a.ip = CanonicalIP(text);
  return a;
}

// A failure, such as a peer that has already gone, gives an address without IP and with port 0, so
// constructors can call this without an error path.
Addr SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return {"tcp", "", 0};
  return FromSockaddr(ss);
}

int PollTimeout(Deadline dl) {
  if (dl == kNoDeadline) return -1;
  auto left = dl - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Probes an accepted connection's peer after a minute of silence, so that
// a client that vanished (a phone that left the network) is found within
// about two minutes even while nothing is sent.
void KeepAlive(int fd) {
  // The times are in seconds: 60 of silence, then 4 unanswered probes 15 apart, which makes 60 + 4
  // * 15 = 120 before the connection is dropped.
  int on = 1, idle = 60, interval = 15, count = 4;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

// One epoll set for a component's connections that tells when peers hang
// up, so a request can end its Context without a second reader on the
// connection. Its task starts with the first watch; when that task cannot
// start, no watch is made (a peer's leaving is then found by the next read
// or write).
struct PeerWatcher::State {
  // A failed descriptor stays negative, and Add then refuses every watch instead of the
  // constructor failing.
  State() {
    ep = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Id 0 marks the wake eventfd; watch ids start at 1, so the two cannot be confused in Loop.
    ev.data.u64 = 0;
    if (ep >= 0 && wake >= 0) epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  }
  ~State() {
    if (ep >= 0) close(ep);
    if (wake >= 0) close(wake);
  }

  // Returns the watch's id, or 0 when none was made. The lock covers both the epoll registration
  // and the map entries: a hangup may be reported at once, and Loop must then wait for mu until
  // the callback can be found. A second watch on a socket still in the set is refused by epoll and
  // also gives 0.
  uint64_t Add(int fd, std::function<void()> fn) {
    std::scoped_lock lock(mu);
    if (ep < 0 || wake < 0 || stop) return 0;
    if (!thread.Joinable()) {
      auto t = base::Thread::Start("peer-gone", [this] { Loop(); });
      if (!t) return 0;
      thread = std::move(*t);
    }
    uint64_t id = next++;
    epoll_event ev{};
    // EPOLLRDHUP also reports a peer that has shut down just its sending side. Without
    // EPOLLONESHOT a lasting hangup would be reported on each epoll_wait and keep Loop spinning.
    ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
    ev.data.u64 = id;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    fns.emplace(id, std::move(fn));
    fds.emplace(id, fd);
    return id;
  }

  // After this returns, the callback neither runs nor will run. It must not be called from inside
  // that same callback, because it would wait for itself to finish.
  void Remove(uint64_t id) {
    std::unique_lock lock(mu);
    // Firing erases the entry in fns but not the one in fds, so a fired watch is still taken out
    // of the epoll set here. The socket must still be open, since epoll finds it by its descriptor
    // number.
    if (auto it = fds.find(id); it != fds.end()) {
      epoll_ctl(ep, EPOLL_CTL_DEL, it->second, nullptr);
      fds.erase(it);
    }
    fns.erase(id);
    cv.wait(lock, [&] { return running != id; });
  }

  // The thread is moved out under the lock but joined after it is released, because Loop needs mu
  // to see stop. Setting stop before the write ensures that the wake-up finds it set.
  void Stop() {
    base::Thread t;
    {
      std::scoped_lock lock(mu);
      stop = true;
      t = std::move(thread);
    }
    uint64_t one = 1;
    [[maybe_unused]] auto r = write(wake, &one, sizeof one);
    t.Join();
  }

  // Runs on the watcher's own task until Stop. An interrupted epoll_wait gives n = -1, so the
  // inner loop is skipped and the wait starts again.
  void Loop() {
    epoll_event evs[64];
    for (;;) {
      int n = epoll_wait(ep, evs, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        std::function<void()> fn;
        {
          std::scoped_lock lock(mu);
          if (id == 0) {
            if (stop) return;
            continue;
          }
          auto it = fns.find(id);
          // The watch was removed after epoll_wait had already put its event in evs.
          if (it == fns.end()) continue;
          fn = std::move(it->second);
          fns.erase(it);
          // Set under the same lock that takes fn out of the map, so Remove sees the callback
          // either still pending or running, with no gap between.
          running = id;
        }
        // Called without mu, so the callback may add watches or remove others without a deadlock.
        fn();
        {
          std::scoped_lock lock(mu);
          running = 0;
        }
        cv.notify_all();
      }
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  int ep = -1;
  int wake = -1;
  bool stop = false;
  uint64_t next = 1;
  // Id of the callback being run, 0 when there is none; Remove waits on it through cv.
  uint64_t running = 0;
  // Callbacks not yet fired. An id leaves this map on firing or removal, but stays in fds until
  // removal.
  std::map<uint64_t, std::function<void()>> fns;
  std::map<uint64_t, int> fds;
  base::Thread thread;
};

PeerWatcher::PeerWatcher() : s_(std::make_unique<State>()) {}

// Joins the task before State is destroyed, as Loop uses its maps, mutex and descriptors.
PeerWatcher::~PeerWatcher() { s_->Stop(); }

int PeerWatcher::Watching() const {
  std::scoped_lock lock(s_->mu);
  return static_cast<int>(s_->fns.size());
}

namespace {

// Ties one registration to the lifetime of the Watch handed to the caller.
class HangupWatch final : public Watch {
 public:
  HangupWatch(PeerWatcher::State& s, uint64_t id) : s_(s), id_(id) {}
  ~HangupWatch() override { s_.Remove(id_); }

 private:
  PeerWatcher::State& s_;
  uint64_t id_;
};

}  // namespace

std::unique_ptr<Watch> PeerWatcher::Add(int fd, std::function<void()> fn) {
  uint64_t id = s_->Add(fd, std::move(fn));
  if (id == 0) return nullptr;
  return std::make_unique<HangupWatch>(*s_, id);
}

namespace {

// The wake-up side shared by connections and listeners: an eventfd that
// Close leaves readable for good, and that a deadline change makes readable
// until the waiter of that direction has seen it.
class Waker {
 public:
  // Non-blocking matters for LeaveLocked, which reads the eventfd even when nobody has written to
  // it; a blocking read would hang there with mu_ held.
  Waker() : efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (efd_ >= 0) close(efd_);
  }
  bool ok() const { return efd_ >= 0; }

  // Waits for events on fd, the deadline `dl` (read under the lock each
  // round) or Close. dir: 0 read, 1 write.
  base::Error Wait(int fd, short events, int dir, const Deadline* dl) {
    // Ends on readiness, Close, an expired deadline or a poll error. An interrupted or timed-out
    // poll just starts another round, where the deadline is judged again.
    for (;;) {
      Deadline until;
      {
        std::scoped_lock lock(mu_);
        if (closed_) return ErrClosed();
        until = *dl;
        if (until != kNoDeadline && std::chrono::steady_clock::now() >= until) {
          LeaveLocked(dir);
          return ErrTimeout();
        }
        // Set in the same locked section that reads the deadline. A deadline changed before it is
        // already in `until`; one changed after it finds waiting_ true and writes the eventfd,
        // which stays readable even if poll has not begun. Splitting the two steps could lose a
        // wake-up.
        waiting_[dir] = true;
      }
      pollfd p[2] = {{fd, events, 0}, {efd_, POLLIN, 0}};
      int r = poll(p, 2, PollTimeout(until));
      std::scoped_lock lock(mu_);
      waiting_[dir] = false;
      if (closed_) return ErrClosed();
      if (r < 0 && errno != EINTR) {
        LeaveLocked(dir);
        return base::ErrnoError("poll", "", errno);
      }
      // Handled before the socket's own events, so a new deadline is looked at first. The kick may
      // have been meant for the other direction, in which case LeaveLocked leaves it in place.
      if (r > 0 && (p[1].revents & POLLIN)) {
        LeaveLocked(dir);
        continue;
      }
      // poll reports errors and hangups unasked. They count as ready too, and the caller's next
      // system call then yields the actual error.
      if (r > 0 && p[0].revents) {
        LeaveLocked(dir);
        return {};
      }
    }
  }

  // Makes a blocked waiter of dir look at its deadline again.
  void Kick(int dir) {
    std::scoped_lock lock(mu_);
    // With nobody waiting there is nothing to wake, as the next Wait reads the new deadline
    // itself. After Close the eventfd is readable already.
    if (!waiting_[dir] || closed_) return;
    kick_[dir] = true;
    uint64_t one = 1;
    [[maybe_unused]] auto r = write(efd_, &one, sizeof one);
  }

  // True the first time.
  bool Close() {
    std::scoped_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto r = write(efd_, &one, sizeof one);
    return true;
  }
  bool closed() {
    std::scoped_lock lock(mu_);
    return closed_;
  }
  std::mutex& mu() { return mu_; }

 private:
  // Clears this direction's kick and drains the eventfd unless the other direction has yet to see
  // its own. With both kicked, the first to leave clears its flag and skips the read; the second
  // finds no flag left and reads, which resets the whole count to 0. After Close nothing is
  // drained, so later polls return at once.
  void LeaveLocked(int dir) {
    kick_[dir] = false;
    if (!kick_[1 - dir] && !closed_) {
      uint64_t v;
      [[maybe_unused]] auto r = read(efd_, &v, sizeof v);
    }
  }

  int efd_;
  std::mutex mu_;
  bool closed_ = false;
  // Indexed by direction, 0 read and 1 write. One flag per direction means at most one task may
  // wait in each.
  bool waiting_[2] = {false, false};
  bool kick_[2] = {false, false};
};

class TCPConn final : public Conn {
 public:
  // Takes ownership of fd, which must be connected and non-blocking. TCP_NODELAY sends small
  // writes without holding them back to be merged. Both addresses are fetched now because the
  // peer's can no longer be asked for once it has gone.
  TCPConn(int fd, Marks marks) : fd_(fd) {
    set_marks(marks);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    local_ = SockName(fd_, false);
    remote_ = SockName(fd_, true);
  }
  // Releases the descriptor, so no Read or Write may still be running.
  ~TCPConn() override {
    Close();
    ::close(fd_);
  }

  // Returns 0 when the peer has ended its stream. The read deadline is consulted just when no data
  // is ready, so buffered bytes are delivered even after it has passed.
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (waker_.closed()) return base::Fail(ErrClosed());
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Close on another task may have caused this error, so it is reported as a closed
        // connection rather than a socket failure.
        if (waker_.closed()) return base::Fail(ErrClosed());
        return base::Fail(base::ErrnoError("read", "", errno));
      }
      if (auto err = waker_.Wait(fd_, POLLIN, 0, &rdl_)) return base::Fail(err);
    }
  }

  // Sends everything or fails. If the kernel takes 60 of 100 bytes, the loop goes on with the
  // other 40. After an error part of data may have gone out, and the count is not reported.
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (waker_.closed()) return ErrClosed();
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (waker_.closed()) return ErrClosed();
        return base::ErrnoError("write", "", errno);
      }
      if (auto err = waker_.Wait(fd_, POLLOUT, 1, &wdl_)) return err;
    }
    return {};
  }

  // Waker reports true once, so repeated calls do not shut the socket down again.
  void Close() override {
    if (waker_.Close()) ::shutdown(fd_, SHUT_RDWR);
  }

  // Ends the sending side alone. The waker stays open, so Read can still collect what the peer
  // sends.
  base::Error CloseWrite() override {
    if (waker_.closed()) return ErrClosed();
    if (::shutdown(fd_, SHUT_WR) != 0) return base::ErrnoError("shutdown", "", errno);
    return {};
  }

  void SetReadDeadline(Deadline t) override {
    {
      // The inner scope releases the mutex before Kick, which locks the same one.
      std::scoped_lock lock(waker_.mu());
      rdl_ = t;
    }
    waker_.Kick(0);
  }
  void SetWriteDeadline(Deadline t) override {
    {
      std::scoped_lock lock(waker_.mu());
      wdl_ = t;
    }
    waker_.Kick(1);
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  int IdleFD() const override { return fd_; }

  std::unique_ptr<Watch> OnPeerGone(PeerWatcher& watcher, std::function<void()> fn) override {
    return watcher.Add(fd_, std::move(fn));
  }

 private:
  int fd_;
  Waker waker_;
  Deadline rdl_ = kNoDeadline;  // guarded by waker_.mu()
  Deadline wdl_ = kNoDeadline;
  Addr local_;
  Addr remote_;
};

class TCPListener final : public Listener {
 public:
  // The socket is already bound here, so local_ holds the port the system picked when port 0 was
  // asked for.
  TCPListener(int fd, Marks marks) : fd_(fd), marks_(marks), local_(SockName(fd, false)) {}
  ~TCPListener() override {
    Close();
    ::close(fd_);
  }

  base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) override {
    // The context's end wakes the poll the way a deadline change does.
    Deadline dl = kNoDeadline;
    // Deadline::min() lies in the past, so Wait returns ErrTimeout and the loop then finds ctx's
    // error. dl is changed under the waker's lock because Wait reads it there. reg is declared
    // after dl and is therefore destroyed first, while dl still exists.
    auto reg = ctx.OnDone([this, &dl] {
      {
        std::scoped_lock lock(waker_.mu());
        dl = Deadline::min();
      }
      waker_.Kick(0);
    });
    for (;;) {
      if (waker_.closed()) return base::Fail(ErrClosed());
      if (auto err = ctx.Err()) return base::Fail(err);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        KeepAlive(c);
        return std::unique_ptr<Conn>(std::make_unique<TCPConn>(c, marks_));
      }
      // ECONNABORTED concerns one client that left before it was accepted; the listener itself
      // still works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (waker_.closed()) return base::Fail(ErrClosed());
        return base::Fail(base::ErrnoError("accept", "", errno));
      }
      if (auto err = waker_.Wait(fd_, POLLIN, 0, &dl)) {
        if (base::Is(err, ErrTimeout())) continue;  // ctx ended: checked above
        return base::Fail(err);
      }
    }
  }

  void Close() override {
    if (waker_.Close()) ::shutdown(fd_, SHUT_RDWR);
  }
  Addr LocalAddr() const override { return local_; }

 private:
  int fd_;
  Marks marks_;
  Addr local_;
  Waker waker_;
};

// A socket address to connect to.
struct Endpoint {
  sockaddr_storage addr{};
  // The length for the actual family, which connect needs; addr has room for the larger ones.
  socklen_t len = 0;
};

// The socket address of a literal IP address (a zone included) and port;
// a conversion, not a lookup.
std::optional<Endpoint> EndpointOf(const std::string& ip, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags keep getaddrinfo from querying a name server, so it cannot stall on the
  // network; a host name just gives nullopt. Unlike inet_pton it also accepts a zone, as in
  // "fe80::1%eth0".
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(ip.c_str(), service.c_str(), &hints, &res) != 0) return std::nullopt;
  std::optional<Endpoint> out;
  if (res && res->ai_addrlen <= sizeof(sockaddr_storage)) {
    out.emplace();
    std::memcpy(&out->addr, res->ai_addr, res->ai_addrlen);
    out->len = res->ai_addrlen;
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host, int port, ListenOptions options) {
  std::string h(host);
  // Strips the brackets of an IPv6 literal: "[::1]" becomes "::1". "[]" becomes empty and so
  // listens on 0.0.0.0.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) h = "0.0.0.0";
  std::string ip = CanonicalIP(h);
  if (ip.empty()) return base::Fail(base::Errorf("listen tcp {}: not an IP address", h));
  sockaddr_storage ss{};
  socklen_t len;
  // A colon occurs in IPv6 text but not in dotted IPv4, so it decides the family.
  if (ip.find(':') == std::string::npos) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &s4->sin_addr);
    len = sizeof *s4;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr);
    len = sizeof *s6;
  }
  std::string where = Addr{"tcp", ip, port}.String();
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("listen tcp", where, errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, options.backlog) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("listen tcp", where, e));
  }
  return std::unique_ptr<Listener>(std::make_unique<TCPListener>(fd, options.marks));
}

// Tries the addresses in lookup order and returns the first that connects. `last` keeps the latest
// failure, which is what the caller gets when none does.
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view host, int port) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Brackets keep an IPv6 address apart from the port: "::1" and 443 give "[::1]:443", while "db"
  // and 5432 give "db:5432".
  std::string where =
      h.find(':') == std::string::npos ? h + ":" + std::to_string(port) : "[" + h + "]:" + std::to_string(port);
  auto ips = LookupHost(ctx, h);
  if (!ips) {
    if (const auto* failed = base::As<LookupError>(ips.error())) {
      return base::Fail(base::Errorf("dial tcp {}: {}", where, failed->text));
    }
    // ctx's error is preferred, as a failed lookup may be no more than the result of ctx ending.
    return base::Fail(base::Wrap(ctx.Err() ? ctx.Err() : ips.error(), "dial tcp {}", where));
  }
  std::vector<Endpoint> endpoints;
  for (const std::string& ip : *ips) {
    // Addresses that do not convert are skipped; if none is left, the "no address" error below
    // stands.
    if (auto e = EndpointOf(ip, port)) endpoints.push_back(*e);
  }
  base::Error last = base::Errorf("dial tcp {}: no address", where);
  for (const Endpoint& ep : endpoints) {
    if (auto err = ctx.Err()) {
      last = base::Wrap(err, "dial tcp {}", where);
      break;
    }
    int fd = ::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = base::ErrnoError("dial tcp", where, errno);
      continue;
    }
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len);
    if (r != 0 && errno == EINPROGRESS) {
      // Each attempt has its own waker, closed by ctx's end. reg is declared later and so
      // destroyed before the waker its callback refers to.
      Waker waker;
      Deadline dl = ctx.Deadline().value_or(kNoDeadline);
      auto reg = ctx.OnDone([&waker] { waker.Close(); });
      base::Error werr = waker.Wait(fd, POLLOUT, 1, &dl);
      if (werr) {
        ::close(fd);
        // Nothing but the ctx callback closes this waker, so ErrClosed here means that ctx ended,
        // and its error is the one to report.
        last = base::Is(werr, ErrClosed()) ? base::Wrap(ctx.Err(), "dial tcp {}", where)
                                           : base::Wrap(werr, "dial tcp {}", where);
        if (ctx.Err()) break;
        continue;
      }
      // Being writable says that the attempt is over, not that it succeeded; SO_ERROR holds the
      // outcome. A refused connection gives ECONNREFUSED, which is put in errno so that the branch
      // below handles it like an immediate failure.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      r = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (r != 0) {
      // Built before close, which could change errno.
      last = base::ErrnoError("dial tcp", where, errno);
      ::close(fd);
      continue;
    }
    return std::unique_ptr<Conn>(std::make_unique<TCPConn>(fd, Marks{}));
  }
  return base::Fail(last);
}

}  // namespace luram::netx
