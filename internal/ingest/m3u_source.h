// The source of "m3u" accounts, whose channel reference is an absolute
// http(s) URL from the provider's playlist. The URL names either a plain
// transport stream, read as one response body, or an HLS playlist, which a
// segment task of its own follows segment by segment and hands to the
// engine as one continuous body through a pipe. Playlist fetches are paced
// by the governor; segment fetches are not.
//
// An HLS source keeps, for the engine's whole life, the variants of a master
// playlist, the variant in use (lowered after repeated starvation) and the
// sequence number of the last segment delivered, so that a reconnection
// goes on after it.
//
// Thread-safety: Open, Close and HostFor run on the engine's run task. The
// segment task of a connection runs beside it and owns the HLS state while
// it runs; closing the body stops and joins it before the next Open.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/ingest/engine.h"

namespace luram::ingest {

// A terminal error (wrapping ErrInvalidConfig) when the channel reference is
// not an absolute http(s) URL.
base::Result<std::unique_ptr<Source>> NewM3USource(SourceHost& host);

}  // namespace luram::ingest
