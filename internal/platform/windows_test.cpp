/*
 * Runs Bindings against a made-up Windows: a map of environment variables and one fake that stands
 * in for the system, power and process interfaces at once. A test sets the fake's answers, calls a
 * binding and checks either the value that comes back or the calls the fake wrote down. The tables
 * pin the order in which sources are tried and the point where a value falls through to the next.
 * The last test installs the bindings behind the platform's free functions and must put the
 * portable defaults back, since the fake it lends them lives on its own stack.
 */
#include "internal/platform/windows.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "internal/base/sync.h"
#include "internal/i18n/i18n.h"
#include "internal/platform/fake_env_test.h"

namespace luram::platform::win {
namespace {

using namespace std::chrono_literals;

// Answers as told and records what it was asked.
class FakeWindows : public SystemInfo, public Power, public Processes {
 public:
  std::optional<std::string> known_program_data = "C:\\ProgramData";
  std::optional<std::string> dns_name = "HTPC";
  std::optional<std::string> os_name = "htpc-os";
  std::optional<std::string> locale = "de-CH";
  // Starts empty, which stands for a failed call, so a test that sets nothing is not on battery.
  std::optional<PowerStatus> power_status;
  bool service = false;
  bool open_ok = true;

  // Sizes asked for by both the computer name and the locale call, in the order the calls came.
  std::vector<size_t> name_buffers;
  int service_asks = 0;
  // One entry per call with its arguments in decimal, so a test can compare order and values in
  // one go.
  std::vector<std::string> process_calls;

  std::optional<std::string> KnownFolderProgramData() override { return known_program_data; }
  std::optional<std::string> KnownFolderProgramFiles() override { return "C:\\Program Files"; }
  std::optional<std::string> ComputerNameDnsHostname(size_t units) override {
    name_buffers.push_back(units);
    return dns_name;
  }
  std::optional<std::string> OsHostName() override { return os_name; }
  std::optional<std::string> UserDefaultLocaleName(size_t units) override {
    name_buffers.push_back(units);
    return locale;
  }
  bool StartedByServiceManager() override {
    ++service_asks;
    return service;
  }
  bool SetThreadExecutionState(uint32_t) override { return true; }
  std::optional<PowerStatus> GetSystemPowerStatus() override { return power_status; }
  std::optional<Handle> OpenProcess(uint32_t access, bool inherit, uint32_t pid) override {
    process_calls.push_back("open " + std::to_string(access) + " " + std::to_string(inherit) + " " +
                            std::to_string(pid));
    if (!open_ok) return std::nullopt;
    // An arbitrary handle; finding 77 again in the wait and close entries shows that the opened
    // handle was passed on.
    return Handle{77};
  }
  void WaitForSingleObject(Handle h, uint32_t ms) override {
    process_calls.push_back("wait " + std::to_string(h) + " " + std::to_string(ms));
  }
  void CloseHandle(Handle h) override { process_calls.push_back("close " + std::to_string(h)); }
};

// Members are initialised in the order declared, so env and sys must stay above b, which takes
// pointers to them.
struct Rig {
  FakeEnv env;
  FakeWindows sys;
  Bindings b{System{env.Func(), &sys, &sys, &sys}};
  Rig() = default;
  explicit Rig(const std::map<std::string, std::string>& vars) {
    // The variables are set after b has taken env.Func(), so this counts on the function reading
    // the map when it is called.
    for (auto& [k, v] : vars) (*env.vars)[k] = v;
  }
};

TEST(WindowsFoldersTest, OverridesThenSystemFolders) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> known;
    std::string data, recordings;
  };
  const Case cases[] = {
      {"data set, recordings below it", {{"LURAM_DATA", "D:\\srv"}}, "X:\\unused", "D:\\srv", "D:\\srv\\recordings"},
      {"the usual ProgramData",
       {{"ProgramData", "C:\\ProgramData"}},
       "X:\\unused",
       "C:\\ProgramData\\Luram Server\\data",
       "C:\\ProgramData\\Luram Server\\Recordings"},
      {"no variable: the known folder", {}, "E:\\PD", "E:\\PD\\Luram Server\\data", "E:\\PD\\Luram Server\\Recordings"},
      {"no known folder either",
       {},
       std::nullopt,
       "C:\\ProgramData\\Luram Server\\data",
       "C:\\ProgramData\\Luram Server\\Recordings"},
      {"both folders set and trimmed",
       {{"LURAM_DATA", " D:\\d "}, {"LURAM_RECORDINGS", " R:\\tv\t"}},
       "X:\\unused",
       "D:\\d",
       "R:\\tv"},
      {"blank overrides count as unset",
       {{"LURAM_DATA", "  "}, {"LURAM_RECORDINGS", " "}, {"ProgramData", "F:\\P"}},
       "X:\\unused",
       "F:\\P\\Luram Server\\data",
       "F:\\P\\Luram Server\\Recordings"},
      {"slashes and a trailing separator", {{"LURAM_DATA", "D:/srv/"}}, "X:\\unused", "D:/srv/", "D:\\srv\\recordings"},
  };
  for (const Case& c : cases) {
    Rig r(c.env);
    r.sys.known_program_data = c.known;
    EXPECT_EQ(r.b.DataDir(), c.data) << c.name;
    EXPECT_EQ(r.b.RecordingsDir(), c.recordings) << c.name;
  }
}

