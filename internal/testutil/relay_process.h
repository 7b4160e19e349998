// Programs started for a test and read line by line: luram-relay on a free
// loopback port, and any helper that prints where it listens (the fake
// push service). Their output is drained so that they never block on it;
// SIGTERM at the end, and a clean exit is expected.
//
// Thread-safety: one test task; Log may be read while the program runs.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace luram::testutil {

class LineProcess {
 public:
  // Runs argv (argv[0] looked up on PATH) with its output stream fd (1 or
  // 2) read by lines until one holds marker; the word after it is ready().
  LineProcess(std::vector<std::string> argv, int fd, std::string_view marker);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  const std::string& ready() const { return ready_; }
  // Every line of that stream so far.
  std::vector<std::string> Log();

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
  std::string ready_;
  std::thread drain_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RelayProcess : public LineProcess {
 public:
  // binary with these flags after "--listen 127.0.0.1:0 --threads 2".
  RelayProcess(const std::string& binary, std::vector<std::string> flags);

  // "127.0.0.1:PORT", read from its first log line.
  const std::string& addr() const { return ready(); }
};

}  // namespace luram::testutil
