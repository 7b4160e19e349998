/*
 * Accepts connections, limits them and gives each a task, while idle ones can wait in epoll
 * without a task of their own. Serve and ServeConn pass a connection to State::Start, which counts
 * it, evicts another if the listener is full, and starts ServeConnection; after any TLS handshake
 * that enters Exchange. Park hands an idle connection to IdleLoop, which starts a task for it
 * again when it becomes readable and closes it at its deadline. State::mu guards the tables; where
 * a hook's own mutex is needed too, it is taken after mu.
 */
#include "internal/httpx/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "internal/base/sync.h"
#include "internal/base/syserr.h"
#include "internal/base/thread.h"
#include "internal/httpx/server_state.h"
#include "internal/netx/cidr.h"

namespace luram::httpx {

const base::Error& ErrServerClosed() {
  static const base::Error e = base::Error::New("http: Server closed");
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

using serving::ConnEntry;
using serving::kRefusedLogEvery;
using serving::kStreamHook;
using serving::Parked;
using serving::StreamHook;

}  // namespace

void EndOnShutdown(const base::Context& ctx) {
  // The hook travels in the connection's context; with a context that has none this does nothing.
  if (const auto* hook = ctx.Value(kStreamHook)) (*hook)->MarkStream();
}

Unproven& Unproven::operator=(Unproven&& o) noexcept {
  if (this != &o) {
    // Withdraws the callback this object still holds before taking the other; otherwise it would
    // stay registered with nobody left to clear it. The self check keeps an assignment to itself
    // from clearing its own mark.
    Proven();
    hook_ = std::move(o.hook_);
  }
  return *this;
}

void Unproven::Proven() {
  if (!hook_) return;
  {
    // EvictLocked calls evict under this same lock, so once Proven returns the callback is neither
    // running nor able to start. The reference is dropped after the block, since it may be the
    // last and the mutex lives in the hook.
    std::scoped_lock lock(hook_->mu);
    hook_->evict = nullptr;
  }
  hook_.reset();
}

Unproven MarkUnproven(const base::Context& ctx, std::function<void()> evict) {
  Unproven u;
  const auto* hook = ctx.Value(kStreamHook);
  // Without a hook or a callback the result is empty, and its Proven does nothing.
  if (!hook || !evict) return u;
  {
    std::scoped_lock lock((*hook)->mu);
    (*hook)->evict = std::move(evict);
  }
  u.hook_ = *hook;
  return u;
}

namespace {

// Shortages of descriptors, buffers or memory can pass once other connections end, so Serve waits
// and tries again instead of stopping.
bool IsTemporary(const base::Error& err) {
  return base::IsErrno(err, EMFILE) || base::IsErrno(err, ENFILE) || base::IsErrno(err, ENOBUFS) ||
         base::IsErrno(err, ENOMEM);
}

}  // namespace

// Returns an error only when the server is closed. A connection that is refused, or whose task
// cannot start, is closed and reported in the log but yields success, so that the accept loop goes
// on.
base::Error Server::State::Start(const base::Context& ctx, std::unique_ptr<netx::Conn> conn, const void* listener) {
  std::string report;
  std::shared_ptr<Parked> evicted;  // closed outside the lock, like every parked connection
  {
    std::scoped_lock lock(mu);
    if (closed) {
      conn->Close();
      return ErrServerClosed();
    }
    const std::string& ip = conn->RemoteAddr().ip;
    const netx::Marks cm = conn->marks() | opts.marks;
    const bool trusted = !ip.empty() && ((!cm.direct && !cm.relayed && netx::IsLoopbackIP(ip)) ||
                                         (opts.trusted_peer && opts.trusted_peer(ip)));
    std::string peer = trusted ? ip : netx::ShareKey(ip);
    // The peer limit is checked first and evicts nobody: a peer over its share is refused even if
    // the listener has room.
    bool over = !peer.empty() && per_peer[peer] >= opts.max_connections_per_peer;
    // Evicted connections stay counted until their entries go, so they are subtracted. With a
    // limit of 100, 100 counted and 1 evicted, the newcomer fits without a second eviction.
    if (!over && per_listener[listener] - evicted_of[listener] >= opts.max_connections) {
      over = !EvictLocked(listener, &evicted);
    }
    if (evicted_of[listener] == 0) evicted_of.erase(listener);
    if (over) {
      // The counts read above made entries of their own for a newcomer.
      if (per_listener[listener] == 0) per_listener.erase(listener);
      if (auto it = per_peer.find(peer); it != per_peer.end() && it->second == 0) per_peer.erase(it);
      conn->Close();
      ++refused;
      auto now = Clock::now();
      // Refusals are counted and logged at most once per interval, so a flood of connections does
      // not flood the log.
      if (now - refused_reported >= kRefusedLogEvery) {
        report = fmt::format(
            "http: refused {} connection(s) over the limits of {} per listener "
            "and {} per peer; the last from {}",
            refused, opts.max_connections, opts.max_connections_per_peer, conn->RemoteAddr().String());
        refused = 0;
        refused_reported = now;
      }
    } else {
      // An id must not be 0: EvictLocked uses 0 for no victim and the epoll set uses it for the
      // wake descriptor.
      uint64_t id = next_id++;
      ++per_listener[listener];
      if (!peer.empty()) ++per_peer[peer];
      auto hook = std::make_shared<StreamHook>();
      ConnEntry& e = conns[id];
      e = ConnEntry{conn.get(), true, hook, listener, peer};
      e.trusted = trusted;
      e.quiet_since = Clock::now();
      base::Context cctx = base::WithValue(ctx, kStreamHook, hook);
      // The task owns the connection once it runs; until it started, this
      // call still does.
      netx::Conn* raw = conn.get();
      base::Error err = StartTaskLocked(
          [this, id, cctx, raw]() mutable { ServeConnection(id, cctx, std::unique_ptr<netx::Conn>(raw)); });
      if (!err) {
        (void)conn.release();
      } else {
        // Undoes the registration above, since no task will run to remove the entry.
        RemoveLocked(id);
        report = UnservedLocked(*conn, err);
        conn->Close();
      }
    }
  }
  if (evicted) evicted->conn->Close();
  evicted.reset();
  if (!report.empty()) Log(report);
  return {};
}

// Needs mu. Returns false when nothing may be evicted. A parked victim is handed back through
// parked_out for the caller to close after unlocking; other victims are closed here.
bool Server::State::EvictLocked(const void* listener, std::shared_ptr<Parked>* parked_out) {
  // The oldest connection that never brought a whole request (an unproven
  // hijacked one among them), else the one idle the longest; ids grow with
  // arrival.
  uint64_t victim = 0;
  Clock::time_point victim_quiet = Clock::time_point::max();
  for (auto& [id, e] : conns) {
    if (e.listener != listener || e.trusted || e.evicted) continue;
    // An entry without a connection pointer has been taken over by a handler; it can be evicted
    // only while its evict callback is set.
    if (!e.conn) {
      std::unique_lock hook_lock(e.hook->mu);
      if (!e.hook->evict) continue;
      // Closed under the hook's lock: the handler cannot let the
      // connection go meanwhile.
      std::function<void()> evict = std::move(e.hook->evict);
      e.hook->evict = nullptr;
      evict();
      hook_lock.unlock();
      // The entry stays until the handler is done, so it is marked to keep it from being chosen
      // twice.
      e.evicted = true;
      ++evicted_of[listener];
      return true;
    }
    if (e.handling) continue;
    // Overrides an idle candidate found earlier: if id 3 has been idle for an hour after a request
    // and id 7 never completed one, 7 is the victim.
    if (!e.served) {
      victim = id;
      break;
    }
    if (e.quiet_since < victim_quiet) {
      victim = id;
      victim_quiet = e.quiet_since;
    }
  }
  if (victim == 0) return false;
  // A parked connection has no task to clean up after it, so its entry is removed at once.
  if (auto p = UnparkLocked(victim)) {
    RemoveLocked(victim);
    changed.Notify();
    *parked_out = std::move(p);
    return true;
  }
  ConnEntry& e = conns[victim];
  e.evicted = true;
  ++evicted_of[listener];
  e.conn->Close();
  return true;
}

void Server::State::ServeConnection(uint64_t id, base::Context ctx, std::unique_ptr<netx::Conn> conn) {
  auto leave = [&] {
    std::scoped_lock lock(mu);
    RemoveLocked(id);
    changed.Notify();
  };
  // One deadline covers both the TLS handshake and the first request's header, so a slow handshake
  // leaves less time for the header.
  Clock::time_point header_by = Clock::now() + opts.read_header_timeout;
  conn->SetReadDeadline(header_by);
  bool tls_on = static_cast<bool>(tls);
  if (tls_on) {
    auto t = netx::TLSServer(std::move(conn), tls);
    netx::TLSConn* tc = t.get();
    {
      std::scoped_lock lock(mu);
      // The entry must point at the TLS connection before the handshake, so that Close and
      // eviction can interrupt it. The closed flag is read again because a shutdown may have run
      // before this swap.
      conns[id].conn = tc;
      if (closed) tc->Close();
    }
    conn = std::move(t);
    if (auto err = tc->Handshake(ctx)) {
      Log(fmt::format("http: TLS handshake error from {}: {}", conn->RemoteAddr().String(), err.Message()));
      // Removes the entry before conn is destroyed on return, so conns does not keep a dangling
      // pointer.
      leave();
      return;
    }
  }
  std::shared_ptr<StreamHook> hook = *ctx.Value(kStreamHook);
  // One watch for the connection's life, not one per request: a request
  // running when the peer leaves ends at once; the watch fires only once,
  // and a peer that has gone sends no further request anyway.
  std::unique_ptr<netx::Watch> watch = conn->OnPeerGone(watcher, [hook] { hook->PeerGone(); });
  Exchange(id, ctx, conn, watch, true, header_by, {}, false);
}

// On false, conn and watch are untouched and the caller goes on using them. On true they have been
// moved away, and another task may already be serving the connection.
bool Server::State::Park(uint64_t id, const base::Context& ctx, std::unique_ptr<netx::Conn>& conn,
                         std::unique_ptr<netx::Watch>& watch, Clock::time_point idle_by) {
  int fd = conn->IdleFD();
  if (fd < 0) return false;
  std::scoped_lock lock(mu);
  if (closed || !StartIdleTaskLocked()) return false;
  epoll_event ev{};
  // One-shot: after one event the descriptor stays silent, so a connection is not reported again
  // while a task takes it over.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  // Data may already be waiting, so an event can fire at once. IdleLoop needs mu to look up the
  // id, and mu is held until the tables below are filled.
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  auto p = std::make_shared<Parked>();
  p->conn = std::move(conn);
  p->watch = std::move(watch);
  p->ctx = ctx;
  p->idle_by = idle_by;
  p->fd = fd;
  parked.emplace(id, std::move(p));
  parked_by.emplace(idle_by, id);
  // The idle task's wait may end later than this deadline.
  WakeIdleTask();
  return true;
}

// Does nothing when the thread already runs. After a failure it can be called again: wake_fd is
// kept only once it is registered in epoll_fd, and is otherwise closed and set back to -1.
bool Server::State::StartIdleTaskLocked() {
  if (idle_task.Joinable()) return true;
  if (idle_stop) return false;
  if (epoll_fd < 0) epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (wake_fd < 0) {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
      close(wake_fd);
      wake_fd = -1;
      return false;
    }
  }
  // Without it every connection keeps its own task while idle.
  auto t = base::Thread::Start("http-idle", [this] { IdleLoop(); });
  if (!t) return false;
  idle_task = std::move(*t);
  return true;
}

