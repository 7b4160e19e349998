// The server's folders on disk: made with the server's folder mode, and
// spelt one way, so that folder comparisons see one spelling.
//
// Thread-safety: functions of what they are given; AbsolutePath reads the
// working directory, which nothing of the server changes.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace luram::app {

// Creates dir and its missing parents, each new folder with the server's
// folder mode 0750 whatever the umask; the failing call's errno stays in
// the error.
base::Error MakeDirs(const std::string& dir);

// Makes a relative folder absolute against the working directory and
// cleans it, so that folder comparisons see one spelling.
std::string AbsolutePath(std::string_view path);

}  // namespace luram::app
