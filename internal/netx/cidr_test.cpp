/*
 * Runs address matching and key making over tables of text inputs and expected results, so a new
 * case is usually one more row. The first table goes through InCIDR, which parses the range text,
 * while the next test calls InNetwork directly to pass it prefixes outside the valid range. The
 * loops use EXPECT_EQ, so a failing row prints its input and the rows after it still run.
 */
#include "internal/netx/cidr.h"

#include <gtest/gtest.h>

namespace luram::netx {
namespace {

TEST(CIDRTest, RangesAndMappedAddresses) {
  struct Case {
    const char* ip;
    const char* range;
    bool in;
  } cases[] = {
      {"192.168.1.20", "192.168.1.0/24", true},
      {"192.168.2.20", "192.168.1.0/24", false},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"10.1.2.4", "10.1.2.3/32", false},
      {"fd00::1", "fd00::/8", true},
      {"fe80::1", "fd00::/8", false},
      {"192.168.1.20", "fd00::/8", false},
      {"fd00::1", "192.168.1.0/24", false},
      // A mapped sender compares as the IPv4 address it stands for.
      {"::ffff:192.168.1.20", "::ffff:192.168.1.0/120", true},
      {"::ffff:192.168.2.20", "::ffff:192.168.1.0/120", false},
      {"192.168.1.20", "192.168.1.0/33", false},
      {"192.168.1.20", "not a range", false},
      {"192.168.1.20", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InCIDR(boost::asio::ip::make_address(c.ip), c.range), c.in) << c.ip << " in " << c.range;
  }
}

TEST(CIDRTest, NetworksOfEitherFormAndPrefixesOutOfRange) {
  namespace ip = boost::asio::ip;
  const auto v4 = ip::make_address("192.168.1.1");
  const auto mapped = ip::make_address("::ffff:192.168.1.1");
  EXPECT_TRUE(InNetwork(v4, 24, ip::make_address("192.168.1.200")));
  EXPECT_TRUE(InNetwork(v4, 24, ip::make_address("::ffff:192.168.1.200")));
  // A mapped network's prefix counts over the IPv6 bits.
  EXPECT_TRUE(InNetwork(mapped, 120, ip::make_address("192.168.1.200")));
  EXPECT_FALSE(InNetwork(mapped, 128, ip::make_address("192.168.1.200")));
  // 64 - 96 gives -32, which InNetwork raises to 0, and an IPv4 /0 holds 8.8.8.8.
  EXPECT_TRUE(InNetwork(mapped, 64, ip::make_address("8.8.8.8")));
  EXPECT_FALSE(InNetwork(v4, 33, v4));
  EXPECT_FALSE(InNetwork(v4, -1, v4));
  EXPECT_FALSE(InNetwork(ip::make_address("fe80::1"), 129, ip::make_address("fe80::1")));
}

}  // namespace
// The two 2001:db8:1:2 rows differ only below the top 64 bits and must share a key. In hex,
// c000:207 is the bytes 192, 0, 2 and 7, so both spellings of the mapped address must give the
// same key.
TEST(CIDRTest, ShareKeysJoinAnIPv6HostsWholeSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:207", "192.0.2.7"},
      {"relay:203.0.113.9", "relay:203.0.113.9"},
      {"", ""},
  };
  for (const auto& [ip, key] : cases) EXPECT_EQ(ShareKey(ip), key) << ip;
}

}  // namespace luram::netx
