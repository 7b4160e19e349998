// The default handler is started as a helper of its own: no shell, its
// streams on /dev/null, nothing left for the caller to reap.
#include "internal/platform/open_url.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::platform {
namespace {

using namespace std::chrono_literals;

void Script(const std::string& path, const std::string& body) {
  testutil::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(20ms);
  // The helper may still be writing: wait for its end marker.
  for (int i = 0; i < 100; ++i) {
    std::string s = testutil::ReadFile(path);
    if (s.ends_with("end\n")) return s;
    std::this_thread::sleep_for(20ms);
  }
  return testutil::ReadFile(path);
}

// Whether every child has ended and been reaped (by the launcher: this only
// looks) within a few seconds.
bool NoChildLeft() {
  for (int i = 0; i < 250; ++i) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(OpenURLTest, StartsTheHandlerFromPathWithoutShellOrZombie) {
  testutil::TempDir dir;
  std::string log = dir.Join("calls.txt");
  // Records its arguments one per line and where its streams point.
  Script(dir.Join("xdg-open"),
         "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
             log +
             ".tmp'\n"
             "printf '%s\\nend\\n' \"$streams\" >> '" +
             log +
             ".tmp'\n"
             "mv '" +
             log + ".tmp' '" + log + "'\n");
  testutil::ScopedEnv path("PATH", dir.Path() + ":/usr/bin:/bin");
  // Shell characters reach the handler as one argument, untouched.
  const std::string url = "https://localhost:47820/?a=1&b=$(touch " + dir.Join("pwned") + ");x";
  ASSERT_FALSE(OpenURL(url));
  EXPECT_EQ(WaitForFile(log), url + "\n/dev/null\n/dev/null\n/dev/null\nend\n");
  EXPECT_TRUE(NoChildLeft()) << "the ended helper was reaped";
  EXPECT_FALSE(std::filesystem::exists(dir.Join("pwned")));
}

TEST(OpenURLTest, OnlyAFailureToStartIsReported) {
  testutil::TempDir dir;
  Script(dir.Join("fails"), "exit 3\n");
  testutil::WriteFile(dir.Join("plain"), "not a program");
  testutil::WriteFile(dir.Join("bad-interpreter"), "#!/nonexistent/sh\n");
  ::chmod(dir.Join("bad-interpreter").c_str(), 0755);
  testutil::ScopedEnv path("PATH", dir.Path());
  struct Case {
    std::string program;
    std::string error;  // "" = started
  };
  for (const Case& tc : std::vector<Case>{
           {"fails", ""},
           {"no-such-helper", "exec: \"no-such-helper\": executable file not found in $PATH"},
           {"plain", "exec: \"plain\": executable file not found in $PATH"},
           {dir.Join("bad-interpreter"), "exec " + dir.Join("bad-interpreter") + ": no such file or directory"},
       }) {
    SCOPED_TRACE(tc.program);
    EXPECT_EQ(LaunchDetached({tc.program, "x"}).Message(), tc.error);
  }
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace luram::platform
