// The server's one process-wide logger and the masking step every log line
// passes before it is written. Components log through a Logger from Tagged,
// which prefixes "[tag] " and masks the line; Mask hides credentials in the
// forms IPTV providers put them in URLs, headers, query strings and error
// texts, MAC addresses, and every text registered with RegisterSecret.
//
// Thread-safety: every call may be made from any thread at any time. Lines are
// written whole, one at a time. An output function set with SetOutput is
// called under the logger's lock and must not log itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/base/clock.h"

namespace luram::logx {

// The line with credentials replaced: six patterns first (credential values
// after key names, bearer credentials, the user and password segments of
// stream paths, MAC addresses, user information in URLs), then every
// registered secret becomes "***". Works on bytes: invalid UTF-8 anywhere in
// the line changes nothing. Never throws.
std::string Mask(std::string_view line);

// Adds a text that Mask replaces wherever it occurs (case-sensitive). Texts
// shorter than 4 bytes are ignored; the set only grows.
void RegisterSecret(std::string_view secret);

// Where finished lines go, each with its line end; nullptr restores the
// standard error stream.
using Output = std::function<void(std::string_view line)>;
void SetOutput(Output out);

// One line as the logger writes it: "2006/01/02 15:04:05.000000 message\n" in
// local time. One line end closing the message is dropped; every other
// control character in it is escaped ("\\n", "\\r", "\\t", "\\x1b"), so no text
// in a message can start a line of its own.
std::string FormatLine(base::Time t, std::string_view message);

// Where standard error is the journal (systemd's JOURNAL_STREAM names
// that very stream), each line is written as FormatJournalLine gives it:
// the journal stamps it itself and files it under the level of its sd-daemon
// prefix, so that "journalctl -p warning" shows the server's warnings.
inline constexpr int kLevelError = 3;
inline constexpr int kLevelWarning = 4;
inline constexpr int kLevelInfo = 6;

// The level of a message, read from its words after the "[tag] ": one that
// starts with "error" or "fatal" is an error; one that starts with
// "warning", or tells of a failure (" failed", "unavailable", " died",
// " refused", "cannot ", " not sent", "does not read", "unreadable"), a
// warning; any other is information. Letter case counts only in the
// failure words.
int LevelOf(std::string_view message);

// "<LEVEL>message\n", escaped as FormatLine escapes it, without a time.
std::string FormatJournalLine(std::string_view message);

// Whether journal_stream ("DEVICE:INODE", the variable JOURNAL_STREAM) names
// the file that standard error is.
bool StderrIsJournal(std::string_view journal_stream);

// Masks the message and writes it as one line.
void WriteMasked(std::string_view message);

namespace detail {
void VLog(std::string_view prefix, fmt::string_view format, fmt::format_args args);
}  // namespace detail

// Formats (fmt syntax), masks and writes one line.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  detail::VLog({}, format, fmt::make_format_args(args...));
}

// A component's logging function: "[tag] " before each message. Cheap to copy.
class Logger {
 public:
  explicit Logger(std::string_view tag) : prefix_(fmt::format("[{}] ", tag)) {}

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    detail::VLog(prefix_, format, fmt::make_format_args(args...));
  }

  // Logs a message that is already formatted.
  void Line(std::string_view message) const;

  // The same logger as a plain function, for components that take one.
  std::function<void(std::string_view)> Func() const {
    return [self = *this](std::string_view message) { self.Line(message); };
  }

 private:
  std::string prefix_;
};

// Tags are fixed words: "server", "rec", "epg", "update", "http", "pairing",
// "discovery", "p2p", "relay".
inline Logger Tagged(std::string_view tag) { return Logger(tag); }

}  // namespace luram::logx