// ProgramW6432 comes first because a 32-bit process on 64-bit Windows finds the x86 folder in
// ProgramFiles. With neither variable set, the wanted path lies below the folder the fake reports.
TEST(WindowsFoldersTest, ProgramFilesAndTheInstalledBinary) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string binary;
  } cases[] = {
      {{{"ProgramW6432", "C:\\Program Files"}, {"ProgramFiles", "C:\\Program Files (x86)"}},
       "C:\\Program Files\\Luram Server\\luram-server.exe"},
      {{{"ProgramFiles", "D:\\Apps"}}, "D:\\Apps\\Luram Server\\luram-server.exe"},
      {{}, "C:\\Program Files\\Luram Server\\luram-server.exe"},
  };
  for (const Case& c : cases) {
    Rig r(c.env);
    EXPECT_EQ(r.b.InstalledBinaryPath(), c.binary);
  }
}

// An empty or failed DNS name moves on to the system's host name, but a blank one does not: "  "
// counts as an answer, is trimmed to nothing and ends at "Luram Server", although "htpc-os" was
// there to be had.
TEST(WindowsNamesTest, HostNameFallsBackToLuramServer) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> dns, os;
    std::string want;
  };
  const Case cases[] = {
      {"override", {{"LURAM_NAME", " Den "}}, "HTPC", "os", "Den"},
      {"override of spaces counts as unset", {{"LURAM_NAME", "   "}}, "HTPC", "os", "HTPC"},
      {"computer name trimmed", {}, " HTPC \n", "os", "HTPC"},
      {"empty DNS name: the system's host name", {}, "", "htpc-os", "htpc-os"},
      {"failed DNS name: the system's host name", {}, std::nullopt, "htpc-os", "htpc-os"},
      {"blank computer name", {}, "  ", "htpc-os", "Luram Server"},
      {"nothing answers", {}, std::nullopt, std::nullopt, "Luram Server"},
  };
  for (const Case& c : cases) {
    Rig r(c.env);
    r.sys.dns_name = c.dns;
    r.sys.os_name = c.os;
    EXPECT_EQ(r.b.HostName(), c.want) << c.name;
  }
  // The buffer sizes are part of the contract with the system calls: 256 units for the name, then
  // 85 for the locale.
  Rig r;
  r.b.ComputerHostName();
  r.b.LocaleName();
  EXPECT_EQ(r.sys.name_buffers, (std::vector<size_t>{256, 85}));
}

TEST(WindowsNamesTest, PlatformAndLocale) {
  Rig plain;
  EXPECT_EQ(plain.b.PlatformName(), "windows");
  EXPECT_EQ(plain.b.LocaleName(), "de-CH");
  // The second call must see the new answer: the locale is asked for each time, unlike the service
  // state. A failed call gives an empty name.
  plain.sys.locale = std::nullopt;
  EXPECT_EQ(plain.b.LocaleName(), "");
  Rig docker(std::map<std::string, std::string>{{"LURAM_PLATFORM", " docker "}});
  EXPECT_EQ(docker.b.PlatformName(), "docker");
}

