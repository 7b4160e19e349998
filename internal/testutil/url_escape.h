// Percent-decoding for the fakes that check what a client sent in a path or
// a query, the way the client escaped it.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace luram::testutil {

// s with each %XX decoded (and, in a query, "+" as a blank). Text with a
// broken escape stays whole as sent, so that it cannot match a credential or
// an id.
std::string Unescape(std::string_view s, bool query);

}  // namespace luram::testutil
