/*
 * Runs the relay: New builds the shared Core, the event loops and the listening socket, Run serves
 * until Stop is called and then takes everything down in order. Connections are accepted on the
 * first loop, counted against the caps and handed in rotation to the loops, each of which has one
 * thread. Sessions link themselves into a list in Core, which is how Run finds them to say goodbye
 * and to end them. FairTurn shares a loop's waiting work out among client addresses. The order of
 * the shutdown steps matters, since sessions, loops and the directory refer to each other.
 */
#include "internal/relay/relay.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/netx/cidr.h"
#include "internal/netx/conn.h"
#include "internal/relay/core.h"

namespace luram::relay {
namespace detail {

// Runs before the object is fully built, so the list can hold sessions that no shared_ptr owns
// yet; Live leaves those out.
Session::Session(Core& core) : core_(core) { core_.Add(this); }
Session::~Session() { core_.Remove(this); }

void Core::Add(Session* s) {
  std::scoped_lock lock(live_mu);
  s->next_ = live;
  if (live) live->prev_ = s;
  live = s;
}

// Unlinks in constant time through the session's own pointers. A session without a predecessor is
// the head, so the head moves on.
void Core::Remove(Session* s) {
  std::scoped_lock lock(live_mu);
  if (s->prev_)
    s->prev_->next_ = s->next_;
  else
    live = s->next_;
  if (s->next_) s->next_->prev_ = s->prev_;
}

size_t Core::LiveCount() {
  size_t n = 0;
  std::scoped_lock lock(live_mu);
  for (Session* s = live; s; s = s->next_) ++n;
  return n;
}

// Returns owning pointers so that callers can work on the sessions without holding live_mu. They
// must not hold it: a session that ends meanwhile takes the same lock in Remove.
std::vector<std::shared_ptr<Session>> Core::Live() {
  std::vector<std::shared_ptr<Session>> out;
  std::scoped_lock lock(live_mu);
  for (Session* s = live; s; s = s->next_) {
    // The lock gives null for a session still under construction or already being destroyed.
    if (auto p = s->weak_from_this().lock()) out.push_back(std::move(p));
  }
  return out;
}

ConnSlot::~ConnSlot() { caps_.Give(share_); }

// The total is raised to at least 2 first, so that half of it is at least 1 and the clamp has a
// valid range. With a total of 100, a per_ip of 256 becomes 50.
void ConnectionCaps::Set(int total, int per_ip, std::string exempt) {
  std::scoped_lock lock(mu_);
  total_ = std::max(total, 2);
  per_ip_ = std::clamp(per_ip, 1, total_ / 2);
  exempt_ = std::move(exempt);
}

// Counts a new connection and returns the slot that holds its place, or null with why set to the
// cap that refused it. The slot gives the place back when destroyed and keeps a reference to this
// object, which must outlive it.
std::unique_ptr<ConnSlot> ConnectionCaps::Take(const std::string& ip, const char*& why) {
  std::scoped_lock lock(mu_);
  if (count_ >= total_) {
    why = "total";
    return nullptr;
  }
  // The proxy counts as itself, so that its neighbours in one /64 keep
  // their own share.
  const bool exempt = !exempt_.empty() && ip == exempt_;
  std::string key = exempt ? ip : netx::ShareKey(ip);
  // Creates a zero entry for a new address. A refusal below leaves no such entry behind, because
  // per_ip_ is at least 1 and a fresh count of 0 is under it.
  int& mine = open_[key];
  // The exempt address skips this cap only; the total above applies to it as well.
  if (mine >= per_ip_ && !exempt) {
    why = "address";
    return nullptr;
  }
  ++mine;
  ++count_;
  return std::make_unique<ConnSlot>(*this, std::move(key));
}

void ConnectionCaps::Give(const std::string& share) {
  std::scoped_lock lock(mu_);
  --count_;
  auto it = open_.find(share);
  // An address with nothing open loses its entry, so the map grows with the open connections and
  // not with every address seen.
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

// The header is read only on connections from the proxy; from anyone else it is the client's own
// claim. A missing header or an entry that is no IP address falls back to the peer.
std::string Core::ClientIP(const std::string& peer, const Request& req) const {
  if (opts.proxy.empty() || peer != opts.proxy) return peer;
  auto it = req.find(opts.proxy_header);
  if (it == req.end()) return peer;
  std::string_view v(it->value().data(), it->value().size());
  // A proxy adds the address it saw at the end, while earlier entries may come from the client.
  // For "a, b" the text after the last comma is " b", which is trimmed before it is parsed.
  if (auto comma = v.rfind(','); comma != std::string_view::npos) v = v.substr(comma + 1);
  std::string ip = netx::CanonicalIP(base::TrimSpace(v));
  return ip.empty() ? peer : ip;
}

// Queues go behind the earlier work of the same address share. A share stands in order_ once, from
// its first waiting function until its last is taken. Nothing here locks, so while the loop runs
// this must be called on its thread.
void FairTurn::Wait(const std::string& ip, std::function<void()> go) {
  std::string share = netx::ShareKey(ip);
  auto& mine = waiting_[share];
  if (mine.empty()) order_.push_back(std::move(share));
  mine.push_back(std::move(go));
  Schedule();
}

void FairTurn::Clear() {
  // A RunOne already posted may still come after this; it finds order_ empty and returns.
  waiting_.clear();
  order_.clear();
}

void FairTurn::Schedule() {
  // At most one RunOne is posted at a time, however many calls to Wait arrive before it runs.
  if (scheduled_ || order_.empty()) return;
  scheduled_ = true;
  asio::post(loop_, [this] { RunOne(); });
}

// Takes one function from the share in front and sends the share to the back if it has more. With
// three functions of A and one of B waiting, the order is A, B, A, A.
void FairTurn::RunOne() {
  scheduled_ = false;
  if (order_.empty()) return;
  std::string ip = std::move(order_.front());
  order_.pop_front();
  auto it = waiting_.find(ip);
  if (it == waiting_.end() || it->second.empty()) return Schedule();
  std::function<void()> go = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) {
    waiting_.erase(it);
  } else {
    order_.push_back(std::move(ip));
  }
  // The next turn queues behind whatever the loop has waiting by now.
  Schedule();
  // Comes last because go may call Wait and change both containers. The next turn is posted by
  // then, so an exception from go does not stop the queue either.
  go();
}

// Finds the FairTurn of the loop that ex runs on by comparing context addresses; null when ex
// belongs to none of the relay's loops.
FairTurn* Core::TurnOf(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  for (auto& t : turns) {
    if (static_cast<asio::execution_context*>(&t->loop()) == &context) return t.get();
  }
  return nullptr;
}

// An exception thrown by a handler comes out of run(), which would end the loop's thread and every
// connection on it. It is logged and run() is called again, which asio allows without a restart. A
// normal return means the loop was stopped or has no work left.
void RunGuarded(Core& core, asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      core.logf(fmt::format("relay/handler_failed err={}", base::Quote(e.what())));
    } catch (...) {
      core.logf("relay/handler_failed err=unknown");
    }
  }
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Core;
using detail::StartPlainHTTP;
using detail::StartTlsHTTP;

constexpr auto kSweepEvery = std::chrono::minutes(1);
// Past the links' own farewell bound, what is left of them is ended.
constexpr auto kFarewellMargin = std::chrono::milliseconds(500);
// Out of descriptors, accepting waits this long, doubled on each failure in
// a row up to the most.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// The waits between failures in a row are 50, 100, 200, 400 and 800 ms, then one second each.
constexpr auto kAcceptRetryMost = std::chrono::seconds(1);
// A log line that a flood repeats is written at most this often, with the
// number of times it was left out.
constexpr auto kFloodLogEvery = std::chrono::seconds(10);
// Descriptors kept out of the connections' reach: the listener, the loops'
// own, the push service's connections, files.
constexpr int kReservedDescriptors = 64;

// One log line of a kind that floods, written at most once per
// kFloodLogEvery. For one thread (the accept loop's).
class FloodLog {
 public:
  void Write(Core& core, const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    // The second condition lets the very first line through even when the steady clock is still
    // near its zero. If 500 lines come at once, one is written and 499 are counted; the first line
    // after ten seconds carries "repeated=499".
    if (now - last_ < kFloodLogEvery && last_ != std::chrono::steady_clock::time_point{}) {
      ++left_out_;
      return;
    }
    core.logf(left_out_ ? fmt::format("{} repeated={}", line, left_out_) : line);
    last_ = now;
    left_out_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  uint64_t left_out_ = 0;
};

// The connections the descriptor limit leaves room for.
int DescriptorRoom() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto n = static_cast<int64_t>(rl.rlim_cur);
  // A limit of 1024 leaves 960 for connections. At 128 or less the reserve would take half or
  // more, so the limit is halved instead: 100 gives 50.
  const int64_t room = n > 2 * kReservedDescriptors ? n - kReservedDescriptors : n / 2;
  return static_cast<int>(std::min<int64_t>(room, 1 << 20));
}

}  // namespace

