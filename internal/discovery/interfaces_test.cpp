/*
 * Checks how interfaces are judged and printed, mostly on lists built by Ifc from address texts,
 * so the results do not depend on the machine. Ifc goes through ParsePrefix, which means a parser
 * error shows up in many of these tests at once. Indexes start at 0 and are set by the tests that
 * need them. One test, SystemListHasLoopback, reads the real interface table and needs a system
 * with a loopback interface.
 */
#include "internal/discovery/interfaces.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace luram::discovery {
namespace {

// The defaults describe a candidate: up, multicast-capable and not loopback. A malformed address
// text fails the test but still adds an empty address.
Interface Ifc(std::string name, std::initializer_list<const char*> prefixes, bool up = true, bool multicast = true,
              bool loopback = false) {
  Interface ifc;
  ifc.name = std::move(name);
  ifc.up = up;
  ifc.multicast = multicast;
  ifc.loopback = loopback;
  for (const char* p : prefixes) {
    IfAddress a;
    EXPECT_TRUE(ParsePrefix(p, &a)) << p;
    ifc.addresses.push_back(a);
  }
  return ifc;
}

// Reduces a list to its names, since Interface defines no comparison for EXPECT_EQ.
std::vector<std::string> Names(const std::vector<Interface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

TEST(InterfacesTest, VirtualByNameOrContainerAddresses) {
  struct Case {
    Interface ifc;
    bool is_virtual;
  } cases[] = {
      {Ifc("eth0", {"192.168.1.20/24"}), false},
      {Ifc("eth1", {"172.17.0.5/16"}), true},
      {Ifc("eth1", {"172.17.0.5/16", "192.168.1.4/24"}), false},
      {Ifc("eth1", {"172.17.0.5/16", "fe80::1/64"}), true},  // IPv6 does not count
      {Ifc("enp3s0", {"172.30.33.7/23"}), true},             // Home Assistant's /23
      {Ifc("enp3s0", {"172.30.34.1/23"}), false},            // just past it
      {Ifc("enp3s0", {"172.30.233.9/23"}), true},
      {Ifc("eth2", {"::ffff:172.17.0.9/112"}), true},  // mapped counts as IPv4
      {Ifc("eth0", {"fe80::1/64"}), false},            // no IPv4 at all
      {Ifc("eth0", {}), false},
      {Ifc("docker0", {"10.0.0.1/8"}), true},
      {Ifc("DOCKER_gwbridge", {}), true},  // case-blind
      {Ifc("vEthernet (WSL)", {"192.168.5.1/20"}), true},
      {Ifc("vethernet (Default Switch)", {}), true},
      {Ifc("veth12ab", {}), true},
      {Ifc("br-1f2e", {}), true},
      {Ifc("br0", {"192.168.1.2/24"}), false},  // "br-" needs its dash
      {Ifc("tailscale0", {"100.64.0.1/10"}), true},
      {Ifc("zt7nn", {}), true},
      {Ifc("wlan0", {"10.1.1.1/24"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsVirtualInterface(c.ifc), c.is_virtual)
        << c.ifc.name << " " << (c.ifc.addresses.empty() ? "" : c.ifc.addresses[0].PrefixForm());
  }
}

// eth1 holds an address that would make it virtual, so the false result shows that the address
// list is not consulted once addresses_known is false.
TEST(InterfacesTest, UnreadableAddressesJudgedByNameAlone) {
  Interface eth = Ifc("eth1", {"172.17.0.5/16"});
  eth.addresses_known = false;
  EXPECT_FALSE(IsVirtualInterface(eth));
  Interface docker = Ifc("docker0", {});
  docker.addresses_known = false;
  EXPECT_TRUE(IsVirtualInterface(docker));
}

// In the first list each interface but eth0 fails for a different reason: loopback, down, no
// multicast, or a virtual name.
TEST(InterfacesTest, UsableSkipsLoopbackDownAndVirtualButFallsBackToAllCandidates) {
  std::vector<Interface> all = {
      Ifc("lo", {"127.0.0.1/8"}, true, false, true),
      Ifc("eth0", {"192.168.1.20/24"}),
      Ifc("eth1", {"192.168.2.20/24"}, /*up=*/false),
      Ifc("ppp0", {"10.9.9.9/32"}, true, /*multicast=*/false),
      Ifc("docker0", {"172.17.0.1/16"}),
  };
  EXPECT_EQ(Names(UsableInterfaces(all)), std::vector<std::string>{"eth0"});

  // WSL: only container-style interfaces are left, so they are used.
  std::vector<Interface> wsl = {
      Ifc("lo", {"127.0.0.1/8"}, true, false, true),
      Ifc("docker0", {"172.17.0.1/16"}),
      Ifc("vEthernet (WSL)", {"172.25.0.1/20"}),
  };
  EXPECT_EQ(Names(UsableInterfaces(wsl)), (std::vector<std::string>{"docker0", "vEthernet (WSL)"}));

  // This loopback is up and multicast-capable, so its loopback flag alone excludes it. The
  // fallback cannot bring it back, because it returns candidates and there are none.
  EXPECT_TRUE(UsableInterfaces({Ifc("lo", {"127.0.0.1/8"}, true, true, true)}).empty());
}

// eth0 carries the same address twice to show that duplicates survive in both results.
TEST(InterfacesTest, SignatureAndLocalAddresses) {
  std::vector<Interface> all = {
      Ifc("wlan0", {"192.168.1.31/24", "fe80::2/64", "2001:db8::5/64"}),
      Ifc("eth0", {"192.168.1.20/24", "169.254.3.4/16", "192.168.1.20/24"}),
      Ifc("docker0", {"172.17.0.1/16"}),
      Ifc("lo", {"127.0.0.1/8"}, true, true, true),
  };
  all[0].index = 3;
  all[1].index = 2;
  // The order is that of plain text: eth0 before wlan0 although it comes later in the list, and
  // 2001:db8::5 before fe80::2. docker0 and lo are left out as not usable.
  EXPECT_EQ(InterfaceSignature(all),
            "eth0#2=169.254.3.4/16,eth0#2=192.168.1.20/24,eth0#2=192.168.1.20/24,"
            "wlan0#3=192.168.1.31/24,wlan0#3=2001:db8::5/64,wlan0#3=fe80::2/64");

  // An interface re-created under the same name and address gets another
  // index, and the announcement made on the old one is gone with it.
  std::vector<Interface> recreated = all;
  recreated[1].index = 7;
  EXPECT_NE(InterfaceSignature(recreated), InterfaceSignature(all));
  EXPECT_EQ(LocalAddresses(all),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.20", "192.168.1.31", "2001:db8::5"}));

  // Any change of address changes the signature; nothing usable gives "".
  all[0].addresses[0].bytes[3] = 32;
  EXPECT_NE(InterfaceSignature(all), InterfaceSignature({all[1], all[2]}));
  EXPECT_EQ(InterfaceSignature({}), "");
  EXPECT_TRUE(LocalAddresses({}).empty());
}

// 2001:db8:1::5/60 covers the fourth groups 0 to f, so 2001:db8:1:f::1 is inside and
// 2001:db8:1:10::1 is not. The mapped /106 is an IPv4 /10, which ends at 100.127.255.255.
TEST(InterfacesTest, OnLinkOnlyInsideThePrefixesOfTheArrivingInterface) {
  std::vector<Interface> all = {
      Ifc("eth0", {"192.168.1.20/24", "fe80::2/64", "2001:db8:1::5/60"}),
      Ifc("wlan0", {"10.0.0.7/8"}),
      Ifc("lo", {"127.0.0.1/8", "::1/128"}, true, true, true),
      Ifc("tun0", {"::ffff:100.64.0.1/106"}),
  };
  // Numbering starts at 1 because OnLink takes 0 as "any interface". That makes eth0 1, wlan0 2,
  // lo 3 and tun0 4, and leaves 9 unused.
  for (size_t i = 0; i < all.size(); ++i) all[i].index = static_cast<int>(i) + 1;
  struct Case {
    const char* sender;
    int ifindex;
    bool on_link;
  } cases[] = {
      {"192.168.1.77", 1, true},       {"192.168.1.20", 1, true},  // ourselves
      {"192.168.2.77", 1, false},                                  // one subnet further: routed
      {"10.1.2.3", 1, false},                                      // wlan0's subnet, but it came in on eth0
      {"10.1.2.3", 2, true},           {"10.1.2.3", 0, true},      // arriving interface unknown: any of ours
      {"8.8.8.8", 0, false},           {"127.0.0.1", 3, true},       {"::1", 3, true}, {"::2", 3, false},
      {"fe80::99", 1, true},           {"2001:db8:1:f::1", 1, true},  // inside the /60
      {"2001:db8:1:10::1", 1, false},                                 // just outside it
      {"::ffff:192.168.1.9", 1, true},                                // a mapped sender is its IPv4 address
      {"100.64.3.3", 4, true},                                        // a mapped interface address too (/10)
      {"100.128.0.1", 4, false},       {"192.168.1.77", 9, false},    // no such interface
  };
  for (const auto& c : cases) {
    IfAddress ip;
    // ParsePrefix insists on a length, so /0 is added to satisfy it. OnLink does not read the
    // sender's prefix.
    ASSERT_TRUE(ParsePrefix(std::string(c.sender) + "/0", &ip)) << c.sender;
    EXPECT_EQ(OnLink(ip, c.ifindex, all), c.on_link) << c.sender << " on " << c.ifindex;
  }
}

// Covers a missing slash, a length too large for either family, a bad address, and lengths that
// are empty, negative or not purely digits.
TEST(InterfacesTest, ParsePrefixRefusesMalformedText) {
  IfAddress a;
  for (const char* bad :
       {"", "192.168.1.1", "192.168.1.1/33", "::1/129", "x/24", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/2a"}) {
    EXPECT_FALSE(ParsePrefix(bad, &a)) << bad;
  }
  ASSERT_TRUE(ParsePrefix("2001:db8::1/64", &a));
  EXPECT_EQ(a.PrefixForm(), "2001:db8::1/64");
}

TEST(InterfacesTest, SystemListHasLoopback) {
  bool found = false;
  for (const auto& ifc : ListInterfaces()) {
    if (ifc.loopback) {
      found = true;
      // if_nametoindex returns 0 on failure, so a positive index shows that the lookup worked.
      EXPECT_GT(ifc.index, 0);
    }
  }
  EXPECT_TRUE(found);
}

// The lone dot is empty once its trailing dot is removed, so it gives no names, just like the
// empty text.
TEST(InterfacesTest, HostNamesAsTheDaemonAnnouncesThem) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"vm", {"vm", "vm.local"}},
      {"NAS.example.com.", {"nas.example.com", "nas", "nas.local"}},
      {"vm.local", {"vm.local", "vm"}},
      {" box \n", {"box", "box.local"}},
      {"", {}},
      {".", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostNames(in), want) << in;
}

}  // namespace
}  // namespace luram::discovery
