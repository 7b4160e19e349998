// The control link's messages: one JSON object per WebSocket text message.
// The relay sends "challenge", "ready", "open" and "error"; the server
// answers the challenge with "auth".
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace luram::dvrproto {

// What the relay may tell about its limits; the server takes no action on
// them.
struct Limits {
  int64_t max_streams_per_room = 0;  // "maxStreamsPerRoom"
  int64_t max_frame_bytes = 0;       // "maxFrameBytes"
  int64_t idle_seconds = 0;          // "idleSeconds"
  bool operator==(const Limits&) const = default;
};

struct Control {
  std::string t{};        // "challenge", "auth", "ready", "open", "error"
  std::string nonce{};    // challenge: the value to sign
  int64_t v = 0;          // auth: kProtocolVersion
  std::string cert{};     // auth: the leaf certificate's DER, standard Base64
  std::string sig{};      // auth: the signature of ControlMessage, standard Base64
  std::string version{};  // auth: the server's version
  std::string id{};       // open: the stream id
  std::string ip{};       // open: the client's address as the relay saw it
  std::string code{};     // error: a short code
  std::string message{};  // error: a readable text
  std::optional<Limits> limits{};
  bool operator==(const Control&) const = default;
};

// Compact JSON in the order of the members above; every member but t left
// out when empty or 0, limits when absent. Invalid UTF-8 becomes U+FFFD.
std::string EncodeControl(const Control& c);

// Reads one message: a JSON object whose known members have their types
// (null counts as absent); unknown members are ignored. Anything else fails
// with the decoder's reason.
base::Result<Control> DecodeControl(std::string_view json);

}  // namespace luram::dvrproto
