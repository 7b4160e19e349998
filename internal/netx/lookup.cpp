#include "internal/netx/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/netx/conn.h"

namespace luram::netx {
namespace {

// How many lookups run at once; the others wait their turn in the queue.
// A name service that hangs holds a worker until its own time-out.
constexpr size_t kMaxWorkers = 8;

std::atomic<size_t> live_lookups{0};

// One lookup: the name, and the answer that a worker leaves for the caller.
// Shared by the caller and the worker, so a lookup given up on lives until
// the worker is done with it.
struct Lookup {
  std::string name;
  int family = AF_UNSPEC;
  base::Event done;
  int code = 0;                  // set before done closes
  std::vector<std::string> ips;  // likewise

  Lookup(std::string_view host, int family) : name(host), family(family) { live_lookups.fetch_add(1); }
  ~Lookup() { live_lookups.fetch_sub(1); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
};

// The blocking lookup, run on a worker.
void Resolve(Lookup& l) {
  addrinfo hints{};
  hints.ai_family = l.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  l.code = ::getaddrinfo(l.name.c_str(), nullptr, &hints, &res);
  for (addrinfo* ai = l.code == 0 ? res : nullptr; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string ip = CanonicalIP(text);
    if (!ip.empty() && std::find(l.ips.begin(), l.ips.end(), ip) == l.ips.end()) l.ips.push_back(std::move(ip));
  }
  if (res) ::freeaddrinfo(res);
  if (l.code == 0 && l.ips.empty()) l.code = EAI_NONAME;
}

// The workers that run blocking lookups for callers that wait for them with
// a Context. A caller that stops waiting leaves its lookup to the worker,
// which drops its share when done; one still queued is taken off the queue.
// Workers start as lookups come, up to kMaxWorkers, and wait for the next
// one for as long as the process runs: the resolver is never destroyed, as
// a worker may be inside the name service while the process exits.
class Resolver {
 public:
  static Resolver& Get() {
    static Resolver& resolver = *new Resolver;
    return resolver;
  }

  // Queues l; an error when no worker runs and none can be started.
  base::Error Submit(std::shared_ptr<Lookup> l) {
    std::scoped_lock lock(mu_);
    queue_.push_back(std::move(l));
    if (idle_ < queue_.size() && workers_.size() < kMaxWorkers) {
      auto t = base::Thread::Start("lookup", [this] { Work(); });
      if (t) {
        workers_.push_back(std::move(*t));
      } else if (workers_.empty()) {
        queue_.pop_back();
        return t.error();
      }
    }
    cv_.notify_one();
    return {};
  }

  // Takes l off the queue when no worker has taken it yet.
  void Withdraw(const std::shared_ptr<Lookup>& l) {
    std::scoped_lock lock(mu_);
    std::erase(queue_, l);
  }

 private:
  Resolver() = default;

  void Work() {
    for (;;) {
      std::shared_ptr<Lookup> l;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return !queue_.empty(); });
        --idle_;
        l = std::move(queue_.front());
        queue_.pop_front();
      }
      Resolve(*l);
      l->done.Close();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Lookup>> queue_;
  std::vector<base::Thread> workers_;
  size_t idle_ = 0;
};

base::Error Failed(std::string_view host, int code) {
  return base::Make(LookupError{std::string(host), code, ::gai_strerror(code)});
}

}  // namespace

std::string LookupError::Message() const { return fmt::format("lookup {}: {}", host, text); }

base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host) {
  return LookupHost(ctx, host, AF_UNSPEC);
}

base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host, int family) {
  if (std::string ip = CanonicalIP(host); !ip.empty()) {
    bool v6 = ip.find(':') != std::string::npos;
    if ((family == AF_INET && v6) || (family == AF_INET6 && !v6)) return base::Fail(Failed(host, EAI_ADDRFAMILY));
    return std::vector<std::string>{ip};
  }
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(err, "lookup {}", host));

  auto lookup = std::make_shared<Lookup>(host, family);
  Resolver& resolver = Resolver::Get();
  if (auto err = resolver.Submit(lookup)) return base::Fail(base::Wrap(err, "lookup {}", host));
  base::Duration limit = base::kForever;
  if (auto dl = ctx.Deadline()) limit = base::SteadyRemaining(*dl);
  if (!lookup->done.Wait(ctx, limit)) {
    resolver.Withdraw(lookup);
    base::Error err = ctx.Err();
    if (!err) err = base::DeadlineExceeded();
    return base::Fail(base::Wrap(err, "lookup {}", host));
  }
  if (lookup->code != 0) return base::Fail(Failed(host, lookup->code));
  return std::move(lookup->ips);
}

size_t LookupsInFlight() { return live_lookups.load(); }

}  // namespace luram::netx
