/*
 * Pins down how error values behave: the text that wrapping builds, kinds told apart by identity,
 * typed details found through the chain, and Result holding a value or an error.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace luram::base {
namespace {

const Error kSentinel = Error::New("not found");

struct StatusError {
  int status;
  std::string Message() const { return fmt::format("upstream status {}", status); }
};

TEST(ErrorTest, SuccessAndMessages) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(Wrap(ok, "create {}", "/x")) << "wrapping success stays success";

  // Each Wrap puts its context in front, so the outermost one reads first.
  Error e = Wrap(Wrap(kSentinel, "read row"), "create {}", "/x");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "create /x: read row: not found");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, Error::New("not found"))) << "kinds are identities, not texts";
  EXPECT_EQ(fmt::format("{}", e), e.Message());
}

TEST(ErrorTest, TypedDetailsThroughTheChain) {
  Error e = Wrap(Make(StatusError{503}), "open stream");
  EXPECT_EQ(e.Message(), "open stream: upstream status 503");
  // The outer node has no detail, so As must go on to its cause.
  const StatusError* se = As<StatusError>(e);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status, 503);
  EXPECT_EQ(As<StatusError>(kSentinel), nullptr);

  Error typed_with_cause = MakeWrapped(StatusError{502}, kSentinel);
  // The text comes from the detail alone; the cause is found by Is but not printed.
  EXPECT_EQ(typed_with_cause.Message(), "upstream status 502");
  EXPECT_TRUE(Is(typed_with_cause, kSentinel));
  EXPECT_EQ(As<StatusError>(typed_with_cause)->status, 502);

  // WrapMsg takes the whole text as given, so the cause can stand mid-sentence.
  Error mid = WrapMsg(kSentinel, "migration 2: not found, rolled back");
  EXPECT_EQ(mid.Message(), "migration 2: not found, rolled back");
  EXPECT_TRUE(Is(mid, kSentinel));
  EXPECT_TRUE(mid.Cause().SameAs(kSentinel));
}

TEST(ErrorTest, ResultCarriesEither) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail(Errorf("negative: {}", v));
    return v * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  EXPECT_EQ(parse(-1).error().Message(), "negative: -1");
}

}  // namespace
}  // namespace luram::base
