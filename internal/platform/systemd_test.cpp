// The systemd binding over a scripted systemctl and a root of the test's
// own making.
#include "internal/platform/systemd.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/fake_env_test.h"
#include "internal/platform/fake_launcher_test.h"
#include "internal/testutil/command.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::platform::systemd {
namespace {

namespace fs = std::filesystem;

// Answers systemctl's questions from a table of verb to (status, output).
std::function<base::Result<Outcome>(const Command&)> Answers(std::map<std::string, Outcome> by_verb) {
  // The words of the command are tried in order and the first one that is a key wins, so a verb is
  // found even behind options such as --no-ask-password. A command without a scripted word gets a
  // default Outcome, so a test lists only the answers it cares about.
  return [by_verb](const Command& cmd) -> base::Result<Outcome> {
    for (const auto& a : cmd.argv) {
      if (auto it = by_verb.find(a); it != by_verb.end()) return it->second;
    }
    return Outcome{};
  };
}

// Binding needs both signs at once: the /run/systemd/system folder of a running systemd and a unit
// file in one of three unit folders. The third case has the unit alone, the second systemd alone,
// and both must stay unbound.
TEST(SystemdDetectTest, OnlyARunningSystemdWithTheUnitBinds) {
  struct Case {
    const char* name;
    bool runs;
    const char* unit_dir;  // nullptr: no unit
    bool bound;
  } cases[] = {
      {"no systemd, no unit", false, nullptr, false},
      {"systemd without the unit", true, nullptr, false},
      {"the unit without systemd (a container)", false, "/usr/lib/systemd/system", false},
      {"package unit", true, "/usr/lib/systemd/system", true},
      {"local install", true, "/usr/local/lib/systemd/system", true},
      {"administrator's unit", true, "/etc/systemd/system", true},
  };
  // No bus: the state comes from the scripted systemctl.
  testutil::TempDir no_bus;
  // The address names a socket that is not there, so the connection fails on a machine with a real
  // system bus as well. Without it the answers could come from that machine's own manager.
  testutil::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + no_bus.Path() + "/none");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The binding is shared by the whole process. Each case starts from the portable one, or an
    // earlier bound case would still answer in a later unbound one.
    UsePortableDefaults();
    testutil::TempDir root;
    if (c.runs) fs::create_directories(root.Path() + "/run/systemd/system");
    if (c.unit_dir) {
      fs::create_directories(root.Path() + c.unit_dir);
      testutil::WriteFile(root.Path() + c.unit_dir + "/luram-server.service", "[Unit]\n");
    }
    auto launcher = std::make_shared<FakeLauncher>();
    // systemctl says enabled in every case, so enabled can only be false below because nobody
    // asked it.
    launcher->on_run = Answers({{"is-enabled", Outcome{0, "enabled\n"}}});
    EXPECT_EQ(BindWhereInstalled(root.Path(), launcher), c.bound);
    AutostartState s = Autostart();
    EXPECT_EQ(s.enabled, c.bound);
    EXPECT_EQ(s.how, "autostart.how.linux");
    // When bound, the start command has no scripted answer and gets the default Outcome, which is
    // not the managed-startup error. When unbound, that error is the expected reply.
    EXPECT_EQ(base::Is(ServiceControl(true), ErrStartupManaged()), !c.bound);
  }
  UsePortableDefaults();
}

// Stands in for the bus lookup and never has an answer, which forces Systemctl to run the
// systemctl program.
std::optional<std::string> NoBus(std::string_view) { return std::nullopt; }