// --- The relay

struct Relay::Impl {
  // Members are destroyed from the last to the first: the timers and the acceptor go before the
  // loops they belong to, and Core goes after the loops, since a session freed along with a loop's
  // pending handlers still calls Core::Remove.
  Core core;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> sweep;
  std::unique_ptr<asio::steady_timer> retry;
  size_t next_loop = 0;
  std::string address;
  std::chrono::milliseconds retry_delay = kAcceptRetry;
  FloodLog accept_log;
  FloodLog refused_log;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  // Keeps one accept pending and starts the next from its handler. The handler runs on the
  // acceptor's loop, the first one, so next_loop, retry_delay and the two logs need no lock.
  void Accept() {
    asio::io_context& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    // The strand becomes the executor of the new socket, which ties the connection to the chosen
    // loop; it does not decide where this handler runs.
    acceptor->async_accept(asio::make_strand(loop), [this](beast::error_code ec, tcp::socket socket) {
      // The acceptor was closed by Run, so the chain of accepts ends here.
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, most likely: wait, longer after each failure
        // in a row, instead of spinning on the same failure.
        accept_log.Write(core, fmt::format("relay/accept_failed err={}", ec.message()));
        retry->expires_after(retry_delay);
        retry_delay = std::min<std::chrono::milliseconds>(retry_delay * 2, kAcceptRetryMost);
        retry->async_wait([this](beast::error_code e) {
          if (!e) Accept();
        });
        return;
      }
      retry_delay = kAcceptRetry;
      beast::error_code pe;
      auto peer = socket.remote_endpoint(pe);
      std::string ip = pe ? "" : netx::CanonicalIP(peer.address().to_string());
      // Past a cap the connection ends here, before any TLS or HTTP.
      const char* why = "";
      // The slot moves into the session below, so the place is held for as long as the session
      // keeps it.
      auto slot = core.conns.Take(ip, why);
      if (!slot) {
        refused_log.Write(core, fmt::format("relay/connection_refused cap={} ip={}", why, ip));
        socket.close(pe);
        return Accept();
      }
      socket.set_option(tcp::no_delay(true), pe);
      if (core.tls) {
        StartTlsHTTP(core, std::move(socket), std::move(ip), std::move(slot));
      } else {
        StartPlainHTTP(core, std::move(socket), std::move(ip), std::move(slot));
      }
      Accept();
    });
  }

  // Arms itself again after every sweep, until the timer is cancelled at shutdown.
  void Sweep() {
    sweep->expires_after(kSweepEvery);
    sweep->async_wait([this](beast::error_code ec) {
      if (ec) return;
      core.directory->Sweep(core.opts.clock->Now());
      Sweep();
    });
  }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does whatever can fail at the start, so that a bad certificate, push key or address is reported