void Server::State::IdleLoop() {
  epoll_event evs[64];
  for (;;) {
    // The tasks that parked their connections have ended: join them.
    Reap();
    int timeout = -1;
    {
      std::scoped_lock lock(mu);
      if (idle_stop) return;
      // parked_by is ordered by deadline, so only its first entry matters; if that one has no
      // deadline, none has, and the wait is unlimited.
      for (const auto& [by, id] : parked_by) {
        if (by == Clock::time_point::max()) break;
        // Rounded up, so that 0.4 ms left waits 1 ms; rounded down to 0, the loop would spin until
        // the deadline. A deadline already past gives 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
        break;
      }
    }
    // Waits without mu, so connections can be parked meanwhile. On an error n is -1, the event
    // loop is skipped and the deadlines are still checked.
    int n = epoll_wait(epoll_fd, evs, 64, timeout);
    std::vector<std::shared_ptr<Parked>> gone;
    std::vector<std::string> reports;
    {
      std::scoped_lock lock(mu);
      if (idle_stop) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) {
          uint64_t v;
          // Resets the eventfd counter; left unread, it would end every following wait at once.
          [[maybe_unused]] auto r = read(wake_fd, &v, sizeof v);
          continue;
        }
        std::shared_ptr<Parked> p = UnparkLocked(id);
        // The connection may have been evicted or dropped between the wait and the lock.
        if (!p) continue;
        // The client sent (or left): its connection gets a task again.
        base::Error err = StartTaskLocked([this, id, p]() mutable {
          auto conn = std::move(p->conn);
          auto watch = std::move(p->watch);
          Exchange(id, p->ctx, conn, watch, false, {}, p->idle_by, true);
        });
        if (err) {
          if (auto line = UnservedLocked(*p->conn, err); !line.empty()) reports.push_back(line);
          RemoveLocked(id);
          changed.Notify();
          gone.push_back(std::move(p));
        }
      }
      auto now = Clock::now();
      // Runs after the events, so a connection that sent data just at its deadline is served, not
      // closed. UnparkLocked has to take the entry out of parked_by, or this loop would not end.
      while (!parked_by.empty() && parked_by.begin()->first <= now) {
        uint64_t id = parked_by.begin()->second;
        gone.push_back(UnparkLocked(id));
        RemoveLocked(id);
        changed.Notify();
      }
    }
    for (auto& p : gone) p->conn->Close();
    gone.clear();
    for (const auto& line : reports) Log(line);
  }
}

