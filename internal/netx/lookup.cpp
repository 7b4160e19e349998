#include "internal/netx/lookup.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/sync.h"
#include "internal/netx/conn.h"

namespace luram::netx {
namespace {

std::atomic<size_t> live_lookups{0};

// One lookup handed to the resolver. The resolver reads the name and the
// hints and writes the result until it completes, so all of it lives as
// long as the lookup does, not as long as its caller waits.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  base::Event done;

  explicit Lookup(std::string_view host) : name(host) {
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    cb.ar_name = name.c_str();
    cb.ar_request = &hints;
    live_lookups.fetch_add(1);
  }
  ~Lookup() {
    if (cb.ar_result) ::freeaddrinfo(cb.ar_result);
    live_lookups.fetch_sub(1);
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
};

// The lookups the resolver holds, by number. The completion notice carries
// the number, not a pointer: a notice that comes for a lookup already gone
// (the resolver sends one even when it could not take the request) finds
// nothing instead of freed memory. The entry is the resolver's share of the
// lookup; the waiting caller holds the other.
struct InFlight {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::shared_ptr<Lookup>> lookups;
};

InFlight& Flights() {
  // Never destroyed: a completion may arrive on the resolver's thread while
  // the process exits.
  static InFlight& flights = *new InFlight;
  return flights;
}

std::shared_ptr<Lookup> Take(uint64_t id) {
  InFlight& f = Flights();
  std::scoped_lock lock(f.mu);
  auto it = f.lookups.find(id);
  if (it == f.lookups.end()) return nullptr;
  std::shared_ptr<Lookup> l = std::move(it->second);
  f.lookups.erase(it);
  return l;
}

// Runs on a thread of the resolver once it is done with the lookup. A
// lookup whose caller has stopped waiting is freed here, result included.
void Completed(sigval value) {
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value.sival_ptr));
  if (std::shared_ptr<Lookup> l = Take(id)) l->done.Close();
}

std::string GaiText(int code) { return ::gai_strerror(code); }

}  // namespace

std::string LookupError::Message() const { return fmt::format("lookup {}: {}", host, text); }

base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host) {
  if (std::string ip = CanonicalIP(host); !ip.empty()) return std::vector<std::string>{ip};
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(err, "lookup {}", host));

  auto lookup = std::make_shared<Lookup>(host);
  InFlight& f = Flights();
  uint64_t id;
  {
    std::scoped_lock lock(f.mu);
    id = f.next++;
    f.lookups.emplace(id, lookup);
  }
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = &Completed;
  notice.sigev_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  gaicb* list[] = {&lookup->cb};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &notice); rc != 0) {
    // EAI_SYSTEM: the resolver did not take the request and holds nothing
    // of it. Otherwise it took the request but will send no notice (it ran
    // out of memory for it): its entry stays, as the resolver may still
    // write into the lookup.
    if (rc == EAI_SYSTEM) (void)Take(id);
    return base::Fail(base::Make(LookupError{std::string(host), rc, GaiText(rc)}));
  }

  // No gai_cancel for a lookup given up on: for a request still queued it
  // drops the resolver's own notice record, which only the completion
  // frees. Left alone, the lookup completes and is freed by its notice.
  base::Duration limit = base::kForever;
  if (auto dl = ctx.Deadline()) limit = base::SteadyRemaining(*dl);
  if (!lookup->done.Wait(ctx, limit)) {
    base::Error err = ctx.Err();
    if (!err) err = base::DeadlineExceeded();
    return base::Fail(base::Wrap(err, "lookup {}", host));
  }

  if (int rc = ::gai_error(&lookup->cb); rc != 0) {
    return base::Fail(base::Make(LookupError{std::string(host), rc, GaiText(rc)}));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = lookup->cb.ar_result; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string ip = CanonicalIP(text);
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  if (out.empty()) {
    return base::Fail(base::Make(LookupError{std::string(host), EAI_NONAME, GaiText(EAI_NONAME)}));
  }
  return out;
}

size_t LookupsInFlight() { return live_lookups.load(); }

}  // namespace luram::netx
