/*
 * Pins the exact output of the text helpers, mostly through tables of inputs and expected results
 * run in one loop per test. The checks are EXPECT macros, so a failing row does not stop the rows
 * after it, and each loop prints the row's input or expected text to identify it. Inputs are
 * spelled as byte escapes where the encoding matters, and carry an explicit length or a literal
 * suffix where they contain NUL.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace luram::base {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(QuoteTest, AsGoPrintsIt) {
  // Raw strings hold the expected backslashes literally. The "nul" row passes its length, as the
  // constructor would otherwise stop at the NUL. The cut, overlong and surrogate rows expect one
  // \x escape per byte, because decoding resumes one byte after a failure.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"cut \xe6\x97", R"("cut \xe6\x97")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"nbsp\xc2\xa0shy\xc2\xad", R"("nbsp\u00a0shy\u00ad")"},
      {"zwsp\xe2\x80\x8b", R"("zwsp\u200b")"},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
      {"private \xf3\xb0\x80\x80", R"("private \U000f0000")"},
      {"replacement \xef\xbf\xbd", "\"replacement \xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDurationTest, AsGoPrintsIt) {
  // The last two rows are the ends of the int64_t range; the minimum checks the unsigned negation.
  // 100h + 1ms shows that only trailing zeros of a fraction go, not the leading ones in 0.001.
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {350ms, "350ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {5400s, "1h30m0s"},
      {3600s, "1h0m0s"},
      {-2s, "-2s"},
      {-350ms, "-350ms"},
      {100h + 1ms, "100h0m0.001s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

TEST(FormatNumberTest, ShortestForm) {
  // 1e-6 and 1e-7, and 1e20 and 1e21, sit on either side of the two switches between fixed and
  // scientific form. 2.5e-10 shows that a zero ending the exponent is kept.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {3600, "3600"},
      {3600.0, "3600"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {2.5e-10, "2.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.want;
}

TEST(UTF8Test, ValidityAndRepair) {
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo"));
  EXPECT_FALSE(ValidUTF8("h\xc3"));
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // past U+10FFFF
  // The literals are split because a hex escape swallows every hex digit that follows: "\xffb"
  // would be read as one escape.
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  std::string s;
  AppendRune(s, 0x1F600);
  // A surrogate is no scalar value, so EF BF BD is appended in its place.
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(TextHelpersTest, ListHasToken) {
  // Empty items between commas must not match, and neither may a longer word that merely begins
  // with the token.
  struct Case {
    std::string_view list, token;
    bool has;
  } cases[] = {
      {"keep-alive, Upgrade", "upgrade", true}, {"Upgrade", "upgrade", true},     {" ,upgrade , ", "upgrade", true},
      {"upgrades", "upgrade", false},           {"keep-alive", "upgrade", false}, {"", "upgrade", false},
      {"up grade", "upgrade", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ListHasToken(c.list, c.token), c.has) << c.list;
}

TEST(TextHelpersTest, TrimSpace) {
  // The rows with stray \x80 bytes check the backward walk: in "a\x80\x80\x80 " the blank goes,
  // then the walk reaches "a", whose one byte does not extend to the end, and trimming stops.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\fx y\f\v\n\r\t ", "x y"},
      {"\xE3\x80\x80 x y\xE2\x80\x82\t", "x y"},  // ideographic and en spaces
      {"\xC2\xA0x\xC2\x85", "x"},                 // no-break space, next line
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},         // line and paragraph separators
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xE2\x80", "a\xE2\x80"},  // a broken sequence is not space
      {"\x80 a", "\x80 a"},
      {"a\x80\x80\x80 ", "a\x80\x80\x80"},
      {"   ", ""},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // a zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextHelpersTest, LowerAndEqualFoldAreASCII) {
  EXPECT_EQ(Lower("Content-TYPE: X/Y 09"), "content-type: x/y 09");
  EXPECT_EQ(Lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É stays as it is
  EXPECT_EQ(Upper("00:1a:7f mac \xC3\xA9"), "00:1A:7F MAC \xC3\xA9");
  // "[" and "{", like "@" and "`", differ only in bit 0x20, so folding by setting that bit would
  // wrongly equate them. The sv suffix keeps the bytes after a NUL; without it the last row would
  // compare just "a" and "A".
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},    {"Accept", "aCCEPT", true}, {"Accept", "Accept-", false},
      {"[", "{", false}, {"@", "`", false},          {"\xC3\x89", "\xC3\xA9", false},
      {"Z", "z", true},  {"a\0b"sv, "A\0B"sv, true}, {"a\0b"sv, "A\0C"sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
}

TEST(TextHelpersTest, OutsideTextOnOneLine) {
  EXPECT_EQ(WithoutControls("ab\r\nX-Evil: 1\x7f\t\xC3\xA9"), "abX-Evil: 1\xC3\xA9");
  // In "ab\ncd" with a limit of 4 the newline counts as one character but comes out as two. Each
  // invalid byte also uses up one of the limit.
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"expired", 200, "expired"},
      {"", 3, ""},
      {"ab\ncd", 4, "ab\\nc\u2026"},
      {"a\"b\\", 10, "a\\\"b\\\\"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t\u2026"},  // characters, not bytes
      {"\xff\xfeok", 2, "\\xff\\xfe\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.want) << Quote(c.in);
}

TEST(TextHelpersTest, HexIsLowerCaseTwoDigitsAByte) {
  EXPECT_EQ(Hex(""), "");
  // The sv suffix matters: as a plain C string this input would end at its first byte, the NUL.
  EXPECT_EQ(Hex("\x00\x01\x0f\x10\x7f\x80\xab\xff"sv), "00010f107f80abff");
}

TEST(TextHelpersTest, HexDigitTakesBothCasesAndNothingElse) {
  EXPECT_EQ(HexDigit('0'), 0);
  EXPECT_EQ(HexDigit('9'), 9);
  EXPECT_EQ(HexDigit('a'), 10);
  EXPECT_EQ(HexDigit('F'), 15);
  // The direct neighbours of the three accepted ranges: "/" and ":" around the digits, "@" and "G"
  // around A-F, "`" and "g" around a-f.
  for (char c : "/:@G`g \xff"sv) EXPECT_EQ(HexDigit(c), -1) << Quote(std::string(1, c));
}

TEST(TextHelpersTest, PercentDecodeRefusesABrokenEscape) {
  // "%-1" and "%+1" would slip through a general number parser that takes a sign. "%C3%28" decodes
  // to invalid UTF-8, as the function checks escapes and not the encoding of the result.
  // "%20ok%zz" shows that a late error discards what was already decoded.
  struct Case {
    std::string_view in;
    bool plus_is_blank;
    std::optional<std::string> want;
  } cases[] = {
      {"", false, ""},
      {"plain", false, "plain"},
      {"a%20b%2Fc%2f", false, "a b/c/"},
      {"%41%42", false, "AB"},
      {"%e2%82%AC", false, "\xe2\x82\xac"},
      {"%C3%28", false, "\xc3\x28"},
      {"a+b%2B", true, "a b+"},
      {"a+b%2B", false, "a+b+"},
      {"a%00b", false, "a\0b"s},
      {"%", false, std::nullopt},
      {"ab%", true, std::nullopt},
      {"ab%4", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%g4", false, std::nullopt},
      {"%%41", false, std::nullopt},
      {"%-1", false, std::nullopt},
      {"%+1", true, std::nullopt},
      {"%20ok%zz", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_blank), c.want) << Quote(c.in) << " plus_is_blank=" << c.plus_is_blank;
  }
}

TEST(TextHelpersTest, Digits) {
  // SIZE_MAX checks that the bounds test does not wrap around. A blank or sign in front of a digit
  // is refused, unlike in the usual library parsers.
  struct Case {
    std::string_view s;
    size_t pos, n;
    int64_t want;
  } cases[] = {
      {"2024-06-01", 0, 4, 2024}, {"2024-06-01", 5, 2, 6}, {"2024-06-01", 8, 2, 1}, {"2024-06-01", 8, 3, -1},
      {"2024-06-01", 3, 2, -1},   {"12", 2, 0, 0},         {"12", 3, 1, -1},        {"12", 1, SIZE_MAX, -1},
      {" 7", 0, 2, -1},           {"+7", 0, 2, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Digits(c.s, c.pos, c.n), c.want) << c.s << " " << c.pos << " " << c.n;
}

}  // namespace
}  // namespace luram::base
