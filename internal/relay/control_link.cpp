// The control link, compiled apart: see core.h.
#include "internal/relay/control_link.h"

namespace luram::relay::detail {

void StartControlLink(Core& core, AnyStream&& stream, std::string room, Request req) {
  StartControlLinkOf(core, std::move(stream), std::move(room), std::move(req));
}

}  // namespace luram::relay::detail
