// Fuzzes what the release feed hands over as text: the checksum list and the
// version texts. Whatever the input, every listed digest is 64 lower-case
// hex digits, the version order is antisymmetric and agrees with itself, and
// a text that may go into a path holds no separator, query or blank.
//
// Built by scripts/fuzz with clang and libFuzzer; the code under test uses
// only the standard library.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/update/sums.h"
#include "internal/update/version.h"

using namespace luram::update;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, digest] : ParseSums(in)) {
    Check(digest.size() == 64);
    for (char c : digest) Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    Check(name.find('\n') == std::string::npos);
  }
  // Two versions, split at the first NUL.
  size_t cut = in.find('\0');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view("1.0.33") : in.substr(cut + 1);
  VersionOrder ab = CompareVersions(a, b), ba = CompareVersions(b, a);
  Check(ab.ok == ba.ok && ab.order == -ba.order);
  Check(ab.ok == (ParseVersion(a).valid && ParseVersion(b).valid));
  if (ParseVersion(a).valid) Check(CompareVersions(a, a).order == 0);
  Check(NaturalCompare(a, b) == -NaturalCompare(b, a));
  if (IsSafeVersionText(a)) {
    Check(a.size() <= 64 && a.find_first_of("/\\?#% \t\r\n\"") == std::string_view::npos);
  }
  IsDevBuild(a);
  return 0;
}
