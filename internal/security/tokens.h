// Random tokens, their stored hashes, and the proof of an inherited pairing.
// Device tokens and the administrator key are tokens; a device token is kept
// only as its hash, so a copy of the database opens no door.
//
// Thread-safety: stateless functions, callable from any task at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace luram::security {

// 32 bytes from the secure random source as base64url without padding: 43
// characters. Aborts the process when the random source fails: a token is
// never made from anything weaker.
std::string NewToken();

// The 32-byte SHA-256 of the token's characters (raw bytes, as stored).
std::string HashToken(std::string_view token);

// HMAC-SHA256 of data under key (32 raw bytes).
std::string HmacSHA256(std::string_view key, std::string_view data);

// Whether proof is HMAC-SHA256(secret, nonce + device_id) in any of the four
// base64 forms (standard or URL alphabet, with or without padding). The
// comparison takes the same time wherever the bytes differ.
bool VerifyInheritProof(std::string_view secret, std::string_view nonce, std::string_view device_id,
                        std::string_view proof);

// Whether a and b are equal, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Base64 encodings: standard alphabet with padding, and URL alphabet without.
std::string Base64Std(std::string_view bytes);
std::string Base64URL(std::string_view bytes);
// Strict standard Base64 with its padding. Line ends are skipped (text
// wrapped at 64 or 76 columns decodes); any other character outside the
// alphabet, or padding out of place, gives nullopt.
std::optional<std::string> DecodeBase64Std(std::string_view text);
// The first of the four forms that decodes the text: standard with padding,
// standard without, URL with padding, URL without.
std::optional<std::string> DecodeBase64Any(std::string_view text);

// Fills out with n bytes of the secure random source; aborts the process when
// it fails.
std::string RandomBytes(size_t n);

}  // namespace luram::security
