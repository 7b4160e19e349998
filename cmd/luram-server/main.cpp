// The luram-server program: decides what the process is (the server, or a
// short console command) and ends with the command's exit status.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/luram-server/cli.h"
#include "cmd/luram-server/commands.h"
#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "internal/netx/limits.h"
#include "internal/platform/platform.h"

namespace {

using namespace luram;

int Exit(const base::Error& err) {
  if (!err) return 0;
  std::fprintf(stderr, "error: %s\n", err.Message().c_str());
  return 1;
}

// Ends ctx at the first SIGINT or SIGTERM; later ones are absorbed, so they
// cannot cut the shutdown short. The signals are blocked in every thread
// and taken by this one task, which the destructor joins.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    task_ = base::Thread("signals", [this] {
      timespec poll{0, 200'000'000};
      while (!done_.load()) {
        if (sigtimedwait(&set_, nullptr, &poll) > 0) cancel_();
      }
    });
  }
  ~StopSignals() {
    done_.store(true);
    task_.Join();
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  sigset_t set_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> done_{false};
  base::Thread task_;
};

int Run(const std::vector<std::string>& args) {
  cli::Dispatch d = cli::Decide(args);
  switch (d.action) {
    case cli::Dispatch::Action::kUsage:
      std::printf("%s\n", std::string(cli::kUsage).c_str());
      return 0;
    case cli::Dispatch::Action::kVersion:
      std::printf("%s\n", cli::VersionLine(cli::EngineReady()).c_str());
      return 0;
    case cli::Dispatch::Action::kUnknown:
      std::fprintf(stderr, "unknown command: %s\n", d.command.c_str());
      return 2;
    case cli::Dispatch::Action::kServe: {
      StopSignals signals;
      return Exit(cli::Serve(signals.ctx(), d.args, /*console=*/true));
    }
    case cli::Dispatch::Action::kCommand: {
      if (cli::IsConsoleCommand(d.command)) {
        cli::Console io{std::cout, std::cerr};
        return cli::RunConsoleCommand(io, d.command, d.args);
      }
      return Exit(base::Errorf("the {} command is not available in this version", d.command));
    }
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The hooks must answer for this system before anything reads them.
  luram::platform::BindLinux();
  // Each client connection holds a socket and an eventfd; the usual soft
  // limit would refuse clients long before the hard one.
  if (auto raised = luram::netx::RaiseOpenFileLimit(); !raised) {
    std::fprintf(stderr, "luram-server: %s\n", raised.error().Message().c_str());
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}
