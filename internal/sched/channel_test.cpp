#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"
#include "internal/sched/sched.h"

namespace luram::sched {

void PrintTo(const TaggedName& t, std::ostream* os) {
  *os << "(" << base::Quote(t.rest) << ", " << base::Quote(t.tag) << ")";
}

namespace {

TEST(ChannelTest, SplitCountryTag) {
  struct Case {
    std::string name;
    std::string rest;
    std::string tag;
  };
  const Case cases[] = {
      {"UK: BBC One", "BBC One", "UK"},
      {"[fr] TF1", "TF1", "FR"},
      {"DE - ZDF", "ZDF", "DE"},
      {"de - ZDF", "de - ZDF", ""},  // the dash form needs upper case
      {"UK:", "UK:", ""},            // nothing behind the tag
      {"UK:   \t", "UK:   \t", ""},
      {"UK:\xE2\x80\x83", "UK:\xE2\x80\x83", ""},  // only an em space behind
      {"HD: Sky", "Sky", "HD"},                    // no list of countries
      {"FR|France 2", "France 2", "FR"},
      {"(uk) BBC", "BBC", "UK"},
      {"BBC One", "BBC One", ""},
      {"  |usa| CNN ", "CNN ", "USA"},  // trailing whitespace stays
      {"[ pl ]TVP", "TVP", "PL"},
      {"(UK] Mixed", "Mixed", "UK"},  // closers need not match openers
      {"|UK) Mixed", "Mixed", "UK"},
      {"uk : BBC", "BBC", "UK"},
      {"USA | Fox", "Fox", "USA"},
      {"ESP -  La 1", "La 1", "ESP"},
      {"ES-La 1", "ES-La 1", ""},  // the dash needs space around it
      {"ES -La 1", "ES -La 1", ""},
      {"ABCD: X", "ABCD: X", ""},  // four letters are no tag
      {"A: X", "A: X", ""},
      {"[UKX1] X", "[UKX1] X", ""},
      {"(UK: BBC", "(UK: BBC", ""},                // an opener needs a closer
      {"UK\xC2\xA0: BBC", "UK\xC2\xA0: BBC", ""},  // no-break space is not ASCII space
      {"\tUK:\nBBC", "BBC", "UK"},
      {"UK: \xFF\xFE", "\xFF\xFE", "UK"},  // invalid bytes behind still split
      {"\xFF"
       "UK: BBC",
       "\xFF"
       "UK: BBC",
       ""},
      {"UK: - BBC", "- BBC", "UK"},  // first matching form wins
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCountryTag(c.name), (TaggedName{c.rest, c.tag})) << base::Quote(c.name);
  }
}

TEST(ChannelTest, ChannelBaseName) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"UK: BBC One HD", "bbc one"},
      {"DE | Sky Sport 1 FHD", "sky sport 1"},
      {"HD", ""},
      {"HD: Sky", "sky"},
      {"4K UHD HDR", ""},
      {"Sky \xE1\xB4\xB4\xE1\xB4\xB0", "sky"},  // ᴴᴰ
      {"Arte HDTV", "arte hdtv"},               // only whole words
      {"  Canal+ (backup) ", "canal"},
      {"TF1 HD+", "tf1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChannelBaseName(c.name), c.want) << base::Quote(c.name);
  }
}

// Each noise word, written as providers write it, vanishes from between two
// real words; near misses stay.
TEST(ChannelTest, NoiseWords) {
  const char* noise[] = {
      "HD",
      "FHD",
      "UHD",
      "SD",
      "4K",
      "8K",
      "HDR",
      "HEVC",
      "H265",
      "H264",
      "x265",
      "X264",
      "1080p",
      "1080i",
      "1080",
      "720P",
      "720",
      "2160p",
      "2160",
      "576p",
      "576i",
      "50fps",
      "60FPS",
      "25fps",
      "fps",
      "RAW",
      "backup",
      "Alt",
      "VIP",
      "multi",
      "HQ",
      "lq",
      "Low",
      "High",
      "orig",
      "Original",
      "\xE1\xB4\xB4\xE1\xB4\xB0",              // ᴴᴰ
      "\xE1\xB6\xA0\xE1\xB4\xB4\xE1\xB4\xB0",  // ᶠᴴᴰ
      "\xE1\xB5\x81\xE1\xB4\xB4\xE1\xB4\xB0",  // ᵁᴴᴰ
      "\xCB\xA2\xE1\xB4\xB0",                  // ˢᴰ
      "\xCA\xB0\xE1\xB5\x88",                  // ʰᵈ
      "FullHD",
      "Full",
      "Dolby",
      "Atmos",
      "Vision",
      "DV",
  };
  EXPECT_EQ(std::size(noise), 47u);
  for (const char* w : noise) {
    EXPECT_EQ(ChannelBaseName(std::string("Alpha ") + w + " Beta"), "alpha beta") << base::Quote(w);
  }
  for (const char* w : {"HD2", "4KTV", "H266", "480p", "Fulll", "Originals", "D V"}) {
    EXPECT_NE(ChannelBaseName(std::string("Alpha ") + w + " Beta"), "alpha beta") << base::Quote(w);
  }
}

