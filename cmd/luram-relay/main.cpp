// luram-relay: the relay service that joins the clients outside a home to
// its server, delivers the servers' push notifications and hosts the page.
// Its flags are in Usage (internal/relay/options.cpp) and internal/relay/README.md.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/relay/options.h"
#include "internal/relay/relay.h"

namespace {

std::mutex log_mu;

void Log(const std::string& line) {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::scoped_lock lock(log_mu);
  fmt::print(stderr, "{:%Y-%m-%dT%H:%M:%S}Z {}\n", now, line);
  std::fflush(stderr);
}

// Every link is a descriptor: take all the process may have.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = luram::relay::ParseFlags(args);
  if (!opts) {
    if (opts.error().Message() == "help") {
      fmt::print("{}", luram::relay::Usage());
      return 0;
    }
    fmt::print(stderr, "luram-relay: {}\n{}", opts.error().Message(), luram::relay::Usage());
    return 2;
  }
  opts->logf = Log;
  RaiseDescriptorLimit();

  // The signals are taken by one thread of ours; every other thread,
  // started after this, has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto relay = luram::relay::Relay::New(std::move(*opts));
  if (!relay) {
    fmt::print(stderr, "luram-relay: {}\n", relay.error().Message());
    return 1;
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    Log(fmt::format("relay/stopping signal={}", sig));
    (*relay)->Stop();
  });
  (*relay)->Run();
  waiter.join();
  return 0;
}
