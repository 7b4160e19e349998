/*
 * Returns the hosts set by build-time macros, as a fresh vector.
 */
#include "internal/p2p/builtin_stun.h"

namespace luram::p2p {

std::vector<std::string> BuiltinSTUNServers() {
  return {LURAM_STUN_SERVER_1, LURAM_STUN_SERVER_2, LURAM_STUN_SERVER_3};
}

}  // namespace luram::p2p
