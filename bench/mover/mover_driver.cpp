// "copy SRC DST": one CopyVerify, printing "seconds peak_kb base_kb".
// "list DIR": one listing, printing "seconds examined dirs".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/fsbrowse/fsbrowse.h"
#include "internal/mover/mover.h"

using namespace luram;

namespace {

// The first line that starts with key wins, so key carries its colon. For "VmHWM:     5120 kB",
// stol skips the blanks, stops at the unit and gives 5120. Without a match the result is 0.
long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "copy" && argc == 4) {
    mover::Mover m(mover::Host{});
    // VmHWM is the peak resident size so far, so it has to be read before the copy. Peak minus
    // base is then how far the copy raised it, and 0 if it stayed under the earlier peak.
    long base = StatusKB("VmHWM:");
    auto t = std::chrono::steady_clock::now();
    base::Error err = m.CopyVerify(base::Context(), argv[2], argv[3]);
    double s = Since(t);
    if (err) {
      std::fprintf(stderr, "copy: %s\n", err.Message().c_str());
      return 1;
    }
    std::printf("%.3f %ld %ld\n", s, StatusKB("VmHWM:"), base);
    return 0;
  }
  if (mode == "list" && argc == 3) {
    long examined = 0;
    fsbrowse::Hooks hooks;
    // Counts calls of the hook, while dirs holds what the listing returned, so the two figures may
    // differ.
    hooks.on_count_entry = [&] { ++examined; };
    fsbrowse::Browser b(hooks);
    auto t = std::chrono::steady_clock::now();
    auto l = b.List(argv[2], "");
    double s = Since(t);
    if (!l) {
      std::fprintf(stderr, "list: %s\n", l.error().Message().c_str());
      return 1;
    }
    std::printf("%.3f %ld %zu\n", s, examined, l->dirs.size());
    return 0;
  }
  std::fprintf(stderr, "usage: mover_driver copy SRC DST | list DIR\n");
  return 2;
}
