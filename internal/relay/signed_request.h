// The push of a push request, read for delivery. The request itself (its
// room, certificate, time and signature over the bytes of "push" as sent)
// is checked by the relay protocol (internal/dvrproto) first; what it
// verified is read here, from those same bytes.
//
// Thread-safety: stateless functions, callable from any thread at once.
#pragma once

#include <optional>
#include <string_view>

#include "internal/dvrpush/push.h"

namespace luram::relay {

// A server names at most 10 devices per push; a few more leave room for
// change without letting one request fan out without bound.
inline constexpr size_t kMaxTargets = 100;

// The push that push_json holds: id, titleKey and bodyKey as text, targets
// whose env is "sandbox" or "production" (at most kMaxTargets), args and
// data of text when present; unknown members are ignored. Nothing when it
// is no such push.
std::optional<dvrpush::Push> ParsePush(std::string_view push_json);

}  // namespace luram::relay
