/*
 * Answers the platform hooks for folders, names, sleep, battery, service state and process waits
 * by asking the interfaces in System, with environment values tried first for most folders and
 * names. BindWindows and BindWindowsShell install lambdas that forward to one shared Bindings.
 * Sleep requests travel as +1 and -1 through a queue to a single thread, which turns their sum
 * into an execution state. Shutdown ends that thread and must run while the System pointers are
 * still valid; UnbindWindows takes the hooks away first.
 */
#include "internal/platform/windows.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/i18n/i18n.h"
#include "internal/platform/open_url.h"

namespace luram::platform::win {

namespace {

constexpr size_t kInhibitQueue = 16;

}  // namespace

// The inhibition count lives on one thread, the only one that calls
// SetThreadExecutionState, so the state it sets stays with one thread and
// the count needs no lock.
class Bindings::Inhibitor {
 public:
  explicit Inhibitor(Power* power)
      : queue_(std::make_shared<base::Queue<int>>(kInhibitQueue)),
        thread_("inhibit-sleep", [this, power] { Run(power); }) {}

  // Closing comes before joining because Run leaves its loop only when Pop yields nothing; joining
  // an open queue would wait forever.
  ~Inhibitor() {
    queue_->Close();
    thread_.Join();
  }

  ReleaseFunc Acquire() {
    queue_->Push(base::Context::Background(), +1);
    // Copies of the returned function share this flag, so only the first call among them pushes
    // -1. The function holds the queue itself rather than the Inhibitor, so it may be called after
    // the Inhibitor is gone.
    auto released = std::make_shared<std::atomic<bool>>(false);
    return [queue = queue_, released] {
      if (released->exchange(true)) return;
      queue->Push(base::Context::Background(), -1);
    };
  }

 private:
  void Run(Power* power) {
    int count = 0;
    base::Context bg;
    while (auto v = queue_->Pop(bg)) {
      // Two acquires and one release give 1, 2, 1 and the system stays awake; the second release
      // gives 0 and clears the request. The floor at 0 keeps a surplus release from cancelling a
      // later acquire.
      count = std::max(0, count + *v);
      if (count > 0) {
        // Away mode can be refused, so a failed call is repeated without it to still keep the
        // system awake.
        if (!power->SetThreadExecutionState(kEsContinuous | kEsSystemRequired | kEsAwaymodeRequired)) {
          power->SetThreadExecutionState(kEsContinuous | kEsSystemRequired);
        }
      } else {
        power->SetThreadExecutionState(kEsContinuous);
      }
    }
    // Inhibitions not released before the queue closed are dropped here, on the thread that set
    // the state.
    if (count > 0) power->SetThreadExecutionState(kEsContinuous);
  }

