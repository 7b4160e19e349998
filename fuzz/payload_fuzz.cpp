// Fuzzes the opening of downloaded guides: plain XML, gzip (several members
// included) and zip told apart by their first bytes, read to the end. Whatever
// the body, opening and reading end with the document or an error, and no
// scratch file outlives the payload.
//
// Built with afl++ by scripts/fuzz. The zip scratch files go to
// $LURAM_FUZZ_SCRATCH (a folder of the run), else to a new folder in /tmp.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/epg/payload.h"

using namespace luram;
using luram::fuzz::Check;

namespace {

// More than any guide a test holds; a body inflating past it is cut off.
constexpr size_t kMaxOutput = 16 << 20;

const std::string& ScratchDir() {
  static const std::string dir = [] {
    if (const char* d = std::getenv("LURAM_FUZZ_SCRATCH"); d && *d) return std::string(d);
    char tmpl[] = "/tmp/luram-payload-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

// Whether the folder holds a scratch file of the payload.
bool HoldsScratch(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with("epg-")) found = true;
  }
  ::closedir(d);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t read_size = in.Byte();
  epg::StringReader body{std::string(in.Rest())};
  const std::string& dir = ScratchDir();
  {
    auto p = epg::OpenPayload(&body, dir);
    if (p) {
      std::string buf(1 + read_size * 64, '\0');
      size_t total = 0;
      while (total < kMaxOutput) {
        auto n = (*p)->reader().Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        Check(*n <= buf.size());
        total += *n;
      }
    }
  }
  Check(!HoldsScratch(dir));
  return 0;
}
