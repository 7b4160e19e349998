#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/thread.h"
#include "internal/logx/logx.h"

namespace luram::logx {
namespace {

// Many threads log, register secrets and switch the destination at once:
// every line arrives whole, exactly once, and masked.
TEST(LoggerConcurrentTest, LinesStayWholeWhileSecretsAndOutputChange) {
  constexpr int kThreads = 8, kLines = 300;
  std::mutex mu;
  std::vector<std::string> a, b;
  auto to = [&](std::vector<std::string>& v) {
    return [&mu, &v](std::string_view line) {
      std::scoped_lock lock(mu);
      v.emplace_back(line);
    };
  };
  SetOutput(to(a));
  {
    base::TaskGroup tasks;
    for (int t = 0; t < kThreads; ++t) {
      tasks.Go("logger", [t] {
        std::string secret = "secret-of-" + std::to_string(t);
        RegisterSecret(secret);
        Logger log = Tagged("t" + std::to_string(t));
        for (int i = 0; i < kLines; ++i) log("line {} {} password=pw{}", i, secret, i);
      });
    }
    tasks.Go("switcher", [&] {
      for (int i = 0; i < 50; ++i) SetOutput(to(i % 2 ? a : b));
    });
  }
  SetOutput(nullptr);
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : all) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find("secret-of-"), std::string::npos) << line;
    EXPECT_NE(line.find(" *** password=***\n"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace luram::logx
