// What remote access reads from the environment at start.
#include "internal/remoteaccess/remote_env.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace luram::remoteaccess {
namespace {

// Each case runs ReadP2PEnv against its own map in place of the process environment, so the result
// does not depend on the machine running the test.
TEST(ReadP2PEnv, Variables) {
  struct Case {
    std::map<std::string, std::string> env;
    int configured;
    bool disabled;
    int port;
    // nullopt and V{} are different expectations here: the first means the variable was unset, the
    // second that it was set but named no server.
    std::optional<std::vector<std::string>> stun;
  };
  using V = std::vector<std::string>;
  for (const Case& c : std::vector<Case>{
           {{}, 0, false, 0, std::nullopt},
           {{{"LURAM_P2P_DISABLE", "TRUE"}}, 0, true, 0, std::nullopt},
           {{{"LURAM_P2P_DISABLE", "1"}}, 0, true, 0, std::nullopt},
           {{{"LURAM_P2P_DISABLE", "yes"}}, 0, false, 0, std::nullopt},
           {{{"LURAM_P2P_STUN", " Off "}}, 0, false, 0, V{}},
           {{{"LURAM_P2P_STUN", "   "}}, 0, false, 0, V{}},
           {{{"LURAM_P2P_STUN", "a:3478 , ,b:3478"}}, 0, false, 0, V{"a:3478", "b:3478"}},
           {{{"LURAM_P2P_PORT", "47900"}}, 0, false, 47900, std::nullopt},
           {{{"LURAM_P2P_PORT", "+47901"}}, 0, false, 47901, std::nullopt},
           {{{"LURAM_P2P_PORT", "-1"}}, 0, false, -1, std::nullopt},
           {{{"LURAM_P2P_PORT", "47x"}}, 0, false, 0, std::nullopt},
           {{{"LURAM_P2P_PORT", "47900"}}, 48000, false, 48000, std::nullopt},
       }) {
    // A missing name gives an empty string, which is how ReadP2PEnv recognises an unset variable.
    auto getenv = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    P2PEnv e = ReadP2PEnv(getenv, c.configured);
    // The label shows only the first map entry, which is enough while no case sets more than one
    // variable.
    std::string what = c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second;
    EXPECT_EQ(e.disabled, c.disabled) << what;
    EXPECT_EQ(e.port, c.port) << what;
    EXPECT_EQ(e.stun, c.stun) << what;
  }
}

}  // namespace
}  // namespace luram::remoteaccess
