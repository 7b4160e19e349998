// The alias document of the matcher, compiled into the program by the build
// (embed_aliases.cmake writes it from aliases.json).
//
// Thread-safety: constant data.
#pragma once

#include <string_view>

namespace luram::sports {

extern const std::string_view kAliasDocument;

}  // namespace luram::sports
