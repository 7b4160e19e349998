// The release feed's checksum list ("SHA256SUMS"), as common checksum tools
// write it. Uses only the standard library, so that the fuzz targets can
// build it.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace luram::update {

// File name -> lower-case hex SHA-256. A line is used when its first field
// is 64 hex digits and a name follows (the fields after the first joined by
// single spaces, one leading "*" removed); a later line for a name wins;
// reading stops at a line over 64 KiB, keeping what came before.
std::map<std::string, std::string> ParseSums(std::string_view list);

}  // namespace luram::update
