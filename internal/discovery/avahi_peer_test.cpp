// End to end through real Avahi daemons: the server announces through the
// avahi-daemon of its own namespace, and a peer namespace on the same veth
// link browses with its own daemon, asks the server's daemon directly,
// probes the UDP responder, and watches the server's daemon stop and come
// back. Needs root (the daemons set up their runtime folders as their own
// users), namespaces and the avahi and dbus tools; skips with the reason
// otherwise. Nothing runs outside the namespaces the test makes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/discovery/discovery.h"
#include "internal/testutil/command.h"
#include "internal/testutil/tempdir.h"

namespace luram::discovery {
namespace {

std::vector<std::string> Lines(const std::string& out, const std::string& tag) {
  std::string prefix = tag + ": ";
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

std::string One(const std::string& out, const std::string& tag) {
  auto lines = Lines(out, tag);
  EXPECT_EQ(lines.size(), 1u) << tag << " in\n" << out;
  return lines.empty() ? "" : lines[0];
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

TEST(AvahiEndToEndTest, AnnouncesThroughTheHostDaemonAndCoexistsWithIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: avahi-daemon cannot run in a user namespace";
  if (testutil::RunCommand("command -v avahi-daemon && command -v avahi-browse && "
                           "command -v dbus-daemon && command -v nsenter")
          .status != 0) {
    GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus missing (scripts/install-deps)";
  }
  if (testutil::RunCommand("unshare -fpnmu --mount-proc true").status != 0) {
    GTEST_SKIP() << "namespaces cannot be made here (unshare -fpnmu)";
  }
  testutil::TempDir dir;
  auto r = testutil::RunCommand(
      "timeout --kill-after=5 150 unshare -fpnmu --mount-proc "
      "--propagation private bash internal/discovery/testdata/avahi_e2e.sh " +
      std::string(LURAM_DISCOVERY_HELPER) + " " + dir.Path());
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NE(r.output.find("DONE"), std::string::npos) << r.output;
  const std::string& out = r.output;

  // Registered through the server's daemon: its host name in the SRV
  // record, announced on eth0 only (not on the docker0 bridge).
  auto browsed = Lines(out, "BROWSE");
  ASSERT_FALSE(browsed.empty()) << out;
  const std::string& first = browsed.front();
  EXPECT_TRUE(
      first.starts_with("=;eth0;IPv4;Den\\032\\040a1b2\\041;_luram-server._tcp;local;"
                        "luram-srv.local;10.77.0.2;47820;"))
      << first;
  for (const char* txt : {"\"sid=a1b2c3d4e5f6\"", "\"name=Den\"", "\"v=1\"", "\"pair=0\"", "\"fp=0123456789abcdef\""}) {
    EXPECT_NE(first.find(txt), std::string::npos) << txt << " in " << first;
  }
  for (const auto& line : Lines(out, "BROWSE")) EXPECT_EQ(line.find("172.17."), std::string::npos) << line;

  // The five TXT strings in their order on the wire, and the daemon's own
  // host name still answered to a direct question while we announce.
  EXPECT_EQ(One(out, "TXT"), "sid=a1b2c3d4e5f6|name=Den|v=1|pair=0|fp=0123456789abcdef");
  EXPECT_EQ(One(out, "HOST"), "10.77.0.2");

  const std::string info =
      R"({"sid":"a1b2c3d4e5f6","name":"Den","v":1,"pair":false,"fp":"0123456789abcdef","port":47820,"platform":"linux"})";
  EXPECT_EQ(One(out, "PROBE"), info);
  // A sender one router away reaches the server but gets no answer.
  EXPECT_EQ(One(out, "FARROUTE"), "refused");
  EXPECT_EQ(One(out, "FAR"), "none");

  EXPECT_TRUE(AnyStartsWith(Lines(out, "PAIRED"), "=;eth0;IPv4;Den\\032\\040a1b2\\041;")) << out;
  for (const auto& line : Lines(out, "PAIRED")) {
    if (line.starts_with("=;eth0;IPv4;Den\\032\\040a1b2\\041;")) {
      EXPECT_NE(line.find("\"pair=1\""), std::string::npos) << line;
    }
  }
  // A second server of the same name on the same host moves on to "#2".
  EXPECT_TRUE(AnyStartsWith(Lines(out, "SECOND"), "=;eth0;IPv4;Den\\032\\040a1b2\\041\\032\\0352;")) << out;

  // Without the daemon mDNS is down and the UDP probe still answers; with
  // it back the announcement returns.
  std::string down = One(out, "DOWN");
  EXPECT_NE(down.find(R"("mdns":false)"), std::string::npos) << down;
  EXPECT_NE(down.find(R"("udp":true)"), std::string::npos) << down;
  EXPECT_NE(down.find(R"("lastError":"mdns: avahi: Daemon not running")"), std::string::npos) << down;
  std::string paired = info;
  paired.replace(paired.find(R"("pair":false)"), 12, R"("pair":true)");
  EXPECT_EQ(One(out, "PROBEDOWN"), paired);
  EXPECT_NE(One(out, "UP").find(R"("mdns":true)"), std::string::npos) << out;
  EXPECT_TRUE(AnyStartsWith(Lines(out, "BACK"), "=;eth0;IPv4;Den\\032\\040a1b2\\041;")) << out;
  EXPECT_EQ(One(out, "GONE"), "yes");
}

}  // namespace
}  // namespace luram::discovery
