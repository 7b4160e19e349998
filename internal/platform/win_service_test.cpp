// The service runner and the service control over a scripted Windows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/platform/fake_windows_test.h"
#include "internal/platform/windows_shell.h"
#include "internal/testutil/tempdir.h"

namespace luram::platform::win {
namespace {

using namespace std::chrono_literals;

// Bindings over a scripted service manager, with ProgramData in a temporary directory so that the
// service log is a real file. Tests set the state, start type and rights in sys and then read the
// calls, open handles and configuration back from it.
struct ServiceRig : WindowsRig {
  std::unique_ptr<Bindings> b;
  ServiceRig() {
    sys.program_data = dir.Path();
    (*env.vars)["ProgramData"] = dir.Path();
    Renew();
  }
  // Builds the bindings anew, as the timing is handed over at construction. The clock in t is
  // always replaced by the scripted one, so a stop that polls for 35 seconds takes no real time.
  void Renew(Timing t = Timing()) {
    System s = sys.MakeSystem(env, &launcher, &clock, '/');
    t.clock = &clock;
    s.timing = t;
    b = std::make_unique<Bindings>(s);
  }
  // Has to match the folder from ServiceLogDir, or the log checks would read the wrong file.
  std::string LogPath() { return dir.Path() + "/Luram Server/data/logs/server.log"; }
};

// The logger back on standard error once a test has pointed it elsewhere.
struct LogRestorer {
  ~LogRestorer() { logx::SetOutput(nullptr); }
};

// Moves on by one character after each match, so overlapping ones count too: "aa" occurs twice in
// "aaa".
int Occurrences(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes what is there without waiting. That is complete once Execute has returned, since it pushes
// its reports on the calling thread.
std::vector<ServiceStatus> Drain(base::Queue<ServiceStatus>& q) {
  std::vector<ServiceStatus> out;
  while (auto s = q.TryPop()) out.push_back(*s);
  return out;
}

// Drives Execute from start to stop with a run that ends on cancel or hangs. In both situations
// the service ends with code 0, because a requested stop is no failure even if run reports an
// error.
TEST(ServiceRunnerTest, StopReportsPendingAndEndsWithinTheBound) {
  struct Case {
    const char* name;
    uint32_t control;
    bool run_ends;  // run returns once cancelled
    const char* logged;
  } cases[] = {
      {"stop, serve ends", kControlStop, true, "[service] stop requested"},
      {"shutdown, serve ends", kControlShutdown, true, "[service] shutdown requested"},
      {"stop, serve hangs", kControlStop, false, "[service] stop requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRestorer restore;
    ServiceRig rig;
    Timing t;
    // Short, because the hanging case waits for all of it.
    t.execute_stop_wait = 200ms;
    rig.Renew(t);
    base::Event release;
    // Waits for the cancel, so Execute can only end through a request. The hanging variant then
    // blocks until the test closes release.
    auto run = [&](const base::Context& ctx) -> base::Error {
      ctx.WaitDone();
      if (!c.run_ends) release.Wait(base::Context());
      return base::Errorf("shut down late");
    };
    base::Queue<ChangeRequest> requests(8);
    base::Queue<ServiceStatus> status(16);
    // All four requests are queued before Execute starts, so it takes them in this order on the
    // test's own thread and the last one ends it.
    requests.TryPush({kControlInterrogate, 0, {}});
    requests.TryPush({kControlPowerEvent, kPowerResumeAutomatic, {}});
    // A power event of another type: it must be neither logged nor answered.
    requests.TryPush({kControlPowerEvent, 7, {}});
    requests.TryPush({c.control, 0, {}});
    base::Error err;
    auto [specific, code] = rig.b->Execute(run, requests, status, &err);
    EXPECT_FALSE(specific);
    EXPECT_EQ(code, 0u);
    auto reports = Drain(status);
    // Start pending, running, running again for the interrogate, and stop pending. The two power
    // events add no report.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].current_state, kServiceStartPending);
    EXPECT_EQ(reports[0].controls_accepted, 0u);
    EXPECT_EQ(reports[1].current_state, kServiceRunning);
    // The stop, shutdown and power event flags combined.
    EXPECT_EQ(reports[1].controls_accepted, 0x45u);
    EXPECT_EQ(reports[2].current_state, kServiceRunning) << "interrogate answers the current status";
    EXPECT_EQ(reports[3].current_state, kServiceStopPending);
    EXPECT_EQ(reports[3].controls_accepted, 0u);
    EXPECT_EQ(reports[3].wait_hint_ms, 30000u);
    EXPECT_EQ(err.Message(), c.run_ends ? "shut down late" : "") << "run's error only when it returned in time";
    // Must come before Shutdown, which would otherwise wait forever for the hanging run. That run
    // refers to locals of this loop, so it has to be joined before they go out of scope.
    release.Close();
    rig.b->Shutdown();  // joins a run that outlived the wait
    std::string log = testutil::ReadFile(rig.LogPath());
    EXPECT_NE(log.find("[service] start (pid 4242)"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Two power events were sent, but only the automatic resume leaves a line.
    EXPECT_EQ(Occurrences(log, "[service] resumed from sleep or Fast Startup"), 1) << log;
  }
}

// The same system first as a console process and then as a service. The console case leaves run to
// the caller; the service case carries its error out through the handler.
TEST(ServiceRunnerTest, AServeThatFailsEndsTheServiceWithCodeOne) {
  LogRestorer restore;
  ServiceRig rig;
  // A host that runs the body at once with no requests.
  struct Host final : ServiceHost {
    std::vector<std::string> names;
    base::Error Run(const std::string& name, ServiceBody& body) override {
      names.push_back(name);
      // The queue stays open and empty, so Execute can end only because run returned.
      base::Queue<ChangeRequest> requests(1);
      base::Queue<ServiceStatus> status(8);
      result = body.Execute({name}, requests, status);
      // The dispatcher reports success, so the error seen further down must be the one from run.
      return {};
    }
    std::pair<bool, uint32_t> result;
  } host;
  System s = rig.sys.MakeSystem(rig.env, &rig.launcher, &rig.clock, '/');
  s.host = &host;

  Bindings console(s);
  // The first value is false, which tells the caller to run the server itself.
  auto [ran, none] = console.RunAsServiceIfNeeded([](const base::Context&) { return base::Error(); });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(none);
  EXPECT_TRUE(host.names.empty()) << "a console process never enters the dispatcher";

  // From here on the process counts as one the service manager started.
  rig.sys.started_by_manager = true;
  Bindings service(s);
  auto [as_service, err] = service.RunAsServiceIfNeeded(
      [](const base::Context&) { return base::Errorf("listen tcp :47820: address already in use"); });
  EXPECT_TRUE(as_service);
  EXPECT_EQ(err.Message(), "listen tcp :47820: address already in use");
  EXPECT_EQ(host.names, std::vector<std::string>{"LuramServer"});
  // True marks the 1 as the service's own code, so the manager sees a failure and not an ordinary
  // end.
  EXPECT_EQ(host.result, (std::pair<bool, uint32_t>{true, 1}));
}

// The limit itself does not rotate: 5,242,880 bytes are appended to, while 5,242,881 move to ".1".
TEST(ServiceLogTest, RotatesOnlyAFileAboveFiveMebibytes) {
  struct Case {
    off_t size;
    bool rotated;
  } cases[] = {{5 * 1024 * 1024, false}, {5 * 1024 * 1024 + 1, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LogRestorer restore;
    testutil::TempDir dir;
    const std::string logs = dir.Join("data/logs");
    ASSERT_FALSE(base::MakeFolders(logs, 0755));
    const std::string path = logs + "/server.log";
    // An earlier ".1" shows both outcomes: a rotation replaces it, and without one it must stay as
    // it was.
    testutil::WriteFile(path + ".1", "older generation");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);  // sparse
    ::close(fd);
    ASSERT_TRUE(OpenServiceLog(logs, '/'));
    logx::Printf("one line");
    struct stat now {
    }, old{};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    ASSERT_EQ(::stat((path + ".1").c_str(), &old), 0);
    if (c.rotated) {
      EXPECT_EQ(old.st_size, c.size);
      // After a rotation the new file holds just the one line.
      EXPECT_LT(now.st_size, 100);
    } else {
      EXPECT_EQ(testutil::ReadFile(path + ".1"), "older generation");
      EXPECT_GT(now.st_size, c.size) << "appended to";
    }
    EXPECT_TRUE(testutil::ReadFile(path).ends_with("one line\n"));
  }
  // A folder that cannot be made leaves the log on standard error.
  testutil::TempDir dir;
  // A plain file where a parent folder is needed makes the creation fail.
  testutil::WriteFile(dir.Join("file"), "");
  EXPECT_FALSE(OpenServiceLog(dir.Join("file/logs"), '/'));
}

// The two answers are independent: supported follows from elevation or the local system account,
// enabled from the start type. An ordinary user may thus see that the service starts by itself
// without being able to change it.
TEST(ServiceAutostartTest, AnOrdinaryUserReadsTheStartType) {
  struct Case {
    const char* name;
    bool exists;
    uint32_t start_type;
    bool elevated;
    std::optional<std::string> sid;
    bool supported, enabled;
  } cases[] = {
      {"ordinary user, automatic", true, kServiceAutoStart, false, "S-1-5-21-9", false, true},
      {"ordinary user, on demand", true, kServiceDemandStart, false, "S-1-5-21-9", false, false},
      {"administrator", true, kServiceAutoStart, true, "S-1-5-21-9", true, true},
      {"local system", true, kServiceAutoStart, false, "S-1-5-18", true, true},
      {"no service", false, kServiceAutoStart, true, "S-1-5-18", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig;
    // What the access list gives interactive users, and no more.
    rig.sys.manager_rights = kScManagerConnect;
    // If Autostart asked for one right more, the open would be denied and the first row would read
    // as not enabled.
    rig.sys.service_rights = kServiceQueryConfig | kServiceQueryStatus | kServiceStart;
    rig.sys.service_exists = c.exists;
    rig.sys.config.start_type = c.start_type;
    rig.sys.elevated = c.elevated;
    rig.sys.sid = c.sid;
    AutostartState s = rig.b->Autostart();
    EXPECT_EQ(s.supported, c.supported);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.scope, "boot");
    EXPECT_EQ(s.how, "autostart.how.windows");
    // Also holds for the row without a service, where the manager was opened but the service was
    // not.
    EXPECT_EQ(rig.sys.open_handles, 0);
  }
}

// The fields set here that have nothing to do with starting must come back unchanged, because the
// configuration is written back as a whole.
TEST(ServiceAutostartTest, SetChangesOnlyTheStartType) {
  ServiceRig rig;
  rig.sys.service_exists = true;
  rig.sys.config.start_type = kServiceDemandStart;
  // Has to be cleared, or the service would start only some time after the boot.
  rig.sys.config.delayed_auto_start = true;
  rig.sys.config.binary_path_name = "\"C:\\x.exe\" serve";
  rig.sys.config.service_start_name = ".\\svc";
  ASSERT_FALSE(rig.b->SetAutostart(true));
  EXPECT_EQ(rig.sys.config.start_type, kServiceAutoStart);
  EXPECT_FALSE(rig.sys.config.delayed_auto_start);
  EXPECT_EQ(rig.sys.config.binary_path_name, "\"C:\\x.exe\" serve");
  EXPECT_EQ(rig.sys.config.service_start_name, ".\\svc");
  ASSERT_FALSE(rig.b->SetAutostart(false));
  EXPECT_EQ(rig.sys.config.start_type, kServiceDemandStart);
  EXPECT_EQ(rig.sys.open_handles, 0);

  rig.sys.service_exists = false;
  EXPECT_EQ(rig.b->SetAutostart(true).Message(),
            "open service: The specified service does not exist as an installed service.");
  // The service is still missing, but the connection to the manager now fails first, so the text
  // names that step.
  rig.sys.manager_rights = kScManagerConnect;
  base::Error err = rig.b->SetAutostart(true);
  EXPECT_EQ(err.Message(), "service manager: Access is denied.");
  // The code can still be found beneath the added text.
  EXPECT_TRUE(IsWinError(err, kErrorAccessDenied));
}

// Asking for a state the service is already in succeeds at once. A real stop polls until the
// service has ended or the limit has passed.
TEST(ServiceControlTest, StartAndStopSettleOnTheState) {
  struct Case {
    const char* name;
    bool start;
    uint32_t state;
    // How many status queries it takes until the service reads as stopped; -1 means it never does.
    int polls_to_stop;
    std::string error;
    size_t polls;
  } cases[] = {
      {"start a stopped service", true, kServiceStopped, 0, "", 0},
      {"start a running one (1056)", true, kServiceRunning, 0, "", 0},
      {"stop a stopped one (1062)", false, kServiceStopped, 0, "", 0},
      {"stop that ends after three polls", false, kServiceRunning, 3, "", 3},
      // 35 s of 300 ms polls: the service still runs and says so.
      {"stop that never ends", false, kServiceRunning, -1, "the service did not stop within 35 s", 117},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig;
    rig.sys.service_exists = true;
    rig.sys.state = c.state;
    rig.sys.polls_to_stop = c.polls_to_stop;
    EXPECT_EQ(rig.b->ServiceControl(c.start).Message(), c.error);
    // After 116 polls of 300 ms, 34.8 s have passed, which is below the limit, so a 117th follows
    // at 35.1 s and only then does the stop give up. A service already stopped answers the control
    // with an error and is never polled.
    EXPECT_EQ(std::count(rig.sys.calls.begin(), rig.sys.calls.end(), "query-status"), static_cast<long>(c.polls));
    for (base::Duration d : rig.clock.Sleeps()) EXPECT_EQ(d, 300ms);
    EXPECT_EQ(rig.sys.open_handles, 0);
  }
  // A fresh rig has no service installed.
  ServiceRig none;
  EXPECT_TRUE(IsWinError(none.b->ServiceControl(true), kErrorServiceDoesNotExist)) << "returned unchanged";
}

// Only a service that is stopped and automatic gets a start. One that is still stopping is left
// alone, since it has not reached the stopped state.
TEST(ServiceControlTest, EnsureRunningStartsOnlyAStoppedAutomaticService) {
  struct Case {
    const char* name;
    uint32_t state, start_type;
    bool started;
  } cases[] = {
      {"stopped, automatic", kServiceStopped, kServiceAutoStart, true},
      {"stopped, on demand", kServiceStopped, kServiceDemandStart, false},
      {"running", kServiceRunning, kServiceAutoStart, false},
      {"stopping", kServiceStopPending, kServiceAutoStart, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig;
    rig.sys.manager_rights = kScManagerConnect;
    // The rights of an interactive user, because callers need not be elevated. Asking for full
    // access would start nothing in any row.
    rig.sys.service_rights = kServiceQueryConfig | kServiceQueryStatus | kServiceStart;
    rig.sys.service_exists = true;
    rig.sys.state = c.state;
    rig.sys.config.start_type = c.start_type;
    rig.b->EnsureServiceRunning();
    // Starts are counted in the recorded calls, since EnsureServiceRunning returns nothing to
    // check.
    EXPECT_EQ(std::count(rig.sys.calls.begin(), rig.sys.calls.end(), "start"), c.started ? 1 : 0);
    EXPECT_EQ(rig.sys.open_handles, 0);
  }
}

TEST(ServiceControlTest, AccessListLetsUsersStart) {
  ServiceRig rig;
  rig.b->AllowUsersToStartService(2);
  // Compares the full text, so a change to any entry shows here. The interactive user's entry is
  // the one that lets EnsureServiceRunning work without elevation.
  EXPECT_EQ(rig.sys.access_list,
            "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)"
            "(A;;CCLCSWLOCRRC;;;SU)");
}

}  // namespace
}  // namespace luram::platform::win
