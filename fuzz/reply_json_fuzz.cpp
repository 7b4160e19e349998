// Fuzzes how the console commands read the server's replies: the lenient
// field lookup and the sorted re-encoding of the status. Whatever the input,
// nothing crashes, the re-encoding is either "null" or JSON that re-encodes
// to itself, and a field read never fails.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "cmd/luram-server/reply_json.h"
#include "fuzz/fuzz_input.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = cli::IndentSorted(in);
  Check(cli::IndentSorted(once) == once);
  Check(once == "null" || !once.empty());
  cli::ReplyObject r = cli::ReplyObject::Parse(in);
  (void)r.Text("line");
  (void)r.Int("until");
  (void)r.Bool("canApply");
  Check(r.ok() || r.Text("code").empty());
  return 0;
}
