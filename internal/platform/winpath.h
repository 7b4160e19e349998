// Windows path and command-line rules as plain string functions, so that
// the installer's checks run the same on every system: drive and UNC roots,
// letter case that does not count, and the quoting of arguments that
// CommandLineToArgvW and the C runtime undo.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace luram::platform::win {

// The volume a path starts with: "C:" or "\\host\share" ("/" counts as
// "\"); "" when there is none.
std::string VolumeOf(std::string_view path);

// Whether the path names a place from a root: a drive or share followed by a
// separator, or a UNC volume.
bool IsAbsolute(std::string_view path);

// Whether a path is its own parent: "", "\", "C:", "C:\", "\\host\share".
// With sep '/', "" and "/".
bool IsRootPath(std::string_view path, char sep);

// Whether path is base or lies below it, after cleaning both (sep '\\':
// letter case does not count and another volume is never inside).
bool IsWithin(std::string_view path, std::string_view base, char sep);

// Whether text ends with suffix, letter case not counting (ASCII).
bool EndsWithFold(std::string_view text, std::string_view suffix);

// One argument quoted by the Windows rules: two double quotes for an empty
// one; in double quotes when it holds a space or tab; a double quote escaped
// with a backslash and the backslashes before it (or before the closing
// quote) doubled; unchanged otherwise.
std::string QuoteArg(std::string_view arg);
// QuoteArg of each, joined by single spaces.
std::string QuoteArgs(const std::vector<std::string>& args);

}  // namespace luram::platform::win
