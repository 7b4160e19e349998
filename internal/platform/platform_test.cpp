/*
 * Checks the platform hooks first with their portable defaults and then under the Linux binding,
 * together with the path and switch helpers and the JSON form of AutostartState. The hooks are
 * process-wide variables, so a test that reads them first puts a known binding in place, and the
 * Linux tests that bind them restore the defaults at their end. Variables come from a FakeEnv and
 * folders from a root the test chooses, which keeps the machine's own settings out of the answers.
 * Waiting for a process is tried on real forked children.
 */
#include "internal/platform/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/platform/autostart_json.h"
#include "internal/platform/fake_env_test.h"
#include "internal/testutil/tempdir.h"

namespace luram::platform {
namespace {

// A root without systemd: the start-up hooks stay portable on any machine.
constexpr const char* kNoSystemdRoot = "/nonexistent-root";

using namespace std::chrono_literals;

TEST(PortableDefaultsTest, RunAnywhereAnswers) {
  UsePortableDefaults();
  EXPECT_EQ(DefaultDataDir(), "./data");
  EXPECT_EQ(DefaultRecordingsDir(), "./recordings");
  EXPECT_EQ(HostName(), "Luram Server");
  EXPECT_EQ(PlatformName(), "linux");
  EXPECT_FALSE(OnBattery());
  EXPECT_FALSE(IsService());
  ReleaseFunc release = InhibitSleep("recording");
  // Calling an empty std::function throws, so the test stops here rather than at the calls below.
  ASSERT_TRUE(release);
  release();
  // A release acts on its first call only; a repeated one has to pass without effect.
  release();
  // Process 1 lives as long as the system, so a default that really waited would hold the test for
  // the full 10 s.
  WaitProcessExit(1, 10s);  // returns at once

  AutostartState a = Autostart();
  EXPECT_FALSE(a.supported);
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.scope, "");
  EXPECT_EQ(a.how, "autostart.how.linux");

  // A separate error with the same words: it would match if base::Is compared texts.
  base::Error same_text = base::Errorf("start-up is managed outside the server on this platform");
  for (const base::Error& err : {SetAutostart(true), SetAutostart(false), ServiceControl(true)}) {
    EXPECT_TRUE(base::Is(err, ErrStartupManaged()));
    EXPECT_FALSE(base::Is(err, same_text)) << "told apart by identity, not text";
    EXPECT_EQ(err.Message(), same_text.Message());
  }
  EXPECT_TRUE(Install(InstallOptions{}).ok());
  EXPECT_TRUE(Uninstall(true).ok());
}

TEST(PortableDefaultsTest, RunTrayWaitsForTheContext) {
  UsePortableDefaults();
  base::Context bg;
  auto [ctx, cancel] = base::WithCancel(bg);
  std::atomic<bool> cancelled{false};
  base::Thread canceller("canceller", [&, cancel = cancel] {
    base::SleepFor(bg, 30ms);
    // Set before cancel(), because RunTray may return the moment the context ends; the other way
    // round the check below could still read false.
    cancelled = true;
    cancel();
  });
  EXPECT_TRUE(RunTray(ctx, TrayHooks{}).ok());
  EXPECT_TRUE(cancelled) << "returned only once the context ended";
}

// A child that exits when its pipe closes, so the test decides when.
struct Child {
  pid_t pid = -1;
  // Write end of the pipe, held by the test; -1 once closed, so that the destructor does not close
  // it again.
  int release = -1;
  Child() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      // The child inherits a copy of the write end. Left open, it would keep its own read from
      // ever seeing the end of the pipe.
      close(fds[1]);
      char c;
      // Blocks until the test closes the write end, then returns 0.
      [[maybe_unused]] auto n = read(fds[0], &c, 1);
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // program.
      _exit(0);
    }
    close(fds[0]);
    release = fds[1];
  }
  // With WNOHANG, waitpid gives 0 while the child runs. Once it has ended, the call returns its
  // pid and reaps it, and later calls give -1; both count as not alive.
  bool Alive() { return waitpid(pid, nullptr, WNOHANG) == 0; }
  ~Child() {
    // Closing comes before the blocking waitpid, which would otherwise wait for a child that
    // nobody has released.
    if (release >= 0) close(release);
    waitpid(pid, nullptr, 0);
  }
};

