#include "internal/discovery/avahi_responder.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/sanitizers.h"
#include "internal/base/text.h"

namespace luram::discovery {
namespace {

base::Error AvahiError(std::string_view what, int code) {
  if (what.empty()) return base::Errorf("avahi: {}", avahi_strerror(code));
  return base::Errorf("avahi: {}: {}", what, avahi_strerror(code));
}

// Avahi's event loop: one thread of its own, and the lock that every call
// into Avahi from another thread holds. Callbacks run on that thread with
// the lock held.
class Loop {
 public:
  static base::Result<std::shared_ptr<Loop>> Start() {
    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    if (!poll) return base::Fail(base::Errorf("avahi: cannot create the event loop"));
    if (avahi_threaded_poll_start(poll) < 0) {
      avahi_threaded_poll_free(poll);
      return base::Fail(base::Errorf("avahi: cannot start the event loop"));
    }
    return std::shared_ptr<Loop>(new Loop(poll));
  }
  ~Loop() {
    avahi_threaded_poll_stop(poll_);
    avahi_threaded_poll_free(poll_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  const AvahiPoll* Api() const { return avahi_threaded_poll_get(poll_); }
  void Lock() { avahi_threaded_poll_lock(poll_); }
  void Unlock() { avahi_threaded_poll_unlock(poll_); }

 private:
  explicit Loop(AvahiThreadedPoll* poll) : poll_(poll) {}
  AvahiThreadedPoll* const poll_;
};

class LoopLock {
 public:
  explicit LoopLock(Loop& loop) : loop_(loop) { loop_.Lock(); }
  ~LoopLock() { loop_.Unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  Loop& loop_;
};

// The caller frees the list.
AvahiStringList* TxtList(const std::vector<std::string>& txt) {
  AvahiStringList* list = nullptr;
  // Avahi's lists grow at the head and are written out from the tail, so
  // adding in order keeps the order on the wire.
  for (const auto& s : txt) {
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  return list;
}

base::Error CheckTxt(const std::vector<std::string>& txt) {
  for (const auto& s : txt) {
    if (s.size() > 255) return base::Errorf("TXT string longer than 255 bytes");
  }
  return {};
}

// A DNS label holds 63 bytes and Avahi takes only UTF-8; the name is cut at
// a character boundary so that an alternative's " #20" still fits.
std::string FitLabel(std::string_view instance) {
  constexpr size_t kRoom = 63 - 4;
  std::string name = base::ToValidUTF8(instance);
  if (name.size() <= kRoom) return name;
  size_t cut = kRoom;
  while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xc0) == 0x80) --cut;
  return name.substr(0, cut);
}

// One client of the daemon with one entry group: the service on each of
// the announcement's interfaces. Callbacks keep it published through the
// daemon's host-name changes and our name's collisions.
class AvahiRegistration final : public Registration {
 public:
  AvahiRegistration(std::shared_ptr<Loop> loop, const Announcement& a, std::vector<int> indexes, int max_alternatives)
      : loop_(std::move(loop)),
        service_(a.service),
        domain_(a.domain),
        port_(static_cast<uint16_t>(a.port)),
        indexes_(std::move(indexes)),
        max_alternatives_(max_alternatives),
        txt_(a.txt),
        name_(FitLabel(a.instance)) {}

  ~AvahiRegistration() override { Shutdown(); }

  // Connects to the daemon, which publishes as soon as it runs.
  base::Error Start() {
    LoopLock lock(*loop_);
    int error = 0;
    AvahiClient* c = avahi_client_new(loop_->Api(), AvahiClientFlags(0), OnClient, this, &error);
    if (!c) {
      group_ = nullptr;  // freed with the client that failed
      return AvahiError("", error);
    }
    client_ = c;
    return {};
  }

  // Until the daemon has established the records, they failed, ctx ended
  // or timeout passed (the last leaves them in progress).
  base::Error WaitEstablished(const base::Context& ctx, base::Duration timeout) {
    auto deadline = base::SteadyDeadline(timeout);
    for (;;) {
      {
        std::scoped_lock lock(mu_);
        if (failure_) return failure_;
        if (established_) return {};
      }
      int got = base::WaitAny(ctx, base::SteadyRemaining(deadline), {&changed_});
      if (got == base::kWaitDone) return ctx.Err();
      if (got == base::kWaitTimeout) return {};
    }
  }

  std::string Instance() const override {
    std::scoped_lock lock(mu_);
    return name_;
  }

  base::Error SetTxt(std::vector<std::string> txt) override {
    if (auto err = CheckTxt(txt)) return err;
    LoopLock lock(*loop_);
    txt_ = std::move(txt);
    {
      std::scoped_lock state(mu_);
      if (failure_) return failure_;
    }
    // Not published now: the new strings go out when it is. (The group's
    // own state lags behind a commit until the daemon's signal arrives, so
    // it cannot tell.)
    if (!client_ || !group_ || !committed_) return {};
    std::string name = Instance();
    AvahiStringList* list = TxtList(txt_);
    base::Error err;
    for (int index : indexes_) {
      int r = avahi_entry_group_update_service_txt_strlst(group_, index, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                          name.c_str(), service_.c_str(), domain_.c_str(), list);
      if (r < 0) {
        err = AvahiError("update TXT", r);
        break;
      }
    }
    avahi_string_list_free(list);
    return err;
  }

  bool Alive() const override {
    std::scoped_lock lock(mu_);
    return !failure_ && !shut_;
  }

  void Shutdown() override {
    {
      LoopLock lock(*loop_);
      // Freeing the client frees its group: the daemon withdraws the
      // records and says goodbye for them.
      if (client_) avahi_client_free(client_);
      client_ = nullptr;
      group_ = nullptr;
    }
    std::scoped_lock lock(mu_);
    shut_ = true;
  }

 private:
  // The callbacks below and Publish run with the loop's lock held.
  static void OnClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* r = static_cast<AvahiRegistration*>(self);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (r->needs_publish_) r->Publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)claiming the host name our records point at:
        // they go back out once it holds one.
        if (r->group_) avahi_entry_group_reset(r->group_);
        r->needs_publish_ = true;
        r->committed_ = false;
        r->SetEstablished(false);
        break;
      case AVAHI_CLIENT_FAILURE:
        r->Fail(AvahiError("", avahi_client_errno(c)));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* r = static_cast<AvahiRegistration*>(self);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        r->collisions_ = 0;
        r->SetEstablished(true);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host answers for the name: move on to "<name> #2".
        r->committed_ = false;
        r->SetEstablished(false);
        if (r->NextName()) r->Publish(avahi_entry_group_get_client(g));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        r->Fail(AvahiError("registration", avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void Publish(AvahiClient* c) {
    needs_publish_ = false;
    committed_ = false;
    if (!group_) {
      group_ = avahi_entry_group_new(c, OnGroup, this);
      if (!group_) return Fail(AvahiError("entry group", avahi_client_errno(c)));
    } else {
      avahi_entry_group_reset(group_);
    }
    AvahiStringList* list = TxtList(txt_);
    int r;
    // A name another client of this daemon holds collides at once.
    while ((r = AddServices(list)) == AVAHI_ERR_COLLISION) {
      avahi_entry_group_reset(group_);
      if (!NextName()) break;
    }
    avahi_string_list_free(list);
    if (r == AVAHI_ERR_COLLISION) return;  // NextName failed it
    if (r < 0) return Fail(AvahiError("add service", r));
    if ((r = avahi_entry_group_commit(group_)) < 0) return Fail(AvahiError("commit", r));
    committed_ = true;
  }

  int AddServices(AvahiStringList* list) {
    std::string name = Instance();
    for (int index : indexes_) {
      int r = avahi_entry_group_add_service_strlst(group_, index, AVAHI_PROTO_INET, AvahiPublishFlags(0), name.c_str(),
                                                   service_.c_str(), domain_.c_str(), nullptr, port_, list);
      if (r < 0) return r;
    }
    return 0;
  }

  bool NextName() {
    std::scoped_lock lock(mu_);
    if (++collisions_ > max_alternatives_) {
      if (!failure_) failure_ = base::Errorf("no free instance name for {}", name_);
      changed_.Notify();
      return false;
    }
    char* alt = avahi_alternative_service_name(name_.c_str());
    if (alt) {
      name_ = alt;
      avahi_free(alt);
    }
    return true;
  }

  void SetEstablished(bool established) {
    {
      std::scoped_lock lock(mu_);
      established_ = established;
    }
    changed_.Notify();
  }

  void Fail(base::Error err) {
    {
      std::scoped_lock lock(mu_);
      if (!failure_) failure_ = std::move(err);
    }
    changed_.Notify();
  }

  const std::shared_ptr<Loop> loop_;
  const std::string service_;
  const std::string domain_;
  const uint16_t port_;
  const std::vector<int> indexes_;
  const int max_alternatives_;

  // Guarded by the loop's lock.
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::vector<std::string> txt_;
  bool needs_publish_ = true;
  bool committed_ = false;  // our records are with the daemon

  // Guarded by mu_, taken after the loop's lock when both are held; the
  // name is also only written with the loop's lock held.
  mutable std::mutex mu_;
  std::string name_;
  int collisions_ = 0;
  bool established_ = false;
  bool shut_ = false;
  base::Error failure_;
  base::Signal changed_;
};

void IgnoreClient(AvahiClient*, AvahiClientState, void*) {}

void OnResolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                const char*, const char*, const char* host, const AvahiAddress* address, uint16_t port,
                AvahiStringList* txt, AvahiLookupResultFlags, void* out) {
  if (event == AVAHI_RESOLVER_FOUND) {
    BrowseEntry e;
    e.instance = name ? name : "";
    e.host = host ? host : "";
    e.port = port;
    for (AvahiStringList* t = txt; t; t = avahi_string_list_get_next(t)) {
      e.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(t)), avahi_string_list_get_size(t));
    }
    if (address) {
      char text[AVAHI_ADDRESS_STR_MAX];
      e.addresses.emplace_back(avahi_address_snprint(text, sizeof text, address));
    }
    (void)static_cast<base::Queue<BrowseEntry>*>(out)->TryPush(std::move(e));
  }
  avahi_service_resolver_free(r);
}

void OnBrowsed(AvahiServiceBrowser* b, AvahiIfIndex index, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* out) {
  if (event != AVAHI_BROWSER_NEW) return;
  // Freed by OnResolved, or with the client when the browse ends first.
  avahi_service_resolver_new(avahi_service_browser_get_client(b), index, protocol, name, type, domain,
                             AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), OnResolved, out);
}

class AvahiResponder final : public Responder {
 public:
  explicit AvahiResponder(AvahiOptions options) : options_(options) {}

