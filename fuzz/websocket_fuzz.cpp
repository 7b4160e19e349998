// Fuzzes our WebSocket's frame reader with what a peer may send: the first
// byte picks the end (server or client) and the reader (whole messages or
// the byte stream), the rest arrives on the connection. Whatever comes,
// nothing crashes or hangs, no message passes the read limit, and every
// text message is UTF-8.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/base/text.h"
#include "internal/netx/websocket.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t pick = in.Byte();
  const std::string_view bytes = in.Rest();
  constexpr size_t kLimit = 4096;
  // Room for the input and for every answer (pongs, the close) unread.
  auto [peer, ours] = netx::Pipe(4 * bytes.size() + 4096);
  if (peer->Write(bytes)) return 0;
  peer->CloseWrite();
  const auto role = pick & 1 ? netx::WebSocket::Role::kClient : netx::WebSocket::Role::kServer;
  netx::WebSocket ws(std::move(ours), role, netx::WSOptions{.read_limit = kLimit});
  if (pick & 2) {
    char buf[512];
    for (;;) {
      auto n = ws.ReadStream(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  } else {
    while (auto m = ws.ReadMessage()) {
      Check(m->data.size() <= kLimit);
      if (m->type == netx::WSType::kText) Check(base::ValidUTF8(m->data));
    }
  }
  return 0;
}
