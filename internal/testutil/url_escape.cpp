/*
 * Percent-decodes text for tests; a string that cannot be decoded comes back unchanged.
 */
#include "internal/testutil/url_escape.h"

#include "internal/base/text.h"

namespace luram::testutil {

std::string Unescape(std::string_view s, bool query) { return base::PercentDecode(s, query).value_or(std::string(s)); }

}  // namespace luram::testutil
