// The Windows bindings of the platform hooks, written against small
// interfaces of ours that stand for the system calls they make, so that their
// rules are built and tested on any system. A Windows build implements the
// interfaces over the real calls and hands them to BindWindows.
//
// Thread-safety: Bindings may be called from any thread. The interfaces'
// implementations must allow calls from several threads, except
// Power::SetThreadExecutionState, which Bindings only ever calls from its one
// inhibition thread (the execution state belongs to the calling thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/platform/launch.h"
#include "internal/platform/platform.h"

namespace luram::platform::win {

// SetThreadExecutionState flags.
inline constexpr uint32_t kEsSystemRequired = 0x00000001;
inline constexpr uint32_t kEsAwaymodeRequired = 0x00000040;
inline constexpr uint32_t kEsContinuous = 0x80000000;

inline constexpr uint32_t kSynchronize = 0x00100000;  // process access right
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;     // a wait without end

// Service states, controls and the controls a service accepts.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPowerEvent = 13;
inline constexpr uint32_t kPowerResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPowerEvent = 0x40;

// Start types, the own-process service type and normal error control.
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceErrorNormal = 1;
inline constexpr uint32_t kRecoveryRestart = 1;  // SC_ACTION_RESTART

// Access rights to the service manager and to a service.
inline constexpr uint32_t kScManagerConnect = 0x0001;
inline constexpr uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceQueryConfig = 0x0001;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceStart = 0x0010;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;

// System error codes the bindings tell apart.
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;

// WTSGetActiveConsoleSessionId when nobody is at the console.
inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

// The failure of a system call, by its code; the text is the system's.
struct WinError {
  uint32_t code = 0;
  std::string text;
  std::string Message() const { return text; }
};
base::Error MakeWinError(uint32_t code, std::string text);
// Whether err carries a WinError with this code.
bool IsWinError(const base::Error& err, uint32_t code);

// Buffer sizes, in UTF-16 units, of the name queries.
inline constexpr size_t kLocaleNameMaxLength = 85;
inline constexpr size_t kComputerNameBuffer = 256;

// The system's SYSTEM_POWER_STATUS record.
struct PowerStatus {
  uint8_t ac_line_status = 255;  // 0 offline, 1 online, 255 unknown
  uint8_t battery_flag = 255;    // 128 no system battery, 255 unknown
  uint8_t battery_life_percent = 255;
  uint8_t system_status_flag = 0;
  uint32_t battery_life_time = 0xFFFFFFFF;
  uint32_t battery_full_life_time = 0xFFFFFFFF;
};

// Names and folders the system answers; nullopt when the call fails.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // SHGetKnownFolderPath(FOLDERID_ProgramData).
  virtual std::optional<std::string> KnownFolderProgramData() = 0;
  // SHGetKnownFolderPath(FOLDERID_ProgramFiles).
  virtual std::optional<std::string> KnownFolderProgramFiles() = 0;
  // GetComputerNameEx(ComputerNameDnsHostname) into a buffer of that size.
  virtual std::optional<std::string> ComputerNameDnsHostname(size_t buffer_units) = 0;
  // The system's host name by its other route (the sockets library).
  virtual std::optional<std::string> OsHostName() = 0;
  // GetUserDefaultLocaleName into a buffer of that size.
  virtual std::optional<std::string> UserDefaultLocaleName(size_t buffer_units) = 0;
  // Whether the service manager started this process.
  virtual bool StartedByServiceManager() = 0;
};

class Power {
 public:
  virtual ~Power() = default;
  // SetThreadExecutionState; false when the call fails.
  virtual bool SetThreadExecutionState(uint32_t flags) = 0;
  // GetSystemPowerStatus.
  virtual std::optional<PowerStatus> GetSystemPowerStatus() = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  using Handle = uintptr_t;
  // OpenProcess; nullopt when it fails.
  virtual std::optional<Handle> OpenProcess(uint32_t access, bool inherit_handle, uint32_t pid) = 0;
  // WaitForSingleObject with a time-out in milliseconds.
  virtual void WaitForSingleObject(Handle h, uint32_t milliseconds) = 0;
  virtual void CloseHandle(Handle h) = 0;
};

