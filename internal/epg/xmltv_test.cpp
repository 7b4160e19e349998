/*
 * Checks the XMLTV parser from outside, through Parse, ParseTime, TrimSpace and ClipUTF8. Most
 * parse tests build a small guide with Prog and Doc, run it through ParseDoc or ParseWith, and
 * compare the collected Outcome with a table row. ParseDoc reads each document twice, whole and
 * one byte at a time, so a token split between reads must give the same result as an unsplit one.
 * The readers defined here control how the bytes arrive and how the stream ends, while the
 * callback in ParseWith collects what the parser hands over.
 */
#include "internal/epg/xmltv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/epg/reader.h"

namespace luram::epg {
namespace {

// 2024-01-15 12:00:00 UTC.
constexpr int64_t kNoon = 1705320000;

// Hands out one byte per read, so every token crosses buffer boundaries.
class TrickleReader final : public Reader {
 public:
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Zero bytes marks the end of the document, and further reads at the end keep returning zero.
    // Data left over is still handed out one byte at a time, however large n is.
    if (n == 0 || pos_ == data_.size()) return size_t{0};
    buf[0] = data_[pos_++];
    return size_t{1};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Gives its data, then fails.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The failure takes the place of the zero that would mark a normal end, so the parser sees a
    // broken stream and not a finished one. It comes only after the last byte has been handed out.
    if (pos_ == data_.size()) return base::Fail(base::Errorf("connection reset"));
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// What one parse left behind. On failure count stays -1 and kept still holds the programmes
// delivered before the error, so a test can check both the message and how far the parse got.
struct Outcome {
  std::vector<store::Programme> kept;
  int64_t count = -1;
  std::string error;  // "" on success
};

Outcome ParseWith(Reader& r, const ParseFilter& f) {
  Outcome o;
  // Returning an empty Error tells the parser to carry on. The record is moved into kept, and the
  // capture by reference is sound because Parse calls back only while this function is running.
  auto res = Parse(r, f, [&](store::Programme&& p) {
    o.kept.push_back(std::move(p));
    return base::Error();
  });
  if (res)
    o.count = *res;
  else
    o.error = res.error().Message();
  return o;
}

// Parses doc whole and byte by byte; both must agree.
Outcome ParseDoc(const std::string& doc, const ParseFilter& f = {}) {
  // Each pass gets a fresh reader, since a reader is used up by the parse. The outcome of the
  // whole read is returned, and the EXPECT checks below report a difference without stopping the
  // calling test.
  StringReader whole(doc);
  Outcome a = ParseWith(whole, f);
  TrickleReader trickle(doc);
  Outcome b = ParseWith(trickle, f);
  EXPECT_EQ(a.error, b.error) << "byte-by-byte reading differs";
  EXPECT_EQ(a.kept, b.kept) << "byte-by-byte reading differs";
  return a;
}

// Attributes and body are pasted in unescaped, so a caller supplies its own quotes and can plant
// broken markup on purpose. Without a body the programme is titled "T".
std::string Prog(std::string attrs, std::string body = "<title>T</title>") {
  return "<programme " + attrs + ">" + body + "</programme>";
}

// Wraps the programmes in a tv root behind a channel element, which the parser must skip and leave
// out of its count. decl goes in front of everything, where an XML declaration has to stand. The
// text ends in "</tv>" and a newline, six bytes that ReaderAndCallbackErrorsEndTheParse cuts off
// by number, so a change to this tail must be matched there.
std::string Doc(std::string programmes, std::string decl = "") {
  return decl + "<tv generator-info-name=\"test\">\n<channel id=\"a\"><display-name>A</display-name></channel>\n" +
         programmes + "\n</tv>\n";
}

TEST(ParseTimeTest, ReadsDigitsAndOffsets) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // An offset is subtracted to reach UTC: noon at +0100 is 11:00 UTC, hence kNoon - 3600, and noon
  // at -0800 is 20:00 UTC. A date alone pads to midnight, twelve hours before kNoon. "2024-01-15"
  // stops at its first "-", so only "2024" is padded and the month becomes 00.
  const Case cases[] = {
      {"20240115120000 +0100", kNoon - 3600},
      {"20240115120000+05:30", kNoon - 5 * 3600 - 1800},
      {"20240115120000 -0800", kNoon + 8 * 3600},
      {"  20240115120000   +0100  ", kNoon - 3600},
      {"202401151200", kNoon},
      {"20240115", kNoon - 12 * 3600},
      {"20240115120000", kNoon},
      {"20240115120000123", kNoon},         // cut to 14 digits
      {"20240115120000Z", kNoon},           // the cut drops the letter
      {"20240115120000 CET", kNoon},        // a zone name leaves UTC
      {"20240115120000 +1", kNoon},         // a malformed offset leaves UTC
      {"20240115120000 +01:00:00", kNoon},  // so does one with seconds
      {"20240229000000", 1709164800},       // a leap day
      {"2024-01-15", std::nullopt},         // pads to month 00
      {"20230229000000", std::nullopt},     // no such day
      {"20240115250000", std::nullopt},
      {"20240115126000", std::nullopt},
      {"2024011512a000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+0100", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
  }
}

TEST(ParseTest, FillsEveryField) {
  // The programme carries more than a record can hold: a second title, a second category and a
  // rating. The first title and category must win and the rating must leave no trace. The channel
  // id has blanks around it to show that it is trimmed.
  std::string doc = Doc(Prog(R"(start="20240115120000 +0000" stop="20240115130000 +0000" channel=" bbc1.uk ")",
                             R"(
    <title lang="en">  The Big Show  </title>
    <title lang="de">Die grosse Show</title>
    <sub-title>Part &amp; Parcel</sub-title>
    <desc lang="en">Line one&#x0D;
line two</desc>
    <category>Comedy</category><category>Drama</category>
    <episode-num system="onscreen">S01E02</episode-num>
    <icon src="http://img.example/a.png"/>
    <rating><value>PG</value></rating>)"));
  Outcome o = ParseDoc(doc);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.count, 1);
  // ASSERT rather than EXPECT, because the next line reads kept[0], which does not exist if
  // nothing was kept.
  ASSERT_EQ(o.kept.size(), 1u);
  const store::Programme& p = o.kept[0];
  EXPECT_EQ(p.epg_id, "bbc1.uk");
  EXPECT_EQ(p.start, kNoon);
  EXPECT_EQ(p.stop, kNoon + 3600);
  EXPECT_EQ(p.title, "The Big Show");
  EXPECT_EQ(p.series_key, "the big show");
  EXPECT_EQ(p.sub_title, "Part & Parcel");
  // The carriage return comes from the character reference and the line feed from the source text,
  // and both must survive as written.
  EXPECT_EQ(p.descr, "Line one\r\nline two");
  EXPECT_EQ(p.category, "Comedy");
  EXPECT_EQ(p.episode_num, "S01E02");
  EXPECT_EQ(p.icon_url, "http://img.example/a.png");
  EXPECT_EQ(p.source_id, "");
}

TEST(ParseTest, TimesAndWindow) {
  // The trailing blank lets a case append a stop attribute directly.
  const std::string start = R"(start="20240115120000 +0000" channel="c" )";
  // The window runs from 12:30 to 14:00. A programme at noon without a stop gets the default 30
  // minutes and ends at 12:30, just touching the window. One that starts at 14:00 touches the
  // other side and ends at 14:30, which is kNoon + 9000.
  ParseFilter window{.keep = nullptr, .from = kNoon + 1800, .to = kNoon + 7200};
  struct Case {
    std::string name;
    std::string attrs;
    ParseFilter filter;
    bool kept;
    int64_t stop = 0;
  };
  const Case cases[] = {
      {"no stop lasts 30 minutes", start, {}, true, kNoon + 1800},
      {"stop equal to start lasts 30 minutes", start + R"(stop="20240115120000 +0000")", {}, true, kNoon + 1800},
      {"stop before start lasts 30 minutes", start + R"(stop="20240115110000 +0000")", {}, true, kNoon + 1800},
      {"unreadable stop lasts 30 minutes", start + R"(stop="soon")", {}, true, kNoon + 1800},
      {"bad start is skipped", R"(start="tomorrow" channel="c")", {}, false},
      {"missing start is skipped", R"(channel="c")", {}, false},
      {"ends exactly at from", start, window, true, kNoon + 1800},
      {"ends one second before from", start + R"(stop="20240115122959 +0000")", window, false},
      {"starts exactly at to", R"(start="20240115140000 +0000" channel="c")", window, true, kNoon + 9000},
      {"starts one second after to", R"(start="20240115140001 +0000" channel="c")", window, false},
      {"channel of spaces is skipped", R"(start="20240115120000" channel="   ")", {}, false},
      {"missing channel is skipped", R"(start="20240115120000")", {}, false},
      {"channel refused by keep", start, {.keep = [](std::string_view id) { return id != "c"; }}, false},
  };
  for (const Case& c : cases) {
    Outcome o = ParseDoc(Doc(Prog(c.attrs)), c.filter);
    ASSERT_EQ(o.error, "") << c.name;
    // The count covers refused programmes too, so it is 1 even in the cases where nothing reaches
    // the callback.
    EXPECT_EQ(o.count, 1) << c.name << ": every decoded programme counts";
    ASSERT_EQ(o.kept.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept) {
      EXPECT_EQ(o.kept[0].stop, c.stop) << c.name;
    }
  }
}

TEST(ParseTest, TextLimitsTrimmingAndEpisodeChoice) {
  const std::string attrs = R"(start="20240115120000" channel="c")";
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    std::string body;
    // A pointer to member picks the field a case looks at, so one table can cover titles, icons,
    // categories and episode numbers alike.
    std::string store::Programme::*field;
    std::string want;
  };
  // Limits count bytes, not characters: 299 letters and a two-byte character make 301 bytes, and
  // cutting at 300 would split the character, so 299 remain. In the CDATA case the section ends at
  // its first "]]>", and the later "]]]>" is ordinary text. The 3 MiB title is far larger than the
  // 256 KiB read buffer, so it cannot be held there in one piece.
  const Case cases[] = {
      {"long title cut", "<title>" + std::string(400, 'a') + "</title>", &store::Programme::title,
       std::string(300, 'a')},
      {"two-byte character that does not fit", "<title>" + std::string(299, 'a') + e_acute + "</title>",
       &store::Programme::title, std::string(299, 'a')},
      {"title trimmed", "<title> \t\n Spaced \xC2\xA0</title>", &store::Programme::title, "Spaced"},
      {"icon keeps spaces", R"(<icon src="  http://x/i.png  "/>)", &store::Programme::icon_url, "  http://x/i.png  "},
      {"last icon with a source", R"(<icon src="a"/><icon width="3"/><icon src="b"/><icon/>)",
       &store::Programme::icon_url, "b"},
      {"long category cut", "<category>" + std::string(130, 'c') + "</category>", &store::Programme::category,
       std::string(120, 'c')},
      {"long description cut", "<desc>" + std::string(2500, 'd') + "</desc>", &store::Programme::descr,
       std::string(2000, 'd')},
      {"first non-empty xmltv_ns wins",
       R"(<episode-num system="onscreen">S01E02</episode-num><episode-num system="xmltv_ns"> </episode-num>)"
       R"(<episode-num system="xmltv_ns">0.1.</episode-num><episode-num system="onscreen">late</episode-num>)",
       &store::Programme::episode_num, "0.1."},
      {"without xmltv_ns the last non-empty",
       R"(<episode-num system="onscreen">S01E02</episode-num><episode-num system="xmltv_ns"> </episode-num>)",
       &store::Programme::episode_num, "S01E02"},
      {"episode cut to 60", "<episode-num>" + std::string(70, '1') + "</episode-num>", &store::Programme::episode_num,
       std::string(60, '1')},
      {"first title only, even when empty", "<title></title><title>Second</title>", &store::Programme::title, ""},
      {"nested markup leaves the element's own text", "<title>A<b>x</b>B</title>", &store::Programme::title, "AB"},
      {"CDATA", "<title><![CDATA[a<b]]>&amp;c]]]></title>", &store::Programme::title, "a<b&c]]]>"},
      {"huge icon source still cut", "<icon src=\"" + std::string(200 << 10, 'i') + "\"/>", &store::Programme::icon_url,
       std::string(1000, 'i')},
      {"huge title still cut", "<title>" + std::string(3 << 20, 'h') + "</title>", &store::Programme::title,
       std::string(300, 'h')},
  };
  for (const Case& c : cases) {
    // Read whole only, without the second pass of ParseDoc. One byte per read would take over
    // three million calls for the largest title alone.
    StringReader r(Doc(Prog(attrs, c.body)));
    Outcome o = ParseWith(r, {});
    ASSERT_EQ(o.error, "") << c.name;
    ASSERT_EQ(o.kept.size(), 1u) << c.name;
    EXPECT_EQ(o.kept[0].*c.field, c.want) << c.name;
  }
}

TEST(ParseTest, LenientMarkup) {
  struct Case {
    std::string name;
    std::string programme;
    std::string want_title;
    // Defaults to the id most cases use; only the case with an entity in the channel attribute
    // sets its own.
    std::string want_channel = "c";
  };
  // Text that is not a known entity must come through letter for letter, ampersand included.
  // Numeric references are decoded, but "&#0;" names no allowed character and becomes U+FFFD,
  // while "&#xZZ;" is no number and stays as typed.
  const Case cases[] = {
      {"stray ampersand", Prog(R"(start="20240115120000" channel="c")", "<title>Tom & Jerry</title>"), "Tom & Jerry"},
      {"unknown entity", Prog(R"(start="20240115120000" channel="c")", "<title>a&nbsp;b&eacute;</title>"),
       "a&nbsp;b&eacute;"},
      {"ampersand at the end", Prog(R"(start="20240115120000" channel="c")", "<title>R&</title>"), "R&"},
      {"known and numeric entities",
       Prog(R"(start="20240115120000" channel="c")", "<title>&lt;&gt;&quot;&apos;&#233;&#x263A;&#0;&#xZZ;</title>"),
       "<>\"'\xC3\xA9\xE2\x98\xBA\xEF\xBF\xBD&#xZZ;"},
      {"unquoted attributes", "<programme start=20240115120000 channel=c><title>U</title></programme>", "U"},
      {"attribute without value", R"(<programme new start="20240115120000" channel="c"><title>N</title></programme>)",
       "N"},
      {"entity in an attribute", Prog(R"(start="20240115120000" channel="a&amp;b")"), "T", "a&b"},
      {"namespaced elements and attributes",
       R"(<x:programme x:start="20240115120000" channel="c"><x:title>NS</x:title></x:programme>)", "NS"},
      {"comments and processing instructions",
       Prog(R"(start="20240115120000" channel="c")", "<!-- <title>no</title> --><?pi x?><title>Yes</title>"), "Yes"},
      {"invalid UTF-8 replaced", Prog(R"(start="20240115120000" channel="c")", "<title>caf\xE9</title>"),
       "caf\xEF\xBF\xBD"},
      {"self-closing programme", R"(<programme start="20240115120000" channel="c"/>)", ""},
  };
  for (const Case& c : cases) {
    // Every case also sits behind a DOCTYPE whose internal subset has a ">" inside a quoted value.
    // Skipping only to the first ">" would leave the rest of the declaration behind as content.
    std::string doc =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\" [ <!ENTITY x \"<y>\"> ]>\n" + Doc(c.programme);
    Outcome o = ParseDoc(doc);
    ASSERT_EQ(o.error, "") << c.name;
    ASSERT_EQ(o.kept.size(), 1u) << c.name;
    EXPECT_EQ(o.kept[0].title, c.want_title) << c.name;
    EXPECT_EQ(o.kept[0].epg_id, c.want_channel) << c.name;
  }
}

// After an unquoted value, "/>" can be read two ways: the slash may belong to the value or close
// the element. What follows decides whether the element is still open, even with blanks in between
// as in the second case. The slash stays in the value either way.
TEST(ParseTest, UnquotedValueEndingInASlash) {
  struct Case {
    std::string body;
    std::string want_icon;
  };
  for (const Case& c : std::vector<Case>{
           {"<icon src=http://x/></icon><title>T</title>", "http://x/"},
           {"<icon src=http://x/>  </icon><title>T</title>", "http://x/"},
           // No end tag follows: the slash closed the element after all.
           {"<title>T</title><icon src=http://x/a.png/>", "http://x/a.png/"},
       }) {
    Outcome o = ParseDoc(Doc(Prog(R"(start="20240115120000" channel="c")", c.body)));
    ASSERT_EQ(o.error, "") << c.body;
    ASSERT_EQ(o.kept.size(), 1u) << c.body;
    EXPECT_EQ(o.kept[0].icon_url, c.want_icon) << c.body;
    // The title shows that the parser still knew where it was: in the first two cases it comes
    // after the icon and would be lost if the nesting were misjudged.
    EXPECT_EQ(o.kept[0].title, "T") << c.body;
  }
}

TEST(ParseTest, DeclaredEncodings) {
  struct Case {
    std::string decl;
    std::string title_bytes;
    std::string want;
  };
  // In the re-encoded cases each byte becomes the code point of the same number: 0xE9 turns into
  // U+00E9, written as two bytes in UTF-8. An encoding name the parser does not convert leaves
  // valid UTF-8 unchanged.
  const Case cases[] = {
      {R"(<?xml version="1.0" encoding="ISO-8859-1"?>)", "Caf\xE9", "Caf\xC3\xA9"},
      {R"(<?xml version="1.0" encoding="latin1"?>)", "\xFF", "\xC3\xBF"},
      {R"(<?xml version='1.0' encoding='windows-1252'?>)", "\x80", "\xC2\x80"},  // U+0080, not the euro sign
      {R"(<?xml version="1.0" encoding="CP1252"?>)", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {R"(<?xml version="1.0" encoding="UTF-8"?>)", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {R"(<?xml version="1.0" encoding="koi8-r"?>)", "Caf\xC3\xA9", "Caf\xC3\xA9"},  // taken as UTF-8
      {"", "Caf\xC3\xA9", "Caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    Outcome o =
        ParseDoc(Doc(Prog(R"(start="20240115120000" channel="c")", "<title>" + c.title_bytes + "</title>"), c.decl));
    ASSERT_EQ(o.error, "") << c.decl;
    ASSERT_EQ(o.kept.size(), 1u) << c.decl;
    EXPECT_EQ(o.kept[0].title, c.want) << c.decl;
  }
}

TEST(ParseTest, MalformedDocumentsFailAfterWhatCameBefore) {
  const std::string good = Prog(R"(start="20240115120000" channel="c")");
  std::string deep;
  // None of these elements is closed, yet the case expects the nesting error and not the one for a
  // document cut short, so the depth check must act while the tags are still being opened.
  for (int i = 0; i < 300; ++i) deep += "<a>";
  struct Case {
    std::string name;
    std::string doc;
    std::string error_part;
    size_t kept_before;
  };
  const Case cases[] = {
      {"cut short inside a programme", "<tv>" + good + "<programme start=\"2024\" channel=\"c\"><title>Cu",
       "line 1: unexpected end of document", 1},
      {"cut short between programmes", "<tv>\n" + good + "\n" + good, "line 3: unexpected end of document inside <tv>",
       2},
      {"wrong end tag", "<tv>" + good + "<programme channel=\"c\"><title>x</programme></tv>",
       "element <title> closed by </programme>", 1},
      {"stray less-than", "<tv>" + good + "<programme channel=\"c\"><title>a < b</title></programme></tv>",
       "expected an element name after <", 1},
      {"end tag without start", "<tv>" + good + "</tv></tv>", "unexpected end element </tv>", 1},
      {"less-than in an attribute", "<tv>" + good + "<programme channel=\"<\"/></tv>", "unescaped <", 1},
      {"cut short in a comment", "<tv>" + good + "<!-- ", "in a comment", 1},
      {"empty document", "", "no XML element in the document", 0},
      {"only blanks and a declaration", "<?xml version=\"1.0\"?>\n  \n", "no XML element in the document", 0},
      {"nested far too deep", "<tv>" + good + deep, "nested too deeply", 1},
      // A captive portal's or a block page's answer is no empty guide.
      {"a web page", "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>" + good + "</body></html>",
       "root element is <html>, not <tv>", 0},
      {"programmes under another root", "<guide>" + good + "</guide>", "root element is <guide>, not <tv>", 0},
  };
  for (const Case& c : cases) {
    Outcome o = ParseDoc(c.doc);
    // A parse that wrongly succeeds leaves error empty, and no expected part is found in an empty
    // text, so this check catches that as well.
    EXPECT_NE(o.error.find(c.error_part), std::string::npos) << c.name << ": " << o.error;
    EXPECT_EQ(o.kept.size(), c.kept_before) << c.name;
  }
}

TEST(ParseTest, ReaderAndCallbackErrorsEndTheParse) {
  std::string doc = Doc(Prog(R"(start="20240115120000" channel="c")") + Prog(R"(start="20240115130000" channel="c")"));
  // Both programmes are complete before the stream breaks, so both are kept. The reader's own
  // message must come back, not a complaint about an unexpected end of document.
  FailingReader broken(doc.substr(0, doc.size() - 6));  // gone before "</tv>"
  Outcome o = ParseWith(broken, {});
  EXPECT_EQ(o.error, "connection reset");
  EXPECT_EQ(o.kept.size(), 2u);

  StringReader r(doc);
  int calls = 0;
  // The document holds two programmes, so a single call proves that the parse stopped at the first
  // error from the callback.
  auto res = Parse(r, {}, [&](store::Programme&&) {
    ++calls;
    return base::Errorf("disk full");
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(TextTest, TrimAndClip) {
  EXPECT_EQ(TrimSpace("\xE3\x80\x80 x y\xE2\x80\x82\t"), "x y");  // ideographic and en spaces
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(TrimSpace("a\xE2\x80"), "a\xE2\x80");  // a broken sequence is not space
  // The last character takes three bytes after the two letters. A limit of 4 falls inside it, so
  // the cut moves back to 2, while a limit of 5 holds the whole text.
  EXPECT_EQ(ClipUTF8("ab\xE2\x98\xBA", 4), "ab");
  EXPECT_EQ(ClipUTF8("ab\xE2\x98\xBA", 5), "ab\xE2\x98\xBA");
  EXPECT_EQ(ClipUTF8("abc", 0), "");
}

}  // namespace
}  // namespace luram::epg