// Only line status 0 together with a battery that is known to exist counts. A charging battery
// (flag 8) still does; flags 128 and 255 do not. Each row goes through the plain function and
// through the binding, so both the rule and its wiring are checked.
TEST(WindowsPowerTest, OnBatteryOnlyWhenOfflineWithABattery) {
  auto status = [](uint8_t ac, uint8_t flag) {
    PowerStatus s;
    s.ac_line_status = ac;
    s.battery_flag = flag;
    return s;
  };
  struct Case {
    const char* name;
    std::optional<PowerStatus> s;
    bool want;
  } cases[] = {
      {"call failed", std::nullopt, false},
      {"on mains", status(1, 1), false},
      {"mains unknown", status(255, 1), false},
      {"offline, battery high", status(0, 1), true},
      {"offline, battery charging", status(0, 8), true},
      {"offline, battery critical", status(0, 4), true},
      {"offline, no system battery", status(0, 128), false},
      {"offline, battery unknown", status(0, 255), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnBatteryFrom(c.s), c.want) << c.name;
    Rig r;
    r.sys.power_status = c.s;
    EXPECT_EQ(r.b.OnBattery(), c.want) << c.name;
  }
}

// 1048576 is 0x100000, the SYNCHRONIZE right, and the 0 after it means the handle is not
// inherited. After a failed open there is no handle, so neither a wait nor a close may follow.
TEST(WindowsProcessTest, WaitOpensWithSynchronizeAndCloses) {
  Rig r;
  r.b.WaitProcessExit(4242, 1500ms);
  EXPECT_EQ(r.sys.process_calls, (std::vector<std::string>{"open 1048576 0 4242", "wait 77 1500", "close 77"}));
  r.sys.process_calls.clear();
  r.sys.open_ok = false;
  r.b.WaitProcessExit(1, 10s);
  EXPECT_EQ(r.sys.process_calls, (std::vector<std::string>{"open 1048576 0 1"}))
      << "a process that cannot be opened is not waited on";

  // Parts of a millisecond are dropped (1999us gives 1) and negative times become 0. Sixty days
  // are 5,184,000,000 ms, more than 32 bits hold, so the result stops at 0xFFFFFFFE, one below the
  // value Windows reads as INFINITE.
  struct Case {
    base::Duration d;
    uint32_t want;
  } cases[] = {
      {1500ms, 1500},
      {1999us, 1},
      {0s, 0},
      {-5s, 0},
      {std::chrono::hours(24 * 60), 0xFFFFFFFE},
      {base::kForever, 0xFFFFFFFE},
  };
  for (const Case& c : cases) EXPECT_EQ(WaitMilliseconds(c.d), c.want) << c.d.count();
}

TEST(WindowsServiceTest, AskedOnceThenRemembered) {
  Rig r;
  r.sys.service = true;
  EXPECT_TRUE(r.b.IsService());
  // The changed answer must not show: the first one is kept, and the count of 1 proves there was
  // no second call.
  r.sys.service = false;
  EXPECT_TRUE(r.b.IsService());
  EXPECT_EQ(r.sys.service_asks, 1);
}

TEST(WindowsBindingTest, ReplacesTheSystemHooks) {
  FakeEnv env;
  (*env.vars)["ProgramData"] = "C:\\ProgramData";
  FakeWindows sys;
  sys.service = true;
  // The same fake fills all three roles, so process_calls and the other records gather in one
  // place.
  BindWindows(std::make_shared<Bindings>(System{env.Func(), &sys, &sys, &sys}));
  EXPECT_EQ(DefaultDataDir(), "C:\\ProgramData\\Luram Server\\data");
  EXPECT_EQ(DefaultRecordingsDir(), "C:\\ProgramData\\Luram Server\\Recordings");
  EXPECT_EQ(HostName(), "HTPC");
  EXPECT_EQ(PlatformName(), "windows");
  EXPECT_TRUE(IsService());
  EXPECT_FALSE(OnBattery());
  WaitProcessExit(9, 2s);
  // Open, wait and close.
  EXPECT_EQ(sys.process_calls.size(), 3u);
  EXPECT_EQ(i18n::LocaleName(), "de-CH") << "the system language comes from the user's locale";
  EXPECT_TRUE(base::Is(SetAutostart(true), ErrStartupManaged())) << "the shell's hooks are left to the shell";
  // Drops the bindings that point at env and sys before both go out of scope; the check after it
  // shows that the locale hook is reset as well.
  UsePortableDefaults();
  EXPECT_EQ(i18n::LocaleName(), "") << "the portable defaults include the locale";
}

}  // namespace
}  // namespace luram::platform::win
