/*
 * Checks parsing, ordering, the development-build test and the allowed characters with tables of
 * texts. Each table row is traced by its text, so a failure names the row it came from.
 */
#include "internal/update/version.h"

#include <gtest/gtest.h>

namespace luram::update {
namespace {

TEST(VersionTest, OrderOfVersionTexts) {
  struct Case {
    std::string a, b;
    int want;
  };
  for (const Case& tc : std::vector<Case>{
           {"1.2", "1.2.0", 0},
           {"v1.2.3", "1.2.3", 0},
           {" v 1.2.3 ", "1.2.3", 0},
           {"1.2.3+build5", "1.2.3", 0},
           {"1.2.3-beta", "1.2.3", -1},
           {"1.2.3-beta.2", "1.2.3-beta.10", -1},
           {"1.2.3-rc1", "1.2.3-rc10", -1},
           {"1.2.3-alpha", "1.2.3-alpha.1", -1},
           {"1.2.3-1", "1.2.3-a", -1},
           {"1.2.3-rc.01", "1.2.3-rc.1", 0},
           {"1.0.33", "1.0.34", -1},
           {"1.10", "1.9", 1},
           {"2", "1.99.99", 1},
           {"1.2.3-x-y", "1.2.3-x-z", -1},
           // A digit run beyond 64 bits counts as the largest value.
           {"1.0.0-99999999999999999999999", "1.0.0-18446744073709551615", 0},
           {"9223372036854775807", "9223372036854775806", 1},
       }) {
    SCOPED_TRACE(tc.a + " vs " + tc.b);
    VersionOrder ab = CompareVersions(tc.a, tc.b);
    EXPECT_TRUE(ab.ok);
    EXPECT_EQ(ab.order, tc.want);
    // Swapping the sides must negate the result; a comparison that favours one side fails here
    // even if the first direction was right.
    VersionOrder ba = CompareVersions(tc.b, tc.a);
    EXPECT_EQ(ba.order, -tc.want);
  }
}

TEST(VersionTest, TextsThatAreNotVersions) {
  // "1.-2" fails because the hyphen cuts the numbers down to "1.", whose second part is empty.
  // 9223372036854775808 is one more than a signed 64-bit number holds.
  for (std::string text :
       {"1.2.3.4", "", "1..2", "x", "1.-2", "V1.2", ".1", "1.", "-1", "9223372036854775808", "1.2a", "1.2.3 4"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseVersion(text).valid);
    VersionOrder o = CompareVersions(text, "1.0.0");
    EXPECT_FALSE(o.ok);
    // Order must stay 0 on failure, so neither text looks higher to a caller.
    EXPECT_EQ(o.order, 0);
  }
  // The pre-release text starts at the first hyphen and keeps the second one; the hyphen after "+"
  // goes with the build text.
  ParsedVersion p = ParseVersion("v01.2-rc.1-x+meta-1");
  EXPECT_TRUE(p.valid);
  EXPECT_EQ(p.major, 1);
  EXPECT_EQ(p.minor, 2);
  EXPECT_EQ(p.patch, 0);
  EXPECT_EQ(p.pre, "rc.1-x");
}

TEST(VersionTest, DevelopmentBuilds) {
  struct Case {
    std::string v;
    bool dev;
  };
  // The empty text and "nightly" count as development builds because they do not parse.
  for (const Case& tc : std::vector<Case>{{"1.0.33", false},
                                          {"1.0.33-dev", true},
                                          {"1.0.33-DEV", true},
                                          {"", true},
                                          {"nightly", true},
                                          {"1.0.33-rc1", false}}) {
    SCOPED_TRACE(tc.v);
    EXPECT_EQ(IsDevBuild(tc.v), tc.dev);
  }
}

TEST(VersionTest, TextsSafeForPathsAndCommandLines) {
  EXPECT_TRUE(IsSafeVersionText("1.0.34"));
  EXPECT_TRUE(IsSafeVersionText("v1.0.34-rc.1+build.7"));
  EXPECT_TRUE(IsSafeVersionText(std::string(64, '1')));
  // Together with the 64 characters accepted above, the 65 here pin the length limit from both
  // sides.
  for (std::string bad :
       {std::string(65, '1'), std::string(""), std::string("1.0/34"), std::string("1.0\\34"), std::string("1.0.34?x"),
        std::string("1.0.34#x"), std::string("1.0.34%2f"), std::string("1.0 34"), std::string("1.0\"34"),
        std::string("1.0.34\n"), std::string("1.0.34-\xc3\xa9")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsSafeVersionText(bad));
  }
}

}  // namespace
}  // namespace luram::update
