/*
 * Checks the readers at their boundaries: pairs split between reads, errors behind good data,
 * peeks past the end, and damaged gzip input. Most tests chain a reader onto a StringReader and
 * pull it dry through Drain, whose chunk size decides where the reads split.
 */
#include "internal/epg/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/epg/guide_fixtures.h"

namespace luram::epg {
namespace {

using fixtures::Gzip;

// Reads everything through reads of at most chunk bytes.
base::Result<std::string> Drain(Reader& r, size_t chunk = 7) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Gives its data, then fails.
class FailAfter final : public Reader {
 public:
  explicit FailAfter(std::string data) : inner_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_.Read(buf, n);
    // Replaces the end of the data with an error, so the bytes before it are still delivered
    // first.
    if (r && *r == 0) return base::Fail(base::Errorf("broken pipe"));
    return r;
  }

 private:
  StringReader inner_;
};

TEST(Latin1ReaderTest, EveryHighByteBecomesTwoAndSmallBuffersLoseNothing) {
  std::string in;
  for (int b = 0; b < 256; ++b) in.push_back(static_cast<char>(b));
  std::string want;
  for (int b = 0; b < 256; ++b) {
    if (b < 0x80) {
      want.push_back(static_cast<char>(b));
    } else {
      want.push_back(static_cast<char>(0xC0 | (b >> 6)));
      want.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  // The output is 128 + 256 = 384 bytes. Chunk 1 splits every pair. Chunk 2 splits none, because
  // the pairs start at even offset 128, while chunk 3 splits the first one: 42 reads take 126
  // bytes, and the next has room for two ASCII bytes and half a pair. The larger chunks take
  // everything in one read.
  for (size_t chunk : {1, 2, 3, 4096, 10000}) {
    StringReader src(in);
    Latin1Reader l(&src);
    auto got = Drain(l, chunk);
    ASSERT_TRUE(got) << chunk;
    EXPECT_EQ(*got, want) << chunk;
  }
}

TEST(Latin1ReaderTest, ReportsAnErrorOnlyOnAReadThatProducedNothing) {
  FailAfter src("ab\xE9");
  Latin1Reader l(&src);
  char buf[16];
  // The buffer has room left after 4 bytes, yet the reader returns them instead of pulling again,
  // so the error waits for the second call.
  auto n = l.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ab\xC3\xA9");
  auto again = l.Read(buf, sizeof buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "broken pipe");
}

TEST(BufReaderTest, PeekDoesNotConsume) {
  StringReader src("PK\x03\x04rest");
  BufReader b(&src, 64);
  EXPECT_EQ(b.Peek(4), "PK\x03\x04");
  // The request is cut to the 64-byte buffer, and the source ends after 8 bytes, so the view is
  // shorter still.
  EXPECT_EQ(b.Peek(100), std::string_view("PK\x03\x04rest"));
  auto all = Drain(b, 3);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "PK\x03\x04rest");

  StringReader tiny("x");
  BufReader t(&tiny, 64);
  EXPECT_EQ(t.Peek(4), "x");
}

TEST(LimitReaderTest, EndsAtTheLimit) {
  StringReader src("0123456789");
  LimitReader l(&src, 4);
  auto got = Drain(l, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "0123");
}

TEST(GzipReaderTest, DecodesMembersAndReportsDamage) {
  std::string text;
  // About 209 kB of text, far more than the 16 KiB Open can stage, so Read has to inflate the rest
  // itself.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string gz = Gzip(text);
  struct Case {
    std::string name;
    std::string input;
    std::string want;        // when it reads whole
    std::string open_error;  // when Open fails
    std::string read_error;  // when a Read fails
  };
  // A gzip member ends with a 4-byte CRC and a 4-byte length. Replacing the last 5 bytes hits one
  // CRC byte and the whole length, so all the text inflates before the check fails. The cut input
  // has a whole header, so it passes Open and fails in Read.
  const Case cases[] = {
      {"one member", gz, text, "", ""},
      {"two members", Gzip("first\n") + Gzip("second\n"), "first\nsecond\n", "", ""},
      {"trailing padding", gz + std::string(16, '\0'), text, "", ""},
      {"cut short", gz.substr(0, gz.size() / 2), "", "", "gzip: unexpected end of data"},
      {"damaged check sum", gz.substr(0, gz.size() - 5) + "XXXXX", "", "", "gzip: incorrect"},
      {"not gzip", "\x1f\x8bnot really gzip at all", "", "gzip: invalid header", ""},
      {"only the magic", "\x1f\x8b", "", "gzip: invalid header", ""},
      {"no magic at all", "[{\"plain\": \"json\"}]", "", "gzip: invalid header", ""},
  };
  for (const Case& c : cases) {
    StringReader src(c.input);
    auto g = GzipReader::Open(&src);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(g) << c.name;
      EXPECT_NE(g.error().Message().find(c.open_error), std::string::npos) << c.name << ": " << g.error().Message();
      continue;
    }
    ASSERT_TRUE(g) << c.name << ": " << g.error().Message();
    // 4093 does not divide the 16384-byte stage: after four reads 12 bytes remain, so a full stage
    // ends in a short read.
    auto got = Drain(**g, 4093);
    if (!c.read_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Message().find(c.read_error), std::string::npos) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace luram::epg
