// Code-point helpers shared by the folding and channel-name functions. Not
// part of the component's interface.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace luram::sched::runes {

inline constexpr int32_t kReplacement = 0xFFFD;

// The code point at the front of s and its length in bytes. A byte that does
// not start a valid sequence reads as U+FFFD with length 1, so every invalid
// byte counts as one character of its own. s must not be empty.
struct Rune {
  int32_t cp;
  int size;
  bool valid;
};
Rune Next(std::string_view s);

// Unicode white space: tab to carriage return, U+0085 and the space,
// line and paragraph separators.
bool IsSpace(int32_t cp);

// s with every code point replaced by its simple lower-case (or upper-case)
// mapping; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Whether a and b are equal code point by code point under simple case
// folding. Invalid bytes compare equal only to the same byte.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace luram::sched::runes
