// The decoding of what a tunnel client sends in JSON: the handshake records
// (hello and proof) and the control messages of a running tunnel. Outside
// input: a message is taken whole or refused whole, never half-read.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace luram::webtunnel {

// A handshake record; absent keys read as 0 or empty.
struct HandshakeMsg {
  std::string t;
  int64_t v = 0;
  std::string mode;
  std::string A;
  std::string M1;
};

// nullopt when the text is not a JSON object or a key holds a value of the
// wrong JSON type (a null counts as absent).
std::optional<HandshakeMsg> ParseHandshakeMsg(std::string_view json);

// A control message of a running tunnel; absent keys read as 0 or empty.
struct ControlMsg {
  std::string t;
  uint32_t id = 0;
  std::string m;
  std::string p;
  std::vector<std::pair<std::string, std::string>> h;
  std::string body;
  int64_t n = 0;
};

// nullopt when the text is not a JSON object, a key has the wrong type,
// `id` is not an integer within u32 or `n` not an integer within s64: such a
// message is ignored.
std::optional<ControlMsg> ParseControlMsg(std::string_view json);

}  // namespace luram::webtunnel
