// Candidates: the check of offered addresses, the kinds of interface
// addresses, the virtual-interface rule, the gathering over a given list
// and over a network namespace's real interfaces, and the JSON record.
#include "internal/p2p/candidates.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/p2p/candidate_json.h"
#include "internal/p2p/p2p_testing.h"
#include "internal/testutil/command.h"
#include "internal/testutil/netns.h"

namespace luram::p2p {
namespace {

discovery::Interface Iface(std::string name, std::vector<std::string> prefixes, bool up = true, bool loopback = false) {
  discovery::Interface ifc;
  ifc.name = std::move(name);
  ifc.up = up;
  ifc.loopback = loopback;
  for (const auto& p : prefixes) {
    discovery::IfAddress a;
    EXPECT_TRUE(discovery::ParsePrefix(p, &a)) << p;
    ifc.addresses.push_back(a);
  }
  return ifc;
}

std::vector<std::string> Texts(const std::vector<Candidate>& cands) {
  std::vector<std::string> out;
  for (const auto& c : cands) out.push_back(c.addr + "/" + c.kind);
  return out;
}

// Compares the String form of each result, which shows at once that brackets, blanks, zones and
// the mapped form are gone. The refused rows cover both sides of the port range, unspecified and
// multicast addresses, and text that is no bare address.
TEST(Candidate, ToAddrPortAcceptsWhatAnAppMayOffer) {
  struct Case {
    std::string addr;
    int port;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"[2001:db8::1]", 5000, "[2001:db8::1]:5000"},
      {"2001:db8::1", 5000, "[2001:db8::1]:5000"},
      {"  192.0.2.7 \t", 5000, "192.0.2.7:5000"},
      {"::ffff:192.0.2.7", 5000, "192.0.2.7:5000"},
      {"[::ffff:192.0.2.7]", 5000, "192.0.2.7:5000"},
      {"fe80::1%eth0", 5000, "[fe80::1]:5000"},
      {"127.0.0.1", 1, "127.0.0.1:1"},
      {"10.0.0.2", 65535, "10.0.0.2:65535"},
      {"169.254.3.4", 9, "169.254.3.4:9"},
      {" [[192.0.2.7]] ", 9, "192.0.2.7:9"},
      {"0.0.0.0", 5000, std::nullopt},
      {"::", 5000, std::nullopt},
      {"::ffff:0.0.0.0", 5000, std::nullopt},
      {"224.0.0.1", 5000, std::nullopt},
      {"ff02::1", 5000, std::nullopt},
      {"192.0.2.7", 0, std::nullopt},
      {"192.0.2.7", 65536, std::nullopt},
      {"192.0.2.7", -1, std::nullopt},
      {"example.com", 5000, std::nullopt},
      {"192.0.2.7:5000", 5000, std::nullopt},
      {"", 5000, std::nullopt},
  };
  for (const Case& c : cases) {
    // The kind is arbitrary: ToAddrPort reads only the address and the port.
    auto got = Candidate{c.addr, c.port, "x"}.ToAddrPort();
    // ASSERT stops on a mismatch, so the dereference of c.want below happens only when both sides
    // hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.addr << "' " << c.port;
    if (got) {
      EXPECT_EQ(got->String(), *c.want) << c.addr;
    }
  }
}

// The rows sit on both sides of the rules: fc12::9 and fd00::1 take one half each of the unique
// local range, and febf::1 lies in the last block of link-local. A public IPv4 address is "host"
// just like a private one; only IPv6 tells them apart.
TEST(ClassifyHostAddr, KindsByAddress) {
  struct Case {
    const char* ip;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.20", "host"},
      {"10.0.0.1", "host"},
      {"203.0.113.5", "host"},
      {"::ffff:10.0.0.1", "host"},
      {"fd00::1", "host"},
      {"fc12::9", "host"},
      {"2001:db8::1", "v6"},
      {"2a00:1450::5", "v6"},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"169.254.9.9", ""},
      {"fe80::1", ""},
      {"febf::1", ""},
      {"224.0.0.251", ""},
      {"ff02::fb", ""},
      {"239.1.2.3", ""},
      {"ff05::2", ""},
      {"0.0.0.0", ""},
      {"::", ""},
  };
  // Parse is dereferenced unchecked, so each text added to the table must be a valid address.
  for (const Case& c : cases) EXPECT_EQ(ClassifyHostAddr(*IPAddr::Parse(c.ip)), c.want) << c.ip;
  // No text parses to an invalid address, so the default constructor supplies it.
  EXPECT_EQ(ClassifyHostAddr(IPAddr()), "");
}

