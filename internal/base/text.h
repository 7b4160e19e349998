// The text forms the program's messages, logs and replies rely on.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace luram::base {

// s in double quotes with escapes, exactly as Go's %q prints a string: \a \b
// \f \n \r \t \v \\ \" by name, other control characters as \xHH, bytes of
// invalid UTF-8 as \xHH, unprintable runes as \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);

// A duration as Go prints it: "0s", "350ms", "1.5s", "45s", "1m0s",
// "1h30m0s", "-2s", "1.5µs".
std::string FormatDuration(Duration d);

// A number in its shortest form, as JSON carries it: 3600 (not 3600.0), 0.25,
// 1e-7, 1e+21.
std::string FormatNumber(double v);

// The integer v holds exactly when it is a whole number that a double still
// carries exactly (|v| below 2^53): JSON writers put it as an integer, 5 and
// not 5.0. nullopt for fractions, NaN, infinities and larger values.
std::optional<int64_t> WholeNumber(double v);

// Decodes one UTF-8 sequence at the front of s: the code point and its length
// in bytes, or (-1, 1) for a byte that does not start a valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
struct DecodedRune {
  int32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// s with each invalid byte replaced by U+FFFD, so that it can go into JSON.
std::string ToValidUTF8(std::string_view s);

// Appends the UTF-8 form of r (U+FFFD for a value that is not a scalar).
void AppendRune(std::string& out, int32_t r);

// s without white space at either end: Unicode's (tab to carriage return,
// U+0085 and the space, line and paragraph separators), as guide text,
// titles and typed values carry it; for ASCII text that is the usual six.
std::string_view TrimSpace(std::string_view s);

// s with the ASCII letters in lower case (Upper: upper case); other bytes
// unchanged.
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

// s without ASCII control characters (below U+0020, and DEL): outside text
// that goes into a header line or a cookie cannot end the line there.
std::string WithoutControls(std::string_view s);

// Outside text as one short log or message line: its first max_runes
// characters (a byte that is not UTF-8 counts as one) escaped as Quote does,
// without the quotes, and "…" after them when the text goes on.
std::string Excerpt(std::string_view s, size_t max_runes);

// Whether a and b are equal without regard to ASCII letter case (header
// names, media types, tokens of a protocol).
bool EqualFold(std::string_view a, std::string_view b);

// Whether a comma-separated header list ("keep-alive, Upgrade") holds token,
// compared without case and blanks around items.
bool ListHasToken(std::string_view list, std::string_view token);

// bytes in lower-case hexadecimal, two digits each (digests, nonces, tags).
std::string Hex(std::string_view bytes);

// The value of one hexadecimal digit of either case; -1 for any other byte.
int HexDigit(char c);

// s with each "%" and two hexadecimal digits decoded to their byte, and with
// plus_is_blank (a query's keys and values) each "+" as a blank. nullopt when
// a "%" is not followed by two hexadecimal digits: a broken escape has no one
// meaning, and a caller that checks what it decodes (a path, a credential)
// must not be handed a guess. "%00" decodes to a NUL byte; callers for whom
// that is wrong refuse it themselves.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank);

// s as one URL path segment: ASCII letters and digits and - _ . ~ $ & + : =
// @ stay; every other byte ("/", "?", ";", "," and "%" included) becomes "%"
// and two upper-case hexadecimal digits.
std::string EscapePathSegment(std::string_view s);

// The number in exactly n decimal digits at s[pos]; -1 when they are not all
// there.
int64_t Digits(std::string_view s, size_t pos, size_t n);

}  // namespace luram::base
