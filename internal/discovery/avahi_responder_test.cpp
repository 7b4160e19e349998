// The Avahi responder where no daemon can be reached: it refuses at once,
// with the text the status shows, and never waits. The bus it talks to is a
// private one the test starts (or none at all), never the host's.
#include "internal/discovery/avahi_responder.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "internal/base/context.h"
#include "internal/testutil/command.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::discovery {
namespace {

using namespace std::chrono_literals;

// Passes Register's own checks as it stands, so a case that spoils one field fails for that field
// alone. Index 2 only has to be above 0: no daemon is reached in these tests, so no such interface
// need exist.
Announcement Sample() {
  Announcement a;
  a.instance = "Den (a1b2)";
  a.service = "_luram-server._tcp";
  a.domain = "local.";
  a.port = 47820;
  a.txt = {"sid=a1b2c3d4", "name=Den", "v=1", "pair=0", "fp=0123456789abcdef"};
  Interface eth0;
  eth0.name = "eth0";
  eth0.index = 2;
  a.interfaces = {eth0};
  return a;
}

// Register runs its checks before it starts the event loop or connects. The bus path leads
// nowhere, so a check moved behind the connection would yield an "avahi: " error and fail the
// comparison. The long TXT case is "name=" plus 300 bytes, 305 in all against a limit of 255.
TEST(AvahiResponderTest, RefusesWhatItCannotAnnounceBeforeAskingTheDaemon) {
  testutil::TempDir dir;
  testutil::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.Path() + "/no-bus");
  auto responder = NewAvahiResponder();
  struct Case {
    const char* what;
    void (*change)(Announcement&);
    const char* error;
  } cases[] = {
      {"no interface", [](Announcement& a) { a.interfaces.clear(); }, "no usable network interface"},
      {"no interface index", [](Announcement& a) { a.interfaces[0].index = 0; }, "no usable network interface"},
      {"port 0", [](Announcement& a) { a.port = 0; }, "port 0 out of range"},
      {"long TXT", [](Announcement& a) { a.txt[1] = "name=" + std::string(300, 'n'); },
       "TXT string longer than 255 bytes"},
  };
  // A fresh sample per case keeps the changes apart: after the first case has cleared the
  // interfaces, the second would otherwise index an empty vector.
  for (const auto& c : cases) {
    Announcement a = Sample();
    c.change(a);
    auto reg = responder->Register(base::Context::Background(), a);
    ASSERT_FALSE(reg) << c.what;
    EXPECT_EQ(reg.error().Message(), c.error) << c.what;
  }
}

TEST(AvahiResponderTest, WithoutADaemonRegisterAndBrowseFailAtOnce) {
  if (testutil::RunCommand("command -v dbus-daemon").status != 0) {
    GTEST_SKIP() << "dbus-daemon missing (scripts/install-deps)";
  }
  // A bus of our own on which nobody owns Avahi's name.
  testutil::TempDir dir;
  std::ofstream(dir.Path() + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << dir.Path() << "/bus</listen><auth>EXTERNAL</auth>"
      << "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
  auto started = testutil::RunCommand("dbus-daemon --config-file=" + dir.Path() + "/bus.conf --fork --print-pid");
  ASSERT_EQ(started.status, 0) << started.output;
  pid_t bus_pid = static_cast<pid_t>(std::stol(started.output));
  // Declared after the directory and so destroyed before it: the bus is told to stop before its
  // socket's directory goes. The destructor also runs when a failed ASSERT returns early.
  struct Stop {
    pid_t pid;
    ~Stop() { kill(pid, SIGTERM); }
  } stop{bus_pid};
  testutil::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.Path() + "/bus");

  auto responder = NewAvahiResponder();
  auto t0 = std::chrono::steady_clock::now();
  auto reg = responder->Register(base::Context::Background(), Sample());
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "avahi: Daemon not running");

  base::Queue<BrowseEntry> out(4);
  // A Browse that got past connecting would sit until this context ends at 10 s and break the 5 s
  // limit below. A Register that waited out its default establish_timeout of 5 s would break it
  // too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::Error err = responder->Browse(ctx, "_luram-server._tcp", "local.", &out);
  EXPECT_EQ(err.Message(), "avahi: Daemon not running");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  cancel();
}

// Here even the connection to the bus fails. The wording after the prefix comes from
// avahi_strerror and is left open.
TEST(AvahiResponderTest, NoBusAtAllIsAFailureToo) {
  testutil::TempDir dir;
  testutil::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.Path() + "/no-bus");
  auto reg = NewAvahiResponder()->Register(base::Context::Background(), Sample());
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().Message().starts_with("avahi: ")) << reg.error().Message();
}

}  // namespace
}  // namespace luram::discovery
