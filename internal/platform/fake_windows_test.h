// A Windows of a test's own making: the service manager, the registry's Run
// key, the token and console session, file access lists and folders, each
// answering as scripted and recording what it was asked.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/fake_env_test.h"
#include "internal/platform/fake_launcher_test.h"
#include "internal/platform/windows.h"
#include "internal/testutil/tempdir.h"

namespace luram::platform::win {

// A clock whose sleeps pass at once and move it on.
class SteppingClock final : public base::Clock {
 public:
  base::Time Now() const override {
    std::scoped_lock lock(mu_);
    return now_;
  }
  // Never reports a cancelled context. Moving the time on by d lets a loop that waits for a
  // deadline reach it without real waiting.
  bool Sleep(const base::Context&, base::Duration d) const override {
    std::scoped_lock lock(mu_);
    now_ += std::chrono::duration_cast<base::Time::duration>(d);
    sleeps_.push_back(d);
    return true;
  }
  std::vector<base::Duration> Sleeps() const {
    std::scoped_lock lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  // The clock interface is const, so the time and the record of sleeps have to be mutable.
  mutable base::Time now_ = base::FromUnix(1'700'000'000);
  mutable std::vector<base::Duration> sleeps_;
};

inline base::Error Denied() { return MakeWinError(kErrorAccessDenied, "Access is denied."); }

// One object plays each system interface, so a test scripts and inspects everything in one place.
// Handles are fixed numbers, 1 for the manager, 2 for the service and 9 for the Run key; they are
// counted but not checked. Unlike the launcher it takes no lock, so it must be used from one
// thread at a time.
class FakeSystem : public SystemInfo,
                   public Power,
                   public Processes,
                   public ServiceManager,
                   public RunKey,
                   public Session,
                   public FileSecurity {
 public:
  // --- scripting
  std::optional<std::string> program_data = "C:\\ProgramData";
  std::optional<std::string> program_files = "C:\\Program Files";
  // The rights this user holds on the manager and on the service.
  uint32_t manager_rights = kScManagerAllAccess;
  // Access is granted only when each requested bit is held here. Clear bits to play a user with
  // fewer rights.
  uint32_t service_rights = kServiceAllAccess;
  bool service_exists = false;
  ServiceConfig config;
  uint32_t state = kServiceStopped;
  // Queries after a stop control before the service reports stopped; -1:
  // it never stops.
  int polls_to_stop = 0;
  // When set, the matching call returns this error and leaves the service as it was. The call is
  // recorded all the same.
  std::optional<base::Error> fail_change, fail_create, fail_delete;
  bool elevated = true;
  std::optional<std::string> sid = "S-1-5-21-1-2-3-1001";
  uint32_t console_session = 1;
  uint32_t pid = 4242;
  std::string executable = "C:\\Users\\me\\Downloads\\luram-server.exe";
  bool run_key_opens = true;

  // --- what was asked
  std::vector<std::string> calls;
  std::map<std::string, std::string> run_values;
  std::vector<std::pair<std::string, std::string>> file_acls;
  std::string access_list;
  std::vector<RecoveryAction> recovery;
  // Each successful open, connect or create adds one and each close takes one away. It should be
  // back at 0 once the code under test is done: more means a handle left open, less means one
  // closed twice.
  int open_handles = 0;

  // The System points to this object, the launcher and the clock, so all three must outlive
  // whatever is built on it. The environment's variables are shared and need no such care.
  System MakeSystem(const FakeEnv& env, FakeLauncher* launcher, const base::Clock* clock, char sep = '\\') {
    System s{env.Func(), this, this, this};
    s.services = this;
    s.run_key = this;
    s.session = this;
    s.files = this;
    s.launcher = launcher;
    s.timing.clock = clock;
    s.sep = sep;
    return s;
  }

  // SystemInfo
  std::optional<std::string> KnownFolderProgramData() override { return program_data; }
  std::optional<std::string> KnownFolderProgramFiles() override { return program_files; }
  std::optional<std::string> ComputerNameDnsHostname(size_t) override { return "HTPC"; }
  std::optional<std::string> OsHostName() override { return "htpc"; }
  std::optional<std::string> UserDefaultLocaleName(size_t) override { return "en-US"; }
  bool StartedByServiceManager() override { return started_by_manager; }
  bool started_by_manager = false;
  // Power, Processes
  bool SetThreadExecutionState(uint32_t) override { return true; }
  std::optional<PowerStatus> GetSystemPowerStatus() override { return std::nullopt; }
  std::optional<Processes::Handle> OpenProcess(uint32_t, bool, uint32_t) override { return std::nullopt; }
  void WaitForSingleObject(Processes::Handle, uint32_t) override {}
  void CloseHandle(Processes::Handle) override {}

  // ServiceManager
  base::Result<ServiceManager::Handle> Connect(uint32_t access) override {
    calls.push_back(fmt::format("connect {:#x}", access));
    // All requested bits must be held: asking for 0x3 with rights 0x1 leaves 0x1, which differs
    // from 0x3, so it is denied. The call is recorded first, so refused attempts show up in calls
    // too.
    if ((access & manager_rights) != access) return base::Fail(Denied());
    ++open_handles;
    return 1;
  }
  base::Result<ServiceManager::Handle> Open(ServiceManager::Handle, const std::string& name, uint32_t access) override {
    calls.push_back(fmt::format("open {} {:#x}", name, access));
    // Existence comes before rights, so a user without rights is also told that a service is
    // missing, not that access is denied.
    if (!service_exists) {
      return base::Fail(
          MakeWinError(kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."));
    }
    if ((access & service_rights) != access) return base::Fail(Denied());
    ++open_handles;
    return 2;
  }
  base::Result<ServiceManager::Handle> Create(ServiceManager::Handle, const std::string& name,
                                              const ServiceConfig& cfg) override {
    calls.push_back("create " + name);
    if (fail_create) return base::Fail(*fail_create);
    // The state is left alone: a new service is in whatever state the test scripted, stopped by
    // default.
    service_exists = true;
    config = cfg;
    ++open_handles;
    return 2;
  }
  base::Result<ServiceConfig> QueryConfig(ServiceManager::Handle) override {
    calls.push_back("query-config");
    return config;
  }
  base::Error ChangeConfig(ServiceManager::Handle, const ServiceConfig& cfg) override {
    calls.push_back("change-config");
    if (fail_change) return *fail_change;
    config = cfg;
    return {};
  }
  base::Error Start(ServiceManager::Handle) override {
    calls.push_back("start");
    // Only a running service refuses. One that is still stopping starts again at once.
    if (state == kServiceRunning) {
      return MakeWinError(kErrorServiceAlreadyRunning, "An instance of the service is already running.");
    }
    state = kServiceRunning;
    return {};
  }
  base::Result<ServiceStatus> Control(ServiceManager::Handle, uint32_t control) override {
    calls.push_back(fmt::format("control {}", control));
    // The code is recorded but not looked at: any control sent to a service that is not stopped
    // acts as a stop.
    if (state == kServiceStopped) {
      return base::Fail(MakeWinError(kErrorServiceNotActive, "The service has not been started."));
    }
    // With polls_to_stop at 0 the service is stopped before this returns. Any other value leaves
    // it pending, and QueryStatus finishes the stop.
    state = polls_to_stop == 0 ? kServiceStopped : kServiceStopPending;
    return ServiceStatus{state, 0, 0};
  }
  base::Result<ServiceStatus> QueryStatus(ServiceManager::Handle) override {
    calls.push_back("query-status");
    // With polls_to_stop at 2, the first query counts down to 1 and reports pending, the second
    // reaches 0 and reports stopped. The count is then used up, so a later stop is immediate
    // unless the test sets it again. At -1 the count is never touched and the stop stays pending.
    if (state == kServiceStopPending && polls_to_stop > 0 && --polls_to_stop == 0) state = kServiceStopped;
    return ServiceStatus{state, 0, 0};
  }
  base::Error SetAccessList(ServiceManager::Handle, const std::string& sddl) override {
    calls.push_back("access-list");
    access_list = sddl;
    return {};
  }
  base::Error SetRecovery(ServiceManager::Handle, uint32_t reset, const std::vector<RecoveryAction>& a) override {
    calls.push_back(fmt::format("recovery {}", reset));
    recovery = a;
    return {};
  }
  base::Error Delete(ServiceManager::Handle) override {
    calls.push_back("delete");
    // A failed delete keeps the service. A successful one removes it at once but releases no
    // handle, so the caller still has to close its own.
    if (fail_delete) return *fail_delete;
    service_exists = false;
    return {};
  }
  // Closes service, manager and key handles alike.
  void Close(ServiceManager::Handle) override { --open_handles; }

  // RunKey
  base::Result<RunKey::Handle> Open() override {
    calls.push_back("run-key");
    if (!run_key_opens) return base::Fail(Denied());
    ++open_handles;
    return 9;
  }
  base::Error SetString(RunKey::Handle, const std::string& name, const std::string& value) override {
    // Leaves no entry in calls; a test looks in run_values instead.
    run_values[name] = value;
    return {};
  }
  base::Error DeleteValue(RunKey::Handle, const std::string& name) override {
    calls.push_back("run-key delete " + name);
    // Deleting a value that is not there succeeds as well.
    run_values.erase(name);
    return {};
  }

  // Session
  bool Elevated() override { return elevated; }
  std::optional<std::string> UserSid() override { return sid; }
  uint32_t ActiveConsoleSessionId() override { return console_session; }
  uint32_t ProcessId() override { return pid; }
  base::Result<std::string> Executable() override { return executable; }

  // FileSecurity
  base::Error SetAccessList(const std::string& path, const std::string& sddl) override {
    // Appended in order and never merged, so a test can check which path was set first and whether
    // one was set twice.
    file_acls.emplace_back(path, sddl);
    return {};
  }
};

// What a test of the bindings holds: a folder of its own, the scripted
// system and launcher, and the clock of their waits.
struct WindowsRig {
  testutil::TempDir dir;
  FakeEnv env;
  FakeSystem sys;
  FakeLauncher launcher;
  SteppingClock clock;
};

}  // namespace luram::platform::win
