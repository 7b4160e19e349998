// The service runner, start-up and service control of the Windows bindings.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "internal/base/syserr.h"
#include "internal/base/thread.h"
#include "internal/logx/logx.h"
#include "internal/platform/windows.h"
#include "internal/platform/windows_shell.h"

namespace luram::platform::win {
namespace {

using Handle = ServiceManager::Handle;

// A log of exactly 5,242,880 bytes is still appended to; one byte more and it is renamed at the
// next start.
constexpr uint64_t kServiceLogRotateBytes = 5 * 1024 * 1024;

// Closes the handles of one call in reverse order, whatever path it takes.
class Handles {
 public:
  explicit Handles(ServiceManager* m) : m_(m) {}
  ~Handles() {
    for (auto it = hs_.rbegin(); it != hs_.rend(); ++it) m_->Close(*it);
  }
  // Takes over the closing of h and hands it back for use. Callers keep the manager before the
  // service, so the service is closed first. A failed connect or open must not be passed in, as
  // there is nothing to close.
  Handle Keep(Handle h) {
    hs_.push_back(h);
    return h;
  }

 private:
  ServiceManager* m_;
  std::vector<Handle> hs_;
};

// The cast cuts to whole seconds: 35,000 ms reads "35 s" and 1,500 ms would read "1 s".
std::string StopTimeoutText(base::Duration limit) {
  return fmt::format("the service did not stop within {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

base::Error MakeWinError(uint32_t code, std::string text) { return base::Make(WinError{code, std::move(text)}); }

// Also finds the code inside an error wrapped with more text, as SetAutostart returns. Success
// gives false, which ServiceControl relies on when it checks the result of a start.
bool IsWinError(const base::Error& err, uint32_t code) {
  const WinError* w = base::As<WinError>(err);
  return w && w->code == code;
}

// Sends the log to dir/server.log as well as standard error. On false the logger's output is
// unchanged; Execute ignores the result, so a service without a log file still runs.
bool OpenServiceLog(const std::string& dir, char sep) {
  if (base::MakeFolders(dir, 0755)) return false;
  std::string path = dir + sep + "server.log";
  // The rename keeps one earlier generation, replacing any older ".1". If there is no file yet, or
  // the rename fails, the open below simply creates or continues server.log.
  struct stat st {};
  // Only at a service start: a running service never swaps its file.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kServiceLogRotateBytes) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The logger's function owns the descriptor through this pointer. It is closed when the last
  // copy of that function goes, which is when another output is set.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  logx::SetOutput([file](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    // A failed write is dropped: a full disk must not stop the service, and the log is the place
    // where it would be reported.
    ssize_t ignored = ::write(*file, line.data(), line.size());
    (void)ignored;
  });
  return true;
}

// Built from ProgramData and not from the --data argument, so the log stays here even when the
// server's data is elsewhere.
std::string Bindings::ServiceLogDir() { return JoinPath(sys_.sep, {ProgramData(), "Luram Server", "data", "logs"}); }

namespace {

// The service body over a run function.
class Handler final : public ServiceBody {
 public:
  Handler(Bindings* b, std::function<base::Error(const base::Context&)> run) : b_(b), run_(std::move(run)) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, base::Queue<ChangeRequest>& requests,
                                    base::Queue<ServiceStatus>& status) override {
    return b_->Execute(run_, requests, status, &err);
  }
  // The interface returns only a flag and a code, so the full error of run leaves through this
  // field.
  base::Error err;

