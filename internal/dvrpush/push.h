// The relay's push requests: the server hands each failure alert to the
// relay service as a Push, signed with its identity so that the relay can
// tell it comes from the holder of the room, and the relay delivers it to
// the devices' push service. This component makes the signed request, sends
// it and reads the relay's answer; what to alert about is decided by the
// application core.
//
// Thread-safety: stateless functions, callable from any task at once (the
// client handed to Send is shared safely, see httpx::Client).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace luram::httpx {
class Client;
}
namespace luram::security {
class Identity;
}

namespace luram::dvrpush {

// One device to notify: its push token (lower-case hex) and its push
// environment ("sandbox" or "production").
struct Target {
  std::string token;
  std::string env;
  bool operator==(const Target&) const = default;
};

// One notification. Its texts are translation keys and arguments that the
// companion app resolves.
struct Push {
  std::string id;
  std::vector<Target> targets;
  std::string title_key;
  std::string body_key;
  std::vector<std::string> args;            // left out of the JSON when empty
  std::string thread;                       // left out when empty
  std::map<std::string, std::string> data;  // left out when empty; by name
  bool operator==(const Push&) const = default;
};

// The body of a push request.
struct Request {
  std::string room;   // lower-case hex SHA-256 of the leaf certificate's DER
  std::string cert;   // the leaf certificate's DER in standard Base64
  int64_t ts = 0;     // Unix seconds of the request
  std::string nonce;  // 16 random bytes, lower-case hex
  std::string sig;    // the signature of Message(), standard Base64
  Push push;
};

// The relay's answer.
struct Result {
  int64_t sent = 0;                  // notifications delivered
  std::vector<std::string> invalid;  // tokens the push service rejected
  std::string error;                 // the first failure of another kind
  // The tokens whose delivery failed otherwise (the push service down or
  // refusing): the notification is still owed to those devices alone. A
  // relay that answers 200 with some of them delivered the rest.
  std::vector<std::string> failed;
};

// What Send gives: the relay's answer together with the error, since the
// tokens it rejected are to be forgotten also when the request failed.
struct SendOutcome {
  Result result;
  base::Error err;
};

// The JSON forms, compact, keys in the order of the records above; empty
// optional members left out. Invalid UTF-8 in a text (titles come from
// guides) becomes U+FFFD, so encoding never fails.
std::string EncodeJSON(const Push& push);
std::string EncodeJSON(const Request& req);
std::string EncodeJSON(const Result& result);

// The relay's answer read leniently: each member of the right type is
// taken, anything else (a body that is no JSON object, a member of another
// type) is left at its zero value.
Result ParseResult(std::string_view body);

// The text the request's signature covers: "luram-dvr/v1 push", the room,
// the time in decimal, the nonce and the lower-case hex SHA-256 of the push
// exactly as encoded in the request, one per line.
std::string Message(std::string_view room, int64_t ts, std::string_view nonce, std::string_view push_json);

// A signed request for push made at now with the identity's certificate and
// key. Fails with "certificate without a signing key", or with the signing
// error.
base::Result<Request> NewRequest(base::Time now, const security::Identity& identity, const Push& push);

// POSTs the request as JSON to URLFor(relay_url) under ctx and reads at
// most 64 KiB of the answer. Status 200: the answer and no error. Another
// status: the answer and "push: " followed by its error text, or by the
// status line's text when it has none. A transport error: that error alone.
SendOutcome Send(const base::Context& ctx, httpx::Client& client, std::string_view relay_url, const Request& req);

// The push URL of a relay URL: trailing "/" removed, "wss://" as
// "https://" and "ws://" as "http://", then "/v1/push".
std::string URLFor(std::string_view relay_url);

}  // namespace luram::dvrpush
