// A live channel for tests: an ffmpeg-made clip in a folder, served by nginx
// at about the clip's own rate, so that a reader gets it as a provider's
// live stream for as long as the clip lasts.
//
// Thread-safety: as Nginx.
#pragma once

#include <memory>
#include <string>

#include "internal/testutil/nginx.h"

namespace luram::testutil {

// Makes root/name (a clip of `seconds`) and serves root; nullptr, with the
// running test failed, when ffmpeg or nginx does not come up.
std::unique_ptr<Nginx> ServeLiveChannel(const std::string& root, const std::string& name, int seconds);

}  // namespace luram::testutil
