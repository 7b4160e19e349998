// Starting other programs: the one way every process this program starts is
// made (the updater's setup, the helpers of the installer and of the service
// control, the default handlers of addresses and folders, the tray's
// relaunch). A program gets an argument vector, never a shell command, so no
// outside text can become a command, and it begins as a program of its own:
// no signal blocked or ignored (whatever the calling thread had), in a
// session of its own.
//
// Thread-safety: a Launcher may be called from any task; each call starts
// its own process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace luram::platform {

// Process-creation flags on Windows (CREATE_NEW_PROCESS_GROUP,
// DETACHED_PROCESS, CREATE_BREAKAWAY_FROM_JOB); other systems ignore them.
inline constexpr uint32_t kCreateNewProcessGroup = 0x200;
inline constexpr uint32_t kDetachedProcess = 0x8;
inline constexpr uint32_t kCreateBreakawayFromJob = 0x01000000;
// Without a window, in a new process group and without a console.
inline constexpr uint32_t kDetachedNoWindow = kCreateNewProcessGroup | kDetachedProcess;

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program; looked up in PATH without "/"
  uint32_t flags = 0;
  // Windows: the command line passed whole, for a program that parses its
  // own (a setup); empty: argv quoted with the Windows rules (QuoteArgs).
  // Other systems always use argv.
  std::string command_line = {};
};

// How a program that was waited for ended.
struct Outcome {
  int exit_status = 0;  // 128 + the signal's number when a signal ended it
  std::string output;   // standard output and standard error, interleaved
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts cmd without waiting for it; the launcher reaps it when it ends,
  // so nothing is left for the caller. Only a failure to start is an error.
  virtual base::Error Start(const Command& cmd) = 0;
  // Runs cmd to its end with standard input on /dev/null. An error only when
  // it could not be started; a failing program is an Outcome.
  virtual base::Result<Outcome> Run(const Command& cmd) = 0;
};

// This system's launcher.
std::shared_ptr<Launcher> SystemLauncher();

// The running program's own file (/proc/self/exe), "" when it cannot be
// read.
std::string OwnExecutable();

// "exit status N" for a non-zero Outcome, with its output trimmed after a
// colon when there is one; success for status 0.
base::Error OutcomeError(const Outcome& o);

}  // namespace luram::platform