TEST(LinuxBindingTest, WaitProcessExitWaitsForTheProcessOrTheTimeout) {
  {
    // The inner scope ends and reaps this child before the second one is forked.
    Child child;
    LinuxWaitProcessExit(static_cast<uint32_t>(child.pid), 50ms);
    EXPECT_TRUE(child.Alive()) << "the timeout ends the wait";
  }
  Child child;
  base::Thread releaser("releaser", [&] {
    base::SleepFor(base::Context(), 50ms);
    close(child.release);
    child.release = -1;
  });
  // The release comes after about 50 ms, so the 15 s limit only matters if the end of the process
  // goes unnoticed.
  LinuxWaitProcessExit(static_cast<uint32_t>(child.pid), 15s);
  // The releaser writes child.release; joining it orders that write before the destructor's read.
  releaser.Join();
  // Alive() also reaps the child, which the last wait below relies on: its pid then no longer
  // names a process of this test.
  EXPECT_FALSE(child.Alive()) << "returned before the process ended";
  // An ended and reaped process returns at once.
  LinuxWaitProcessExit(static_cast<uint32_t>(child.pid), 15s);
}

// A laptop's power supplies in a sysfs tree of the test's own.
TEST(LinuxBindingTest, OnBatteryReadsThePowerSupplies) {
  struct Supply {
    std::string name, type;
    const char* online;  // nullptr: no such attribute
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    // A mains supply at 0 gives true, but a USB supply at 1 beside it turns that to false. A
    // battery without any mains entry also gives false.
    bool on_battery;
  } cases[] = {
      {"no power supplies (a desktop)", {}, false},
      {"a battery and no mains", {{"BAT0", "Battery", nullptr}}, false},
      {"on mains", {{"AC", "Mains", "1\n"}, {"BAT0", "Battery", nullptr}}, false},
      {"mains unplugged", {{"AC", "Mains", "0\n"}, {"BAT0", "Battery", nullptr}}, true},
      {"unplugged, but powered over USB-C",
       {{"AC", "Mains", "0\n"}, {"BAT0", "Battery", nullptr}, {"ucsi-source-psy-1", "USB", "1\n"}},
       false},
      {"unplugged, an idle USB port", {{"ADP1", "Mains", "0\n"}, {"ucsi-source-psy-1", "USB", "0\n"}}, true},
      {"a mains supply whose state cannot be read", {{"AC", "Mains", nullptr}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    // Created even for the case without supplies, which therefore tests an empty folder and not a
    // missing one.
    std::filesystem::create_directories(root.Join("sys/class/power_supply"));
    for (const Supply& s : c.supplies) {
      std::string dir = root.Join("sys/class/power_supply/" + s.name);
      std::filesystem::create_directories(dir);
      // Sysfs attributes end in a line break, so the reader has to cope with "Mains\n".
      testutil::WriteFile(dir + "/type", s.type + "\n");
      if (s.online) testutil::WriteFile(dir + "/online", s.online);
    }
    FakeEnv env;
    BindLinux(env.Func(), root.Path());
    EXPECT_EQ(OnBattery(), c.on_battery);
  }
  UsePortableDefaults();
}

TEST(LinuxBindingTest, OverridesOverThePortableAnswers) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string data, recordings, host, platform;
  };
  // An overridden data folder is only trimmed, while the recordings folder derived from it is also
  // cleaned: "/srv/luram/" keeps its slash but gives "/srv/luram/recordings", and "./var/data"
  // gives "var/data/recordings".
  const Case cases[] = {
      {"nothing set", {}, "./data", "./recordings", "Luram Server", "linux"},
      {"data only: recordings below it",
       {{"LURAM_DATA", " /srv/luram/ \n"}},
       "/srv/luram/",
       "/srv/luram/recordings",
       "Luram Server",
       "linux"},
      {"both folders",
       {{"LURAM_DATA", "/d"}, {"LURAM_RECORDINGS", "/mnt/tv"}},
       "/d",
       "/mnt/tv",
       "Luram Server",
       "linux"},
      {"blank values count as unset",
       {{"LURAM_DATA", "  "}, {"LURAM_RECORDINGS", "\t"}, {"LURAM_NAME", "   "}, {"LURAM_PLATFORM", " "}},
       "./data",
       "./recordings",
       "Luram Server",
       "linux"},
      {"name and platform trimmed",
       {{"LURAM_NAME", "  Attic Box "}, {"LURAM_PLATFORM", "docker\n"}},
       "./data",
       "./recordings",
       "Attic Box",
       "docker"},
      {"relative data folder",
       {{"LURAM_DATA", "./var/data"}},
       "./var/data",
       "var/data/recordings",
       "Luram Server",
       "linux"},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    for (const auto& [k, v] : c.env) (*env.vars)[k] = v;
    BindLinux(env.Func(), kNoSystemdRoot);
    EXPECT_EQ(DefaultDataDir(), c.data) << c.name;
    EXPECT_EQ(DefaultRecordingsDir(), c.recordings) << c.name;
    EXPECT_EQ(HostName(), c.host) << c.name;
    EXPECT_EQ(PlatformName(), c.platform) << c.name;
  }

  FakeEnv env;
  BindLinux(env.Func(), kNoSystemdRoot);
  // Asking once before the variable is set would also expose an answer that was cached on first
  // use.
  EXPECT_EQ(HostName(), "Luram Server");
  (*env.vars)["LURAM_NAME"] = "Later";
  EXPECT_EQ(HostName(), "Later") << "read at every call";
  UsePortableDefaults();
}