TEST(SystemctlTest, ArgumentVectorsAndTheirAnswers) {
  auto launcher = std::make_shared<FakeLauncher>();
  bool root = false;
  // The callback holds root by reference, so setting the variable later changes what the same ctl
  // object sees on its next call.
  Systemctl ctl(
      launcher, [&] { return root; }, NoBus);

  struct Case {
    Outcome answer;
    bool enabled;
  } reads[] = {{{0, "enabled\n"}, true}, {{1, "disabled\n"}, false}, {{1, "masked"}, false}, {{4, ""}, false}};
  // Only the first answer, status 0 with "enabled", counts as enabled. The others, including
  // status 4 with no output, read as not enabled instead of as an error.
  for (const Case& c : reads) {
    launcher->on_run = Answers({{"is-enabled", c.answer}});
    AutostartState s = ctl.Autostart();
    EXPECT_EQ(s.enabled, c.enabled) << c.answer.output;
    EXPECT_EQ(s.scope, "boot");
    EXPECT_FALSE(s.supported) << "only root may change the unit";
  }
  root = true;
  EXPECT_TRUE(ctl.Autostart().supported);
  // Here the program cannot be started at all, which arrives as a failed Result and not as an exit
  // status. Autostart has no way to return an error, so it has to report not enabled.
  launcher->on_run = [](const Command&) -> base::Result<Outcome> {
    return base::Fail(base::Errorf("exec: \"systemctl\": executable file not found in $PATH"));
  };
  EXPECT_FALSE(ctl.Autostart().enabled);

  // The reads above were recorded too, so the list is emptied before the exact comparison below.
  // An Error converts to true when it holds one, so each EXPECT_FALSE here expects success.
  launcher->calls.clear();
  launcher->on_run = nullptr;
  EXPECT_FALSE(ctl.SetAutostart(true));
  EXPECT_FALSE(ctl.SetAutostart(false));
  EXPECT_FALSE(ctl.ServiceControl(true));
  EXPECT_FALSE(ctl.ServiceControl(false));
  EXPECT_EQ(launcher->Lines(), (std::vector<std::string>{
                                   "run systemctl --no-ask-password enable luram-server.service",
                                   "run systemctl --no-ask-password disable luram-server.service",
                                   "run systemctl --no-ask-password start luram-server.service",
                                   "run systemctl --no-ask-password stop luram-server.service",
                               }));
  // The message is built from the command line, the exit status and the output, and the output's
  // final newline must be gone.
  launcher->on_run = Answers({{"start", Outcome{1, "Failed to start luram-server.service: Access denied\n"}}});
  EXPECT_EQ(ctl.ServiceControl(true).Message(),
            "systemctl --no-ask-password start luram-server.service: exit status 1: Failed to start "
            "luram-server.service: Access denied");
}