  // Must stay declared before thread_: members are built in this order, and the thread reads
  // queue_ as soon as it starts.
  std::shared_ptr<base::Queue<int>> queue_;
  base::Thread thread_;
};

bool OnBatteryFrom(const std::optional<PowerStatus>& status) {
  if (!status || status->ac_line_status != 0) return false;
  return status->battery_flag != 128 && status->battery_flag != 255;
}

uint32_t WaitMilliseconds(base::Duration d) {
  // Fractions of a millisecond are cut off, so 0.9 ms becomes 0. Fifty days, 4,320,000,000 ms,
  // would not fit in 32 bits and is capped at 4,294,967,294, one below kInfinite.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(ms, kInfinite - 1));
}

Bindings::Bindings(System sys) : sys_(std::move(sys)) {}

Bindings::~Bindings() { Shutdown(); }

std::string Bindings::ProgramData() {
  if (std::string v = sys_.env("ProgramData"); !v.empty()) return v;
  if (auto known = sys_.info->KnownFolderProgramData(); known && !known->empty()) return *known;
  return "C:\\ProgramData";
}

std::string Bindings::ProgramFiles() {
  // In a 32-bit process on 64-bit Windows, ProgramFiles names the x86 folder while ProgramW6432
  // names the 64-bit one, hence the order.
  if (std::string v = sys_.env("ProgramW6432"); !v.empty()) return v;
  if (std::string v = sys_.env("ProgramFiles"); !v.empty()) return v;
  return "C:\\Program Files";
}

std::string Bindings::InstallDir() { return JoinPath(sys_.sep, {ProgramFiles(), "Luram Server"}); }

std::string Bindings::InstalledBinaryPath() { return JoinPath(sys_.sep, {InstallDir(), "luram-server.exe"}); }

std::string Bindings::DataDir() {
  if (std::string v = Override(sys_.env, "LURAM_DATA"); !v.empty()) return v;
  return JoinPath(sys_.sep, {ProgramData(), "Luram Server", "data"});
}

std::string Bindings::RecordingsDir() {
  if (std::string v = Override(sys_.env, "LURAM_RECORDINGS"); !v.empty()) return v;
  // A moved data folder takes the recordings with it: LURAM_DATA of D:\tv gives D:\tv\recordings,
  // unless LURAM_RECORDINGS is set.
  if (std::string data = Override(sys_.env, "LURAM_DATA"); !data.empty()) {
    return JoinPath(sys_.sep, {data, "recordings"});
  }
  return JoinPath(sys_.sep, {ProgramData(), "Luram Server", "Recordings"});
}

std::string Bindings::HostName() {
  if (std::string v = Override(sys_.env, "LURAM_NAME"); !v.empty()) return v;
  std::string name(base::TrimSpace(ComputerHostName()));
  return name.empty() ? "Luram Server" : name;
}

std::string Bindings::PlatformName() {
  std::string v = Override(sys_.env, "LURAM_PLATFORM");
  return v.empty() ? "windows" : v;
}

// The lock covers only choosing the Inhibitor; the local reference keeps it alive while Acquire
// pushes outside the lock. After Shutdown the caller still gets a callable release, one that does
// nothing.
ReleaseFunc Bindings::InhibitSleep(std::string_view) {
  std::shared_ptr<Inhibitor> inhibitor;
  {
    std::scoped_lock lock(inhibitor_mu_);
    if (shut_down_) return [] {};
    if (!inhibitor_) inhibitor_ = std::make_shared<Inhibitor>(sys_.power);
    inhibitor = inhibitor_;
  }
  return inhibitor->Acquire();
}

void Bindings::Shutdown() {
  // Service runs are joined before the flag is set, so they can still inhibit sleep until they
  // end.
  JoinServiceRuns();
  std::shared_ptr<Inhibitor> inhibitor;
  {
    std::scoped_lock lock(inhibitor_mu_);
    // Set under the same lock that InhibitSleep takes, so no new Inhibitor can appear after this
    // one is moved out. A second Shutdown finds a null pointer and has nothing to join.
    shut_down_ = true;
    inhibitor = std::move(inhibitor_);
  }
  // The last reference joins the thread; an Acquire still running on another
  // task holds its own until it returns.
  inhibitor.reset();
}

bool Bindings::OnBattery() { return OnBatteryFrom(sys_.power->GetSystemPowerStatus()); }

bool Bindings::IsService() {
  // Callers arriving during the first query wait for its answer, so service_ is never read half
  // set.
  std::call_once(service_once_, [this] { service_ = sys_.info->StartedByServiceManager(); });
  return service_;
}

// Returns at once when the process cannot be opened, for instance because it has already ended.
// The caller is not told whether the process exited or the time ran out.
void Bindings::WaitProcessExit(uint32_t pid, base::Duration timeout) {
  auto h = sys_.processes->OpenProcess(kSynchronize, false, pid);
  if (!h) return;
  sys_.processes->WaitForSingleObject(*h, WaitMilliseconds(timeout));
  sys_.processes->CloseHandle(*h);
}

std::string Bindings::LocaleName() { return sys_.info->UserDefaultLocaleName(kLocaleNameMaxLength).value_or(""); }

std::string Bindings::ComputerHostName() {
  if (auto n = sys_.info->ComputerNameDnsHostname(kComputerNameBuffer); n && !n->empty()) return *n;
  return sys_.info->OsHostName().value_or("");
}

// Each lambda owns a share of b, so the Bindings live at least as long as a hook refers to them.
void BindWindows(std::shared_ptr<Bindings> b) {
  DefaultDataDir = [b] { return b->DataDir(); };
  DefaultRecordingsDir = [b] { return b->RecordingsDir(); };
  HostName = [b] { return b->HostName(); };
  PlatformName = [b] { return b->PlatformName(); };
  InhibitSleep = [b](std::string_view reason) { return b->InhibitSleep(reason); };
  OnBattery = [b] { return b->OnBattery(); };
  IsService = [b] { return b->IsService(); };
  WaitProcessExit = [b](uint32_t pid, base::Duration timeout) { b->WaitProcessExit(pid, timeout); };
  i18n::LocaleName = [b] { return b->LocaleName(); };
}

void BindWindowsShell(std::shared_ptr<Bindings> b) {
  RunAsServiceIfNeeded = [b](std::function<base::Error(const base::Context&)> run) {
    return b->RunAsServiceIfNeeded(std::move(run));
  };
  Autostart = [b] { return b->Autostart(); };
  SetAutostart = [b](bool on) { return b->SetAutostart(on); };
  ServiceControl = [b](bool start) { return b->ServiceControl(start); };
  Install = [b](const InstallOptions& opts) { return b->Install(opts); };
  Uninstall = [b](bool purge) { return b->Uninstall(purge); };
  OpenPath = [b](const std::string& path) { return b->OpenPath(path); };
  OpenURL = [b](const std::string& url) { return b->OpenURL(url); };
  ProtectPrivateFile = [b](const std::string& path) { return b->ProtectPrivateFile(path); };
}

// The caller needs its own reference to b, since resetting the hooks drops theirs and b is still
// used afterwards. Resetting first also keeps new hook calls from reaching bindings that are
// shutting down.
void UnbindWindows(Bindings& b) {
  UsePortableDefaults();
  b.Shutdown();
}

}  // namespace luram::platform::win
