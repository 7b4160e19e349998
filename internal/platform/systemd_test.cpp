// The systemd binding over a scripted systemctl and a root of the test's
// own making.
#include "internal/platform/systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/platform/fake_env_test.h"
#include "internal/platform/fake_launcher_test.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::platform::systemd {
namespace {

namespace fs = std::filesystem;

// Answers systemctl's questions from a table of verb to (status, output).
std::function<base::Result<Outcome>(const Command&)> Answers(std::map<std::string, Outcome> by_verb) {
  return [by_verb](const Command& cmd) -> base::Result<Outcome> {
    for (const auto& a : cmd.argv) {
      if (auto it = by_verb.find(a); it != by_verb.end()) return it->second;
    }
    return Outcome{};
  };
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsePortableDefaults();
    testutil::TempDir root;
    if (c.runs) fs::create_directories(root.Path() + "/run/systemd/system");
    if (c.unit_dir) {
      fs::create_directories(root.Path() + c.unit_dir);
      testutil::WriteFile(root.Path() + c.unit_dir + "/luram-server.service", "[Unit]\n");
    }
    auto launcher = std::make_shared<FakeLauncher>();
    launcher->on_run = Answers({{"is-enabled", Outcome{0, "enabled\n"}}});
    EXPECT_EQ(BindWhereInstalled(root.Path(), launcher), c.bound);
    AutostartState s = Autostart();
    EXPECT_EQ(s.enabled, c.bound);
    EXPECT_EQ(s.how, "autostart.how.linux");
    EXPECT_EQ(base::Is(ServiceControl(true), ErrStartupManaged()), !c.bound);
  }
  UsePortableDefaults();
}

TEST(SystemctlTest, ArgumentVectorsAndTheirAnswers) {
  auto launcher = std::make_shared<FakeLauncher>();
  bool root = false;
  Systemctl ctl(launcher, [&] { return root; });

  struct Case {
    Outcome answer;
    bool enabled;
  } reads[] = {{{0, "enabled\n"}, true}, {{1, "disabled\n"}, false}, {{1, "masked"}, false}, {{4, ""}, false}};
  for (const Case& c : reads) {
    launcher->on_run = Answers({{"is-enabled", c.answer}});
    AutostartState s = ctl.Autostart();
    EXPECT_EQ(s.enabled, c.enabled) << c.answer.output;
    EXPECT_EQ(s.scope, "boot");
    EXPECT_FALSE(s.supported) << "only root may change the unit";
  }
  root = true;
  EXPECT_TRUE(ctl.Autostart().supported);
  launcher->on_run = [](const Command&) -> base::Result<Outcome> { return base::Fail(base::Errorf("exec: \"systemctl\": executable file not found in $PATH")); };
  EXPECT_FALSE(ctl.Autostart().enabled);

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
  launcher->on_run = Answers({{"start", Outcome{1, "Failed to start luram-server.service: Access denied\n"}}});
  EXPECT_EQ(ctl.ServiceControl(true).Message(),
            "systemctl --no-ask-password start luram-server.service: exit status 1: Failed to start "
            "luram-server.service: Access denied");
}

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
    Systemctl(launcher, [] { return false; }).EnsureServiceRunning();
    auto lines = launcher->Lines();
    EXPECT_EQ(lines.back() == "run systemctl --no-ask-password start luram-server.service", c.started)
        << lines.back();
  }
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
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  {
    testutil::ScopedEnv socket_env("NOTIFY_SOCKET", path);
    NotifyServiceManager("READY=1");
  }
  char buf[64] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
  UsePortableDefaults();
}

}  // namespace
}  // namespace luram::platform::systemd
