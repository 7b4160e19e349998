/*
 * Holds a request to the handshake's fields one by one and takes the connection over only when
 * they all pass. A refusal goes out through w, before Hijack or when Hijack fails, and its text is
 * also the returned error. After Hijack, netx::AcceptWebSocket finishes the handshake on the bare
 * connection.
 */
#include "internal/httpx/websocket.h"

#include "internal/base/base64.h"
#include "internal/base/text.h"

namespace luram::httpx {
namespace {

base::Error Refuse(ResponseWriter& w, int status, std::string text) {
  PlainError(w, status, text);
  return base::Errorf("{}", text);
}

}  // namespace

base::Result<std::unique_ptr<netx::WebSocket>> UpgradeWebSocket(ResponseWriter& w, ServerRequest& r,
                                                                netx::WSOptions options) {
  if (r.method() != "GET") {
    w.header().Set("Allow", "GET");
    return base::Fail(Refuse(w, 405, "websocket: the upgrade must be a GET"));
  }
  bool upgrade = false;
  // Connection may be sent as several fields, so each one is searched; "keep-alive, Upgrade"
  // passes by its second token.
  for (const auto& f : r.headers().All()) {
    if (base::EqualFold(f.first, "Connection") && base::ListHasToken(f.second, "upgrade")) upgrade = true;
  }
  if (!upgrade || !base::ListHasToken(r.headers().Get("Upgrade"), "websocket")) {
    return base::Fail(Refuse(w, 400, "websocket: not a websocket upgrade"));
  }
  if (base::TrimSpace(r.headers().Get("Sec-WebSocket-Version")) != "13") {
    w.header().Set("Sec-WebSocket-Version", "13");
    return base::Fail(Refuse(w, 426, "websocket: unsupported version"));
  }
  std::string key(base::TrimSpace(r.headers().Get("Sec-WebSocket-Key")));
  auto raw = base::Base64Decode(key, base::Base64Form::kStd);
  // Decoding only checks the length; the trimmed text itself goes to the handshake.
  if (!raw || raw->size() != 16) return base::Fail(Refuse(w, 400, "websocket: bad Sec-WebSocket-Key"));
  auto conn = w.Hijack();
  if (!conn) return base::Fail(Refuse(w, 500, "websocket: " + conn.error().Message()));
  return netx::AcceptWebSocket(std::move(*conn), key, "", options);
}

}  // namespace luram::httpx