// A start is expected only when is-enabled succeeds and is-active does not. A failed unit exits
// with 3 just like an inactive one, so it is started as well, while a disabled unit is left alone.
TEST(SystemctlTest, EnsureRunningStartsOnlyAnEnabledInactiveUnit) {
  struct Case {
    const char* name;
    Outcome enabled, active;
    bool started;
  } cases[] = {
      {"enabled, inactive", {0, "enabled\n"}, {3, "inactive\n"}, true},
      {"enabled, failed", {0, "enabled\n"}, {3, "failed\n"}, true},
      {"enabled, active", {0, "enabled\n"}, {0, "active\n"}, false},
      {"disabled, inactive", {1, "disabled\n"}, {3, "inactive\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto launcher = std::make_shared<FakeLauncher>();
    launcher->on_run = Answers({{"is-enabled", c.enabled}, {"is-active", c.active}});
    Systemctl(
        launcher, [] { return false; }, NoBus)
        .EnsureServiceRunning();
    auto lines = launcher->Lines();
    // Only the last command is compared. In the cases without a start it is one of the questions,
    // so at least one command must have been recorded.
    EXPECT_EQ(lines.back() == "run systemctl --no-ask-password start luram-server.service", c.started) << lines.back();
  }
}

// systemd's manager on a bus of the test's own: it owns the manager's name
// and answers GetUnitFileState from a table, counting the questions.
class FakeManager {
 public:
  // The steps depend on each other: the configuration must be on disk before the daemon reads it,
  // the daemon must listen before the client connects, and the loop thread starts last, when bus_
  // is set.
  explicit FakeManager(std::map<std::string, std::string> states) : states_(std::move(states)) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the daemon opens the file.
    std::ofstream(dir_.Join("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << dir_.Path() << "/bus</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    // With --fork the command returns while the daemon runs on, and --print-pid leaves its process
    // number in the output, which the destructor needs to stop it.
    auto started = testutil::RunCommand("dbus-daemon --config-file=" + dir_.Join("bus.conf") + " --fork --print-pid");
    EXPECT_EQ(started.status, 0) << started.output;
    daemon_ = started.status == 0 ? static_cast<pid_t>(std::stol(started.output)) : -1;
    address_ = "unix:path=" + dir_.Join("bus");
    sd_bus* bus = nullptr;
    // The chain ends at the first failing call. The method table is added before the name is
    // requested, so whoever finds the name on the bus also finds the method.
    bool ok = ::sd_bus_new(&bus) >= 0 && ::sd_bus_set_address(bus, address_.c_str()) >= 0 &&
              ::sd_bus_set_bus_client(bus, 1) >= 0 && ::sd_bus_start(bus) >= 0 &&
              ::sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                         kVtable, this) >= 0 &&
              ::sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) >= 0;
    EXPECT_TRUE(ok) << "the fake manager is on the bus";
    bus_ = bus;
    loop_ = std::thread([this] {
      // A positive result means something was handled and more may be queued, so the wait is
      // skipped. The wait lasts at most 20,000 microseconds, so stop_ is noticed within about 20
      // ms.
      while (!stop_) {
        if (::sd_bus_process(bus_, nullptr) > 0) continue;
        ::sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeManager() {
    // The thread has to be joined before the bus is closed, because a bus object must not be used
    // from two threads at once. The daemon goes last, after the connection to it.
    stop_ = true;
    loop_.join();
    ::sd_bus_flush_close_unref(bus_);
    // The check matters because kill with -1 would signal every process the user may signal.
    if (daemon_ > 0) ::kill(daemon_, SIGTERM);
  }
  const std::string& address() const { return address_; }
  int asked() const { return asked_; }

 private:
  // Runs on the loop thread; self is the pointer given with the method table. A negative return
  // makes sd-bus send an error reply, and name points into the message, so it is used only while m
  // lives.
  static int GetUnitFileState(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto* f = static_cast<FakeManager*>(self);
    const char* name = nullptr;
    if (int r = ::sd_bus_message_read(m, "s", &name); r < 0) return r;
    // Counted before the lookup, so questions about an unknown unit are counted too.
    ++f->asked_;
    auto it = f->states_.find(name);
    if (it == f->states_.end()) {
      return ::sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit file %s does not exist.", name);
    }
    return ::sd_bus_reply_method_return(m, "s", it->second.c_str());
  }
  // Takes one string and returns one string. The unprivileged flag lets a caller without root ask,
  // and the table is static because the bus keeps using it after registration.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetUnitFileState", "s", "s", GetUnitFileState, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  testutil::TempDir dir_;
  std::map<std::string, std::string> states_;
  std::string address_;
  pid_t daemon_ = -1;
  sd_bus* bus_ = nullptr;
  // stop_ is written by the test's thread and read by the loop, asked_ the other way round, hence
  // the atomics.
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread loop_;
};

TEST(SystemctlTest, TheUnitsStateComesFromTheManagerOverTheBus) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> states;
    bool enabled;
  } cases[] = {
      {"enabled", {{"luram-server.service", "enabled"}}, true},
      {"disabled", {{"luram-server.service", "disabled"}}, false},
      {"masked", {{"luram-server.service", "masked"}}, false},
      {"no such unit: the manager's error", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager manager(c.states);
    testutil::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", manager.address());
    auto launcher = std::make_shared<FakeLauncher>();
    // systemctl would say the opposite: the answer is the manager's.
    launcher->on_run = Answers({{"is-enabled", c.enabled ? Outcome{1, "disabled\n"} : Outcome{0, "enabled\n"}}});
    // Without a third argument the real bus lookup is used, which finds the fake manager through
    // the environment variable.
    Systemctl ctl(launcher, [] { return false; });
    // Three calls must give three questions, so an answer kept from an earlier call would fail the
    // count.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ctl.Autostart().enabled, c.enabled);
    EXPECT_EQ(manager.asked(), 3);
    EXPECT_TRUE(launcher->Lines().empty()) << "no program is started to ask";
  }
  // Where the bus cannot be reached, systemctl answers.
  testutil::TempDir no_bus;
  testutil::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + no_bus.Path() + "/none");
  auto launcher = std::make_shared<FakeLauncher>();
  launcher->on_run = Answers({{"is-enabled", Outcome{0, "enabled\n"}}});
  EXPECT_TRUE(Systemctl(launcher, [] { return false; }).Autostart().enabled);
  // The question is sent without --no-ask-password, unlike the commands that change or start the
  // unit.
  EXPECT_EQ(launcher->Lines(), std::vector<std::string>{"run systemctl is-enabled luram-server.service"});
}

TEST(LinuxBindingTest, InstallPointsToThePackageAndNotifyReachesTheSocket) {
  FakeEnv env;
  BindLinux(env.Func(), "/nonexistent-root");
  const char* want = "not available on this platform: install Luram Server with its package (see the README)";
  EXPECT_EQ(Install(InstallOptions{}).Message(), want);
  EXPECT_EQ(Uninstall(true).Message(), want);
  EXPECT_TRUE(base::Is(SetAutostart(true), ErrStartupManaged()));

  testutil::TempDir dir;
  const std::string path = dir.Join("notify");
  // A datagram socket keeps message borders, so one receive returns exactly one notification.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter, so that the zeroed address keeps a terminating zero after the copied path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  {
    testutil::ScopedEnv socket_env("NOTIFY_SOCKET", path);
    NotifyServiceManager("READY=1");
  }
  char buf[64] = {};
  // A local datagram is queued by the time the sender returns, so there is no need to wait. If
  // nothing was sent, n is -1 and the comparison fails on an empty string instead of hanging.
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
  // Puts the portable binding back for the tests that run later in this process.
  UsePortableDefaults();
}

}  // namespace
}  // namespace luram::platform::systemd
