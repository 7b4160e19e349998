/*
 * Keeps the state of all rooms in hash maps behind a single mutex that every public method takes.
 * A stream enters through OpenStream, which counts it and parks its waiter; TakePending or
 * DropLink removes the waiter, and EndStream gives the count back, so a caller must end each
 * stream it opened. Nonces, claims, listings and refusals carry an expiry that is compared with a
 * time the caller passes in, as no clock is read here. Lapsed entries can linger in the maps until
 * a limit is reached or Sweep runs.
 */
#include "internal/relay/directory.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/netx/cidr.h"
#include "internal/security/tokens.h"

namespace luram::relay {

// The static local is built on the first call, safely under concurrent calls, and every later call
// returns the same object.
const base::Error& ErrNoServer() {
  static const base::Error e = base::Errorf("no server in this room");
  return e;
}

const base::Error& ErrTooManyStreams() {
  static const base::Error e = base::Errorf("too many streams in this room");
  return e;
}

const base::Error& ErrTooManyClientStreams() {
  static const base::Error e = base::Errorf("too many streams from this address");
  return e;
}

namespace {

// Stream ids are 16 random bytes in hex: a client cannot guess another's id
// and join its stream.
constexpr size_t kStreamIdBytes = 16;

// One stream that no data link has joined yet. cert and serial are copied from the link that
// opened it, so a newer link in the room changes neither the key expected nor which DropLink
// removes it.
struct Pending {
  std::shared_ptr<StreamWaiter> waiter;
  std::string cert;
  uint64_t serial = 0;
};

// A nonce remembered; one past its room's own allowance also counts
// against the address that signed it.
struct Nonce {
  base::Time expires;
  std::string bulk_ip;  // the signer's share key; empty: one of the room's own
};

// Each entry of pending also has one in stream_ip, but not the reverse: a joined or dropped stream
// stays in stream_ip, and in streams, until it ends.
struct Room {
  std::optional<RoomLink> link;
  int streams = 0;
  std::unordered_map<std::string, Pending> pending;
  // The client address's share (netx::ShareKey) of every stream counted,
  // and the count of each.
  std::unordered_map<std::string, std::string> stream_ip;
  std::unordered_map<std::string, int> by_ip;
  std::unordered_map<std::string, Nonce> nonces;
  int own_nonces = 0;  // nonces not counted against an address
  std::string tag;
  // Read only while the room is listed; clearing the tag leaves the old time here.
  base::Time listed_until{};

  // The per-address counts and own_nonces need no test, as they are used up whenever streams and
  // nonces are.
  bool Empty() const { return !link && streams == 0 && pending.empty() && nonces.empty() && tag.empty(); }
};

class MemoryDirectory final : public Directory {
 public:
  explicit MemoryDirectory(DirectoryLimits limits) : limits_(limits) {}

  std::shared_ptr<ControlPeer> SetLink(const std::string& room, RoomLink link) override {
    std::scoped_lock lock(mu_);
    Room& r = rooms_[room];
    std::shared_ptr<ControlPeer> old;
    // Streams still pending for the old link are left alone with its serial, so a later DropLink
    // with that serial finds them.
    if (r.link) old = std::move(r.link->peer);
    r.link = std::move(link);
    return old;
  }

