/*
 * Checks how a language is chosen and how texts are looked up and filled, mostly with tables of
 * inputs and expected results. The tag, header and fill checks are plain calls; the catalogue
 * checks read a small in-memory set of locale files, some of them broken on purpose. The embedded
 * checks also pin the wording of a few real English, German and French texts, so rewording those
 * means changing the tests. The system language check works through process-wide state, the
 * environment and the LocaleName hook.
 */
#include "internal/i18n/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/scoped_env.h"

namespace luram::i18n {
namespace {

using testutil::ScopedEnv;

// For Chinese the script decides before the region: "zh-HK" gives "zh-Hant", but "zh-Hans-HK"
// stays "zh-Hans". "dee" and "french" keep a code from matching as a mere prefix.
TEST(MatchTest, PicksTheFirstListedLanguageTheCatalogueHolds) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"de-CH,de;q=0.9,en;q=0.8", "de"},
      {"*", "en"},
      {"pt-BR", "pt"},
      {"nb-NO", "no"},
      {"nn", "no"},
      {"zh-TW", "zh-Hant"},
      {"zh-Hant-HK", "zh-Hant"},
      {"zh-HK", "zh-Hant"},
      {"zh-MO", "zh-Hant"},
      {"zh-CN", "zh-Hans"},
      {"zh", "zh-Hans"},
      {"zh-Hans-HK", "zh-Hans"},
      // The first supported entry wins whatever the quality values say.
      {"sr-Latn, fr", "fr"},
      {"sr;q=1.0, ko;q=0.1, ja;q=0.9", "ko"},
      {"in-ID", "id"},
      {"iw", "he"},
      {"  FR-ca ; q=0.5", "fr"},
      {"en-GB", "en"},
      {"", "en"},
      {",,;;,", "en"},
      {";q=0.9,es", "es"},
      {"xx-YY, tlh", "en"},
      {"\xff\xfe, de", "de"},
      {"dee", "en"},
      {"french", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.header), c.want) << c.header;
}

// An unknown tag gives "" here, where Match gives "en", so a caller can go on to its next source.
// The encoding and modifier are cut off first: "sv_SE.ISO-8859-1@x" gives "sv", and ".UTF-8"
// leaves nothing.
TEST(NormalizeTest, LocaleNamesAndTags) {
  struct Case {
    const char* tag;
    const char* want;
  } cases[] = {
      {"de_DE.UTF-8", "de"},
      {"fr_FR@euro", "fr"},
      {"sv_SE.ISO-8859-1@x", "sv"},
      {"zh_TW.UTF-8", "zh-Hant"},
      {"zh_CN.GB2312", "zh-Hans"},
      {"zh-Hant", "zh-Hant"},
      {"ZH-HANT", "zh-Hant"},
      {"nb_NO", "no"},
      {"C", ""},
      {"POSIX", ""},
      {"C.UTF-8", ""},
      {" posix ", ""},
      {"", ""},
      {"   ", ""},
      {".UTF-8", ""},
      {"en-US-x-private", "en"},
      {"tr", "tr"},
      {"klingon", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.tag), c.want) << c.tag;
}

