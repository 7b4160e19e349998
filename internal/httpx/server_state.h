// What the server's connection tasks (server.cpp) and the exchange of
// requests on one connection (exchange.cpp) share: the server's state and
// each connection's bookkeeping. Private to httpx.
//
// Thread-safety: the State's fields are guarded by its mu, as each says.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/httpx/server.h"

namespace luram::httpx {
namespace serving {

using Clock = std::chrono::steady_clock;

// Connections refused over a cap are reported at most this often.
inline constexpr auto kRefusedLogEvery = std::chrono::seconds(30);

// What Shutdown needs of one connection's running request, reachable from
// the request's Context (EndOnShutdown) for as long as anyone holds it.
struct StreamHook {
  std::mutex mu;
  bool stopping = false;    // Shutdown or Close began
  bool stream = false;      // the running request ends when stopping
  base::CancelFunc cancel;  // the running request's
  // Set while the hijacked connection is Unproven: closes it for a newcomer.
  std::function<void()> evict;

  void Stop() {
    std::scoped_lock lock(mu);
    stopping = true;
    if (stream && cancel) cancel();
  }
  void MarkStream() {
    std::scoped_lock lock(mu);
    stream = true;
    if (stopping && cancel) cancel();
  }
  void SetRequest(base::CancelFunc c) {
    std::scoped_lock lock(mu);
    stream = false;
    cancel = std::move(c);
  }
  // The peer left: the running request, if any, ends.
  void PeerGone() {
    std::scoped_lock lock(mu);
    if (cancel) cancel();
  }
};

inline const base::ContextKey<std::shared_ptr<StreamHook>> kStreamHook{"httpx-stream"};

// An idle connection waiting on the server's idle task, with what its next
// task needs.
struct Parked {
  std::unique_ptr<netx::Conn> conn;
  std::unique_ptr<netx::Watch> watch;
  base::Context ctx;
  Clock::time_point idle_by;  // max() for no limit
  int fd = -1;
};

// What one connection is doing, for Shutdown and Close.
struct ConnEntry {
  netx::Conn* conn = nullptr;  // nullptr once hijacked
  // A handler runs and is not waiting for the client's body. Everywhere
  // else (TLS, waiting for or reading a request's header, waiting for body
  // bytes) the connection is only the client's to hold, and Shutdown ends
  // it at once.
  bool running = false;
  std::shared_ptr<StreamHook> hook;
  const void* listener = nullptr;  // whose cap it counts against
  std::string peer;                // its share's key; "" when the peer has no IP address
  // A handler runs and is not waiting for body bytes: the connection is
  // not one a newcomer may take the place of.
  bool handling = false;
  bool served = false;              // a whole request arrived on it
  bool trusted = false;             // never closed for a newcomer
  bool evicted = false;             // closed for a newcomer, its task not yet gone
  Clock::time_point quiet_since{};  // when it last stopped handling
};

// The buffer of one connection's exchange (exchange.cpp).
struct Wire;

}  // namespace serving

struct Server::State {
  using Clock = serving::Clock;
  using ConnEntry = serving::ConnEntry;
  using Parked = serving::Parked;
  using StreamHook = serving::StreamHook;
  using Wire = serving::Wire;
  using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  Handler handler;
  ServerOptions opts;
  std::shared_ptr<const netx::TLSContext> tls;
  // Tells the running requests that their clients left; declared first so
  // that it goes last, after every connection and its watch.
  netx::PeerWatcher watcher;

  std::mutex mu;
  bool closed = false;    // no new connections or listeners
  bool shutting = false;  // replies end their connections
  std::vector<netx::Listener*> listeners;
  std::map<uint64_t, ConnEntry> conns;
  // Tasks by their own number: a connection that parks and wakes again has
  // had several.
  std::map<uint64_t, base::Thread> threads;
  std::vector<uint64_t> finished;
  uint64_t next_id = 1;  // connections; 0 is the idle task's wake-up
  uint64_t next_task = 1;
  // Idle connections without a task, by connection id, and their idle
  // deadlines in order; the idle task waits on them in one epoll set.
  std::map<uint64_t, std::shared_ptr<Parked>> parked;
  std::set<std::pair<Clock::time_point, uint64_t>> parked_by;
  int epoll_fd = -1;
  int wake_fd = -1;
  bool idle_stop = false;
  base::Thread idle_task;
  base::Signal changed;
  std::map<const void*, int> per_listener;
  std::map<const void*, int> evicted_of;  // of per_listener, those closing for a newcomer
  std::map<std::string, int> per_peer;
  int refused = 0;  // since the last report
  Clock::time_point refused_reported{};
  int unserved = 0;  // connections no task could be started for, since the last report
  Clock::time_point unserved_reported{};

