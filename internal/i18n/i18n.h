// The server's own texts in the user's language: the status line, the console
// and tray texts and the platform help texts. The catalogue of 30 languages is
// compiled into the program (one flat key-to-text table per language, English
// the reference and the fallback); this file also picks a language from an
// Accept-Language header or from the computer's locale.
//
// Texts take typed arguments: "%s" a text, "%d" an integer, "%%" a percent
// sign. A catalogue text is never handed to printf; a wrong or missing
// argument shows as a marker in the text (as Go's fmt prints it) instead.
//
// Thread-safety: every function may be called from any task. The tables are
// decoded on first use under one mutex and only read afterwards. `LocaleName`
// is assigned once at program start, before any other component runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace luram::httpx {
class ServerRequest;
}  // namespace luram::httpx

namespace luram::i18n {

// The 30 language codes of the catalogue, English first.
extern const std::span<const std::string_view> kLanguages;

// The operating system's locale name for the current user ("de-DE",
// "pt_BR"); empty until the platform binds it. May be left empty.
extern std::function<std::string()> LocaleName;

// One argument for a text: a string (for "%s") or an integer (for "%d"). An
// Arg refers to its text without copying it: make it for the call only.
class Arg {
 public:
  enum class Kind { kText, kInt };

  Arg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  Arg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  Arg(const char* text) : kind_(Kind::kText), text_(text ? text : "") {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Arg(I value)
      : kind_(Kind::kInt), negative_(value < 0), int_(static_cast<uint64_t>(value)) {}
  Arg(bool) = delete;
  Arg(char) = delete;

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  // The integer in decimal.
  std::string Decimal() const;

 private:
  Kind kind_;
  std::string_view text_;
  bool negative_ = false;  // int_ then holds the two's complement bits
  uint64_t int_ = 0;
};

// `format` filled with `args`: "%s" takes a text, "%d" an integer, "%%" gives
// "%". Anything else leaves a marker as Go's fmt does: "%!d(string=x)" for a
// kind mismatch, "%!d(MISSING)" for a missing argument, "%!x(int=3)" for an
// unknown verb, "%!(NOVERB)" for a lone "%" at the end, and
// "%!(EXTRA int=3, string=y)" after the text for arguments left over. The
// arguments' own text is copied as it is, never read as a format.
std::string Fill(std::string_view format, std::span<const Arg> args);

// The placeholder verbs of `text` in order ('s', 'd', or whatever letter
// follows a "%"; "%%" is not one). The catalogue keeps these equal across
// languages.
std::string Placeholders(std::string_view text);

// Reads a named file of the catalogue ("locales/de.json"); nullopt when there
// is none.
using FileSource = std::function<std::optional<std::string_view>(std::string_view name)>;

// A catalogue over a source of locale files; the program's own is
// `Embedded()`. Tables are decoded on first use and kept.
class Catalogue {
 public:
  explicit Catalogue(FileSource files);
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // The key's text in `lang`, else in English, else the key itself; returned
  // unchanged (a "%" in it stays).
  std::string Text(std::string_view lang, std::string_view key) const;

  // The same text filled with `args` (see Fill).
  std::string Text(std::string_view lang, std::string_view key, std::span<const Arg> args) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The catalogue compiled into the program.
const Catalogue& Embedded();

// The embedded locale files by name ("locales/en.json"), for the checks that
// keep the catalogue whole.
std::optional<std::string_view> EmbeddedFile(std::string_view name);

// T(lang, key): the key's text from the embedded catalogue, unchanged.
// T(lang, key, args...): the same text filled with the arguments (see Fill).
inline std::string T(std::string_view lang, std::string_view key) { return Embedded().Text(lang, key); }
template <typename... Args>
requires(sizeof...(Args) > 0) std::string T(std::string_view lang, std::string_view key, const Args&... args) {
  const Arg list[] = {Arg(args)...};
  return Embedded().Text(lang, key, list);
}

// One of the 30 codes for a language tag ("de_DE.UTF-8", "nb-NO", "zh-TW"),
// or "" when the tag names none of them (also for "", "C" and "POSIX").
std::string Normalize(std::string_view tag);

// The first language of an Accept-Language header that the catalogue holds,
// in the order listed (quality values are not weighed); "en" when none does.
std::string Match(std::string_view accept_language);

// Match of the request's "Accept-Language" header: the language of the
// help texts, settings and update messages an API reply carries.
std::string Lang(const httpx::ServerRequest& request);

// The language of the computer's user: the first of LURAM_LANG, LC_ALL,
// LC_MESSAGES, LANG and `LocaleName` that names a catalogue language; "en"
// when none does. Reads the environment at each call.
std::string SystemLang();

}  // namespace luram::i18n
