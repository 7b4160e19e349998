/*
 * Feeds literal answers through ReadAnswerJSON and compares the reduced document, or the exact
 * error text, with what is expected. Two tests are tables whose rows share one shape, and the
 * other two build their bodies around the text limits and the byte repair. The depth cases sit on
 * both sides of kAnswerMaxDepth, so changing that constant means changing their bracket counts and
 * the message too.
 */
#include "internal/httpx/answer_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace luram::httpx {
namespace {

using nlohmann::json;

TEST(ReadAnswerJSONTest, KeepsOnlyWhatTheShapeNames) {
  // The cap of 2 makes the third element of "e" disappear, while a repeated "s" is overwritten
  // because both values land in the same slot.
  const AnswerShape shape({"a/b", "a/c", "e/[]/x", "s"}, 2);
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"other members skipped", R"({"a":{"b":1,"z":{"deep":[1,2]},"c":"t"},"d":3})", R"({"a":{"b":1,"c":"t"}})"},
      {"a list where a path ends is kept empty", R"({"a":{"b":[1,[2]],"c":{"k":1}}})", R"({"a":{"b":[],"c":{}}})"},
      {"a list where an object is read", R"({"a":[{"b":1}]})", R"({"a":[]})"},
      {"an object where a list is read", R"({"e":{"x":1}})", R"({"e":{}})"},
      {"a scalar where an object is read", R"({"a":7,"e":null})", R"({"a":7,"e":null})"},
      {"elements capped", R"({"e":[{"x":1,"y":2},{"x":"2"},{"x":3}]})", R"({"e":[{"x":1},{"x":"2"}]})"},
      {"scalar elements kept", R"({"e":[null,5]})", R"({"e":[null,5]})"},
      {"the last of repeated members", R"({"s":1,"s":"two"})", R"({"s":"two"})"},
      {"a list on top", R"([{"a":{"b":1}}])", "[]"},
      {"a scalar on top", R"( "just text" )", R"("just text")"},
      {"32 levels", R"({"z":)" + std::string(31, '[') + std::string(31, ']') + "}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadAnswerJSON(c.body, shape);
    ASSERT_TRUE(got) << got.error().Message();
    // Dumps are compared because json's own equality treats 1 and 1.0 as the same.
    EXPECT_EQ(got->dump(), json::parse(c.want).dump());
  }
}

TEST(ReadAnswerJSONTest, TextThatIsNotUTF8IsRepaired) {
  const AnswerShape shape({"s"});
  for (std::string text : {"Act\xffve", "cut \xe2\x82", "\x80\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                           "\xed\xa0\x80 surrogate", "\xc0\xaf overlong"}) {
    SCOPED_TRACE(base::Quote(text));
    // The member k\xff is not in the shape, yet its bad bytes must still get past the lexer, which
    // reads skipped parts too.
    auto got = ReadAnswerJSON("{\"s\":\"" + text + "\",\"k\xff\":\"\xff\"}", shape);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->at("s").get<std::string>(), base::ToValidUTF8(text));
  }
  // A raw DEL and an escaped one both reach the reducer as 0x7f, so each becomes U+FFFD.
  auto del = ReadAnswerJSON("{\"s\":\"a\x7f\\u007fb\"}", shape);
  ASSERT_TRUE(del) << del.error().Message();
  // The literal is split because "b" is a hex digit and would otherwise extend the \xbd escape.
  EXPECT_EQ(del->at("s"),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
}

TEST(ReadAnswerJSONTest, TextsLongerThanAnyReadAreNoText) {
  const AnswerShape shape({"s", "t"});
  std::string longest(kAnswerMaxText, 'x');
  // "s" holds exactly kAnswerMaxText bytes and "t" one more, so only "t" turns into an empty
  // object.
  auto got = ReadAnswerJSON(R"({"s":")" + longest + R"(","t":")" + longest + "x\"}", shape);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at("s"), longest);
  EXPECT_EQ(got->at("t"), json::object());
}

TEST(ReadAnswerJSONTest, AnswersThatAreRefused) {
  const AnswerShape shape({"a"});
  // The 33rd bracket raises the depth past 32 and stops the parse, so closing brackets never
  // matter.
  std::string deep = std::string(33, '[') + std::string(33, ']');
  struct Case {
    std::string name, body, err;
  } cases[] = {
      {"empty", "", "answer is not JSON"},
      {"blank", " \n", "answer is not JSON"},
      {"a page", "<html><body>Maintenance</body></html>", "answer is not JSON"},
      {"cut short", R"({"a":{"b":1)", "answer is not JSON"},
      {"trailing text", R"({"a":1} and more)", "answer is not JSON"},
      {"33 levels", deep, "answer nested deeper than 32 levels"},
      {"33 levels in a member that is skipped", R"({"b":)" + std::string(32, '[') + std::string(32, ']') + "}",
       "answer nested deeper than 32 levels"},
      {"deep and unbalanced", std::string(1 << 20, '['), "answer nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadAnswerJSON(c.body, shape);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace luram::httpx