// A source that is set but names no catalogue language is passed over and does not end the search.
// In the fourth row "", "C.UTF-8" and "POSIX" all yield nothing, so the hook's "pl-PL" decides and
// the result is "pl".
TEST(SystemLangTest, FirstSourceThatNamesALanguage) {
  struct Case {
    // For locale_name, nullopt leaves the hook unbound, while "" binds one that returns an empty
    // text.
    std::optional<std::string> luram_lang, lc_all, lc_messages, lang, locale_name;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "de_DE.UTF-8", "", "de"},
      {"ja", "fr_FR.UTF-8", std::nullopt, "de_DE.UTF-8", "", "ja"},
      {std::nullopt, "C", "POSIX", "it_IT.UTF-8", "", "it"},
      {"", "C.UTF-8", std::nullopt, "POSIX", "pl-PL", "pl"},
      {"xx", std::nullopt, "nb_NO.UTF-8", std::nullopt, "", "no"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en"},
      {std::nullopt, std::nullopt, std::nullopt, "C", "sr-RS", "en"},
  };
  // The hook is global to the process; it is put back after the loop so that later tests see what
  // was bound before.
  std::function<std::string()> saved = LocaleName;
  for (const auto& c : cases) {
    // Each row names all four variables, so that the locale of the machine running the test does
    // not decide the result.
    ScopedEnv a("LURAM_LANG", c.luram_lang), b("LC_ALL", c.lc_all), m("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
    if (c.locale_name) {
      LocaleName = [name = *c.locale_name] { return name; };
    } else {
      LocaleName = nullptr;  // an unbound hook is asked nothing
    }
    EXPECT_EQ(SystemLang(), c.want) << c.want;
  }
  LocaleName = saved;
}

// A marker for a wrong or unknown verb uses up its argument: in "%x %s" the 3 goes to "%x" and "y"
// still reaches "%s". A lone "%" takes none, so the 1 given to "100%" is reported as extra. The
// integer rows cover both 64-bit limits, where a lost sign or a signed reading would show.
TEST(FillTest, TypedArgumentsAndMarkers) {
  struct Case {
    const char* format;
    // An Arg only refers to its text, so rows must use string literals; a temporary std::string
    // would be gone before the loop reads it.
    std::vector<Arg> args;
    const char* want;
  } cases[] = {
      {"%s — recordings in progress: %d", {"Box", 2}, "Box — recordings in progress: 2"},
      {"%d%% done", {-40}, "-40% done"},
      {"%d", {int64_t{-9223372036854775807 - 1}}, "-9223372036854775808"},
      {"%d", {uint16_t{65535}}, "65535"},
      {"%d", {uint64_t{18446744073709551615u}}, "18446744073709551615"},
      // Outside text goes in as it is and is never read as a format.
      {"In a terminal: %s", {"%s %d %n %%"}, "In a terminal: %s %d %n %%"},
      {"%d items", {"x"}, "%!d(string=x) items"},
      {"hello %s", {7}, "hello %!s(int=7)"},
      {"%s and %s", {"one"}, "one and %!s(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"plain", {"extra", 3}, "plain%!(EXTRA string=extra, int=3)"},
      {"%s", {"a", "b"}, "a%!(EXTRA string=b)"},
      {"100%", {1}, "100%!(NOVERB)%!(EXTRA int=1)"},
      {"%x %s", {3, "y"}, "%!x(int=3) y"},
      {"%\xc3\xa9", {}, "%!\xc3\xa9(MISSING)"},
      {"%\xff", {}, "%!\xff(MISSING)"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Fill(c.format, c.args), c.want) << c.format;
}

TEST(PlaceholdersTest, VerbsInOrder) {
  EXPECT_EQ(Placeholders("Luram Server %s is available (installed: %s)."), "ss");
  EXPECT_EQ(Placeholders("%s — recordings in progress: %d"), "sd");
  EXPECT_EQ(Placeholders("100%% sure, %d left"), "d");
  EXPECT_EQ(Placeholders("no verbs"), "");
  // A lone "%" at the end counts as "%", which keeps a broken text distinguishable from one
  // without verbs.
  EXPECT_EQ(Placeholders("broken %"), "%");
}

// A small catalogue with the faults a locale file can have.
const std::map<std::string, std::string, std::less<>> kFixture = {
    {"locales/en.json", R"({"greet": "Hello %s", "only_en": "English only: %s", "pct": "100%"})"},
    {"locales/fr.json", R"({"greet": "Bonjour %s"})"},
    {"locales/de.json", R"({"greet": "Hallo %s", "count": 3})"},
    {"locales/ja.json", R"(["greet"])"},
    {"locales/it.json", "{\"greet\": \"Ciao"},
};

// The returned view points into the constant map, which outlives the catalogues built on it.
std::optional<std::string_view> FixtureFile(std::string_view name) {
  auto it = kFixture.find(name);
  if (it == kFixture.end()) return std::nullopt;
  return it->second;
}

// One bad value discards the whole table: the German file has a good "greet", yet the English text
// is expected. A key found nowhere is itself filled as a format, so "Box" is left over and
// reported.
TEST(CatalogueTest, FallsBackFromLanguageToEnglishToKey) {
  Catalogue cat(FixtureFile);
  const Arg box[] = {"Box"};
  struct Case {
    const char* lang;
    const char* key;
    const char* want;
  } cases[] = {
      {"fr", "greet", "Bonjour Box"},
      {"fr", "only_en", "English only: Box"},
      {"fr", "missing.key", "missing.key%!(EXTRA string=Box)"},
      {"sv", "greet", "Hello Box"},             // no such file
      {"de", "greet", "Hello Box"},             // a value that is not a text
      {"ja", "greet", "Hello Box"},             // not an object
      {"it", "greet", "Hello Box"},             // cut short
      {"../locales/fr", "greet", "Hello Box"},  // not a language
      {"", "greet", "Hello Box"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cat.Text(c.lang, c.key, box), c.want) << c.lang << " " << c.key;
  }
  // Without arguments a text is not a format: its "%" stays.
  EXPECT_EQ(cat.Text("fr", "pct"), "100%");
  EXPECT_EQ(cat.Text("fr", "greet"), "Bonjour %s");
}

TEST(CatalogueTest, WithoutFilesEveryKeyIsItself) {
  // English is missing too, which leaves the key as the last fallback.
  Catalogue cat([](std::string_view) { return std::optional<std::string_view>(); });
  EXPECT_EQ(cat.Text("en", "status.ready"), "status.ready");
}

TEST(TTest, EmbeddedTexts) {
  EXPECT_EQ(T("en", "status.recording", "Living room", 2), "Living room — recordings in progress: 2");
  EXPECT_EQ(T("de", "status.ready", "Wohnzimmer"), "Wohnzimmer — bereit");
  EXPECT_EQ(T(Match("fr-CA,en;q=0.5"), "status.stopped"), "Luram Server est arrêté");
  EXPECT_EQ(T("xx", "status.ready", "Box"), "Box — ready");
  EXPECT_EQ(T("fr", "no.such.key"), "no.such.key");
  EXPECT_EQ(T("fr", "no.such.key", 1), "no.such.key%!(EXTRA int=1)");
  // The temporary string lives until the end of the full expression, long enough for the Arg that
  // refers to it.
  EXPECT_EQ(T("en", "tray.update_to", std::string("1.2.3")), "Update to 1.2.3");
}

// Many tasks asking for languages not loaded yet, all at once.
TEST(TTest, ConcurrentFirstUse) {
  // A new catalogue, since the embedded one may already have been decoded by earlier tests.
  Catalogue cat(FixtureFile);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, i] {
      const char* langs[] = {"fr", "de", "sv", "en"};
      for (int k = 0; k < 200; ++k) {
        // Threads 0 and 4 both start with "fr", 1 and 5 with "de", so the same table and different
        // ones are first asked for together. The key exists only in English, so the other
        // languages need that table as well.
        std::string got = cat.Text(langs[(i + k) % 4], "only_en");
        if (got != "English only: %s") ++wrong;
      }
    });
  }
  // The threads use the catalogue and the counter by reference, so they must end before the count
  // is read and both go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace luram::i18n
