// The public STUN servers that direct access asks when its configuration
// names none. A release build is given them (LURAM_STUN_SERVER_1 to 3);
// other builds carry hosts under .invalid, which never resolve, so a test
// or a trial build never reaches out.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <vector>

namespace luram::p2p {

// Three "host:port" entries, in the order they are asked.
std::vector<std::string> BuiltinSTUNServers();

}  // namespace luram::p2p
