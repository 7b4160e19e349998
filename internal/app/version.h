// The version this build of the program reports, as the build set it.
//
// Thread-safety: a constant.
#pragma once

#include <string_view>

namespace luram::app {

// "1.0.33" and the like: the project's version, or the one a build gave.
std::string_view ReleaseVersion();

}  // namespace luram::app