// here and not from Run. The socket is already listening on return: Address is final, and
// connections made before Run wait in the system's queue.
base::Result<std::unique_ptr<Relay>> Relay::New(Options options, std::unique_ptr<Directory> directory) {
  auto impl = std::make_unique<Impl>();
  Core& c = impl->core;
  c.opts = std::move(options);
  c.limits = c.opts.limits;
  {
    const int room = DescriptorRoom();
    const int total = c.limits.max_connections > 0 ? std::min(c.limits.max_connections, room) : room;
    // Both caps share the total; TLS handshakes get their own, smaller share per address.
    c.conns.Set(total, c.limits.max_connections_per_ip, c.opts.proxy);
    c.handshakes.Set(total, c.limits.max_handshakes_per_ip, c.opts.proxy);
  }
  c.logf = c.opts.logf ? c.opts.logf : [](const std::string&) {};
  c.directory = directory ? std::move(directory)
                          : NewMemoryDirectory(DirectoryLimits{
                                .max_streams_per_room = c.limits.max_streams_per_room,
                                .max_streams_per_client_per_room = c.limits.max_streams_per_client_per_room,
                                .max_streams_per_client = c.limits.max_streams_per_client,
                                .max_rooms_per_tag = c.limits.max_rooms_per_tag,
                                .max_rooms_per_address = c.limits.max_rooms_per_address});
  if (c.opts.apns) {
    auto apns = APNs::New(*c.opts.apns, *c.opts.clock);
    if (!apns) return base::Fail(apns.error());
    c.apns = std::move(*apns);
  }
  c.pushes = std::make_unique<PushQueue>(
      PushQueueLimits{.per_room = c.limits.max_pushes_per_room, .total = c.limits.max_pushes_waiting});
  // Takes plain pointers to the directory and the push client, which is why both are set up before
  // it.
  c.endpoints =
      std::make_unique<Endpoints>(EndpointDeps{c.directory.get(), c.apns.get(), c.opts.clock, c.limits, c.logf});

  if (!c.opts.tls_cert_file.empty()) {
    c.tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    c.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(c.tls->native_handle(), TLS1_2_VERSION);
    // An idle link keeps no TLS record buffers.
    SSL_CTX_set_mode(c.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    detail::TlsStream::Configure(c.tls->native_handle());
    c.tls->use_certificate_chain_file(c.opts.tls_cert_file, ec);
    if (ec) return base::Fail(base::Errorf("tls certificate {}: {}", c.opts.tls_cert_file, ec.message()));
    c.tls->use_private_key_file(c.opts.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) return base::Fail(base::Errorf("tls key {}: {}", c.opts.tls_key_file, ec.message()));
  }

  int threads = c.opts.threads > 0 ? c.opts.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;
  for (int i = 0; i < threads; ++i) {
    // The hint of 1 tells asio that one thread runs this loop, as Run does. Each loop gets its
    // FairTurn at the same time, since that class relies on a single thread.
    impl->loops.push_back(std::make_unique<asio::io_context>(1));
    c.turns.push_back(std::make_unique<detail::FairTurn>(*impl->loops.back()));
  }

  const std::string& listen = c.opts.listen;
  // The last colon splits host from port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets are then removed. ":8080" leaves an empty host,
  // which means every IPv4 address.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("listen address {}: want host:port", listen));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  // Takes numeric addresses only; no name is looked up.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::Fail(base::Errorf("listen address {}: {}", listen, ec.message()));
  int port = 0;
  try {
    // stoi throws when there are no digits or the number exceeds an int; both become -1 and fail
    // the range check.
    port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) return base::Fail(base::Errorf("listen address {}: bad port", listen));
  tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->loops[0]);
  impl->acceptor->open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure at
  // the check below. Reusing the address lets a restarted relay bind while old connections linger
  // in the system.
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen {}: {}", listen, ec.message()));
  // Asks the socket for its address, because port 0 has by now been replaced by the port the
  // system picked.
  auto local = impl->acceptor->local_endpoint(ec);
  impl->address = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                          : fmt::format("{}:{}", local.address().to_string(), local.port());
  impl->sweep = std::make_unique<asio::steady_timer>(*impl->loops[0]);
  impl->retry = std::make_unique<asio::steady_timer>(*impl->loops[0]);
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::~Relay() = default;

std::string Relay::Address() const { return impl_->address; }

// Only raises the flag and wakes Run; it does not wait for the shutdown. Called before Run, it
// still counts, since Run checks the flag before it sleeps.
void Relay::Stop() {
  std::scoped_lock lock(impl_->mu);
  impl_->stop = true;
  impl_->cv.notify_all();
}

// Blocks its caller until Stop is called from elsewhere and the shutdown is complete. By then the
// directory is gone and the push queue stopped, so a relay runs once.
void Relay::Run() {
  Impl& m = *impl_;
  m.core.logf(fmt::format("relay/listening addr={} tls={} threads={} max_connections={} per_ip={}", m.address,
                          m.core.tls.has_value(), m.loops.size(), m.core.conns.total(), m.core.conns.per_ip()));
  // Started before any loop has a thread, so these first calls cannot meet a handler.
  m.Accept();
  m.Sweep();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& loop : m.loops) {
    // Without a guard, run() would return at once on a loop that has no connection yet, and its
    // thread would end.
    guards.push_back(asio::make_work_guard(*loop));
    threads.emplace_back([&m, &loop] { detail::RunGuarded(m.core, *loop); });
  }
  {
    std::unique_lock lock(m.mu);
    m.cv.wait(lock, [&] { return m.stop; });
  }
  // With the loops still running: accept no more, answer the pushes
  // waiting (503) and end the ones in flight, and have every link say
  // goodbye ("error" on a control link, then a 1001 close). This ends as
  // soon as every close is answered, and each link ends itself at the
  // farewell's bound.
  asio::post(*m.loops[0], [&m] {
    // Posted because the accept handler uses the acceptor and the retry timer on this loop's
    // thread. Cancelling the timer keeps a waiting retry from accepting again.
    beast::error_code ignored;
    m.acceptor->close(ignored);
    m.retry->cancel();
  });
  // Returns after the deliveries have ended, while the loops can still send the answers.
  m.core.pushes->Stop();
  for (auto& s : m.core.Live()) s->GoingAway();
  const auto farewell_until = std::chrono::steady_clock::now() + detail::kFarewell + kFarewellMargin;
  // Sessions leave the list in their destructor, so a count of zero means that they are gone and
  // not merely closing.
  while (m.core.LiveCount() > 0 && std::chrono::steady_clock::now() < farewell_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stop every loop, end every connection, and let the handlers left in
  // the loops run to their end, so that no connection outlives its loop.
  for (auto& loop : m.loops) loop->stop();
  for (auto& t : threads) t.join();
  guards.clear();
  m.core.pushes->Stop();
  beast::error_code ignored;
  // The close posted above may not have run before the loop stopped. With the threads joined, it
  // can be done directly from here.
  m.acceptor->close(ignored);
  m.sweep->cancel();
  m.retry->cancel();
  for (auto& s : m.core.Live()) s->Shutdown();
  // A stopped loop runs no handlers until it is restarted; poll would return 0 and the drain would
  // do nothing.
  for (auto& loop : m.loops) loop->restart();
  auto drain = [&] {
    // A handler on one loop may post work to another that was already polled, so the rounds go on
    // until one runs nothing at all.
    for (size_t ran = 1; ran > 0;) {
      ran = 0;
      for (auto& loop : m.loops) ran += loop->poll();
    }
  };
  drain();
  // What is left is held by the directory alone (clients waiting for a
  // data link) or waits for its turn; letting it go ends them.
  m.core.directory.reset();
  for (auto& t : m.core.turns) t->Clear();
  drain();
  m.core.logf("relay/stopped");
}

}  // namespace luram::relay