  base::Result<std::unique_ptr<Registration>> Register(const base::Context& ctx, const Announcement& a) override {
    std::vector<int> indexes;
    for (const auto& ifc : a.interfaces) {
      if (ifc.index > 0 && std::find(indexes.begin(), indexes.end(), ifc.index) == indexes.end()) {
        indexes.push_back(ifc.index);
      }
    }
    if (indexes.empty()) return base::Fail(base::Errorf("no usable network interface"));
    if (a.port <= 0 || a.port > 65535) return base::Fail(base::Errorf("port {} out of range", a.port));
    if (auto err = CheckTxt(a.txt)) return base::Fail(err);
    auto loop = GetLoop();
    if (!loop) return base::Fail(loop.error());
    auto reg = std::make_unique<AvahiRegistration>(*loop, a, std::move(indexes), options_.max_alternatives);
    if (auto err = reg->Start()) return base::Fail(err);
    if (auto err = reg->WaitEstablished(ctx, options_.establish_timeout)) {
      reg->Shutdown();
      return base::Fail(err);
    }
    return std::unique_ptr<Registration>(std::move(reg));
  }

  base::Error Browse(const base::Context& ctx, const std::string& service, const std::string& domain,
                     base::Queue<BrowseEntry>* out) override {
    auto loop = GetLoop();
    if (!loop) return loop.error();
    AvahiClient* client;
    {
      LoopLock lock(**loop);
      int error = 0;
      client = avahi_client_new((*loop)->Api(), AvahiClientFlags(0), IgnoreClient, nullptr, &error);
      if (!client) return AvahiError("", error);
      if (!avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.c_str(), domain.c_str(),
                                     AvahiLookupFlags(0), OnBrowsed, out)) {
        base::Error err = AvahiError("browse", avahi_client_errno(client));
        avahi_client_free(client);
        return err;
      }
    }
    ctx.WaitDone();
    LoopLock lock(**loop);
    avahi_client_free(client);  // with its browser and any resolver still running
    return {};
  }

 private:
  base::Result<std::shared_ptr<Loop>> GetLoop() {
    std::scoped_lock lock(mu_);
    if (!loop_) {
      auto started = Loop::Start();
      if (!started) return base::Fail(started.error());
      loop_ = std::move(*started);
    }
    return loop_;
  }

  const AvahiOptions options_;
  std::mutex mu_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace

#if defined(LURAM_TSAN)
// libdbus takes two of its own locks in both orders while it closes a
// connection, all on one thread and never with a lock of ours held; its
// report would stop every run that frees an Avahi client.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }
#endif

std::unique_ptr<Responder> NewAvahiResponder(AvahiOptions options) { return std::make_unique<AvahiResponder>(options); }

}  // namespace luram::discovery
