// The 40-byte hole-punch probe: the magic, the offer's nonce and a tag that
// only a holder of the pairing secret can make, for one of two roles (the
// opening probe that opens a path, and the reply sent back when one
// arrives). The role is not in the packet: the receiver tries both tags.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/p2p/wire.h"

namespace luram::p2p {

enum class ProbeRole { kNone, kOpening, kReply };

// The label that enters the tag: "probe" for the opening role, "ans" for
// the reply role.
std::string_view ProbeRoleLabel(ProbeRole role);

// The first 16 bytes of HMAC-SHA256 keyed with key over the nonce followed
// by the role's label.
ProbeTag ProbeMAC(std::string_view key, ProbeRole role, const Nonce& nonce);

// The whole probe packet.
std::string EncodeProbe(std::string_view key, ProbeRole role, const Nonce& nonce);

struct VerifiedProbe {
  ProbeRole role = ProbeRole::kNone;  // kNone: not a probe, or no tag matches
  Nonce nonce{};
};

// The role whose tag the packet carries, the opening role tried first; each
// comparison looks at all 16 bytes whatever they hold, so the time taken
// tells nothing of how close a forged tag came.
VerifiedProbe VerifyProbe(std::string_view key, std::string_view packet);

}  // namespace luram::p2p