// A service's configuration as QueryServiceConfig and
// QueryServiceConfig2 give it and ChangeServiceConfig(2) take it.
struct ServiceConfig {
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string binary_path_name;  // the whole command line
  std::string load_order_group;
  std::vector<std::string> dependencies;
  std::string service_start_name;  // the account; "" is the local system
  std::string display_name;
  std::string description;
  bool delayed_auto_start = false;
};

struct ServiceStatus {
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t wait_hint_ms = 0;
};

struct RecoveryAction {
  uint32_t type = kRecoveryRestart;
  uint32_t delay_ms = 0;
};

// The service control manager. Handles are closed by Close; every failure is
// a WinError.
class ServiceManager {
 public:
  using Handle = uintptr_t;
  virtual ~ServiceManager() = default;
  // OpenSCManager on this computer.
  virtual base::Result<Handle> Connect(uint32_t access) = 0;
  virtual base::Result<Handle> Open(Handle manager, const std::string& name, uint32_t access) = 0;
  // CreateService with every access, then the description and the delayed
  // start.
  virtual base::Result<Handle> Create(Handle manager, const std::string& name, const ServiceConfig& cfg) = 0;
  virtual base::Result<ServiceConfig> QueryConfig(Handle service) = 0;
  // ChangeServiceConfig, then the description and the delayed start.
  virtual base::Error ChangeConfig(Handle service, const ServiceConfig& cfg) = 0;
  // StartService without arguments.
  virtual base::Error Start(Handle service) = 0;
  // ControlService; the status it returns.
  virtual base::Result<ServiceStatus> Control(Handle service, uint32_t control) = 0;
  virtual base::Result<ServiceStatus> QueryStatus(Handle service) = 0;
  // The access list in SDDL as the service object's DACL
  // (ConvertStringSecurityDescriptorToSecurityDescriptor, SetSecurityInfo).
  virtual base::Error SetAccessList(Handle service, const std::string& sddl) = 0;
  virtual base::Error SetRecovery(Handle service, uint32_t reset_seconds,
                                  const std::vector<RecoveryAction>& actions) = 0;
  virtual base::Error Delete(Handle service) = 0;
  virtual void Close(Handle h) = 0;
};

// What the service manager's framework hands the service body: change
// requests in, status reports out.
struct ChangeRequest {
  uint32_t control = 0;
  uint32_t event_type = 0;
  ServiceStatus current;  // the status last reported
};

// The service body the dispatcher calls.
class ServiceBody {
 public:
  virtual ~ServiceBody() = default;
  // (service-specific exit code given, exit code). Returns once the service
  // is to stop; the framework then reports it stopped.
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, base::Queue<ChangeRequest>& requests,
                                            base::Queue<ServiceStatus>& status) = 0;
};

// The service dispatcher (StartServiceCtrlDispatcher and the framework
// around it): returns when Execute has returned and the stop is reported.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual base::Error Run(const std::string& name, ServiceBody& body) = 0;
};

// HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Run, opened
// or created with set-value access.
class RunKey {
 public:
  using Handle = uintptr_t;
  virtual ~RunKey() = default;
  virtual base::Result<Handle> Open() = 0;
  virtual base::Error SetString(Handle key, const std::string& name, const std::string& value) = 0;
  virtual base::Error DeleteValue(Handle key, const std::string& name) = 0;
  virtual void Close(Handle key) = 0;
};

// The process token and the console session.
class Session {
 public:
  virtual ~Session() = default;
  // Whether the token is elevated; false when it cannot be read.
  virtual bool Elevated() = 0;
  // The token user's SID in its text form; nullopt when it cannot be read.
  virtual std::optional<std::string> UserSid() = 0;
  // WTSGetActiveConsoleSessionId.
  virtual uint32_t ActiveConsoleSessionId() = 0;
  // This process's id.
  virtual uint32_t ProcessId() = 0;
  // This process's executable.
  virtual base::Result<std::string> Executable() = 0;
};

