/*
 * Runs a shell command through popen and collects its output and exit status.
 */
#include "internal/testutil/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace luram::testutil {

CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  // The subshell makes both redirections cover all of cmd, as in "a; b".
  std::string full = "(" + cmd + ") </dev/null 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) r.output.append(buf, n);
  int rc = pclose(f);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

}  // namespace luram::testutil
