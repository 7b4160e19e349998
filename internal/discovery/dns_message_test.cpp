/*
 * Tests the DNS codec from both sides. Messages built as structs go through Serialize and Parse
 * and are compared with what went in, while packets spelled out byte by byte check the parser
 * without help from the writer. The remaining cases pin down what each direction refuses and how
 * empty TXT data and unknown record types are carried. No test touches the network or shares state
 * with another.
 */
#include "internal/discovery/dns_message.h"

#include <gtest/gtest.h>

#include <string>

namespace luram::discovery::dns {
namespace {

// Takes ints so that values above 127 can be listed without a cast, and keeps zero bytes, which a
// plain C string would stop at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// A response shaped like a service announcement: PTR to the instance, SRV and TXT under the
// instance name, and the host's address as an additional record. Its names overlap on purpose, to
// give the compression something to do.
Message Announcement() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  Name service = NameFromDotted("_luram-server._tcp.local.");
  Name instance = service;
  // Inserted as one label; NameFromDotted would split it after "Mr".
  instance.insert(instance.begin(), "Mr. Smith's TV (a1b2)");  // a dot inside the label
  Record ptr;
  ptr.name = service;
  ptr.type = kTypePTR;
  ptr.ttl = 4500;
  ptr.target = instance;
  Record srv;
  srv.name = instance;
  srv.type = kTypeSRV;
  srv.cache_flush = true;
  srv.ttl = 120;
  srv.port = 47820;
  srv.target = NameFromDotted("nas-luram.local");
  Record txt;
  txt.name = instance;
  txt.type = kTypeTXT;
  txt.cache_flush = true;
  txt.ttl = 4500;
  txt.txt = {"sid=a1b2c3", "name=Mr. Smith's TV", "v=1", "pair=0", "fp=0123456789abcdef"};
  Record a;
  a.name = NameFromDotted("NAS-LURAM.local");  // compressed against the SRV target, case-blind
  a.type = kTypeA;
  a.ttl = 120;
  a.address = {192, 168, 1, 20};
  m.answers = {ptr, srv, txt};
  m.additionals = {a};
  return m;
}

TEST(DnsMessageTest, RoundTripKeepsEveryField) {
  Message m = Announcement();
  auto wire = Serialize(m);
  ASSERT_TRUE(wire);
  auto back = Parse(*wire);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsResponse());
  ASSERT_EQ(back->answers.size(), 3u);
  ASSERT_EQ(back->additionals.size(), 1u);
  const Record& ptr = back->answers[0];
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_FALSE(ptr.cache_flush);
  // The instance, "_luram-server", "_tcp" and "local"; a split at the dot inside the instance
  // would make five.
  ASSERT_EQ(ptr.target.size(), 4u);
  EXPECT_EQ(ptr.target[0], "Mr. Smith's TV (a1b2)");
  const Record& srv = back->answers[1];
  EXPECT_TRUE(srv.cache_flush);
  EXPECT_EQ(srv.klass, kClassIN);
  EXPECT_EQ(srv.port, 47820);
  EXPECT_EQ(NameText(srv.target), "nas-luram.local");
  EXPECT_EQ(back->answers[2].txt, m.answers[2].txt);
  EXPECT_EQ(back->additionals[0].address, m.additionals[0].address);
  // The name was written as a pointer to the SRV target, so it reads back in that spelling and has
  // to be compared without regard to case.
  EXPECT_TRUE(SameName(back->additionals[0].name, NameFromDotted("nas-luram.LOCAL")));

  // Compression: "_luram-server._tcp.local" is written once in full.
  EXPECT_EQ(wire->find("_luram-server"), wire->rfind("_luram-server"));
}

TEST(DnsMessageTest, ParsesAHandWrittenQueryWithPointer) {
  // One question for _luram-server._tcp.local PTR with the QU bit, then one
  // known answer whose name is a pointer to offset 12.
  std::string wire = Bytes({0x12, 0x34, 0x00, 0x00, 0, 1, 0, 1, 0, 0, 0, 0});
  // The name starts right after the 12-byte header, which is why the pointers below hold 12.
  wire += Bytes({13}) + "_luram-server" + Bytes({4}) + "_tcp" + Bytes({5}) + "local" + Bytes({0});
  // Type 12 is PTR; the class 0x8001 is IN with the unicast-response bit set.
  wire += Bytes({0, 12, 0x80, 1});
  // The TTL bytes 0x11 0x94 are 17 * 256 + 148 = 4500. The data is a 2-byte pointer, so the record
  // points at its own name.
  wire += Bytes({0xc0, 12, 0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 2, 0xc0, 12});
  auto m = Parse(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0x1234);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_TRUE(m->questions[0].unicast_response);
  EXPECT_EQ(m->questions[0].klass, kClassIN);
  EXPECT_EQ(NameText(m->questions[0].name), "_luram-server._tcp.local");
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].ttl, 4500u);
  EXPECT_TRUE(SameName(m->answers[0].target, m->questions[0].name));
}