// Each prefix has a name that matches it. "vEthernet (Default Switch)" matches too, because
// lower-casing makes it begin with "veth".
TEST(IsVirtualIface, TheTwelvePrefixesAfterLowerCasing) {
  for (const char* name : {"docker0", "br-1a2b", "veth12ab", "virbr0", "cni0", "flannel.1", "vmnet8", "vboxnet0",
                           "lxcbr0", "lxdbr0", "podman0", "hassio", "DOCKER0", "vEthernet (Default Switch)"}) {
    EXPECT_TRUE(IsVirtualIface(name)) << name;
  }
  // Other rules of the program know these; this one does not.
  for (const char* name : {"eth0", "wlan0", "enp3s0", "tailscale0", "bridge0", "lxc0", "zt0", "utun3", "br0", ""}) {
    // Near misses matter here: "br0" and "bridge0" lack the dash of "br-", and "lxc0" stops short
    // of "lxcbr".
    EXPECT_FALSE(IsVirtualIface(name)) << name;
  }
}

TEST(HostCandidates, OverAGivenInterfaceList) {
  // Each entry exercises one reason to skip or keep: loopback, a virtual name, a mapped and two
  // link-local addresses on eth0, a repeat on wlan0, an interface that is down, and a bridge name.
  std::vector<discovery::Interface> list = {
      Iface("lo", {"127.0.0.1/8", "::1/128"}, true, true),
      Iface("vEthernet (Default Switch)", {"172.20.0.1/20"}),
      Iface("eth0", {"192.168.1.20/24", "fe80::1/64", "2001:db8::20/64", "::ffff:10.1.1.1/120", "169.254.1.1/16"}),
      Iface("wlan0", {"192.168.1.20/24", "fd12::5/64", "10.9.0.1/16"}),
      Iface("eth9", {"192.168.50.1/24"}, /*up=*/false),
      Iface("br-5f", {"172.18.0.1/16"}),
  };
  EXPECT_EQ(Texts(HostCandidates(list, 47824, false)),
            (std::vector<std::string>{"192.168.1.20/host", "10.1.1.1/host", "10.9.0.1/host", "2001:db8::20/v6",
                                      "fd12::5/host"}));
  EXPECT_EQ(Texts(HostCandidates(list, 47824, true)),
            (std::vector<std::string>{"192.168.1.20/host", "10.1.1.1/host", "10.9.0.1/host"}));
  for (const auto& c : HostCandidates(list, 47824, false)) EXPECT_EQ(c.port, 47824);

  // At most six of each family, the first ones.
  discovery::Interface many = Iface("eth0", {});
  // Eight addresses of each family are added in turn, two more than the limit, so a scan that
  // stopped when one family was full would lose entries of the other.
  for (int i = 1; i <= 8; ++i) {
    discovery::IfAddress a;
    ASSERT_TRUE(discovery::ParsePrefix("10.0." + std::to_string(i) + ".1/24", &a));
    many.addresses.push_back(a);
    ASSERT_TRUE(discovery::ParsePrefix("2001:db8:" + std::to_string(i) + "::1/64", &a));
    many.addresses.push_back(a);
  }
  auto capped = HostCandidates({many}, 1, false);
  ASSERT_EQ(capped.size(), 12u);
  // Index 5 is the sixth and last IPv4 entry (i = 6) and index 6 the first IPv6 one; the entries
  // for i = 7 and 8 are gone from both parts.
  EXPECT_EQ(capped[5].addr, "10.0.6.1");
  EXPECT_EQ(capped[6].addr, "2001:db8:1::1");
  EXPECT_EQ(capped[11].addr, "2001:db8:6::1");
  EXPECT_TRUE(HostCandidates({}, 1, false).empty());
}

// The addresses of one interface in getifaddrs' listing, in its
// order, without link-local ones: what the scan must keep in order.
std::vector<std::string> ListedAddresses(const std::string& name, int family) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failed listing gives an empty result, which the caller's size checks turn into a test
  // failure.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface entry may have a null ifa_addr, so that test has to come before the family is
    // read.
    if (!it->ifa_addr || name != it->ifa_name || it->ifa_addr->sa_family != family) continue;
    IPAddr ip =
        family == AF_INET
            ? IPAddr::V4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr))
            : IPAddr::V6(reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr.s6_addr);
    // The kernel gives an interface that is up its own fe80:: address, which HostCandidates skips
    // as well.
    if (!ip.IsLinkLocalUnicast()) out.push_back(ip.String());
  }
  freeifaddrs(list);
  return out;
}

