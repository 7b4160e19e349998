// Raw TCP connections from chosen addresses, for tests of a listener's caps
// per address: many addresses of one range dial it, and the test counts
// how many it closed.
//
// Thread-safety: plain functions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace luram::testutil {

// A connection to dst:port from src, any address of the namespace's local
// ranges (bound freely: the whole range is routed to lo); -1 on failure.
int DialAny(const std::string& src, const std::string& dst, int port);

// How many of fds the peer has closed by the end of limit (it waits all of
// limit).
int ClosedOf(const std::vector<int>& fds, std::chrono::milliseconds limit);

}  // namespace luram::testutil
