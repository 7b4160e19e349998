// The luram-server program: decides what the process is (the server, or a
// short console command) and ends with the command's exit status.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/luram-server/cli.h"
#include "cmd/luram-server/program.h"
#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "internal/netx/limits.h"
#include "internal/platform/platform.h"
#include "internal/tray/linux.h"

namespace {

using namespace luram;

// Ends ctx at the first SIGINT, SIGTERM or SIGHUP (the console that ran it
// closed); later ones are absorbed, so they cannot cut the shutdown short.
// The signals are blocked in every thread and read from a signalfd by one
// task, which waits on it and on ctx's end at once; the destructor ends ctx and joins the task. Without a signalfd
// the signals keep their default action and stop the process at once.
class StopSignals {
 public:
  StopSignals() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (signals_ < 0 || wake_ < 0) {
      std::fprintf(stderr, "luram-server: cannot wait for stop signals: %s\n", std::strerror(errno));
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      return;
    }
    woken_ = ctx_.OnDone([this] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = write(wake_, &one, sizeof one);
    });
    task_ = base::Thread("signals", [this] { Wait(); });
  }
  ~StopSignals() {
    cancel_();
    task_.Join();
    woken_.Reset();
    if (signals_ >= 0) close(signals_);
    if (wake_ >= 0) close(wake_);
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  void Wait() {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(signals_, &info, sizeof info) == sizeof info) cancel_();
      }
      // The context has ended: by the first signal or by the destructor.
      if (fds[1].revents & POLLIN) return;
    }
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  int signals_ = -1;
  int wake_ = -1;
  base::Registration woken_;
  base::Thread task_;
};

}  // namespace

int main(int argc, char** argv) {
  // The hooks must answer for this system before anything reads them.
  luram::platform::BindLinux();
  luram::tray::BindLinux(luram::cli::Version());
  // glibc gives a thread that finds the arenas busy a new one, up to eight
  // a core, and each keeps what its threads freed: a burst of connection
  // tasks would leave its memory spread over dozens. One a core serves
  // them as fast, as most small blocks come from each thread's own cache.
  // An arena count the operator set in the environment stands.
  if (!std::getenv("MALLOC_ARENA_MAX")) {
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  }
  // Each client connection holds a socket and an eventfd; the usual soft
  // limit would refuse clients long before the hard one.
  if (auto raised = luram::netx::RaiseOpenFileLimit(); !raised) {
    std::fprintf(stderr, "luram-server: %s\n", raised.error().Message().c_str());
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  luram::cli::Console io{std::cout, std::cerr};
  return luram::cli::Main(io, args, [](const std::vector<std::string>& serve_args) {
    // Output piped into a program that has ended must not end the server:
    // the write fails with EPIPE, which the logger survives.
    ::signal(SIGPIPE, SIG_IGN);
    StopSignals signals;
    return luram::cli::Serve(signals.ctx(), serve_args, /*console=*/true);
  });
}
