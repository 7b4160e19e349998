// Programs run to their end: exit status and output, no shell.
#include "internal/platform/launch.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/testutil/tempdir.h"

namespace luram::platform {
namespace {

TEST(LauncherRunTest, ExitStatusAndCombinedOutput) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output, error;
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2"}, 0, "out\nerr\n", ""},
      {{"/bin/sh", "-c", "printf 'Access denied'; exit 3"}, 3, "Access denied", "exit status 3: Access denied"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15, "", "exit status 143"},
      // One argument stays one, whatever it holds.
      {{"/bin/echo", "a b; rm -rf /tmp/x $(id)"}, 0, "a b; rm -rf /tmp/x $(id)\n", ""},
  };
  for (const Case& c : cases) {
    auto o = SystemLauncher()->Run(Command{c.argv});
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->exit_status, c.status) << c.argv.back();
    EXPECT_EQ(o->output, c.output) << c.argv.back();
    EXPECT_EQ(OutcomeError(*o).Message(), c.error) << c.argv.back();
  }
  auto missing = SystemLauncher()->Run(Command{{"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec /nonexistent/program: no such file or directory");
  EXPECT_FALSE(SystemLauncher()->Run(Command{}));
}

// The signal masks and session a started program reports about itself.
struct Started {
  uint64_t blocked = ~uint64_t{0}, ignored = ~uint64_t{0};  // SigBlk, SigIgn
  bool own_session = false;                                 // its session is its own pid
  bool complete = false;                                    // both files were read
};

Started ParseStatus(const std::string& text) {
  Started s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("SigBlk:")) s.blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
    if (line.starts_with("SigIgn:")) s.ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
    // /proc/PID/stat: "pid (comm) state ppid pgrp session ..."
    if (size_t close = line.rfind(") "); close != std::string::npos && std::isdigit(line[0])) {
      std::istringstream stat(line.substr(close + 2));
      std::string state, ppid, pgrp, session;
      stat >> state >> ppid >> pgrp >> session;
      s.own_session = session == line.substr(0, line.find(' '));
      s.complete = true;
    }
  }
  return s;
}

// serve blocks its stop signals in every thread and ignores SIGPIPE; a
// program it starts must begin with neither, in a session of its own.
TEST(LauncherTest, StartedProgramsBeginWithDefaultSignalsInTheirOwnSession) {
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  testutil::TempDir dir;
  const std::string report = dir.Join("status");
  // exec: the started process itself reads its status, not a child of it.
  const std::string read_own = "exec cat /proc/self/status /proc/self/stat";
  ASSERT_FALSE(SystemLauncher()->Start(Command{{"/bin/sh", "-c", read_own + " > '" + report + "'"}}));
  auto ran = SystemLauncher()->Run(Command{{"/bin/sh", "-c", read_own}});

  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  for (int i = 0; i < 250 && !ParseStatus(testutil::ReadFile(report)).complete; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ran) << ran.error().Message();
  for (const auto& [how, text] :
       {std::pair<std::string, std::string>{"Start", testutil::ReadFile(report)}, {"Run", ran->output}}) {
    SCOPED_TRACE(how);
    Started s = ParseStatus(text);
    ASSERT_TRUE(s.complete) << text;
    EXPECT_EQ(s.blocked, 0u) << text;
    // The C library keeps its two internal signals (32 and 33) ignored in
    // what it spawns; no program can see them.
    EXPECT_EQ(s.ignored & 0x7fffffffu, 0u) << text;
    EXPECT_TRUE(s.own_session) << text;
  }
}

// A program left running is reaped once it ends: no zombie stays behind
// for a caller that lives for days.
TEST(LauncherTest, AStartedProgramIsReapedWhenItEnds) {
  ASSERT_FALSE(SystemLauncher()->Start(Command{{"/bin/sh", "-c", "sleep 0.2"}}));
  ASSERT_FALSE(SystemLauncher()->Start(Command{{"/bin/true"}}));
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    // Looks without reaping: only the launcher may have done that.
    siginfo_t info{};
    gone = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "both ended and were reaped by the launcher";
}

}  // namespace
}  // namespace luram::platform
