// A connection's HTTP over plain TCP, compiled apart: see core.h.
#include "internal/relay/http_session.h"

namespace luram::relay::detail {

void StartPlainHTTP(Core& core, tcp::socket socket, std::string peer, std::unique_ptr<ConnSlot> slot) {
  std::make_shared<HttpSession<PlainStream>>(core, PlainStream(std::move(socket)), std::move(peer), std::move(slot))
      ->Start();
}

}  // namespace luram::relay::detail
