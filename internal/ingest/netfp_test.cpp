#include "internal/ingest/netfp.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace luram::ingest {
namespace {

// An address of an interface that is up and not a loopback interface.
NetAddress Addr(const std::string& text, bool up = true, bool loopback = false) {
  NetAddress a;
  a.up = up;
  a.loopback = loopback;
  if (inet_pton(AF_INET, text.c_str(), a.ip.data()) == 1) return a;
  a.ipv6 = true;
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.ip.data()), 1) << text;
  return a;
}

TEST(FingerprintKeyTest, Addresses) {
  struct Case {
    std::string addr;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {"192.0.2.20", "4:192.0.2.20"},
           {"::ffff:192.0.2.20", "4:192.0.2.20"},  // mapped: the IPv4 address
           {"2001:db8:1:2::5", "6:20010db800010002::/64"},
           {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "6:20010db800010002::/64"},  // same prefix
           {"10.1.2.3", "4:10.1.2.3"},
           {"fd00::1", "6:fd00000000000000::/64"},
           {"127.0.0.1", ""},
           {"127.8.9.1", ""},
           {"::1", ""},
           {"169.254.10.1", ""},
           {"fe80::1", ""},
           {"febf::1", ""},  // the end of fe80::/10
           {"ff02::1", ""},
           {"224.0.0.251", ""},
           {"0.0.0.0", ""},
           {"::", ""},
           {"::ffff:127.0.0.1", ""},
       }) {
    EXPECT_EQ(FingerprintKey(Addr(c.addr)), c.key) << c.addr;
  }
}

TEST(FingerprintOfTest, DigestOfTheSortedDistinctKeys) {
  // SHA-256 of "4:192.0.2.20" and of "4:192.0.2.20,6:20010db800010002::/64",
  // first 8 bytes.
  const std::string v4 = "331d72934989da38";
  const std::string both = "169b4173de3a5f53";
  struct Case {
    std::string name;
    std::vector<NetAddress> addrs;
    std::string fp;
  };
  for (const Case& c : std::vector<Case>{
           {"one address", {Addr("192.0.2.20")}, v4},
           {"order and duplicates do not matter",
            {Addr("2001:db8:1:2::5"), Addr("192.0.2.20"), Addr("2001:db8:1:2::9"), Addr("::ffff:192.0.2.20")},
            both},
           {"down and loopback interfaces are left out",
            {Addr("192.0.2.20"), Addr("198.51.100.1", false), Addr("203.0.113.9", true, true)},
            v4},
           {"only addresses that say nothing", {Addr("fe80::1"), Addr("127.0.0.1"), Addr("169.254.1.1")}, ""},
           {"no interface", {}, ""},
       }) {
    EXPECT_EQ(FingerprintOf(c.addrs), c.fp) << c.name;
  }
}

TEST(AddressFingerprintTest, ThisMachine) {
  // Whatever this machine's network, the answer is empty or 16 hex digits,
  // and it is stable from one call to the next.
  std::string fp = AddressFingerprint();
  if (!fp.empty()) {
    EXPECT_EQ(fp.size(), 16u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  }
  EXPECT_EQ(AddressFingerprint(), fp);
  // The loopback interface is always listed and never counts.
  bool has_loopback = false;
  for (const NetAddress& a : ListNetAddresses()) has_loopback |= a.loopback;
  EXPECT_TRUE(has_loopback);
}

}  // namespace
}  // namespace luram::ingest
