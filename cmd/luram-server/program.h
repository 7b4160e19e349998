// What the program does with its arguments once the platform's hooks are
// bound: the service when a service manager started the process, else the
// command the first argument names. main binds the hooks and the stop
// signals; tests run the same dispatch over bindings of their own.
//
// Thread-safety: Main runs on the caller's task and reads the hooks, which
// must not change meanwhile.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/luram-server/commands.h"
#include "internal/base/error.h"

namespace luram::cli {

// Runs serve from a console with its arguments until it is told to stop;
// its error.
using ConsoleServe = std::function<base::Error(const std::vector<std::string>& args)>;

// The exit status for the arguments after the program name: 0, 1 after
// "error: " and the error, 2 for an unknown command or a flag error of a
// command other than serve.
int Main(Console& io, const std::vector<std::string>& args, const ConsoleServe& console_serve);

}  // namespace luram::cli