TEST(ChannelTest, ChannelCountry) {
  struct Case {
    const char* name;
    const char* country;
    const char* want;
  };
  const Case cases[] = {
      {"UK: BBC One", "", "UK"},     {"UK: BBC One", " gb ", "GB"},  // the given country wins
      {"BBC One", "", ""},           {"BBC One", " \t", ""},
      {"[de] ZDF", "", "DE"},        {"X", "\xC3\xA9s", "\xC3\x89S"},  // Unicode upper-casing
      {"X", "\xFF", "\xEF\xBF\xBD"},                                   // invalid byte -> U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChannelCountry(c.name, c.country), c.want) << base::Quote(c.name) << " " << base::Quote(c.country);
  }
}

TEST(ChannelTest, QualityRank) {
  struct Case {
    const char* name;
    int want;
  };
  const Case cases[] = {
      {"Sport HD 4K", 3},  // the HD word wins over the later UHD word
      {"Sport 4K HD", 3},
      {"Sport 4K SD", 1},  // UHD then SD: only the first marker from 2 counts
      {"Sport SD 4K", 0},
      {"Sport SD HD", 3},
      {"Film 1080p", 4},
      {"Film", 2},
      {"", 2},
      {"HD 1080i", 4},
      {"SD FHD", 4},
      {"UK: Sky FullHD", 4},
      {"Sky \xE1\xB6\xA0\xE1\xB4\xB4\xE1\xB4\xB0", 4},  // ᶠᴴᴰ
      {"Sky \xE1\xB4\xB4\xE1\xB4\xB0", 3},              // ᴴᴰ
      {"Sky \xCA\xB0\xE1\xB5\x88", 3},                  // ʰᵈ
      {"Sky \xE1\xB5\x81\xE1\xB4\xB4\xE1\xB4\xB0", 1},  // ᵁᴴᴰ
      {"Sky \xCB\xA2\xE1\xB4\xB0", 0},                  // ˢᴰ
      {"Sky 720p", 3},
      {"Sky 2160p", 1},
      {"Sky 576i", 0},
      {"Sky HDR", 2},  // a noise word, but no quality marker
      {"Sky HD+", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QualityRank(c.name), c.want) << base::Quote(c.name);
  }
}

TEST(ChannelTest, SameChannel) {
  struct Case {
    const char* name_a;
    const char* epg_a;
    const char* country_a;
    const char* name_b;
    const char* epg_b;
    const char* country_b;
    bool want;
  };
  const Case cases[] = {
      {"HD", "", "", "HD", "", "", false},  // empty base names
      {"UK: BBC One HD", "", "", "BBC One FHD", "", "", true},
      {"BBC One", "bbc1.uk", "", "BBC One", "bbc2.uk", "", false},
      {"BBC One", "BBC1.uk", "", "BBC One", "bbc1.UK", "", true},  // case only
      {"BBC One", "bbc1.uk", "", "BBC One", "", "", true},         // one id missing
      {"BBC One", "", "", "BBC Two", "", "", false},
      {"UK: BBC One", "", "", "US: BBC One", "", "", false},
      {"UK: BBC One", "", "", "BBC One", "", "us", false},  // given country
      {"UK: BBC One", "", "", "BBC One", "", "uk", true},
      {"BBC One", "", "gb", "UK| BBC One", "", "", false},
      {"BBC One", "", "", "DE: BBC One", "", "", true},  // one unknown
      {"Arte",
       "\xC3\xA9"
       "1",
       "", "Arte",
       "\xC3\x89"
       "1",
       "", true},  // é / É
      {"Arte", "a\xFF", "", "Arte", "A\xFF", "", true},
      {"Arte", "a\xFF", "", "Arte", "a\xFE", "", false},
      {"Arte", "a\xFF", "", "Arte", "a\xEF\xBF\xBD", "", false},  // raw byte is not U+FFFD
      {"Arte", "ab", "", "Arte", "abc", "", false},
      {"Arte", "\xE2\x84\xAA", "", "Arte", "k", "", true},  // Kelvin sign
      {"Arte", "\xC5\xBF", "", "Arte", "S", "", true},      // long s
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameChannel(c.name_a, c.epg_a, c.country_a, c.name_b, c.epg_b, c.country_b), c.want)
        << c.name_a << " / " << c.name_b;
  }
}

}  // namespace
}  // namespace luram::sched
