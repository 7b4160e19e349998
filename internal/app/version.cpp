/*
 * Turns the build's LURAM_VERSION macro into the version string callers read.
 */
#include "internal/app/version.h"

#ifndef LURAM_VERSION
#error "LURAM_VERSION is set by the build for this file alone"
#endif

namespace luram::app {

std::string_view ReleaseVersion() { return LURAM_VERSION; }

}  // namespace luram::app
