/*
 * Checks that HTTP dates are read to Unix seconds and written back. One table feeds ParseHTTPDate
 * accepted forms and malformed text, where a refusal is an empty optional; the other compares
 * FormatHTTPDate with fixed strings and then parses its output again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/text.h"
#include "internal/httpx/client.h"

namespace luram::httpx {
namespace {

using namespace std::string_view_literals;

TEST(ParseHTTPDateTest, TheThreeFormsAndGarbage) {
  // The first four rows are one instant in different spellings, so they share this value; the
  // two-digit year 94 must be read as 1994.
  constexpr int64_t kNov6 = 784111777;  // 1994-11-06 08:49:37 UTC
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},   // RFC 1123 (IMF-fixdate)
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", kNov6},        // asctime
      {"Sun Nov 6 08:49:37 1994", kNov6},
      {"Sat, 29 Feb 2020 23:59:59 GMT", 1583020799},
      {"Thursday, 01-Jan-98 00:00:00 GMT", 883612800},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},  // only GMT
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Wed, 31 Nov 2023 01:13:20 GMT", std::nullopt},  // no 31st of November
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},  // past 32-bit seconds
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"120", std::nullopt},
      {"1994", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"\0Sun, 06 Nov 1994 08:49:37 GMT"sv, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\0"sv, std::nullopt},
  };
  // The rows with a NUL carry the sv suffix, because a view built from a plain literal stops at
  // the first NUL and the parser would not see it. Quote keeps such input readable in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.in), c.want) << base::Quote(c.in);
}

TEST(FormatHTTPDateTest, FixedFormReadBackAsTheSameInstant) {
  struct Case {
    int64_t at;
    std::string_view want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1583020799, "Sat, 29 Feb 2020 23:59:59 GMT"}, {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {1767225600, "Thu, 01 Jan 2026 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHTTPDate(c.at), c.want) << c.at;
    // The round trip covers second 0 and 2147483648, one past the largest signed 32-bit value.
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(c.at)), c.at);
  }
}

}  // namespace
}  // namespace luram::httpx
