// Version texts of the program and of the release feed, and their order:
// one to three dot-separated numbers, an optional leading "v", then an
// optional "-" pre-release text and "+" build text (ignored).
//
// Uses only the standard library, so that the fuzz targets can build it.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace luram::update {

struct ParsedVersion {
  bool valid = false;
  int64_t major = 0, minor = 0, patch = 0;  // missing numbers are 0
  std::string pre;                          // the pre-release text, "" when none
};

// The parsed form; valid is false for text that is not a version.
ParsedVersion ParseVersion(std::string_view text);

struct VersionOrder {
  int order = 0;    // -1 when a is lower, 0 when equal, 1 when higher
  bool ok = false;  // both texts are versions; order is 0 otherwise
};
VersionOrder CompareVersions(std::string_view a, std::string_view b);

// Digit runs compare as numbers ("rc9" before "rc10", "01" equals "1"), other
// bytes by value, the shorter text first when one runs out.
int NaturalCompare(std::string_view a, std::string_view b);

// A build that never installs updates by itself: its version does not parse
// or carries "dev" in any letter case.
bool IsDevBuild(std::string_view version);

// Whether a version text may go into URL paths, file names, a command line
// and the update request file: a version of at most 64 characters, all ASCII
// letters, digits, ".", "-" or "+".
bool IsSafeVersionText(std::string_view version);

}  // namespace luram::update
