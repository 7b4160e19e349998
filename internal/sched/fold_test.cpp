#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/base/text.h"
#include "internal/sched/sched.h"

namespace luram::sched {
namespace {

struct FoldCase {
  const char* in;
  const char* want;
};

TEST(FoldTest, Examples) {
  const FoldCase cases[] = {
      {"  \xC3\x87"
       "a va! ",
       "ca va"},  // ‘  Ça va! ’
      {"Stra\xC3\x9F"
       "e",
       "strasse"},                 // Straße
      {"\xC5\x92uvre", "oeuvre"},  // Œuvre
      {"HD+ 4K", "hd 4k"},
      {"\xC3\x8Dsland", "island"},  // Ísland
      {"", ""},
      {"!?-- ...", ""},
      {"a\xE2\x80\x94"
       "b",
       "a b"},  // em dash
      {"a\xCC\x81"
       "b",
       "ab"},                         // combining acute between a and b
      {"e\xCC\x81t\xC3\xA9", "ete"},  // combining and precomposed é
      {"x\xC2\xB2y", "x y"},          // superscript two
      {"Hello,   World", "hello world"},
      {"--Start", "start"},
      {"End--", "end"},
      {"\xCC\x81"
       "a",
       "a"},                    // a mark with nothing before it
      {"a \xCC\x81 b", "a b"},  // a mark between separators
      {"ABC123def", "abc123def"},
      {"Tab\tNew\nLine", "tab new line"},
      {"\xC3\xB0\xC3\xBE\xC4\xA7", "\xC3\xB0\xC3\xBE\xC4\xA7"},                                  // ð þ ħ stay
      {"\xC3\x90\xC3\x9E\xC4\xA6", "\xC3\xB0\xC3\xBE\xC4\xA7"},                                  // Ð Þ Ħ lower only
      {"\xCE\x91\xCE\x98\xCE\x97\xCE\x9D\xCE\x91", "\xCE\xB1\xCE\xB8\xCE\xB7\xCE\xBD\xCE\xB1"},  // ΑΘΗΝΑ
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
       "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},              // Москва
      {"\xE1\xB8\x81", "\xE1\xB8\x81"},                                  // ḁ: not in the table, not decomposed
      {"\xE1\xBA\x9E", "ss"},                                            // capital sharp s lowers to ß
      {"\xC4\xB0stanbul", "istanbul"},                                   // İ lowers to plain i
      {"Sky \xE1\xB4\xB4\xE1\xB4\xB0", "sky \xE1\xB4\xB4\xE1\xB4\xB0"},  // ᴴᴰ are letters
      {"\xD9\xA3\xD9\xA4", "\xD9\xA3\xD9\xA4"},                          // Arabic-Indic digits are decimal digits
      {"\xE2\x85\xA0 II", "ii"},                                         // Roman numeral one is no letter
      {"a_b%c\\d", "a b c d"},                                           // LIKE metacharacters separate
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},          // 中文
      {"\xF0\x9F\x93\xBA TV \xF0\x9F\x93\xBA", "tv"},                    // emoji separate
      {"a\xC2\xA0"
       "b",
       "a b"},  // no-break space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fold(c.in), c.want) << base::Quote(c.in);
  }
}

// Every letter of the fold table, lower-case and (where one exists)
// upper-case, against its replacement.
TEST(FoldTest, LatinLetters) {
  struct Row {
    const char* want;
    std::vector<int32_t> letters;
  };
  const Row rows[] = {
      {"a", {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0x101, 0x103, 0x105}},
      {"ae", {0xE6}},
      {"c", {0xE7, 0x107, 0x10D}},
      {"d", {0x10F, 0x111}},
      {"e", {0xE8, 0xE9, 0xEA, 0xEB, 0x113, 0x119, 0x11B}},
      {"g", {0x11F}},
      {"i", {0xEC, 0xED, 0xEE, 0xEF, 0x12B, 0x131}},
      {"l", {0x142}},
      {"n", {0xF1, 0x144, 0x148}},
      {"o", {0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8, 0x14D, 0x151}},
      {"oe", {0x153}},
      {"r", {0x159}},
      {"s", {0x15B, 0x161, 0x15F}},
      {"ss", {0xDF}},
      {"t", {0x165, 0x163}},
      {"u", {0xF9, 0xFA, 0xFB, 0xFC, 0x16B, 0x16F, 0x171}},
      {"y", {0xFD, 0xFF}},
      {"z", {0x17A, 0x17C, 0x17E}},
  };
  // Upper-case partners: Latin-1 letters sit 0x20 below, Latin Extended-A
  // letters one below; ÿ's is U+0178, ı's is plain I, ß has none here.
  auto upper = [](int32_t cp) -> int32_t {
    if (cp == 0xFF) return 0x178;
    if (cp == 0x131) return 'I';
    if (cp == 0xDF) return -1;
    return cp < 0x100 ? cp - 0x20 : cp - 1;
  };
  size_t count = 0;
  for (const auto& row : rows) {
    for (int32_t cp : row.letters) {
      ++count;
      std::string lower, up;
      base::AppendRune(lower, cp);
      EXPECT_EQ(Fold("x" + lower + "x"), std::string("x") + row.want + "x") << std::hex << cp;
      if (int32_t u = upper(cp); u > 0) {
        base::AppendRune(up, u);
        EXPECT_EQ(Fold(up), row.want) << std::hex << u;
      }
    }
  }
  EXPECT_EQ(count, 61u);
  // Neighbours of table letters that are not in it stay letters unchanged.
  for (int32_t cp : {0x109, 0x117, 0x12F, 0x13E, 0x157, 0x173, 0x17F}) {
    std::string s;
    base::AppendRune(s, cp);
    EXPECT_EQ(Fold(s), s) << std::hex << cp;
  }
}

TEST(FoldTest, InvalidUTF8SeparatesWords) {
  const FoldCase cases[] = {
      {"a\xFF"
       "b",
       "a b"},
      {"\xFF", ""},
      {"\xFF\xFE\xFD", ""},
      {"caf\xC3", "caf"},  // truncated sequence at the end
      {"\xC0\xAF"
       "x",
       "x"},  // overlong slash
      {"a\xED\xA0\x80"
       "b",
       "a b"},  // surrogate
      {"a\xF4\x90\x80\x80"
       "b",
       "a b"},                // beyond U+10FFFF
      {"\xC3(ok)", "ok"},     // lead byte without continuation
      {"x\xE2\x82y", "x y"},  // two bytes of a three-byte sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fold(c.in), c.want) << base::Quote(c.in);
  }
  EXPECT_EQ(Fold(std::string("a\0b", 3)), "a b");
}

// Whatever bytes come in, the folded form is valid UTF-8 made of non-empty
// words joined by single spaces, never carries a LIKE metacharacter, and
// folds to itself.
TEST(FoldTest, RandomBytesFoldToCleanWords) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a",
                                  "Z",
                                  "5",
                                  " ",
                                  "%",
                                  "_",
                                  "\\",
                                  "\xC3\xA9",
                                  "\xC3\x89",
                                  "\xCC\x81",
                                  "\xC3",
                                  "\xFF",
                                  "\x80",
                                  "\xE2\x80\x94",
                                  "\xC2\xB2",
                                  "\xF0\x9F\x93\xBA",
                                  "\xE1\xBA\x9E",
                                  "\xED\xA0\x80",
                                  "-",
                                  "\t"};
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> len(0, 12);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    for (int n = len(rng); n > 0; --n) in += alphabet[pick(rng)];
    if (round % 3 == 0) {
      for (int n = len(rng); n > 0; --n) in.push_back(static_cast<char>(rng()));
    }
    std::string out = Fold(in);
    SCOPED_TRACE(base::Quote(in));
    EXPECT_TRUE(base::ValidUTF8(out));
    EXPECT_EQ(out.find_first_of("%_\\\t"), std::string::npos);
    EXPECT_EQ(out.find("  "), std::string::npos);
    if (!out.empty()) {
      EXPECT_NE(out.front(), ' ');
      EXPECT_NE(out.back(), ' ');
    }
    EXPECT_EQ(Fold(out), out);
  }
}

