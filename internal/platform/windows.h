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
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/platform.h"

namespace luram::platform::win {

// SetThreadExecutionState flags.
inline constexpr uint32_t kEsSystemRequired = 0x00000001;
inline constexpr uint32_t kEsAwaymodeRequired = 0x00000040;
inline constexpr uint32_t kEsContinuous = 0x80000000;

inline constexpr uint32_t kSynchronize = 0x00100000;  // process access right
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;      // a wait without end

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

// What the bindings need; every pointer must outlive the Bindings.
struct System {
  Getenv env;
  SystemInfo* info = nullptr;
  Power* power = nullptr;
  Processes* processes = nullptr;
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
};

// Replaces the hooks that Windows answers (folders, names, sleep, battery,
// service, process waits) with b's. Autostart, install, tray and service
// control belong to the process shell, which binds them itself.
void BindWindows(std::shared_ptr<Bindings> b);

// Undoes BindWindows at shutdown: every hook (i18n::LocaleName too) back to
// its portable default, so that no hook holds the bindings into static
// destruction, then b.Shutdown() while the system interfaces it uses still
// exist. Call once the tasks that use the hooks have stopped.
void UnbindWindows(Bindings& b);

}  // namespace luram::platform::win