Server::Server(std::unique_ptr<State> s) : s_(std::move(s)) {}

Server::~Server() { Close(); }

base::Result<std::unique_ptr<Server>> Server::New(Handler handler, ServerOptions options) {
  auto s = std::make_unique<State>();
  s->handler = std::move(handler);
  if (options.tls) {
    auto tls = netx::NewServerTLS(*options.tls);
    if (!tls) return base::Fail(base::Wrap(tls.error(), "http server"));
    s->tls = *tls;
  }
  s->opts = std::move(options);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

// Blocks until the server closes, ctx ends or accepting fails for good; the result is an error in
// each case.
base::Error Server::Serve(const base::Context& ctx, std::unique_ptr<netx::Listener> ln) {
  {
    std::scoped_lock lock(s_->mu);
    if (s_->closed) return ErrServerClosed();
    s_->listeners.push_back(ln.get());
    // Started with the first listener, so that the server's tasks are the
    // same whether or not a connection has paused yet; when it cannot start
    // now, the first connection that pauses tries again.
    (void)s_->StartIdleTaskLocked();
  }
  base::Error result;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    s_->Reap();
    auto c = ln->Accept(ctx);
    if (!c) {
      bool closed;
      {
        std::scoped_lock lock(s_->mu);
        closed = s_->closed;
      }
      // Checked before the accept error, since closing the server closes the listener and so makes
      // Accept fail.
      if (closed) {
        result = ErrServerClosed();
        break;
      }
      if (ctx.Err()) {
        result = ctx.Err();
        break;
      }
      if (IsTemporary(c.error())) {
        s_->Log(fmt::format("http: accept error: {}; retrying in {}ms", c.error().Message(), backoff.count()));
        base::SleepFor(ctx, backoff);
        // The pause grows 5, 10, 20 and so on up to 1000 ms, and starts again at 5 after a
        // successful accept.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = c.error();
      break;
    }
    backoff = std::chrono::milliseconds(5);
    if (s_->Start(ctx, std::move(*c), ln.get())) {
      result = ErrServerClosed();
      break;
    }
  }
  {
    std::scoped_lock lock(s_->mu);
    // ln is destroyed on return, and Shutdown and Close call through these raw pointers.
    std::erase(s_->listeners, ln.get());
  }
  return result;
}

base::Error Server::ServeConn(const base::Context& ctx, std::unique_ptr<netx::Conn> conn) {
  s_->Reap();
  // Returns once the connection's task is started. Connections passed in this way share one count,
  // under the null listener.
  return s_->Start(ctx, std::move(conn), nullptr);
}

// Takes no new connections and waits for the present ones to end. If ctx ends first, Close cuts
// off the rest and the context's error is returned.
base::Error Server::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<Parked>> parked;
  {
    std::scoped_lock lock(s_->mu);
    s_->closed = true;
    s_->shutting = true;
    parked = s_->DropParkedLocked();
    for (auto* l : s_->listeners) l->Close();
    for (auto& [id, e] : s_->conns) {
      if (!e.running && e.conn) e.conn->Close();
      e.hook->Stop();
    }
  }
  for (auto& p : parked) p->conn->Close();
  parked.clear();
  base::Error result;
  for (;;) {
    {
      std::scoped_lock lock(s_->mu);
      if (s_->conns.empty()) break;
    }
    if (base::WaitAny(ctx, base::kForever, {&s_->changed}) == base::kWaitDone) {
      result = ctx.Err();
      Close();
      break;
    }
  }
  // Joined without mu, because the tasks take mu to remove their own entries; the same holds in
  // Close.
  s_->JoinAll();
  return result;
}

void Server::Close() {
  std::vector<std::shared_ptr<Parked>> parked;
  {
    std::scoped_lock lock(s_->mu);
    s_->closed = true;
    s_->shutting = false;
    parked = s_->DropParkedLocked();
    for (auto* l : s_->listeners) l->Close();
    for (auto& [id, e] : s_->conns) {
      if (e.conn) e.conn->Close();
      e.hook->Stop();
      // Holding the hook's lock keeps cancel from changing between the test and the call.
      std::scoped_lock hook_lock(e.hook->mu);
      if (e.hook->cancel) e.hook->cancel();
    }
  }
  for (auto& p : parked) p->conn->Close();
  parked.clear();
  s_->JoinAll();
}

int Server::OpenConnections() const {
  std::scoped_lock lock(s_->mu);
  // Parked connections are included, and so are those a handler has taken over, until their
  // entries are removed.
  return static_cast<int>(s_->conns.size());
}

int Server::ParkedConnections() const {
  std::scoped_lock lock(s_->mu);
  return static_cast<int>(s_->parked.size());
}

}  // namespace luram::httpx