TEST(FoldTest, SeriesKeyIsTheFoldedTitle) {
  EXPECT_EQ(SeriesKey("  Die Sendung mit der Ma\xC3\xBCs!"), "die sendung mit der maus");
  EXPECT_EQ(SeriesKey(""), "");
}

TEST(FoldTest, EpisodeIdentity) {
  struct Case {
    const char* title;
    const char* sub;
    const char* num;
    const char* want;
  };
  const Case cases[] = {
      {"News", "Part 1", " 2 . 5 ", "ep:2.5"},  // episode number wins
      {"News", "", "", ""},
      {"News", "  ", " \t ", ""},  // blank number, blank subtitle
      {"News", "--", "", ""},      // subtitle folds to nothing
      {"The Show", "\xC3\x89pisode Un", "", "st:the show|episode un"},
      {"", "Pilot", "", "st:|pilot"},
      {"X", "Y", "S01E02", "ep:s01e02"},
      {"X", "Y", "\xC3\x89P 1\t2", "ep:\xC3\xA9p1\t2"},  // only U+0020 is removed
      {"X", "Y",
       "\xE2\x80\x83"
       "3\xE2\x80\x83",
       "ep:3"},  // em spaces trimmed
      {"X", "Y",
       "1\xFF"
       "2",
       "ep:1\xEF\xBF\xBD"
       "2"},  // invalid byte -> U+FFFD
      {"X", "Y", "0.1.2/3", "ep:0.1.2/3"},
      {"X", "Y",
       "\xC2\x85"
       "7\xC2\x85",
       "ep:7"},  // NEL is white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EpisodeIdentity(c.title, c.sub, c.num), c.want)
        << base::Quote(c.title) << " " << base::Quote(c.sub) << " " << base::Quote(c.num);
  }
}

}  // namespace
}  // namespace luram::sched
