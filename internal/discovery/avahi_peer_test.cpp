// End to end with an independent mDNS implementation: the server in one
// network namespace, avahi-daemon and avahi-browse in a peer namespace
// joined to it by a veth pair, and a UDP probe across it. Needs root (the
// daemon sets up its runtime folder as its own user) and the avahi tools;
// skips with the reason otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/discovery/discovery.h"
#include "internal/testutil/command.h"
#include "internal/testutil/tempdir.h"

namespace luram::discovery {
namespace {

std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    pos = end + 1;
  }
  return lines;
}

TEST(AvahiPeerTest, PeerBrowsesTheServiceOnItsInterfaceAndProbesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: avahi-daemon cannot run in a user namespace";
  if (testutil::RunCommand("command -v avahi-daemon && command -v avahi-browse && "
                           "command -v dbus-daemon && command -v nsenter").status != 0) {
    GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus missing (scripts/install-deps)";
  }
  if (testutil::RunCommand("unshare -fpnm --mount-proc true").status != 0) {
    GTEST_SKIP() << "namespaces cannot be made here (unshare -fpnm)";
  }
  testutil::TempDir dir;
  auto r = testutil::RunCommand("timeout --kill-after=5 90 unshare -fpnm --mount-proc "
                                "--propagation private bash internal/discovery/testdata/avahi_peer.sh " +
                                std::string(LURAM_DISCOVERY_HELPER) + " " + dir.Path());
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NE(r.output.find("DONE"), std::string::npos) << r.output;

  auto browsed = Lines(r.output, "BROWSE: ");
  ASSERT_GE(browsed.size(), 2u) << r.output;
  // "=;eth0;IPv4;Den\032\040a1b2\041;_luram-server._tcp;local;host;10.77.0.2;47820;"fp=..." ..."
  const std::string& first = browsed.front();
  EXPECT_TRUE(first.starts_with("=;eth0;IPv4;Den\\032\\040a1b2\\041;_luram-server._tcp;local;"))
      << first;
  EXPECT_NE(first.find("-luram.local;10.77.0.2;47820;"), std::string::npos) << first;
  for (const char* txt : {"\"sid=a1b2c3d4e5f6\"", "\"name=Den\"", "\"v=1\"", "\"pair=0\"",
                          "\"fp=0123456789abcdef\""}) {
    EXPECT_NE(first.find(txt), std::string::npos) << txt << " in " << first;
  }
  for (const auto& line : browsed) EXPECT_EQ(line.find("172.17."), std::string::npos) << line;
  EXPECT_NE(browsed.back().find("\"pair=1\""), std::string::npos) << r.output;

  auto probe = Lines(r.output, "PROBE: ");
  ASSERT_EQ(probe.size(), 1u) << r.output;
  EXPECT_EQ(probe[0],
            R"({"sid":"a1b2c3d4e5f6","name":"Den","v":1,"pair":false,"fp":"0123456789abcdef","port":47820,"platform":"linux"})");
}

}  // namespace
}  // namespace luram::discovery