  std::vector<std::shared_ptr<StreamWaiter>> DropLink(const std::string& room, uint64_t serial) override {
    std::vector<std::shared_ptr<StreamWaiter>> dropped;
    // Locals are destroyed in reverse order, so this must stay declared before the lock for the
    // peer's destructor to run with the mutex free.
    std::shared_ptr<ControlPeer> released;  // let go outside the lock
    std::scoped_lock lock(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return dropped;
    Room& r = it->second;
    if (r.link && r.link->serial == serial) {
      released = std::move(r.link->peer);
      r.link.reset();
    }
    // Only the waiters go. Each dropped stream keeps its place in streams and in the address
    // counts until EndStream.
    for (auto p = r.pending.begin(); p != r.pending.end();) {
      if (p->second.serial == serial) {
        dropped.push_back(std::move(p->second.waiter));
        p = r.pending.erase(p);
      } else {
        ++p;
      }
    }
    EraseIfEmpty(it);
    return dropped;
  }

  bool HasLink(const std::string& room) const override {
    std::scoped_lock lock(mu_);
    auto it = rooms_.find(room);
    return it != rooms_.end() && it->second.link.has_value();
  }

  base::Result<OpenedStream> OpenStream(const std::string& room, const std::string& ip,
                                        std::shared_ptr<StreamWaiter> waiter) override {
    std::string id = base::Hex(security::RandomBytes(kStreamIdBytes));
    const std::string share = netx::ShareKey(ip);
    std::scoped_lock lock(mu_);
    auto it = rooms_.find(room);
    // All refusals come before the first change, so a failed call leaves every count as it was.
    if (it == rooms_.end() || !it->second.link) return base::Fail(ErrNoServer());
    Room& r = it->second;
    if (r.streams >= limits_.max_streams_per_room) return base::Fail(ErrTooManyStreams());
    auto mine = r.by_ip.find(share);
    auto all = client_streams_.find(share);
    // With the default limits, an address with 16 streams in this room is refused here, and one
    // with 16 in each of four other rooms (64 in all) is refused although it has none in this one.
    if ((mine != r.by_ip.end() && mine->second >= limits_.max_streams_per_client_per_room) ||
        (all != client_streams_.end() && all->second >= limits_.max_streams_per_client)) {
      return base::Fail(ErrTooManyClientStreams());
    }
    r.streams++;
    r.by_ip[share]++;
    client_streams_[share]++;
    // Remembering the share lets EndStream lower the same two counts without being told the
    // address.
    r.stream_ip[id] = share;
    r.pending[id] = Pending{std::move(waiter), r.link->cert, r.link->serial};
    return OpenedStream{std::move(id), r.link->peer};
  }

  std::optional<PendingStream> FindPending(const std::string& room, const std::string& id) const override {
    std::scoped_lock lock(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return std::nullopt;
    auto p = it->second.pending.find(id);
    if (p == it->second.pending.end()) return std::nullopt;
    return PendingStream{p->second.cert};
  }

  std::shared_ptr<StreamWaiter> TakePending(const std::string& room, const std::string& id) override {
    std::scoped_lock lock(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return nullptr;
    auto p = it->second.pending.find(id);
    if (p == it->second.pending.end()) return nullptr;
    // Lookup and removal share one lock, so two data links with the same id cannot both get the
    // waiter. The stream stays counted, which also keeps the room from being empty.
    std::shared_ptr<StreamWaiter> w = std::move(p->second.waiter);
    it->second.pending.erase(p);
    return w;
  }

  void EndStream(const std::string& room, const std::string& id) override {
    std::shared_ptr<StreamWaiter> released;
    std::scoped_lock lock(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return;
    Room& r = it->second;
    if (auto p = r.pending.find(id); p != r.pending.end()) {
      released = std::move(p->second.waiter);
      r.pending.erase(p);
    }
    // The stream_ip entry marks the stream as counted. Once it is gone, ending the same id again
    // lowers nothing.
    if (auto s = r.stream_ip.find(id); s != r.stream_ip.end()) {
      if (r.streams > 0) r.streams--;
      Uncount(r.by_ip, s->second);
      Uncount(client_streams_, s->second);
      // Must follow both Uncount calls, which read the share through a reference into this entry.
      r.stream_ip.erase(s);
    }
    EraseIfEmpty(it);
  }

  int StreamCount(const std::string& room) const override {
    std::scoped_lock lock(mu_);
    auto it = rooms_.find(room);
    return it == rooms_.end() ? 0 : it->second.streams;
  }

  NonceVerdict RememberNonce(const std::string& room, const std::string& ip, const std::string& nonce,
                             base::Time expires, base::Time now) override {
    const std::string share = netx::ShareKey(ip);
    std::scoped_lock lock(mu_);
    Room& r = rooms_[room];
    if (auto n = r.nonces.find(nonce); n != r.nonces.end()) {
      // A repeat does not extend the first expiry. A nonce lapses at the very moment of expires:
      // one kept until minute 5 is seen at 4:59 and fresh at 5:00.
      if (n->second.expires > now) return NonceVerdict::kSeen;
      ForgetNonce(r, n);
    }
    // The scan for lapsed nonces is run only at the limit. It can lower own_nonces, so it has to
    // come before the choice between own and address below.
    if (static_cast<int>(r.nonces.size()) >= limits_.max_nonces_per_room) {
      ForgetLapsedNonces(r, now);
      if (static_cast<int>(r.nonces.size()) >= limits_.max_nonces_per_room) return NonceVerdict::kTooMany;
    }
    Nonce entry{expires, ""};
    // By default a room's first four nonces are its own and the fifth is charged to the address.
    // An entry keeps its kind for life, even if one of the room's own places frees up later.
    if (r.own_nonces >= limits_.free_nonces_per_room) {
      // The address's count may hold nonces that lapsed since the last
      // sweep: a refusal here lasts a sweep's interval at most.
      auto bulk = address_nonces_.find(share);
      if (bulk != address_nonces_.end() && bulk->second >= limits_.max_nonces_per_address) {
        return NonceVerdict::kTooMany;
      }
      address_nonces_[share]++;
      entry.bulk_ip = share;
    } else {
      r.own_nonces++;
    }
    r.nonces.emplace(nonce, std::move(entry));
    return NonceVerdict::kFresh;
  }

  bool ClaimRoom(const std::string& ip, const std::string& room, base::Time until, base::Time now) override {
    const std::string share = netx::ShareKey(ip);
    std::scoped_lock lock(mu_);
    auto& mine = claims_[share];
    // A room already claimed needs no new place, so it is renewed even at the limit, and max keeps
    // an earlier until from shortening the claim.
    if (auto c = mine.find(room); c != mine.end()) {
      c->second = std::max(c->second, until);
      return true;
    }
    if (static_cast<int>(mine.size()) >= limits_.max_rooms_per_address) {
      std::erase_if(mine, [&](const auto& e) { return e.second <= now; });
      if (static_cast<int>(mine.size()) >= limits_.max_rooms_per_address) return false;
    }
    mine.emplace(room, until);
    return true;
  }

  bool SetListing(const std::string& room, const std::string& tag, base::Time now, base::Duration lifetime) override {
    std::scoped_lock lock(mu_);
    if (!tag.empty()) {
      auto l = listings_.find(tag);
      // Only a room new to the tag needs a place; renewing a listing works in a full tag too.
      if (l != listings_.end() && !l->second.contains(room) &&
          static_cast<int>(l->second.size()) >= limits_.max_rooms_per_tag) {
        // Lapsed listings make room before the tag counts as full.
        std::erase_if(l->second, [&](const std::string& other) {
          auto o = rooms_.find(other);
          if (o == rooms_.end() || o->second.listed_until > now) return false;
          // The room's tag and the tag's set must agree, so both sides are cleared. The room
          // itself stays in rooms_ even if nothing else is left in it; Sweep collects it.
          o->second.tag.clear();
          return true;
        });
        if (static_cast<int>(l->second.size()) >= limits_.max_rooms_per_tag) return false;
      }
    }
    auto it = rooms_.try_emplace(room).first;
    Room& r = it->second;
    // This runs for an unchanged tag too. It may erase the tag's whole set, which the insert below
    // then creates again.
    if (!r.tag.empty()) Unlist(r.tag, room);
    r.tag = tag;
    if (tag.empty()) {
      EraseIfEmpty(it);
      return true;
    }
    r.listed_until = now + lifetime;
    listings_[tag].insert(room);
    return true;
  }

  std::vector<std::string> Listed(const std::string& tag, base::Time now) const override {
    std::vector<std::string> out;
    std::scoped_lock lock(mu_);
    auto l = listings_.find(tag);
    if (l == listings_.end()) return out;
    for (const std::string& room : l->second) {
      auto it = rooms_.find(room);
      if (it != rooms_.end() && it->second.listed_until > now) out.push_back(room);
    }
    return out;
  }

  void NoteRefused(const std::string& tag, base::Time until, base::Time now) override {
    std::scoped_lock lock(mu_);
    if (auto t = refused_.find(tag); t != refused_.end()) {
      t->second = std::max(t->second, until);
      return;
    }
    // When every place holds a live note, the new one is dropped and the older ones stay.
    if (static_cast<int>(refused_.size()) >= limits_.max_refused_tags) {
      std::erase_if(refused_, [&](const auto& e) { return e.second <= now; });
      if (static_cast<int>(refused_.size()) >= limits_.max_refused_tags) return;
    }
    refused_.emplace(tag, until);
  }

  bool Refused(const std::string& tag, base::Time now) const override {
    std::scoped_lock lock(mu_);
    auto t = refused_.find(tag);
    return t != refused_.end() && t->second > now;
  }

  void Sweep(base::Time now) override {
    std::scoped_lock lock(mu_);
    std::erase_if(refused_, [&](const auto& e) { return e.second <= now; });
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      Room& r = it->second;
      ForgetLapsedNonces(r, now);
      if (!r.tag.empty() && r.listed_until <= now) {
        Unlist(r.tag, it->first);
        r.tag.clear();
      }
      // Empty has to be asked after the lapsed nonces and tag are gone, since either would keep
      // the room. A link or a counted stream has no expiry and keeps it regardless of time.
      it = r.Empty() ? rooms_.erase(it) : std::next(it);
    }
    for (auto it = claims_.begin(); it != claims_.end();) {
      std::erase_if(it->second, [&](const auto& e) { return e.second <= now; });
      it = it->second.empty() ? claims_.erase(it) : std::next(it);
    }
  }

 private:
  using RoomIter = std::unordered_map<std::string, Room>::iterator;

  // Erasing invalidates the iterator and any reference to the room, so callers do this last.
  void EraseIfEmpty(RoomIter it) {
    if (it->second.Empty()) rooms_.erase(it);
  }

  using NonceIter = std::unordered_map<std::string, Nonce>::iterator;

  // Lowers whichever count RememberNonce raised for this entry; erasing from nonces directly would
  // leave that count too high.
  NonceIter ForgetNonce(Room& r, NonceIter n) {
    if (n->second.bulk_ip.empty()) {
      r.own_nonces--;
    } else {
      Uncount(address_nonces_, n->second.bulk_ip);
    }
    return r.nonces.erase(n);
  }

  void ForgetLapsedNonces(Room& r, base::Time now) {
    for (auto n = r.nonces.begin(); n != r.nonces.end();) {
      n = n->second.expires <= now ? ForgetNonce(r, n) : std::next(n);
    }
  }

  // An address whose count reaches zero is erased, so the map does not grow with every address
  // ever seen. An unknown address is ignored.
  static void Uncount(std::unordered_map<std::string, int>& counts, const std::string& ip) {
    auto c = counts.find(ip);
    if (c != counts.end() && --c->second <= 0) counts.erase(c);
  }

  // Changes only the tag's set; the caller sets or clears the room's own tag afterwards.
  void Unlist(const std::string& tag, const std::string& room) {
    auto l = listings_.find(tag);
    if (l == listings_.end()) return;
    l->second.erase(room);
    if (l->second.empty()) listings_.erase(l);
  }

  const DirectoryLimits limits_;
  // Not recursive: the private helpers expect it to be held already, and a public method must not
  // be called from inside another.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Room> rooms_;
  std::unordered_map<std::string, int> client_streams_;  // streams of each client address, all rooms
  std::map<std::string, std::set<std::string>> listings_;
  // Nonces each address holds beyond its rooms' own.
  std::unordered_map<std::string, int> address_nonces_;
  // Tags whose announce was refused lately, each until its note lapses.
  std::unordered_map<std::string, base::Time> refused_;
  // The rooms each address signed for, each until its requests lapse.
  std::unordered_map<std::string, std::unordered_map<std::string, base::Time>> claims_;
};

}  // namespace

std::unique_ptr<Directory> NewMemoryDirectory(DirectoryLimits limits) {
  return std::make_unique<MemoryDirectory>(limits);
}

}  // namespace luram::relay
