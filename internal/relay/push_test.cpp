/*
 * Checks how ParsePush reads the JSON body of a push request: a full one must come out field by
 * field, and malformed ones must be refused.
 */
#include <gtest/gtest.h>

#include "internal/relay/signed_request.h"

namespace luram::relay {
namespace {

TEST(ParsePushTest, ReadsThePushAsSentEscapesDecoded) {
  auto p = ParsePush(
      R"({"id":"a-1","targets":[{"token":"ab12","env":"sandbox"},{"token":"cd","env":"production"}],)"
      R"("titleKey":"t","bodyKey":"b","args":["Caf\u00e9"],"thread":"th","data":{"recordingId":"9","alert":"x"},"new":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "a-1");
  ASSERT_EQ(p->targets.size(), 2u);
  EXPECT_EQ(p->targets[0], (dvrpush::Target{"ab12", "sandbox"}));
  EXPECT_EQ(p->args, (std::vector<std::string>{"Caf\xc3\xa9"}));
  EXPECT_EQ(p->thread, "th");
  EXPECT_EQ(p->data.at("alert"), "x");
}

TEST(ParsePushTest, RefusesWhatCannotBeDelivered) {
  std::string many = R"({"id":"a","titleKey":"t","bodyKey":"b","targets":[)";
  // The loop includes kMaxTargets itself, so the list holds one target more than that.
  for (size_t i = 0; i <= kMaxTargets; ++i) many += std::string(i ? "," : "") + R"({"token":"ab","env":"sandbox"})";
  many += "]}";
  for (const std::string& bad : {
           std::string(R"([])"),
           std::string(R"({"targets":[],"titleKey":"t","bodyKey":"b"})"),
           std::string(R"({"id":"a","targets":[{"token":"ab","env":"moon"}],"titleKey":"t","bodyKey":"b"})"),
           std::string(R"({"id":"a","targets":[],"titleKey":7,"bodyKey":"b"})"),
           std::string(R"({"id":"a","targets":[],"titleKey":"t","bodyKey":"b","args":[1]})"),
           std::string(R"({"id":"a","targets":[],"titleKey":"t","bodyKey":"b","data":{"k":1}})"),
           many,
       }) {
    // Cut to 120 characters because the list of targets is long.
    EXPECT_FALSE(ParsePush(bad)) << bad.substr(0, 120);
  }
}

}  // namespace
}  // namespace luram::relay
