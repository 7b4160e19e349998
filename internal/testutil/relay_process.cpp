/*
 * Starts a program with one output stream on a pipe and blocks until a line holds the marker or
 * the stream ends. A thread then keeps reading the pipe into lines_ under mu_. The destructor
 * sends SIGTERM, waits for the exit and joins that thread before it closes the pipe and reads
 * lines_ without the lock.
 */
#include "internal/testutil/relay_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace luram::testutil {

LineProcess::LineProcess(std::vector<std::string> args, int fd, std::string_view marker) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], fd);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  EXPECT_EQ(posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0) << args[0];
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go, or fgets would never see the end of the stream
  // once the child exits.
  close(fds[1]);
  out_ = fdopen(fds[0], "r");
  char line[1024];
  while (fgets(line, sizeof line, out_)) {
    std::string l(line);
    lines_.push_back(l);
    if (auto at = l.find(marker); at != std::string::npos) {
      const size_t from = at + marker.size();
      ready_ = l.substr(from, l.find_first_of(" \n", from) - from);
      break;
    }
  }
  EXPECT_FALSE(ready_.empty()) << args[0] << " never said " << marker;
  drain_ = std::thread([this] {
    char buf[1024];
    while (fgets(buf, sizeof buf, out_)) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(buf);
    }
  });
}

LineProcess::~LineProcess() {
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  drain_.join();
  fclose(out_);
  std::string log;
  for (const auto& l : lines_) log += l;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
}

std::vector<std::string> LineProcess::Log() {
  std::scoped_lock lock(mu_);
  return lines_;
}

namespace {

std::vector<std::string> RelayArgs(const std::string& binary, std::vector<std::string> flags) {
  std::vector<std::string> args = {binary, "--listen", "127.0.0.1:0", "--threads", "2"};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

}  // namespace

RelayProcess::RelayProcess(const std::string& binary, std::vector<std::string> flags)
    : LineProcess(RelayArgs(binary, std::move(flags)), 2, "addr=") {}

}  // namespace luram::testutil
