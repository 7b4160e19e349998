/*
 * Pins the exact JSON text of single warnings and of lists with zero and two entries.
 */
#include "internal/teams/warning.h"

#include <gtest/gtest.h>

namespace luram::teams {
namespace {

TEST(WarningTest, KeysInOrderAndLeftOutWhenEmpty) {
  // In the third case the lone byte 0xE7 turns into U+FFFD, kickoff -1 stays because only 0 is
  // left out, and "at" is written even when 0. The title literal is split because the hex escape
  // would otherwise take in the following "a".
  struct Case {
    Warning w;
    std::string want;
  } cases[] = {
      {{std::string(kNoChannelForMatch), "r1", "e1", "Barça - Real", 1781204400, 1781186400},
       R"({"kind":"no_channel_for_match","ruleId":"r1","sportEventId":"e1","title":"Barça - Real",)"
       R"("kickoff":1781204400,"at":1781186400})"},
      {{std::string(kNoChannelForMatch), "", "", "", 0, 5}, R"({"kind":"no_channel_for_match","at":5})"},
      {{std::string(kNoChannelForMatch), "r", "e",
        "Bar\xe7"
        "a",
        -1, 0},
       "{\"kind\":\"no_channel_for_match\",\"ruleId\":\"r\",\"sportEventId\":\"e\",\"title\":\"Bar\xEF\xBF\xBD"
       "a\",\"kickoff\":-1,\"at\":0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(WarningJSON(c.w), c.want);
  EXPECT_EQ(WarningsJSON({}), "[]");
  Warning w;
  w.at = 1;
  EXPECT_EQ(WarningsJSON({w, w}), R"([{"kind":"no_channel_for_match","at":1},{"kind":"no_channel_for_match","at":1}])");
}

}  // namespace
}  // namespace luram::teams
