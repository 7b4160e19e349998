// A connection body over one HTTP response, for the sources whose stream is
// the body of a single answer (plain M3U streams, Xtream live streams, a
// Stalker channel's play link).
//
// Thread-safety: as Body: one reading task; the end of the request's
// Context interrupts a blocked Read.
#pragma once

#include <memory>

#include "internal/httpx/client.h"
#include "internal/ingest/engine.h"

namespace luram::ingest {

std::unique_ptr<Body> NewHTTPBody(std::unique_ptr<httpx::Response> response);

}  // namespace luram::ingest
