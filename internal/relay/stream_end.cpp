// Both ends of a stream, compiled apart: see core.h.
#include "internal/relay/stream_end.h"

namespace luram::relay::detail {

// Passes each new end on to the StreamEnd template with AnyStream as the stream type, moving the
// arguments through.
void StartClientEnd(Core& core, AnyStream&& stream, std::string room, Request req, std::string ip) {
  StartClientEndOf(core, std::move(stream), std::move(room), std::move(req), std::move(ip));
}

// waiter must be a client end over AnyStream, since it is cast down unchecked.
void StartDataEnd(Core& core, AnyStream&& stream, std::string room, Request req, std::string id,
                  std::shared_ptr<StreamWaiter> waiter) {
  StartDataEndOf(core, std::move(stream), std::move(room), std::move(req), std::move(id), std::move(waiter));
}

}  // namespace luram::relay::detail
