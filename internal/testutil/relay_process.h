// luram-relay started as a program for a test, on a free loopback port,
// with its log drained so that it never blocks on it; SIGTERM at the end,
// and a clean exit is expected.
//
// Thread-safety: one test task.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace luram::testutil {

class RelayProcess {
 public:
  // binary with these flags after "--listen 127.0.0.1:0 --threads 2".
  RelayProcess(const std::string& binary, std::vector<std::string> flags);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // "127.0.0.1:PORT", read from its first log line.
  const std::string& addr() const { return addr_; }
  // Every log line so far.
  std::vector<std::string> Log();

 private:
  pid_t pid_ = 0;
  FILE* log_ = nullptr;
  std::string addr_;
  std::thread drain_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace luram::testutil
