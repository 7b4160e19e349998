// How the console commands read the server's JSON replies: leniently, so
// that a reply that is cut, not JSON, or of another shape still gives a line
// with empty fields instead of a failure; and the status reply re-encoded in
// one stable form for people and scripts to read.
//
// Thread-safety: a ReplyObject is immutable once made and may be read from
// any task; the free functions keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace luram::cli {

// The top-level object of a reply. Keys are matched without regard to
// letter case; when several keys match, the last one whose value has the
// asked type counts. A value of another type counts as absent.
class ReplyObject {
 public:
  // Never fails: a body that is not a JSON object gives one with no keys
  // (ok() false).
  static ReplyObject Parse(std::string_view body);

  bool ok() const { return members_ != nullptr; }
  // A string value; "" when absent or not a string.
  std::string Text(std::string_view key) const;
  // An integer value within 64 bits; 0 when absent or another number or type.
  int64_t Int(std::string_view key) const;
  // A boolean value; false when absent or not a boolean.
  bool Bool(std::string_view key) const;

 private:
  struct Members;
  std::shared_ptr<const Members> members_;
};

// body re-encoded with two spaces of indent per level, the keys of every
// object in byte order (a repeated key keeps its last value), integers
// within 64 bits exact (a longer one prints as a double), and strings as
// UTF-8 with only the quote, the backslash and control characters escaped.
// "null" when body is not JSON or nests deeper than 512 levels.
std::string IndentSorted(std::string_view body);

// body with every string value of a member named key, at any depth, passed
// through text; body unchanged when it is not JSON.
std::string WithTexts(std::string_view body, std::string_view key,
                      const std::function<std::string(const std::string&)>& text);

}  // namespace luram::cli
