// The server side of the WebSocket upgrade on any HTTP/1.1 surface: checks
// the request, answers a refusal itself, takes the connection over and
// completes the handshake. No extension is accepted (no compression), and
// no subprotocol is chosen.
//
// Thread-safety: call from the handler's task; the WebSocket follows
// netx::WebSocket's contract.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/httpx/handler.h"
#include "internal/netx/websocket.h"

namespace luram::httpx {

// On success the handler owns the WebSocket and writes nothing more on w.
// Refusals, answered here with a plain text: 405 for another method than
// GET, 400 without the upgrade fields or a 16-byte Sec-WebSocket-Key, 426
// (with "Sec-WebSocket-Version: 13") for another version, 500 when the
// transport cannot hand the connection over (the web tunnel's). The error
// then says why.
base::Result<std::unique_ptr<netx::WebSocket>> UpgradeWebSocket(ResponseWriter& w, ServerRequest& r,
                                                                netx::WSOptions options = {});

}  // namespace luram::httpx