TEST(DnsMessageTest, RefusesMalformedPackets) {
  // One question and nothing else; the bytes added in a case start at offset 12, which the pointer
  // cases count on.
  const std::string header1q = Bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  // The same for a single answer in an authoritative response (flags 0x8400).
  const std::string header1a = Bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"empty", ""},
      {"short header", Bytes({0, 0, 0, 0, 0, 1})},
      {"question cut", header1q + Bytes({3}) + "abc"},
      {"question without type", header1q + Bytes({3}) + "abc" + Bytes({0, 0})},
      {"pointer to itself", header1q + Bytes({0xc0, 12, 0, 1, 0, 1})},
      {"pointer forwards", header1q + Bytes({0xc0, 14, 0, 0, 1, 0, 1})},
      {"pointer loop", header1q + Bytes({1}) + "a" + Bytes({0xc0, 12, 0, 1, 0, 1})},
      {"reserved label kind", header1q + Bytes({0x40}) + "a" + Bytes({0, 0, 1, 0, 1})},
      {"label past end", header1q + Bytes({60}) + "abc"},
      {"name over 255",
       [&] {
         std::string w = header1q;
         // Each label is within its own limit of 63, but the total is not: four give 1 + 4 * 61 =
         // 245, and the fifth brings it to 306.
         for (int i = 0; i < 5; ++i) w += Bytes({60}) + std::string(60, 'x');
         return w + Bytes({0, 0, 1, 0, 1});
       }()},
      {"counts the packet cannot hold", Bytes({0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"record data past end", header1a + Bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3, 4})},
      {"A record of 5 bytes", header1a + Bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"AAAA record of 4 bytes", header1a + Bytes({0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"TXT string over its record",
       header1a + Bytes({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'})},
      {"PTR shorter than its name", header1a + Bytes({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'a'})},
      {"PTR with trailing bytes", header1a + Bytes({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 9, 9})},
      {"SRV cut", header1a + Bytes({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0})},
  };
  // EXPECT and not ASSERT, so one accepted packet does not hide the others; the label tells which
  // it was.
  for (const auto& c : cases) EXPECT_FALSE(Parse(c.wire)) << c.what;
}

TEST(DnsMessageTest, UnknownTypesKeptRawAndEmptyTxtWrittenAsOneEmptyString) {
  Message m;
  Record nsec;
  nsec.name = NameFromDotted("x.local");
  // A type the codec has no case for, so its data takes the default branch in both directions.
  nsec.type = 47;
  // The first two bytes look like a compression pointer but must come back as they are, not
  // followed.
  nsec.raw = Bytes({0xc0, 12, 0, 1, 0x40});
  Record txt;
  txt.name = NameFromDotted("y.local");
  txt.type = kTypeTXT;
  m.answers = {nsec, txt};
  auto back = Parse(*Serialize(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->answers[0].raw, nsec.raw);
  EXPECT_EQ(back->answers[1].txt, std::vector<std::string>{""});

  // Empty record data reads as that same one empty string.
  std::string bare = Bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 0});
  // The record is the shortest possible, 11 bytes with a root name and a data length of 0, so it
  // also just meets the size check on the counts.
  auto empty = Parse(bare);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->answers[0].txt, std::vector<std::string>{""});
  // Written again, the record has a data length of 1 holding a zero byte, and it still reads as
  // the same value.
  EXPECT_EQ(Parse(*Serialize(*empty))->answers[0].txt, empty->answers[0].txt);
}

TEST(DnsMessageTest, SerializeRefusesWhatDnsCannotCarry) {
  Message m;
  // One byte over the longest label.
  m.questions.push_back({{std::string(64, 'x'), "local"}, kTypePTR});
  EXPECT_FALSE(Serialize(m));
  // An empty label has no form of its own on the wire, since a zero length means the end of the
  // name.
  m.questions = {{{"", "local"}, kTypePTR}};
  EXPECT_FALSE(Serialize(m));
  Message t;
  Record r;
  r.name = NameFromDotted("a.local");
  r.type = kTypeTXT;
  r.txt = {std::string(256, 'x')};
  t.answers = {r};
  EXPECT_FALSE(Serialize(t));
  // The longest string a single length byte can describe. The record is assigned again below
  // because answers holds a copy.
  r.txt = {std::string(255, 'x')};
  t.answers = {r};
  EXPECT_TRUE(Serialize(t));
}

}  // namespace
}  // namespace luram::discovery::dns