TEST(HostCandidates, InANamespaceOfVethsAndABridge) {
  LURAM_IN_NET_NAMESPACE();
  // eth1 gets seven IPv4 addresses, one above the limit, and three IPv6 ones. The nodad option
  // skips duplicate address detection, so the IPv6 addresses are not tentative for a while after
  // they are added.
  std::vector<std::string> setup = {
      "ip link set lo up",
      "ip link add eth1 type veth peer name vethx",
      "ip link set eth1 up",
      "ip link set vethx up",
      "ip addr add 10.0.1.1/24 dev eth1",
      "ip addr add 172.16.2.1/24 dev eth1",
      "ip addr add 192.168.3.1/24 dev eth1",
      "ip addr add 10.0.4.1/24 dev eth1",
      "ip addr add 10.0.5.1/24 dev eth1",
      "ip addr add 10.0.6.1/24 dev eth1",
      "ip addr add 10.0.7.1/24 dev eth1",
      "ip -6 addr add 2001:db8:1::1/64 dev eth1 nodad",
      "ip -6 addr add 2001:db8:2::1/64 dev eth1 nodad",
      "ip -6 addr add fd00::1/64 dev eth1 nodad",
      "ip addr add 10.99.0.1/24 dev vethx",
      "ip link add docker0 type bridge",
      "ip link set docker0 up",
      "ip addr add 172.17.0.1/16 dev docker0",
  };
  for (const auto& cmd : setup) {
    auto r = testutil::RunCommand(cmd);
    // Later commands build on earlier ones, so the first failure ends the test and shows the
    // command's output.
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.output;
  }

  // The expected order is taken from getifaddrs instead of being written down, so the test does
  // not depend on how the system sorts addresses.
  std::vector<std::string> v4 = ListedAddresses("eth1", AF_INET);
  std::vector<std::string> v6 = ListedAddresses("eth1", AF_INET6);
  // The counts prove that the setup took effect, and they keep v4[i] below within bounds.
  ASSERT_EQ(v4.size(), 7u);
  ASSERT_EQ(v6.size(), 3u);
  // Only a copy is sorted to check the contents; v6 itself keeps the listed order, which the
  // expected list needs.
  std::vector<std::string> sorted_v6 = v6;
  std::sort(sorted_v6.begin(), sorted_v6.end());
  ASSERT_EQ(sorted_v6, (std::vector<std::string>{"2001:db8:1::1", "2001:db8:2::1", "fd00::1"}));

  std::vector<Candidate> want;
  for (size_t i = 0; i < 6; ++i) want.push_back({v4[i], 47824, "host"});
  // fd00::1 is unique local and so has the kind "host", unlike the two 2001:db8: addresses.
  for (const auto& ip : v6) want.push_back({ip, 47824, ip == "fd00::1" ? "host" : "v6"});
  EXPECT_EQ(HostCandidates(47824, false), want);
  // Cutting the nine entries to six leaves just the IPv4 part, which is what v4_only should give.
  want.resize(6);
  EXPECT_EQ(HostCandidates(47824, true), want);

  // The bridge is up and has its address: only its name keeps it out.
  auto listed = discovery::ListInterfaces();
  auto bridge = std::find_if(listed.begin(), listed.end(), [](const auto& i) { return i.name == "docker0"; });
  ASSERT_NE(bridge, listed.end());
  EXPECT_TRUE(bridge->up);
  // Renames the copy in the list, not the device. With the same address and state but a name
  // without a virtual prefix, the bridge now yields its candidate.
  bridge->name = "lan0";
  std::vector<Candidate> want_bridge = {{"172.17.0.1", 47824, "host"}};
  EXPECT_EQ(HostCandidates({*bridge}, 47824, true), want_bridge);
}

// Writing is checked by the exact text, so a changed key order fails. Reading covers an unknown
// key, absent and null keys, ports beyond an int, and wrong types.
TEST(CandidateJSON, KeysInOrderAndLenientOnlyWhereSafe) {
  nlohmann::ordered_json j = Candidate{"2001:db8::1", 47824, "v6"};
  EXPECT_EQ(j.dump(), R"({"addr":"2001:db8::1","port":47824,"kind":"v6"})");
  // An empty list must be written as [] and not as null.
  nlohmann::ordered_json list = std::vector<Candidate>{};
  EXPECT_EQ(list.dump(), "[]");

  struct Case {
    const char* json;
    std::optional<Candidate> want;  // nullopt: the reader throws
  };
  // 99999999999 takes the unsigned branch and its negative the signed one; both are outside int
  // and become -1. A quoted port, a fraction, a numeric address and an array at the top level
  // throw.
  const Case cases[] = {
      {R"({"addr":"192.0.2.7","port":5000,"kind":"lan","extra":1})", Candidate{"192.0.2.7", 5000, "lan"}},
      {R"({"addr":"192.0.2.7"})", Candidate{"192.0.2.7", 0, ""}},
      {R"({"addr":null,"port":null,"kind":null})", Candidate{}},
      {R"({"port":99999999999})", Candidate{"", -1, ""}},
      {R"({"port":-99999999999})", Candidate{"", -1, ""}},
      {R"({"port":"5000"})", std::nullopt},
      {R"({"port":5000.5})", std::nullopt},
      {R"({"addr":7})", std::nullopt},
      {R"(["192.0.2.7"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto in = nlohmann::json::parse(c.json);
    if (c.want) {
      EXPECT_EQ(in.get<Candidate>(), *c.want) << c.json;
    } else {
      EXPECT_THROW(in.get<Candidate>(), nlohmann::json::exception) << c.json;
    }
  }
  // Closes the loop on the -1 that from_json stores: it fails the port check even beside a good
  // address.
  EXPECT_FALSE((Candidate{"192.0.2.7", -1, ""}.ToAddrPort()));
}

}  // namespace
}  // namespace luram::p2p
