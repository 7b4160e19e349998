// The signed requests that servers POST to the relay: push requests and
// web announces. Each carries the server's certificate, a time, a nonce and
// a signature by the certificate's key over a text that names them; the
// relay takes a request only when the certificate is the room's, the time
// is recent, the nonce is new and the signature holds.
//
// A push request's signature covers the SHA-256 of its "push" member as the
// bytes stand in the body: the relay hashes that span as received and never
// a re-encoding of it, so a sender whose JSON library escapes differently
// ("\u00e9" for "é") is still verified.
//
// Thread-safety: stateless functions, callable from any thread at once; the
// directory they are handed is shared safely.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/dvrpush/push.h"

namespace luram::relay {

class Directory;

// One member of a JSON object's top level: its decoded name and its value's
// text exactly as it stands in the document.
struct RawMember {
  std::string name;
  std::string_view raw;
};

// The members of the object that text holds, in document order. Fails
// ("not a JSON object") when text is not one JSON object with nothing but
// white space around it.
base::Result<std::vector<RawMember>> TopLevelMembers(std::string_view text);

// Why a request was refused: the HTTP status and the error text of the
// reply.
struct Refusal {
  int status = 400;
  std::string error;
};

// The room in the form the relay keys it by: white space around it
// trimmed, ":" removed, letters lowered; nothing when that is not 64
// hexadecimal digits.
std::optional<std::string> ParseRoom(std::string_view text);

// Whether tag is a page tag: 16 characters of a to z and 2 to 7.
bool ValidTag(std::string_view tag);

// The parts every signed request shares, read from its body.
struct Envelope {
  std::string room;
  std::string cert;  // DER
  int64_t ts = 0;
  std::string nonce;
  std::string sig;   // raw signature bytes
};

struct PushRequest {
  Envelope env;
  std::string push_raw;  // the "push" member as received
  dvrpush::Push push;
};

struct Announce {
  Envelope env;
  std::string tag;
};

// The body read and checked for its form; a malformed body is refused with
// 400 and the reason.
std::expected<PushRequest, Refusal> ParsePushRequest(std::string_view body);
std::expected<Announce, Refusal> ParseAnnounce(std::string_view body);

// The signed texts of the two requests.
std::string PushText(const PushRequest& req);
std::string AnnounceText(const Announce& a);

// The checks of a signed request made at now, with text the request's
// signed text: the certificate hashes to the room (403), ts lies within
// window of now (403), the signature holds (403), and the nonce was not
// seen within the window (409; remembered by directory). The nonce is
// remembered only once everything else holds.
std::optional<Refusal> CheckSigned(const Envelope& env, std::string_view text, base::Time now,
                                   base::Duration window, Directory& directory);

}  // namespace luram::relay
