// The luram-server program.
#include <cstdio>
#include <cstring>

#include "internal/netx/limits.h"
#include "internal/platform/platform.h"

int main(int argc, char** argv) {
  // The hooks must answer for this system before anything reads them.
  luram::platform::BindLinux();
  // Each client connection holds a socket and an eventfd; the usual soft
  // limit would refuse clients long before the hard one.
  if (auto raised = luram::netx::RaiseOpenFileLimit(); !raised) {
    std::fprintf(stderr, "luram-server: %s\n", raised.error().Message().c_str());
  }
  if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("luram-server %s\n", LURAM_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: luram-server -v\n");
  return 2;
}