 private:
  Bindings* b_;
  std::function<base::Error(const base::Context&)> run_;
};

}  // namespace

// The first value tells whether this process ran as a service; on false nothing has run and the
// caller must do so itself. A dispatcher failure takes precedence over the error of run.
std::pair<bool, base::Error> Bindings::RunAsServiceIfNeeded(std::function<base::Error(const base::Context&)> run) {
  if (!IsService()) return {false, {}};
  Handler h(this, std::move(run));
  if (base::Error err = sys_.host->Run(std::string(kServiceName), h)) return {true, err};
  return {true, h.err};
}

// Reports start pending, opens the log, starts run on its own thread, reports running and then
// serves requests until run returns or a stop arrives. Only a run that fails by itself gives
// {true, 1}; an error after a requested stop goes to err but the code stays 0.
std::pair<bool, uint32_t> Bindings::Execute(const std::function<base::Error(const base::Context&)>& run,
                                            base::Queue<ChangeRequest>& requests, base::Queue<ServiceStatus>& status,
                                            base::Error* err) {
  // Waits and status reports use this context and not the one given to run, so cancelling run does
  // not cut them short.
  const base::Context bg;
  ServiceStatus current{kServiceStartPending, 0, 0};
  status.Push(bg, current);
  OpenServiceLog(ServiceLogDir(), sys_.sep);
  logx::Printf("[service] start (pid {})", sys_.session ? sys_.session->ProcessId() : ::getpid());

  auto [ctx, cancel] = base::WithCancel(bg);
  // Capacity one: run never blocks on a body that gave up waiting.
  auto result = std::make_shared<base::Queue<base::Error>>(1);
  {
    std::scoped_lock lock(runs_mu_);
    // Everything is captured by value because the thread may outlive this call when run ignores
    // the cancel. runs_ keeps the thread for JoinServiceRuns.
    runs_.emplace_back("service-run", [run, ctx, result] { result->TryPush(run(ctx)); });
  }
  current = {kServiceRunning, kAcceptStop | kAcceptShutdown | kAcceptPowerEvent, 0};
  status.Push(bg, current);

  for (;;) {
    int which = base::WaitAny(bg, base::kForever, {result.get(), &requests});
    if (which == 0) {
      base::Error e = result->TryPop().value_or(base::Error());
      *err = e;
      cancel();
      if (e) return {true, 1};
      return {false, 0};
    }
    std::optional<ChangeRequest> req = requests.TryPop();
    // A framework that closed its requests has nobody left to answer.
    bool gone = !req && requests.Drained();
    // A wake-up without a request on a queue that is still open means there is nothing to do yet.
    if (!req && !gone) continue;
    // A closed queue is handled as a shutdown. This also keeps req from being read while empty,
    // since the power event branch needs a real request.
    uint32_t control = gone ? kControlShutdown : req->control;
    if (control == kControlInterrogate) {
      status.Push(bg, current);
      continue;
    }
    if (control == kControlPowerEvent) {
      if (req->event_type == kPowerResumeAutomatic) logx::Printf("[service] resumed from sleep or Fast Startup");
      continue;
    }
    if (control != kControlStop && control != kControlShutdown) continue;
    logx::Printf("[service] {} requested", control == kControlStop ? "stop" : "shutdown");
    // Accepts no further controls and tells the manager to allow up to 30 seconds. It goes out
    // before the cancel, so the manager knows of the stop before run begins to wind down.
    current = {kServiceStopPending, 0, 30000};
    status.Push(bg, current);
    cancel();
    // The wait is bounded. If run does not return in time, err stays untouched and the service
    // ends anyway.
    if (auto e = result->Pop(bg, sys_.timing.execute_stop_wait)) *err = *e;
    return {false, 0};
  }
}

void Bindings::JoinServiceRuns() {
  std::vector<base::Thread> runs;
  {
    std::scoped_lock lock(runs_mu_);
    runs.swap(runs_);
  }
  // Joined outside the lock, so a long join does not hold up an Execute that wants to add its
  // thread.
  for (auto& t : runs) t.Join();
}

AutostartState Bindings::Autostart() {
  AutostartState s;
  s.scope = "boot";
  s.how = "autostart.how.windows";
  ServiceManager* m = sys_.services;
  Handles hs(m);
  // Reading needs no more than an ordinary user has: asking for full access
  // would tell every user that the service does not start by itself.
  auto scm = m->Connect(kScManagerConnect);
  if (!scm) return s;
  hs.Keep(*scm);
  auto svc = m->Open(*scm, std::string(kServiceName), kServiceQueryConfig);
  if (!svc) return s;
  hs.Keep(*svc);
  auto cfg = m->QueryConfig(*svc);
  if (!cfg) return s;
  // Tells whether this process may change the setting, which is a separate question from whether
  // it can read it.
  s.supported = sys_.session->Elevated() || IsLocalSystem();
  s.enabled = cfg->start_type == kServiceAutoStart;
  return s;
}

base::Error Bindings::SetAutostart(bool on) {
  ServiceManager* m = sys_.services;
  Handles hs(m);
  auto scm = m->Connect(kScManagerAllAccess);
  if (!scm) return base::Wrap(scm.error(), "service manager");
  hs.Keep(*scm);
  auto svc = m->Open(*scm, std::string(kServiceName), kServiceAllAccess);
  if (!svc) return base::Wrap(svc.error(), "open service");
  hs.Keep(*svc);
  // The whole configuration is read and written back with two fields changed, so the account and
  // the command line survive.
  auto cfg = m->QueryConfig(*svc);
  if (!cfg) return cfg.error();
  cfg->start_type = on ? kServiceAutoStart : kServiceDemandStart;
  cfg->delayed_auto_start = false;
  return m->ChangeConfig(*svc, *cfg);
}

// Errors come back without added text, and starting a running service is a success. A start does
// not wait until the service runs, while a stop waits for it to end.
base::Error Bindings::ServiceControl(bool start) {
  ServiceManager* m = sys_.services;
  Handles hs(m);
  auto scm = m->Connect(kScManagerAllAccess);
  if (!scm) return scm.error();
  hs.Keep(*scm);
  auto svc = m->Open(*scm, std::string(kServiceName), kServiceAllAccess);
  if (!svc) return svc.error();
  hs.Keep(*svc);
  if (start) {
    base::Error err = m->Start(*svc);
    if (IsWinError(err, kErrorServiceAlreadyRunning)) return {};
    return err;
  }
  return StopService(*svc);
}

base::Error Bindings::StopService(Handle service) {
  ServiceManager* m = sys_.services;
  auto st = m->Control(service, kControlStop);
  // A service that is not running is where a stop leads.
  if (!st) return IsWinError(st.error(), kErrorServiceNotActive) ? base::Error() : st.error();
  const base::Clock& clock = *sys_.timing.clock;
  const base::Time since = clock.Now();
  uint32_t state = st->current_state;
  while (state != kServiceStopped) {
    // Checked before each pause, so the wait can exceed the limit by up to one poll.
    if (clock.Now() - since >= sys_.timing.stop_limit)
      return base::Errorf("{}", StopTimeoutText(sys_.timing.stop_limit));
    clock.Sleep(base::Context(), sys_.timing.stop_poll);
    auto q = m->QueryStatus(service);
    if (!q) return {};
    state = q->current_state;
  }
  return {};
}

bool Bindings::IsLocalSystem() {
  auto sid = sys_.session->UserSid();
  return sid && *sid == kLocalSystemSid;
}

void Bindings::AllowUsersToStartService(Handle service) {
  (void)sys_.services->SetAccessList(service, std::string(kServiceAccessList));
}

// Asks for no more rights than an ordinary user has, so a tray or client can call it. It reports
// no failure, and it leaves alone a service that is still stopping or set to start on demand.
void Bindings::EnsureServiceRunning() {
  ServiceManager* m = sys_.services;
  Handles hs(m);
  auto scm = m->Connect(kScManagerConnect);
  if (!scm) return;
  hs.Keep(*scm);
  auto svc = m->Open(*scm, std::string(kServiceName), kServiceQueryConfig | kServiceQueryStatus | kServiceStart);
  if (!svc) return;
  hs.Keep(*svc);
  auto st = m->QueryStatus(*svc);
  if (!st || st->current_state != kServiceStopped) return;
  auto cfg = m->QueryConfig(*svc);
  if (!cfg || cfg->start_type != kServiceAutoStart) return;
  (void)m->Start(*svc);
}

}  // namespace luram::platform::win
