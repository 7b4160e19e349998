/*
 * Finds a text by language and key, fills its placeholders, and reduces language tags to the codes
 * of kLanguageList. Catalogue::Text asks State::Lookup, which loads a language's file on first use
 * under the state's mutex and falls back to English; Fill then runs if there are arguments.
 * Mistakes in a text or its arguments come out as markers inside the result, not as errors. Match
 * and SystemLang both pass their candidates through Normalize, take the first supported one and
 * end at "en".
 */
#include "internal/i18n/i18n.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/i18n/embedded.h"

namespace luram::i18n {

namespace {

// The size is written out: a shorter list would still compile and leave empty codes at the end.
constexpr std::array<std::string_view, 30> kLanguageList = {
    "en", "fr", "ar", "bn", "cs", "da", "de", "el", "es", "fi", "he", "hi", "hu", "id",      "it",
    "ja", "ko", "ms", "nl", "no", "pl", "pt", "ro", "ru", "sv", "th", "tr", "vi", "zh-Hans", "zh-Hant"};

void AppendArg(std::string& out, const Arg& arg) {
  if (arg.kind() == Arg::Kind::kText) {
    out += arg.text();
  } else {
    out += arg.Decimal();
  }
}

// "string=x" or "int=3", as Go names an argument in its markers.
void AppendTyped(std::string& out, const Arg& arg) {
  out += arg.kind() == Arg::Kind::kText ? "string=" : "int=";
  AppendArg(out, arg);
}

// The verb after a "%" at `pos`: one whole UTF-8 sequence (one byte when it is
// not valid), so a marker never cuts a character in two.
std::string_view VerbAt(std::string_view s, size_t pos) {
  // Callers make sure that a byte follows the "%", so there is something to decode.
  base::DecodedRune r = base::DecodeRune(s.substr(pos));
  return s.substr(pos, static_cast<size_t>(r.size));
}

using Table = std::unordered_map<std::string, std::string>;

// Decodes one locale file: a JSON object whose values are all texts. Anything
// else gives an empty table, so a damaged file falls back to English instead
// of showing half its texts.
Table Decode(std::string_view data) {
  Table table;
  nlohmann::json doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return table;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return Table();
    table.emplace(key, value.get<std::string>());
  }
  return table;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

const std::span<const std::string_view> kLanguages(kLanguageList);

std::string Arg::Decimal() const {
  // The bits are read as signed only when negative_ is set, so a large unsigned value does not
  // print as a negative one.
  return negative_ ? fmt::format("{}", static_cast<int64_t>(int_)) : fmt::format("{}", int_);
}

// The default names no locale, which sends SystemLang on to "en".
std::function<std::string()> LocaleName = [] { return std::string(); };

// Verbs take arguments from left to right. With the one argument "nas", "%s: %d" gives "nas:
// %!d(MISSING)"; with the number 3, "%s" gives "%!s(int=3)", and a text without verbs gets
// "%!(EXTRA int=3)" at its end.
std::string Fill(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    if (pct + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    std::string_view verb = VerbAt(format, pct + 1);
    i = pct + 1 + verb.size();
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when its kind does not fit, so the verbs after it still get
    // their own.
    const Arg& arg = args[next++];
    bool fits = (verb == "s" && arg.kind() == Arg::Kind::kText) || (verb == "d" && arg.kind() == Arg::Kind::kInt);
    if (fits) {
      AppendArg(out, arg);
    } else {
      out += "%!";
      out += verb;
      out += '(';
      AppendTyped(out, arg);
      out += ')';
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      AppendTyped(out, args[k]);
    }
    out += ')';
  }
  return out;
}

// Gives the verbs in order without "%%": "%s at 5%% of %d" gives "sd". Stepping over the whole
// verb keeps the second sign of "%%" from starting a new one.
std::string Placeholders(std::string_view text) {
  std::string verbs;
  size_t i = 0;
  while ((i = text.find('%', i)) != std::string_view::npos) {
    if (i + 1 >= text.size()) {
      verbs += '%';  // a lone "%" at the end is a placeholder gone wrong
      break;
    }
    std::string_view verb = VerbAt(text, i + 1);
    if (verb != "%") verbs += verb;
    i += 1 + verb.size();
  }
  return verbs;
}

struct Catalogue::State {
  FileSource files;
  std::mutex mu;
  // Only languages with a file are kept, so outside language tags cannot grow
  // the cache.
  std::map<std::string, Table, std::less<>> tables;

