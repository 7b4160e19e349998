// A small program for the end-to-end test: "serve" runs a discovery Service
// with a fixed description until SIGTERM, SIGUSR1 opening the pairing
// window; "probe host:port" prints what a UDP probe gets back.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "internal/discovery/discovery.h"

using namespace luram;

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "probe") == 0) {
    auto info = discovery::Probe(argv[2], std::chrono::seconds(2));
    std::printf("%s\n", info ? discovery::InfoJSON(*info).c_str() : "none");
    return info ? 0 : 1;
  }
  if (argc != 3 || std::strcmp(argv[1], "serve") != 0) {
    std::fprintf(stderr, "usage: %s serve UDP-PORT | probe HOST:PORT\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  std::mutex mu;
  discovery::Info info;
  info.sid = "a1b2c3d4e5f6";
  info.name = "Den";
  info.fp = "0123456789abcdef";
  info.port = 47820;
  info.platform = "linux";
  discovery::Config cfg;
  cfg.info = [&] {
    std::scoped_lock lock(mu);
    return info;
  };
  cfg.udp_port = std::atoi(argv[2]);
  cfg.log = [](std::string_view line) {
    std::fprintf(stderr, "[discovery] %.*s\n", static_cast<int>(line.size()), line.data());
  };
  auto svc = discovery::Service::New(std::move(cfg));
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Thread runner("run", [&, ctx] { (*svc)->Run(ctx); });
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGUSR1) {
      {
        std::scoped_lock lock(mu);
        info.pair = true;
      }
      (*svc)->Update();
      continue;
    }
    break;
  }
  cancel();
  runner.Join();
  std::fprintf(stderr, "stopped\n");
  return 0;
}