// File access lists.
class FileSecurity {
 public:
  virtual ~FileSecurity() = default;
  // Replaces the file's DACL with the one of the SDDL, without inheritance.
  virtual base::Error SetAccessList(const std::string& path, const std::string& sddl) = 0;
};

// The waits of the service control, replaced in tests.
struct Timing {
  base::Duration stop_poll = std::chrono::milliseconds(300);
  base::Duration stop_limit = std::chrono::seconds(35);
  base::Duration execute_stop_wait = std::chrono::seconds(28);
  base::Duration kill_pause = std::chrono::milliseconds(300);
  base::Duration copy_retry_pause = std::chrono::milliseconds(500);
  const base::Clock* clock = &base::SystemClock();
};

// What the bindings need; every pointer must outlive the Bindings. The
// service, registry, session, file and launch members are needed only by
// the service, install and shell calls.
struct System {
  Getenv env;
  SystemInfo* info = nullptr;
  Power* power = nullptr;
  Processes* processes = nullptr;
  ServiceManager* services = nullptr;
  ServiceHost* host = nullptr;
  RunKey* run_key = nullptr;
  Session* session = nullptr;
  FileSecurity* files = nullptr;
  Launcher* launcher = nullptr;
  Timing timing = {};
  // The path separator of the folders the bindings build; tests on other
  // systems give '/' so that the file steps run on real folders.
  char sep = '\\';
};

// On battery by a power status: only when it says offline and a battery of
// known state exists.
bool OnBatteryFrom(const std::optional<PowerStatus>& status);

// The milliseconds a wait of d asks for: whole, never negative, never the
// endless wait.
uint32_t WaitMilliseconds(base::Duration d);

class Bindings {
 public:
  explicit Bindings(System sys);
  // Shutdown, when it was not called.
  ~Bindings();
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  // The folders: "ProgramData" when not empty, else the known folder, else
  // "C:\ProgramData"; "ProgramW6432", else "ProgramFiles", else
  // "C:\Program Files".
  std::string ProgramData();
  std::string ProgramFiles();
  std::string InstallDir();           // ProgramFiles\Luram Server
  std::string InstalledBinaryPath();  // InstallDir\luram-server.exe

  // The hooks' answers.
  std::string DataDir();
  std::string RecordingsDir();
  std::string HostName();
  std::string PlatformName();
  // Each call counts one inhibition on the inhibition thread (started on the
  // first call); the release counts it off once.
  ReleaseFunc InhibitSleep(std::string_view reason);
  bool OnBattery();
  bool IsService();  // asked once, then remembered
  void WaitProcessExit(uint32_t pid, base::Duration timeout);
  // The user's locale name, "" when the system cannot tell.
  std::string LocaleName();
  // The computer's DNS host name, else the system's host name, else "".
  std::string ComputerHostName();

