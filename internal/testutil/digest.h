// Digests of files that tests compare before and after code under test
// carried them somewhere (a copy, a rename, a download).
//
// Thread-safety: pure functions.
#pragma once

#include <string>

namespace luram::testutil {

// The raw SHA-256 digest (32 bytes) of the file's contents; the digest of
// nothing when it cannot be read.
std::string FileSHA256(const std::string& path);

}  // namespace luram::testutil