  ~State() {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void Log(std::string_view line) {
    if (opts.log) opts.log(line);
  }

  // The line for a connection that got no task, or "" while the last one
  // is recent: a flood that exhausts threads must not flood the log too.
  // Under mu.
  std::string UnservedLocked(const netx::Conn& conn, const base::Error& err) {
    ++unserved;
    auto now = Clock::now();
    if (unserved_reported != Clock::time_point{} && now - unserved_reported < serving::kRefusedLogEvery) {
      return "";
    }
    std::string line = fmt::format("http: cannot serve {}: {}", conn.RemoteAddr().String(), err.Message());
    if (unserved > 1) line += fmt::format(" ({} connection(s) in all since the last report)", unserved);
    unserved = 0;
    unserved_reported = now;
    return line;
  }

  // Starts fn on a connection task of its own; under mu.
  base::Error StartTaskLocked(std::function<void()> fn) {
    uint64_t task = next_task++;
    auto t = base::Thread::Start("http-conn", [this, task, fn = std::move(fn)] {
      fn();
      std::scoped_lock lock(mu);
      finished.push_back(task);
    });
    if (!t) return t.error();
    threads.emplace(task, std::move(*t));
    return {};
  }

  void Reap() {
    std::vector<base::Thread> done;
    {
      std::scoped_lock lock(mu);
      for (uint64_t id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.Join();
  }

  void JoinAll() {
    // The idle task first: once it has stopped, no task starts behind us.
    base::Thread idle;
    {
      std::scoped_lock lock(mu);
      idle_stop = true;
      idle = std::move(idle_task);
    }
    WakeIdleTask();
    idle.Join();
    for (;;) {
      std::map<uint64_t, base::Thread> all;
      {
        std::scoped_lock lock(mu);
        all.swap(threads);
        finished.clear();
      }
      if (all.empty()) return;
      for (auto& [id, t] : all) t.Join();
    }
  }

  base::Error Start(const base::Context& ctx, std::unique_ptr<netx::Conn> conn, const void* listener);
  // Closes the listener's connection that a newcomer may take the place
  // of, the parked one for the caller to close outside mu; false when there
  // is none. Under mu.
  bool EvictLocked(const void* listener, std::shared_ptr<Parked>* parked_out);
  // Notes whether the connection's handler runs; under mu.
  void SetHandlingLocked(uint64_t id, bool on) {
    auto& e = conns[id];
    if (e.handling && !on) e.quiet_since = Clock::now();
    e.handling = on;
  }
  // Forgets a connection; under mu.
  void RemoveLocked(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.evicted && --evicted_of[it->second.listener] == 0) {
      evicted_of.erase(it->second.listener);
    }
    if (--per_listener[it->second.listener] == 0) per_listener.erase(it->second.listener);
    if (!it->second.peer.empty() && --per_peer[it->second.peer] == 0) {
      per_peer.erase(it->second.peer);
    }
    conns.erase(it);
  }
  void ServeConnection(uint64_t id, base::Context ctx, std::unique_ptr<netx::Conn> conn);
  // Requests on conn until it ends or parks. Before the first request
  // header_by bounds the wait; after it idle_by does (resumed: the idle task
  // saw the client send). The caller keeps both: its watch, declared after
  // the connection, leaves the peer-gone watcher before the socket closes,
  // since the watcher knows the socket by its number, which a new socket may
  // take at once.
  void Exchange(uint64_t id, const base::Context& ctx, std::unique_ptr<netx::Conn>& conn,
                std::unique_ptr<netx::Watch>& watch, bool first, Clock::time_point header_by, Clock::time_point idle_by,
                bool resumed);
  // The steps of Exchange (exchange.cpp). The wait for the next request's
  // first bytes, which parks a connection that pauses (first: the
  // connection's first request; resumed: the idle task saw bytes).
  enum class Await { kRequest, kEnd, kParked };
  Await AwaitRequest(uint64_t id, const base::Context& ctx, std::unique_ptr<netx::Conn>& conn,
                     std::unique_ptr<netx::Watch>& watch, Wire& wire, bool first, bool resumed,
                     Clock::time_point idle_by);
  // One request whose header parser read, through the handler: whether the
  // connection serves another, ends, or left with the handler.
  enum class Served { kAgain, kClose, kHijacked };
  Served ServeRequest(uint64_t id, const base::Context& ctx, netx::Marks marks, std::unique_ptr<netx::Conn>& conn,
                      std::unique_ptr<netx::Watch>& watch, Wire& wire, RequestParser& parser, ServerRequest::Init init,
                      Clock::time_point request_start);

  // Hands an idle connection to the idle task; false, with nothing moved,
  // when it cannot take it (no socket, bytes buffered, closing).
  bool Park(uint64_t id, const base::Context& ctx, std::unique_ptr<netx::Conn>& conn,
            std::unique_ptr<netx::Watch>& watch, Clock::time_point idle_by);
  bool StartIdleTaskLocked();
  void WakeIdleTask() {
    if (wake_fd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto r = write(wake_fd, &one, sizeof one);
  }
  void IdleLoop();
  // Takes a parked connection out of the idle set; under mu.
  std::shared_ptr<Parked> UnparkLocked(uint64_t id) {
    auto it = parked.find(id);
    if (it == parked.end()) return nullptr;
    std::shared_ptr<Parked> p = std::move(it->second);
    parked.erase(it);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, p->fd, nullptr);
    parked_by.erase({p->idle_by, id});
    return p;
  }
  // Forgets every parked connection, for the caller to close outside mu.
  std::vector<std::shared_ptr<Parked>> DropParkedLocked() {
    std::vector<std::shared_ptr<Parked>> out;
    while (!parked.empty()) {
      uint64_t id = parked.begin()->first;
      out.push_back(UnparkLocked(id));
      RemoveLocked(id);
    }
    return out;
  }
};

}  // namespace luram::httpx
