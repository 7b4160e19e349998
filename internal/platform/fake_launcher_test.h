// A launcher of a test's own making: records every command and answers as
// scripted.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/launch.h"

namespace luram::platform {

class FakeLauncher final : public Launcher {
 public:
  struct Call {
    bool waited;  // Run, not Start
    Command cmd;
  };

  base::Error Start(const Command& cmd) override {
    std::scoped_lock lock(mu);
    calls.push_back({false, cmd});
    if (fail_first > 0) {
      --fail_first;
      return base::Errorf("access is denied");
    }
    return {};
  }

  base::Result<Outcome> Run(const Command& cmd) override {
    std::function<base::Result<Outcome>(const Command&)> answer;
    {
      std::scoped_lock lock(mu);
      calls.push_back({true, cmd});
      answer = on_run;
    }
    if (answer) return answer(cmd);
    return Outcome{};
  }

  // Each call as "run a b c" or "start a b c".
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mu);
    std::vector<std::string> out;
    for (const Call& c : calls) {
      std::string line = c.waited ? "run" : "start";
      for (const auto& a : c.cmd.argv) line += " " + a;
      out.push_back(line);
    }
    return out;
  }

  std::mutex mu;
  std::vector<Call> calls;
  int fail_first = 0;  // starts that fail with "access is denied"
  // Run's answer; unset: exit status 0 without output.
  std::function<base::Result<Outcome>(const Command&)> on_run;
};

}  // namespace luram::platform
