// A connection's HTTP over TLS, compiled apart: see core.h.
#include "internal/relay/http_session.h"

namespace luram::relay::detail {

void StartTlsHTTP(Core& core, tcp::socket socket, std::string peer, std::unique_ptr<ConnSlot> slot) {
  std::make_shared<HttpSession<TlsStream>>(core, TlsStream(std::move(socket), core.tls->native_handle()),
                                           std::move(peer), std::move(slot))
      ->Start();
}

}  // namespace luram::relay::detail
