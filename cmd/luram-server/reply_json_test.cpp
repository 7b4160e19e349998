// The lenient reading of replies and the status re-encoding, the latter
// checked against Python's json.dumps(indent=2, sort_keys=True,
// ensure_ascii=False) of the same text.
#include "cmd/luram-server/reply_json.h"

#include <gtest/gtest.h>

#include "internal/testutil/command.h"
#include "internal/testutil/tempdir.h"

namespace luram::cli {
namespace {

TEST(ReplyJSONTest, IndentSortedMatchesPython) {
  testutil::TempDir dir;
  const std::vector<std::string> inputs = {
      R"({"line":"a","info":{"sid":"x","paired":false,"update":{"state":"idle"}},"devices":[],"live":{},"relay":null})",
      R"({"b":1,"B":2,"a":{"z":[1,[2,[]],{}],"é":"\u00e9\u0000\u001f\t\n\r\b\f\"\\/<>&\u2028\u007f"},"":"empty"})",
      R"({"dup":1,"x":true,"dup":2})",
      R"({"neg":-42,"max":18446744073709551615,"min":-9223372036854775808,"f":1.5})",
      R"([{"k":"\ud83d\ude00 \u4e2d"}, "s", 0, -0, null])",
      R"("just text")",
      "  {\"spaced\" :\n [ 1 , 2 ] }  ",
  };
  // One Python run for all: each answer ends in a NUL.
  std::string files;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string in = dir.Join("in" + std::to_string(i));
    testutil::WriteFile(in, inputs[i]);
    files += " " + in;
  }
  auto py = testutil::RunCommand(
      "python3 -c 'import json,sys\nfor p in sys.argv[1:]: sys.stdout.write(json.dumps(json.load(open(p, "
      "encoding=\"utf-8\")), indent=2, sort_keys=True, ensure_ascii=False) + chr(0))'" +
      files);
  ASSERT_EQ(py.status, 0) << py.output;
  std::vector<std::string> want;
  for (size_t start = 0, nul; (nul = py.output.find('\0', start)) != std::string::npos; start = nul + 1) {
    want.push_back(py.output.substr(start, nul - start));
  }
  ASSERT_EQ(want.size(), inputs.size()) << py.output;
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(IndentSorted(inputs[i]), want[i]) << inputs[i];
}

TEST(ReplyJSONTest, WhatDoesNotDecodeIsNull) {
  for (const std::string& in :
       {std::string(""), std::string("<html>"), std::string(R"({"a":1)"), std::string(R"({"a":1} trailing)"),
        std::string(600, '[') + std::string(600, ']'), std::string("{\"bad\":\"\xff\"}")}) {
    EXPECT_EQ(IndentSorted(in), "null") << in.substr(0, 40);
  }
  // No reply of the server holds an integer past 64 bits; one prints as a
  // double rather than failing.
  EXPECT_EQ(IndentSorted(R"({"big":123456789012345678901234567890})"), "{\n  \"big\": 1.2345678901234568e+29\n}");
  // Deep but within bounds still prints.
  EXPECT_EQ(IndentSorted(std::string(3, '[') + std::string(3, ']')), "[\n  [\n    []\n  ]\n]");
}

TEST(ReplyJSONTest, FieldsMatchWithoutRegardToCaseAndTypesAreChecked) {
  auto r = ReplyObject::Parse(
      R"({"Until":"x","UNTIL":17,"until":1.5,"Title":"one","TITLE":2,"canapply":true,"big":9223372036854775808,"neg":-3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Int("until"), 17) << "the last key of the asked type counts";
  EXPECT_EQ(r.Text("title"), "one");
  EXPECT_TRUE(r.Bool("canApply"));
  EXPECT_EQ(r.Int("big"), 0) << "beyond 64 bits";
  EXPECT_EQ(r.Int("neg"), -3);
  EXPECT_EQ(r.Text("missing"), "");
  for (const char* not_object : {"[1]", "\"s\"", "nope", ""}) {
    auto n = ReplyObject::Parse(not_object);
    EXPECT_FALSE(n.ok());
    EXPECT_EQ(n.Text("line"), "");
  }
}

}  // namespace
}  // namespace luram::cli
