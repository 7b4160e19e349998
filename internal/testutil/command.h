// Runs a command-line tool from a test (openssl, curl) and keeps what it
// printed, so a test can check our output with the reference tools.
//
// Thread-safety: each call runs its own process.
#pragma once

#include <string>

namespace luram::testutil {

struct CommandResult {
  int status = -1;     // the exit status; -1 when the command could not run
  std::string output;  // standard output and standard error together
};

// Runs cmd through /bin/sh with standard input closed.
CommandResult RunCommand(const std::string& cmd);

}  // namespace luram::testutil