TEST(AutostartJSONTest, KeyOrderOmissionAndRoundTrip) {
  AutostartState windows{true, true, "boot", "autostart.how.windows", "Runs at boot."};
  AutostartState portable;
  portable.how = "autostart.how.linux";
  struct Case {
    AutostartState s;
    // Both booleans are written even when false; empty strings are left out.
    std::string want;
  } cases[] = {
      {AutostartState{}, R"({"supported":false,"enabled":false})"},
      {portable, R"({"supported":false,"enabled":false,"how":"autostart.how.linux"})"},
      {windows,
       R"({"supported":true,"enabled":true,"scope":"boot","how":"autostart.how.windows","text":"Runs at boot."})"},
  };
  for (const Case& c : cases) {
    // ordered_json keeps the order of insertion. Plain json sorts its keys and would put "enabled"
    // before "supported".
    nlohmann::ordered_json j = c.s;
    EXPECT_EQ(j.dump(), c.want);
    AutostartState back = nlohmann::json::parse(c.want).get<AutostartState>();
    // AutostartState has no comparison operator, so writing it out again shows whether each field
    // survived, the omitted ones as empty strings.
    EXPECT_EQ(nlohmann::ordered_json(back).dump(), c.want);
  }
  nlohmann::ordered_json outer{{"autostart", windows}};
  EXPECT_EQ(outer["autostart"]["scope"], "boot");
}

TEST(JoinPathTest, JoinsAndCleans) {
  struct Case {
    char sep;
    std::vector<std::string> parts;
    // In "C:\a\.\b\..\" the "." goes and ".." takes "b" with it, leaving "C:\a". At a root ".."
    // has nothing to remove and is dropped, but a leading ".." of a relative path stays. A share
    // keeps its two leading backslashes.
    std::string want;
  } cases[] = {
      {'\\', {"D:\\srv", "recordings"}, "D:\\srv\\recordings"},
      {'\\', {"D:/srv/", "recordings"}, "D:\\srv\\recordings"},
      {'\\', {"C:\\ProgramData", "Luram Server", "data"}, "C:\\ProgramData\\Luram Server\\data"},
      {'\\', {"C:\\", "x"}, "C:\\x"},
      {'\\', {"C:\\a\\.\\b\\..\\", "c"}, "C:\\a\\c"},
      {'\\', {"\\\\nas\\share\\", "tv"}, "\\\\nas\\share\\tv"},
      {'\\', {"\\\\nas\\share"}, "\\\\nas\\share"},
      {'\\', {"C:\\..", "x"}, "C:\\x"},
      {'/', {"/srv/", "recordings"}, "/srv/recordings"},
      {'/', {"./data", "recordings"}, "data/recordings"},
      {'/', {"../up", "x"}, "../up/x"},
      {'/', {"a", "", "b"}, "a/b"},
      {'/', {"", ""}, ""},
      {'/', {"/", ".."}, "/"},
  };
  for (const Case& c : cases) {
    // The views borrow from c.parts, which outlives the call.
    std::vector<std::string_view> parts(c.parts.begin(), c.parts.end());
    EXPECT_EQ(JoinPath(c.sep, parts), c.want) << c.parts[0];
  }
}

TEST(EnvSwitchTest, OneOrTrueInAnyCase) {
  struct Case {
    std::string value;
    // The value is compared untrimmed, unlike Override, so " 1" is off.
    bool on;
  } cases[] = {
      {"1", true},  {"true", true}, {"TRUE", true}, {"True", true}, {"", false},
      {"0", false}, {"yes", false}, {"on", false},  {" 1", false},  {"truee", false},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    (*env.vars)["LURAM_X"] = c.value;
    EXPECT_EQ(EnvSwitch(env.Func(), "LURAM_X"), c.on) << c.value;
  }
  EXPECT_FALSE(EnvSwitch(FakeEnv{}.Func(), "LURAM_X"));
  // An empty lookup function has to count as unset, because calling it would throw.
  EXPECT_FALSE(EnvSwitch(Getenv(), "LURAM_X"));
}

}  // namespace
}  // namespace luram::platform
