// The process's open-file limit: every TCP connection holds a socket and an
// eventfd, so the default soft limit of 1,024 runs out near 500 clients.
//
// Thread-safety: call at start, before tasks open files.
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace luram::netx {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the system's per-process
// ceiling when the hard limit is unlimited) and gives the soft limit now in
// force; never lowers it.
base::Result<uint64_t> RaiseOpenFileLimit();

}  // namespace luram::netx
