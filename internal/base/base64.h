// Base64 in its four forms: the standard and the URL alphabet, each with or
// without the "=" fill. One codec for the tokens, the pairing proofs and the
// relay's signatures, so that every peer's text decodes alike.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace luram::base {

enum class Base64Form {
  kStd,     // "+/", padded with "="
  kStdRaw,  // "+/", no padding
  kURL,     // "-_", padded with "="
  kURLRaw,  // "-_", no padding
};

std::string Base64Encode(std::string_view bytes, Base64Form form);

// The bytes of text in exactly that form; nullopt when text is not in it (a
// character outside the alphabet, padding missing, out of place or where the
// form has none, a length no encoding has). Line ends are skipped, as the
// clients' decoders skip them, so text wrapped at 64 or 76 columns decodes.
std::optional<std::string> Base64Decode(std::string_view text, Base64Form form);

}  // namespace luram::base