  // The shell's calls (service runner, start-up, installer; the constants
  // they use are in windows_shell.h).
  //
  // Runs `run` as the service "LuramServer" when the service manager
  // started this process: (true, the dispatcher's error, else run's).
  // Otherwise (false, no error) without asking the dispatcher.
  std::pair<bool, base::Error> RunAsServiceIfNeeded(std::function<base::Error(const base::Context&)> run);
  // The service body: reports start pending, opens the service log, starts
  // run on a task of its own, reports running (stop, shutdown, power
  // events) and serves the change requests; a stop or shutdown reports stop
  // pending (hint 30 s), ends run's context and waits at most
  // Timing::execute_stop_wait. *err gets run's error when it returned in
  // time. (true, 1) when run failed by itself, else (false, 0).
  std::pair<bool, uint32_t> Execute(const std::function<base::Error(const base::Context&)>& run,
                                    base::Queue<ChangeRequest>& requests, base::Queue<ServiceStatus>& status,
                                    base::Error* err);
  // The service log's folder: ...\Luram Server\data\logs under the program
  // data.
  std::string ServiceLogDir();
  // Read with the rights an ordinary user has (connect, query the
  // configuration): supported for an elevated or local-system process,
  // enabled for an automatic start type. Never fails.
  AutostartState Autostart();
  // Automatic or on demand, the rest of the configuration as it was.
  base::Error SetAutostart(bool on);
  // Starts (1056, already running, is success) or stops (StopService).
  base::Error ServiceControl(bool start);
  // Starts a stopped service whose start type is automatic; silent.
  void EnsureServiceRunning();
  // Stops an opened service and waits up to the stop limit; the error when it
  // still runs then. A service that is not running is stopped already.
  base::Error StopService(ServiceManager::Handle service);
  bool IsLocalSystem();                                           // the token's user is S-1-5-18
  void AllowUsersToStartService(ServiceManager::Handle service);  // errors ignored
  // Copies the program into InstallDir, creates or updates the service,
  // opens the firewall, registers and starts the tray; an earlier service
  // is started again when a later step fails. ErrAdminRequired unelevated.
  base::Error Install(const InstallOptions& opts);
  // Removes the service, the rules, the Run value and (purge) the default
  // data folder, then schedules the program folder's removal. The folders
  // come from the known-folder interface, never from the environment.
  base::Error Uninstall(bool purge);
  base::Error OpenPath(const std::string& path);  // an existing absolute folder only
  base::Error OpenURL(const std::string& url);
  // The access list of the local system and administrators alone.
  base::Error ProtectPrivateFile(const std::string& path);

  // The installer's steps, open for tests.
  base::Result<InstallOptions> Normalized(InstallOptions opts);
  base::Error AddFirewallRules(int port, int udp_port);
  base::Error SetTrayAutostart(const std::vector<std::string>& tray_args);
  void StartTrayDetached(const std::vector<std::string>& tray_args);
  void KillOtherInstances();
  base::Error ScheduleInstallDirRemoval();
  base::Error CopyFileRetry(const std::string& source, const std::string& target);
  // The tray's arguments after the executable: "tray", then "--data" and
  // "--port" where they are not the defaults.
  std::vector<std::string> TrayArgs(const InstallOptions& opts);

  // Ends the inhibition thread now, while the system interfaces are still
  // alive; sleep is allowed again on its way out. Later inhibitions do
  // nothing. Idempotent.
  void Shutdown();

 private:
  class Inhibitor;
  System sys_;
  std::mutex inhibitor_mu_;
  bool shut_down_ = false;
  std::shared_ptr<Inhibitor> inhibitor_;
  std::once_flag service_once_;
  bool service_ = false;
  // The service's run tasks; one that outlived its stop wait is joined at
  // Shutdown, once serve has finished its own shutdown.
  void JoinServiceRuns();
  std::mutex runs_mu_;
  std::vector<base::Thread> runs_;
};

// Replaces the hooks that Windows answers (folders, names, sleep, battery,
// service, process waits) with b's. Autostart, install, tray and service
// control belong to the process shell, which binds them with
// BindWindowsShell.
void BindWindows(std::shared_ptr<Bindings> b);

// Binds the shell's hooks to b: RunAsServiceIfNeeded, Autostart,
// SetAutostart, ServiceControl, Install, Uninstall, OpenPath, OpenURL and
// ProtectPrivateFile.
void BindWindowsShell(std::shared_ptr<Bindings> b);

// Undoes BindWindows at shutdown: every hook (i18n::LocaleName too) back to
// its portable default, so that no hook holds the bindings into static
// destruction, then b.Shutdown() while the system interfaces it uses still
// exist. Call once the tasks that use the hooks have stopped.
void UnbindWindows(Bindings& b);

}  // namespace luram::platform::win
