// The room directory of the relay service: which room has a control link
// now and with which key, the streams waiting for their server or joined to
// it, the nonces of signed requests already seen, and the page listings.
// Everything a room owns lives here and nowhere else, so that several relay
// nodes can later share one directory held by a store of their own; the
// links themselves stay with the node that accepted them and are reached
// through the small peer interfaces below.
//
// Thread-safety: a Directory may be called from every event loop at once.
// It calls no peer while holding its own lock: peers handed back are called
// by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace luram::relay {

// A room's control link, wherever it runs. Calls may come from any thread;
// the link queues them on its own event loop.
class ControlPeer {
 public:
  virtual ~ControlPeer() = default;
  // Asks the server to dial the data link of stream id for a client at ip.
  virtual void SendOpen(std::string id, std::string ip) = 0;
  // A newer link took the room: tell the server and end this link.
  virtual void Replaced() = 0;
};

// A client waiting for its server to dial the data link.
class StreamWaiter {
 public:
  virtual ~StreamWaiter() = default;
  // The stream will never be joined (its control link ended).
  virtual void Abandoned() = 0;
};

// A control link as the directory keeps it.
struct RoomLink {
  std::shared_ptr<ControlPeer> peer;
  std::string cert;     // the certificate (DER) whose key the link proved it holds
  uint64_t serial = 0;  // tells two links of one room apart
};

// What opening a stream gives: its id and the link to ask.
struct OpenedStream {
  std::string id;
  std::shared_ptr<ControlPeer> peer;
};

// A pending stream found by its id: the certificate whose key must have
// signed its data link.
struct PendingStream {
  std::string cert;
};

// Errors of OpenStream, told apart with base::Is.
const base::Error& ErrNoServer();              // "no server in this room"
const base::Error& ErrTooManyStreams();        // "too many streams in this room"
const base::Error& ErrTooManyClientStreams();  // "too many streams from this address"

// Every count per address below is one per IPv4 address (an IPv4-mapped
// one counting as its IPv4) and one per IPv6 /64: a host holds a whole /64
// and may take a fresh address of it for every request (netx::ShareKey).
struct DirectoryLimits {
  int max_streams_per_room = 128;  // pending and joined together
  // Streams of one client address in one room, and in all rooms together.
  int max_streams_per_client_per_room = 16;
  int max_streams_per_client = 64;
  // Nonces remembered for one room at a time; past that a signed request
  // of the room is refused until older nonces lapse. A home's server signs
  // an announce every five minutes and a push per failed recording; a
  // nonce lives at most ten minutes.
  int max_nonces_per_room = 256;
  // A room's first nonces are its own; past them each nonce also counts
  // against the address that signed it, so one address's bulk cannot crowd
  // out the homes that share it, nor hold more than this many.
  int free_nonces_per_room = 4;
  int max_nonces_per_address = 4096;
  // A household has a few servers: rooms listed under one tag. An address
  // may be a carrier's NAT in front of hundreds of homes: rooms one address
  // signs for within a request window and a listing's life.
  int max_rooms_per_tag = 16;
  int max_rooms_per_address = 1024;
  // Tags whose announce was refused lately, for the page to tell; past
  // this many no more are noted until some lapse.
  int max_refused_tags = 4096;
};

// What remembering a nonce gives.
enum class NonceVerdict {
  kFresh,    // remembered
  kSeen,     // seen before and not lapsed
  kTooMany,  // the room, or the address beyond the room's own, holds its limit
};

class Directory {
 public:
  virtual ~Directory() = default;

  // Makes link the room's control link. The link it replaces, if any, is
  // returned (the caller tells it).
  virtual std::shared_ptr<ControlPeer> SetLink(const std::string& room, RoomLink link) = 0;
  // Forgets the room's link when it is still the one of serial. The streams
  // that link was asked to open and that no data link joined yet are
  // removed and returned (the caller tells them), also when a newer link
  // holds the room: the server abandons the dials of a session that ended.
  virtual std::vector<std::shared_ptr<StreamWaiter>> DropLink(const std::string& room, uint64_t serial) = 0;
  // Whether the room has a control link now.
  virtual bool HasLink(const std::string& room) const = 0;

  // A new stream of the room for waiter, a client at ip, with a fresh
  // random id: fails with ErrNoServer, ErrTooManyStreams or, when the
  // address holds its share of the room or of all rooms,
  // ErrTooManyClientStreams.
  virtual base::Result<OpenedStream> OpenStream(const std::string& room, const std::string& ip,
                                                std::shared_ptr<StreamWaiter> waiter) = 0;
  // The pending stream id of the room, or nothing when it is unknown,
  // already joined or ended.
  virtual std::optional<PendingStream> FindPending(const std::string& room, const std::string& id) const = 0;
  // Takes the pending stream for its data link: its waiter, once; null when
  // it is no longer pending.
  virtual std::shared_ptr<StreamWaiter> TakePending(const std::string& room, const std::string& id) = 0;
  // The stream ended (before or after its join): it no longer counts.
  virtual void EndStream(const std::string& room, const std::string& id) = 0;
  // Streams of the room counted now.
  virtual int StreamCount(const std::string& room) const = 0;

  // Remembers the nonce of a signed request of the room, signed from ip,
  // until expires.
  virtual NonceVerdict RememberNonce(const std::string& room, const std::string& ip, const std::string& nonce,
                                     base::Time expires, base::Time now) = 0;

  // Counts room against the address that signed a request of it, until
  // until: false when the address already holds its share of other rooms.
  // A signature costs little, and every room it names holds nonces.
  virtual bool ClaimRoom(const std::string& ip, const std::string& room, base::Time until, base::Time now) = 0;

  // Lists the room under tag until now + lifetime; an empty tag removes its
  // listing. A room is listed under one tag at a time. False, changing
  // nothing, when the tag lists its share of other rooms.
  virtual bool SetListing(const std::string& room, const std::string& tag, base::Time now, base::Duration lifetime) = 0;
  // The rooms listed under tag now, in order: never more than a tag's share.
  virtual std::vector<std::string> Listed(const std::string& tag, base::Time now) const = 0;

  // Notes that a signed announce under tag was refused, until until.
  virtual void NoteRefused(const std::string& tag, base::Time until, base::Time now) = 0;
  // Whether an announce under tag was refused and the note has not lapsed.
  virtual bool Refused(const std::string& tag, base::Time now) const = 0;

  // Drops the nonces, claims, listings and refusals that lapsed by now, and the rooms
  // left with nothing; the relay calls it now and then.
  virtual void Sweep(base::Time now) = 0;
};

// The directory of one relay node, in memory.
std::unique_ptr<Directory> NewMemoryDirectory(DirectoryLimits limits = {});

}  // namespace luram::relay
