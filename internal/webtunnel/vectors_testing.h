// The shared SRP and sealing vectors (testdata/srp-vectors.json), loaded for
// tests of this component and of the components that build on it.
//
// Thread-safety: Vectors() is built once and read-only afterwards.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace luram::webtunnel::testing {

// The vectors' file, relative to the repository root (the tests' directory).
inline constexpr const char* kVectorsPath = "internal/webtunnel/testdata/srp-vectors.json";

// The parsed file; a test fails (and gets an empty object) when it is missing.
const nlohmann::json& Vectors();
// The bytes of a hex text of the file (which is well-formed).
std::string Unhex(const std::string& hex);

}  // namespace luram::webtunnel::testing
