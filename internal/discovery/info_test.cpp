/*
 * Pins the exact texts that discovery gives out: TXT strings, instance names, and the info and
 * status JSON, compared whole so that a changed key, order or default fails a test. Several tests
 * start from SampleInfo and change fields to reach a case. The info JSON is also parsed back,
 * which checks writer and parser against each other.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/discovery/discovery.h"
#include "internal/discovery/status_json.h"

namespace luram::discovery {
namespace {

Info SampleInfo() {
  Info i;
  i.sid = "a1b2c3d4";
  i.name = "Living room";
  i.pair = true;
  i.fp = "0123456789abcdef";
  i.port = 47820;
  return i;
}

// Index 3 below relies on pair being the fourth string. The flag is written here as 1 or 0, while
// the JSON uses true and false.
TEST(InfoTest, TxtStringsInOrder) {
  Info i = SampleInfo();
  EXPECT_EQ(TxtStrings(i),
            (std::vector<std::string>{"sid=a1b2c3d4", "name=Living room", "v=1", "pair=1", "fp=0123456789abcdef"}));
  i.pair = false;
  EXPECT_EQ(TxtStrings(i)[3], "pair=0");
}

// A blank name falls back to a default, and the first four characters of the sid follow in
// brackets. With fewer than four, as in "a1b", the suffix is left out.
TEST(InfoTest, InstanceName) {
  struct Case {
    const char* name;
    const char* sid;
    const char* want;
  } cases[] = {
      {"Living room", "a1b2c3d4", "Living room (a1b2)"},
      {"  \t ", "a1b2c3", "Luram Server (a1b2)"},
      {"", "a1b2", "Luram Server (a1b2)"},
      {"  Den  ", "a1b", "Den"},
      {"Den", "", "Den"},
      {"Den", "\xc3\xa9t\xc3\xa9s", "Den (\xc3\xa9t\xc3\xa9s)"},  // characters, not bytes
  };
  for (const auto& c : cases) {
    Info i;
    i.name = c.name;
    i.sid = c.sid;
    EXPECT_EQ(InstanceName(i), c.want) << c.name << "/" << c.sid;
  }
}

// The sample leaves platform, version and cert_sha256 empty, so their keys are missing from the
// first text and follow port in the second.
TEST(InfoTest, JsonKeysInOrderAndOptionalOnesOmitted) {
  Info i = SampleInfo();
  EXPECT_EQ(InfoJSON(i),
            R"({"sid":"a1b2c3d4","name":"Living room","v":1,"pair":true,"fp":"0123456789abcdef","port":47820})");
  i.platform = "linux";
  i.version = "1.4.2";
  i.cert_sha256 = std::string(64, 'e');
  EXPECT_EQ(InfoJSON(i),
            R"({"sid":"a1b2c3d4","name":"Living room","v":1,"pair":true,"fp":"0123456789abcdef","port":47820,)"
            R"("platform":"linux","version":"1.4.2","certSHA256":")" +
                std::string(64, 'e') + R"("})");
  auto back = ParseInfoJSON(InfoJSON(i));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cert_sha256, i.cert_sha256);
  EXPECT_EQ(back->port, 47820);
  EXPECT_TRUE(back->pair);
  EXPECT_EQ(back->v, 1);
}

// The byte 0xff cannot occur in UTF-8. It must come back as U+FFFD (ef bf bd) instead of making
// the encoding fail.
TEST(InfoTest, InvalidUtf8NameStillEncodes) {
  Info i = SampleInfo();
  i.name = "bad\xff name";
  auto json = InfoJSON(i);
  auto back = ParseInfoJSON(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "bad\xef\xbf\xbd name");
}

// A known key with the wrong type refuses the whole object, as does text after the closing brace.
TEST(InfoTest, ParseRefusesWrongShapes) {
  for (const char* bad : {"", "null", "[]", "\"x\"", "{", R"({"sid":5})", R"({"port":"47820"})", R"({"pair":1})",
                          R"({"v":1.5})", R"({"port":99999999999})", R"({"sid":"a"} trailing)"}) {
    EXPECT_FALSE(ParseInfoJSON(bad)) << bad;
  }
  // Unknown keys are ignored, and a null counts as absent, so name keeps its empty default.
  auto sparse = ParseInfoJSON(R"({"sid":"x","extra":[1,2],"name":null})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->sid, "x");
  EXPECT_EQ(sparse->name, "");
}

// lastError appears once last_error is set, while the flags and the port are written even when
// false or 0.
TEST(InfoTest, StatusJson) {
  Status s;
  EXPECT_EQ(StatusJSON(s), R"({"mdns":false,"mdnsVerified":false,"udp":false,"udpPort":0})");
  s.mdns = true;
  s.udp = true;
  s.udp_port = 47823;
  s.last_error = "mdns: no usable network interface";
  EXPECT_EQ(
      StatusJSON(s),
      R"({"mdns":true,"mdnsVerified":false,"udp":true,"udpPort":47823,"lastError":"mdns: no usable network interface"})");

  // Embedded in a reply as an object, the same keys in the same order.
  nlohmann::ordered_json reply;
  // ordered_json keeps the order of insertion; the default json type would sort the keys.
  reply["discovery"] = s;
  EXPECT_EQ(
      reply.dump(),
      R"({"discovery":{"mdns":true,"mdnsVerified":false,"udp":true,"udpPort":47823,"lastError":"mdns: no usable network interface"}})");
}

}  // namespace
}  // namespace luram::discovery
