// The relay's web announces: the server tells the relay under which page
// tag its room is to be listed (or withdraws the listing), signed with its
// identity so that the relay can tell it comes from the holder of the room.
// When to announce is the application's.
//
// Thread-safety: stateless functions, callable from any task at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace luram::httpx {
class Client;
}
namespace luram::security {
class Identity;
}

namespace luram::dvrweb {

// The body of an announce; a withdrawal has the tag "".
struct Announce {
  std::string room;   // lower-case hex SHA-256 of the leaf certificate's DER
  std::string cert;   // the leaf certificate's DER in standard Base64
  int64_t ts = 0;     // Unix seconds
  std::string nonce;  // 16 random bytes, lower-case hex
  std::string sig;    // the signature of the announce text, standard Base64
  std::string tag;
};

// Compact JSON, members in the order above; the tag always present.
std::string EncodeJSON(const Announce& a);

// A signed announce of tag made at now. Fails with "certificate without a
// signing key", "bad tag" (a tag that is not empty and not 16 characters
// of a-z and 2-7) or the signing error.
base::Result<Announce> NewAnnounce(std::string_view tag, base::Time now, const security::Identity& identity);

// POSTs the announce to URLFor(relay_url) under ctx; a null client means a
// default one. Only 204 is success; another status gives "web announce: "
// with the relay's {"error"} text, or the status line's text.
base::Error SendAnnounce(const base::Context& ctx, httpx::Client* client, std::string_view relay_url,
                         const Announce& a);

// The announce URL of a relay URL: as the push URL, with "/v1/web/announce".
std::string URLFor(std::string_view relay_url);

}  // namespace luram::dvrweb