  // The text of `key` in `lang`, else English, else nullopt. Holds the mutex
  // for the lookup and for a first load.
  std::optional<std::string> Lookup(std::string_view lang, std::string_view key) {
    std::scoped_lock lock(mu);
    // The fallback goes key by key: a language that lacks one text still supplies its others. The
    // text is returned as a copy, made under the lock.
    for (std::string_view l : {lang, std::string_view("en")}) {
      const Table* table = Load(l);
      if (!table) continue;
      auto it = table->find(std::string(key));
      if (it != table->end()) return it->second;
    }
    return std::nullopt;
  }

  // Call with mu held. The pointer stays good after later loads, as a std::map does not move its
  // entries. A damaged file is kept as an empty table, while a missing one is asked for again each
  // time.
  const Table* Load(std::string_view lang) {
    auto it = tables.find(lang);
    if (it != tables.end()) return &it->second;
    std::optional<std::string_view> data = files ? files("locales/" + std::string(lang) + ".json") : std::nullopt;
    if (!data) return nullptr;
    return &tables.emplace(std::string(lang), Decode(*data)).first->second;
  }
};

Catalogue::Catalogue(FileSource files) : state_(std::make_unique<State>()) { state_->files = std::move(files); }

Catalogue::~Catalogue() = default;

std::string Catalogue::Text(std::string_view lang, std::string_view key) const {
  std::optional<std::string> text = state_->Lookup(lang, key);
  return text ? std::move(*text) : std::string(key);
}

std::string Catalogue::Text(std::string_view lang, std::string_view key, std::span<const Arg> args) const {
  std::string text = Text(lang, key);
  // Without arguments Fill does not run, so "%%" stays doubled and "%s" stays in the text.
  return args.empty() ? text : Fill(text, args);
}

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  for (const auto& file : internal::LocaleFiles()) {
    if (file.name == name) return file.data;
  }
  return std::nullopt;
}

const Catalogue& Embedded() {
  // Never deleted, so texts can still be read while other static objects are destroyed at exit.
  static const Catalogue* catalogue = new Catalogue(EmbeddedFile);
  return *catalogue;
}

// "fr_CA.UTF-8" loses its encoding, becomes "fr-ca" and gives "fr"; "nb_NO" gives "no". An empty
// result means no supported language, and callers try their next source.
std::string Normalize(std::string_view tag) {
  while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.front()))) tag.remove_prefix(1);
  while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.back()))) tag.remove_suffix(1);
  std::string t(tag.substr(0, tag.find_first_of(".@")));
  for (char& c : t) {
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (t.empty() || t == "c" || t == "posix") return "";
  if (t.starts_with("zh")) {
    // An explicit script wins over the region: "zh-Hans-HK" is simplified.
    if (t.find("hans") != std::string::npos) return "zh-Hans";
    for (std::string_view mark : {"hant", "-tw", "-hk", "-mo"}) {
      if (t.find(mark) != std::string::npos) return "zh-Hant";
    }
    // Reached by "zh" alone and by regions such as "zh-CN".
    return "zh-Hans";
  }
  std::string primary = t.substr(0, t.find('-'));
  if (primary == "nb" || primary == "nn") primary = "no";
  if (primary == "in") primary = "id";
  if (primary == "iw") primary = "he";
  for (std::string_view code : kLanguageList) {
    if (code == primary) return primary;
  }
  return "";
}

// The order of the list decides and the q weights are dropped: "xx, da;q=0.2, fr" gives "da".
std::string Match(std::string_view accept_language) {
  while (!accept_language.empty()) {
    size_t comma = accept_language.find(',');
    std::string_view part = accept_language.substr(0, comma);
    accept_language = comma == std::string_view::npos ? std::string_view() : accept_language.substr(comma + 1);
    std::string lang = Normalize(part.substr(0, part.find(';')));
    if (!lang.empty()) return lang;
  }
  return "en";
}

std::string SystemLang() {
  // A value that names no supported language does not end the search: LC_ALL=C with
  // LANG=fr_FR.UTF-8 gives "fr".
  for (const char* name : {"LURAM_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string lang = Normalize(Env(name));
    if (!lang.empty()) return lang;
  }
  // Calling an empty std::function would throw.
  if (LocaleName) {
    std::string lang = Normalize(LocaleName());
    if (!lang.empty()) return lang;
  }
  return "en";
}

}  // namespace luram::i18n
