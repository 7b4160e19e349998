// The built program, started for real on loopback ports with a temporary
// data folder: its commands and exit statuses, the HTTPS info route, the
// files it makes, and a stop by signal while a recording runs, which the
// next start resumes, and the push registration with a failure alert sent
// signed to a relay. Every run switches discovery, direct access and
// updates off, and the relay too unless it points at a loopback address.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/luram-server/cli.h"
#include "cmd/luram-server/program.h"
#include "cmd/luram-server/program_test.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/logx/logx.h"
#include "internal/netx/tcp.h"
#include "internal/platform/fake_windows_test.h"
#include "internal/platform/launch.h"
#include "internal/platform/windows_shell.h"
#include "internal/security/identity.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/command.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_gen.h"

namespace luram {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using cli::FreePort;
using cli::Program;
using cli::WaitFor;

class ServeTest : public ::testing::Test {
 protected:
  std::string Data() const { return dir.Join("data"); }
  std::string Recs() const { return dir.Join("rec"); }
  std::string Out() const { return dir.Join("out.txt"); }

  // A short command: its exit status and output.
  std::pair<int, std::string> Command(const std::vector<std::string>& args) {
    std::filesystem::remove(Out());
    Program p(args, Out());
    int st = p.Wait();
    return {st, testutil::ReadFile(Out())};
  }
  std::unique_ptr<Program> Serve(int port, const std::vector<std::string>& extra_env = {}) {
    return std::make_unique<Program>(cli::ServeArgs(Data(), Recs(), port), Out(), extra_env);
  }
  // GET path over HTTPS, pinned to the server's own certificate; status 0
  // while nothing answers.
  std::pair<int, std::string> Get(int port, const std::string& path) { return Call(port, "GET", path); }
  std::pair<int, std::string> Call(int port, const std::string& method, const std::string& path,
                                   const std::string& req_body = "", const std::string& bearer = "") {
    return cli::PinnedCall(Data(), port, method, path, req_body, bearer);
  }
  // Stores the provider's account, a channel at path and a recording on it
  // from start_in seconds from now for ten minutes; its id, "" on failure.
  std::string Schedule(const testutil::FakeProvider& provider, const std::string& path, const std::string& channel,
                       const std::string& title, int64_t start_in) {
    return cli::ScheduleInStore(Data(), provider, path, channel, title, start_in);
  }
  bool WaitReady(int port) {
    return WaitFor([&] { return Get(port, "/v1/info").first == 200; }, 20s);
  }
  // serve on port while it records a live channel of provider since a few
  // seconds: the recording's id and the program, once its part file grows.
  void ServeRecording(testutil::FakeProvider& provider, int port, std::string* id, std::unique_ptr<Program>* p) {
    cli::LoopingStream(provider, "/live/news.ts");
    *id = Schedule(provider, "/live/news.ts", "News", "Evening News", -5);
    ASSERT_FALSE(id->empty());
    *p = Serve(port);
    ASSERT_TRUE(WaitReady(port)) << testutil::ReadFile(Out());
    ASSERT_TRUE(WaitFor(
        [&] {
          auto parts = cli::PartFiles(Recs());
          return !parts.empty() && parts.begin()->second > 0;
        },
        20s))
        << testutil::ReadFile(Out());
  }

  testutil::TempDir dir;
};

TEST_F(ServeTest, CommandsAndStatuses) {
  auto [st, out] = Command({"-v", "--no-discovery"});
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "1.0.33 linux linux/amd64 engine=ready\n");
  std::tie(st, out) = Command({"version", "--no-discovery"});
  EXPECT_EQ(out, "1.0.33 linux linux/amd64 engine=ready\n");
  std::tie(st, out) = Command({"-h", "--no-discovery"});
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(out.starts_with("usage: luram-server [serve|pair [--reset]|status|")) << out;
  std::tie(st, out) = Command({"bogus", "--no-discovery"});
  EXPECT_EQ(st, 2);
  EXPECT_EQ(out, "unknown command: bogus\n");
  std::tie(st, out) = Command({"", "--no-discovery"});
  EXPECT_EQ(st, 2);
  EXPECT_EQ(out, "unknown command: \n");
  // "-help" goes to serve, whose parser lists its flags and fails.
  std::tie(st, out) = Command({"-help", "--no-discovery"});
  EXPECT_EQ(st, 1);
  EXPECT_NE(out.find("-udp-port int"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("error: flag: help requested\n")) << out;
  std::tie(st, out) = Command({"serve", "--no-discovery", "--port", "x"});
  EXPECT_EQ(st, 1);
  EXPECT_TRUE(out.ends_with("error: invalid value \"x\" for flag -port: parse error\n")) << out;
  // A port out of range is refused, not clamped, as serve's other flag
  // errors are.
  std::tie(st, out) = Command({"serve", "--no-discovery", "--data", Data(), "--port", "70000"});
  EXPECT_EQ(st, 1);
  EXPECT_TRUE(out.starts_with("invalid value \"70000\" for flag -port: value out of range\nUsage of serve:")) << out;
  // A folder given without its flag is refused, not dropped.
  std::tie(st, out) = Command({"serve", "--no-discovery", "--data", Data(), "/srv/recordings"});
  EXPECT_EQ(st, 1);
  EXPECT_TRUE(out.starts_with("unexpected argument \"/srv/recordings\"\nUsage of serve:")) << out;
  EXPECT_TRUE(out.ends_with("error: unexpected argument \"/srv/recordings\"\n")) << out;
  EXPECT_FALSE(std::filesystem::exists(Data())) << "nothing was started";
}

// Where standard error is the journal, each line carries the level the
// journal files it under and no time of its own; elsewhere lines keep
// their time. The last word of a start that fails is an error.
TEST_F(ServeTest, JournalLinesCarryTheirLevel) {
  testutil::WriteFile(Out(), "");
  struct stat st {};
  ASSERT_EQ(::stat(Out().c_str(), &st), 0);
  const std::string journal = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  int port = FreePort();
  // A port taken by another listener: the ingress warns and the server goes on.
  auto taken = netx::ListenTCP("", 0);
  ASSERT_TRUE(taken);
  auto p = Serve(port, {journal, "LURAM_INGRESS_PORT=" + std::to_string((*taken)->LocalAddr().port)});
  ASSERT_TRUE(WaitReady(port)) << testutil::ReadFile(Out());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  std::string log = testutil::ReadFile(Out());
  EXPECT_NE(log.find("\n<6>[server] Luram Server 1.0.33 on 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("\n<4>[server] ingress port "), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("<")) EXPECT_TRUE(line[1] >= '0' && line[1] <= '7' && line[2] == '>') << line;
    EXPECT_FALSE(line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '/')
        << "no time of its own: " << line;
  }

  // The same start on the same port fails; its error is an error.
  std::filesystem::remove(Out());
  testutil::WriteFile(Out(), "");
  ASSERT_EQ(::stat(Out().c_str(), &st), 0);
  auto other = netx::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(other);
  p = std::make_unique<Program>(
      cli::ServeArgs(Data(), Recs(), (*other)->LocalAddr().port), Out(),
      std::vector<std::string>{"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
  EXPECT_EQ(p->Wait(), 1);
  log = testutil::ReadFile(Out());
  EXPECT_NE(log.find("<3>error: listen :"), std::string::npos) << log;

  // Without the variable the lines keep their time.
  std::filesystem::remove(Out());
  p = std::make_unique<Program>(cli::ServeArgs(Data(), Recs(), (*other)->LocalAddr().port), Out());
  EXPECT_EQ(p->Wait(), 1);
  log = testutil::ReadFile(Out());
  EXPECT_EQ(log.find("<6>"), std::string::npos) << log;
  EXPECT_EQ(log.find("<3>"), std::string::npos) << log;
  EXPECT_NE(log.find("error: listen :"), std::string::npos) << log;
}

TEST_F(ServeTest, ServesInfoMakesItsFilesAndStopsOnSignal) {
  int port = FreePort();
  auto p = Serve(port);
  ASSERT_TRUE(WaitReady(port)) << testutil::ReadFile(Out());
  auto [status, body] = Get(port, "/v1/info");
  ASSERT_EQ(status, 200) << body;
  json info = json::parse(body);
  auto pool = security::LoadCertPool(Data());
  ASSERT_TRUE(pool);
  EXPECT_EQ(info["certSHA256"], pool->fingerprint);
  EXPECT_EQ(info["version"], "1.0.33");
  EXPECT_EQ(info["pairingOpen"], true) << "a first start opens pairing";

  struct FileMode {
    std::string path;
    unsigned mode;
  };
  for (const auto& f : {FileMode{Data(), 0750}, FileMode{Recs(), 0750}, FileMode{Data() + "/admin.key", 0640},
                        FileMode{Data() + "/key.pem", 0600}, FileMode{Data() + "/cert.pem", 0644}}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0) << f.path;
    EXPECT_EQ(st.st_mode & 0777, f.mode) << f.path;
  }
  EXPECT_EQ(testutil::ReadFile(Data() + "/admin.key").size(), 44u);

  // A second signal while stopping is absorbed.
  auto t0 = std::chrono::steady_clock::now();
  p->Signal(SIGINT);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  std::string log = testutil::ReadFile(Out());
  EXPECT_NE(log.find("[server] Luram Server 1.0.33 on 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
  EXPECT_EQ(log.find(testutil::ReadFile(Data() + "/admin.key").substr(0, 43)), std::string::npos)
      << "the admin key is never logged";
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.size(), sizeof addr.sun_path - 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next message, "" when none came within timeout.
  std::string Next(base::Duration timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())) != 1) {
      return "";
    }
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(ServeTest, TellsSystemdWhenReadyAndWhenStopping) {
  NotifySocket notify(dir.Join("notify"));
  int port = FreePort();
  auto p = Serve(port, {"NOTIFY_SOCKET=" + dir.Join("notify")});
  EXPECT_EQ(notify.Next(20s), "READY=1") << testutil::ReadFile(Out());
  EXPECT_EQ(Get(port, "/v1/info").first, 200) << "ready means answering";
  p->Signal(SIGTERM);
  EXPECT_EQ(notify.Next(10s), "STOPPING=1");
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());
  EXPECT_EQ(notify.Next(100ms), "") << "nothing after the stop";
}

// The console that ran serve closes (SIGHUP): a stop like any other.
TEST_F(ServeTest, HangUpStopsItCleanly) {
  NotifySocket notify(dir.Join("notify"));
  int port = FreePort();
  auto p = Serve(port, {"NOTIFY_SOCKET=" + dir.Join("notify")});
  ASSERT_EQ(notify.Next(20s), "READY=1") << testutil::ReadFile(Out());
  p->Signal(SIGHUP);
  EXPECT_EQ(notify.Next(10s), "STOPPING=1") << testutil::ReadFile(Out());
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());
}

// serve 2>&1 | head -n1: the reader is gone before serve logs its first
// line, and serve goes on all the same.
TEST_F(ServeTest, OutputIntoAClosedPipeDoesNotEndIt) {
  const std::string fifo = dir.Join("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader lets the program open the pipe; it is gone once the program
  // runs (the spawn returns after the exec), before serve logs a line.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  NotifySocket notify(dir.Join("notify"));
  int port = FreePort();
  Program p(cli::ServeArgs(Data(), Recs(), port), fifo,
            std::vector<std::string>{"NOTIFY_SOCKET=" + dir.Join("notify")});
  ::close(reader);
  ASSERT_EQ(notify.Next(20s), "READY=1") << "serve ended at its first log line: " << p.Wait(1s);
  EXPECT_EQ(Get(port, "/v1/info").first, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(10s), "STOPPING=1");
  EXPECT_EQ(p.Wait(), 0);
}

// Whether the main thread of pid blocks SIGTERM: serve's stop signals are
// taken over, and it has not got far into its start.
bool BlocksTerm(pid_t pid) {
  std::string status = testutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  uint64_t mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return mask & (uint64_t{1} << (SIGTERM - 1));
}

// A stop while the server is still starting: it closes what it opened and
// ends as after any stop, with status 0 and no error line.
TEST_F(ServeTest, AStopDuringStartUpEndsCleanly) {
  bool during_start = false;
  for (int attempt = 0; attempt < 5 && !during_start; ++attempt) {
    SCOPED_TRACE(attempt);
    NotifySocket notify(dir.Join("notify" + std::to_string(attempt)));
    std::filesystem::remove(Out());
    int port = FreePort();
    auto p = Serve(port, {"NOTIFY_SOCKET=" + dir.Join("notify" + std::to_string(attempt))});
    // Polled closely: start-up takes a fraction of a second.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!BlocksTerm(p->pid()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());
    during_start = notify.Next(100ms) != "READY=1";
    EXPECT_EQ(testutil::ReadFile(Out()).find("error:"), std::string::npos) << testutil::ReadFile(Out());
  }
  EXPECT_TRUE(during_start) << "no stop reached serve before it was ready";
}

// The icon of a console serve asks the server's own updater: a check
// reaches it and reports its failure, and an install the updater refuses
// is no reason for an elevated command.
TEST_F(ServeTest, TheInProcessTrayUpdatesThroughTheServersUpdater) {
  int closed = FreePort();
  testutil::ScopedEnv base("LURAM_UPDATE_BASE", "https://127.0.0.1:" + std::to_string(closed));
  platform::FakeEnv serve_env;
  *serve_env.vars = {{"LURAM_DVR_URL", "off"},
                     {"LURAM_P2P_DISABLE", "1"},
                     {"LURAM_UPDATE_DISABLE", "1"},
                     {"LURAM_LISTEN_HOST", "127.0.0.1"}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool shown = false;
  base::Error checked, applied = base::Errorf("not called");
  platform::RunTray = [&](const base::Context&, const platform::TrayHooks& hooks) {
    shown = true;
    EXPECT_TRUE(hooks.check_update && hooks.apply_update) << "both are bound";
    if (hooks.check_update) checked = hooks.check_update();
    if (hooks.apply_update) applied = hooks.apply_update();
    cancel();
    return base::Error();
  };
  testutil::Cleanup restore([] { platform::UsePortableDefaults(); });
  EXPECT_FALSE(cli::Serve(ctx, cli::ServeArgs(Data(), Recs(), FreePort()), /*console=*/true, serve_env.Func()));
  ASSERT_TRUE(shown);
  EXPECT_TRUE(checked) << "the feed does not answer, and the check says so";
  json state = json::parse(testutil::ReadFile(Data() + "/update.json"), nullptr, false);
  EXPECT_TRUE(state.value("error", "").starts_with("check: ")) << state.dump();
  EXPECT_FALSE(applied) << applied.Message() << ": the updater's refusal is not passed on";
}

TEST_F(ServeTest, UnderTheServiceHostAStopShutsServeDown) {
  namespace win = platform::win;
  win::WindowsRig rig;
  const std::string pd = rig.dir.Path();
  rig.sys.program_data = pd;
  (*rig.env.vars)["ProgramData"] = pd;
  win::Bindings b(rig.sys.MakeSystem(rig.env, &rig.launcher, &rig.clock, '/'));
  testutil::Cleanup log_back([] { logx::SetOutput(nullptr); });
  platform::FakeEnv serve_env;
  *serve_env.vars = {{"LURAM_DVR_URL", "off"},
                     {"LURAM_P2P_DISABLE", "1"},
                     {"LURAM_UPDATE_DISABLE", "1"},
                     {"LURAM_LISTEN_HOST", "127.0.0.1"}};
  int port = FreePort();
  auto run = [&](const base::Context& ctx) {
    return cli::Serve(ctx, cli::ServeArgs(Data(), Recs(), port), /*console=*/false, serve_env.Func());
  };
  base::Queue<win::ChangeRequest> requests(4);
  base::Queue<win::ServiceStatus> status(16);
  base::Error err = base::Errorf("not set");
  std::pair<bool, uint32_t> result;
  base::Thread body("execute", [&] { result = b.Execute(run, requests, status, &err); });
  auto first = status.Pop(base::Context(), 20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->current_state, win::kServiceStartPending);
  auto running = status.Pop(base::Context(), 20s);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->current_state, win::kServiceRunning);
  EXPECT_EQ(running->controls_accepted, 0x45u);
  ASSERT_TRUE(WaitReady(port)) << "serve runs under the service";
  auto t0 = std::chrono::steady_clock::now();
  requests.TryPush({win::kControlStop, 0, {}});
  auto stopping = status.Pop(base::Context(), 20s);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->current_state, win::kServiceStopPending);
  EXPECT_EQ(stopping->wait_hint_ms, 30000u);
  body.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 28s);
  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_FALSE(err) << err.Message() << ": serve shut down cleanly in time";
  EXPECT_EQ(Get(port, "/v1/info").first, 0) << "nothing answers after the stop";
  std::string log = testutil::ReadFile(pd + "/Luram Server/data/logs/server.log");
  EXPECT_NE(log.find("[service] start (pid 4242)"), std::string::npos) << log;
  EXPECT_NE(log.find("[service] stop requested"), std::string::npos) << log;
  EXPECT_NE(log.find("[server] Luram Server 1.0.33 on 127.0.0.1:"), std::string::npos) << "the server's own lines too";
}

// The program's Windows path as one piece over the platform's fakes: the
// hooks bound as a Windows build binds them, serve run by the service host
// until the service manager stops it, then install and uninstall from a
// console, all through the program's own dispatch.
TEST_F(ServeTest, TheWindowsShellRunsEndToEndOverThePlatformFakes) {
  namespace win = platform::win;
  namespace fs = std::filesystem;
  testutil::ScopedEnv dvr("LURAM_DVR_URL", "off"), p2p("LURAM_P2P_DISABLE", "1"), updates("LURAM_UPDATE_DISABLE", "1"),
      host("LURAM_LISTEN_HOST", "127.0.0.1");
  win::WindowsRig rig;
  const std::string pd = rig.dir.Join("ProgramData"), pf = rig.dir.Join("Program Files");
  fs::create_directories(pd);
  fs::create_directories(pf);
  rig.sys.program_data = pd;
  rig.sys.program_files = pf;
  (*rig.env.vars)["ProgramData"] = pd;
  (*rig.env.vars)["ProgramW6432"] = pf;
  testutil::Cleanup log_back([] { logx::SetOutput(nullptr); });
  const int port = FreePort();

  // The service manager's dispatcher: stops the service once it answers.
  struct Host final : win::ServiceHost {
    std::function<bool()> ready;
    std::vector<uint32_t> states;
    base::Error Run(const std::string& name, win::ServiceBody& body) override {
      base::Queue<win::ChangeRequest> requests(4);
      base::Queue<win::ServiceStatus> status(16);
      base::Thread manager("manager", [&] {
        for (;;) {
          auto s = status.Pop(base::Context(), 30s);
          if (!s) return;
          states.push_back(s->current_state);
          if (s->current_state == win::kServiceRunning) {
            WaitFor(ready, 20s);
            requests.TryPush({win::kControlStop, 0, {}});
          }
          if (s->current_state == win::kServiceStopPending) return;
        }
      });
      body.Execute({name}, requests, status);
      manager.Join();
      return {};
    }
  } host_;
  bool answered = false;
  host_.ready = [&] { return answered = Get(port, "/v1/info").first == 200; };

  auto bind = [&](bool started_by_manager) {
    rig.sys.started_by_manager = started_by_manager;
    win::System sys = rig.sys.MakeSystem(rig.env, &rig.launcher, &rig.clock, '/');
    sys.host = &host_;
    auto b = std::make_shared<win::Bindings>(sys);
    win::BindWindows(b);
    win::BindWindowsShell(b);
    return b;
  };
  auto run = [&](const std::vector<std::string>& args) {
    std::ostringstream out, err;
    cli::Console io{out, err};
    int st = cli::Main(io, args, [](const std::vector<std::string>&) {
      ADD_FAILURE() << "a console serve was started";
      return base::Error();
    });
    return std::make_pair(st, err.str());
  };

  auto service = bind(true);
  auto [served, served_err] = run(cli::ServeArgs(Data(), Recs(), port));
  win::UnbindWindows(*service);
  EXPECT_EQ(served, 0) << served_err;
  EXPECT_TRUE(answered) << "serve ran under the service";
  EXPECT_EQ(host_.states,
            (std::vector<uint32_t>{win::kServiceStartPending, win::kServiceRunning, win::kServiceStopPending}));
  EXPECT_EQ(Get(port, "/v1/info").first, 0) << "nothing answers after the stop";
  std::string log = testutil::ReadFile(pd + "/Luram Server/data/logs/server.log");
  EXPECT_NE(log.find("[service] stop requested"), std::string::npos) << log;

  auto console = bind(false);
  auto [installed, install_err] = run({"install", "--port", "8443", "--autostart=false"});
  EXPECT_EQ(installed, 0) << install_err;
  const std::string exe = pf + "/Luram Server/luram-server.exe";
  EXPECT_EQ(fs::file_size(exe), fs::file_size(platform::OwnExecutable())) << "the running program was copied";
  EXPECT_TRUE(rig.sys.service_exists);
  EXPECT_EQ(rig.sys.config.start_type, win::kServiceDemandStart);
  EXPECT_NE(rig.sys.config.binary_path_name.find(" --port 8443"), std::string::npos) << rig.sys.config.binary_path_name;
  EXPECT_EQ(rig.sys.run_values["Luram Server"], "\"" + exe + "\" tray --port 8443");
  EXPECT_EQ(rig.sys.state, win::kServiceRunning);

  auto [removed, remove_err] = run({"uninstall", "--purge"});
  EXPECT_EQ(removed, 0) << remove_err;
  EXPECT_FALSE(rig.sys.service_exists);
  EXPECT_TRUE(rig.sys.run_values.empty());
  EXPECT_FALSE(fs::exists(pd + "/Luram Server/data")) << "purged";
  win::UnbindWindows(*console);
  EXPECT_EQ(rig.sys.open_handles, 0);
}

TEST_F(ServeTest, StopWhileRecordingKeepsTheRowForTheNextStart) {
  testutil::FakeProvider provider;
  std::string id;
  std::unique_ptr<Program> p;
  int port = FreePort();
  ServeRecording(provider, port, &id, &p);
  if (HasFatalFailure()) return;

  auto t0 = std::chrono::steady_clock::now();
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  auto first = cli::PartFiles(Recs());
  {
    auto st = store::Store::Open(Data());
    ASSERT_TRUE(st);
    auto row = (*st)->Recording(base::Context(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "recording") << "a stop for shutdown leaves the row for the next start";
    (void)(*st)->Close();
  }

  // The next start resumes it: a further part file grows.
  port = FreePort();
  p = Serve(port);
  ASSERT_TRUE(WaitReady(port)) << testutil::ReadFile(Out());
  EXPECT_TRUE(WaitFor(
      [&] {
        auto now = cli::PartFiles(Recs());
        for (auto& [path, size] : now) {
          if (!first.contains(path) && size > 0) return true;
        }
        return false;
      },
      20s))
      << testutil::ReadFile(Out());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());
  auto st = store::Store::Open(Data());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Recording(base::Context(), id)->state, "recording");
  (void)(*st)->Close();
}

// A second serve on the data folder of a running one, on its port and on
// another: each exits 1 at once with one line naming the folder and the
// holder's id, and the running recording keeps its row, its incidents and
// its one growing part file.
TEST_F(ServeTest, ASecondServeOnTheSameDataFolderLeavesTheFirstAlone) {
  testutil::FakeProvider provider;
  std::string id;
  std::unique_ptr<Program> p;
  const int port = FreePort();
  ServeRecording(provider, port, &id, &p);
  if (HasFatalFailure()) return;
  auto read_row = [&] {
    auto st = store::Store::Open(Data());
    EXPECT_TRUE(st) << st.error().Message();
    store::Recording r;
    if (st) {
      r = (*st)->Recording(base::Context(), id).value_or(store::Recording{});
      (void)(*st)->Close();
    }
    return r;
  };
  const store::Recording before = read_row();
  ASSERT_EQ(before.state, "recording");
  const auto parts_before = cli::PartFiles(Recs());

  const std::string line =
      fmt::format("error: data folder {} is in use by another server (pid {})\n", Data(), p->pid());
  for (int second_port : {port, FreePort()}) {
    const std::string out = dir.Join(fmt::format("second-{}.txt", second_port));
    Program second(cli::ServeArgs(Data(), Recs(), second_port), out);
    EXPECT_EQ(second.Wait(5s), 1) << testutil::ReadFile(out);
    EXPECT_EQ(testutil::ReadFile(out), line);
  }

  // The first one goes on: the same part file grows, nothing was resumed
  // and no incident was added.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto now = cli::PartFiles(Recs());
        return now.size() == 1 && now.begin()->first == parts_before.begin()->first &&
               now.begin()->second > parts_before.begin()->second;
      },
      20s))
      << testutil::ReadFile(Out());
  const store::Recording after = read_row();
  EXPECT_EQ(after.state, "recording");
  EXPECT_EQ(after.incidents, before.incidents);
  EXPECT_EQ(testutil::ReadFile(Out()).find("resume:"), std::string::npos) << testutil::ReadFile(Out());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());
}

// One HTTPS exchange through curl, trusting the server's cert.pem.
struct Exchange {
  int status = 0;
  std::string headers, body;
  json JSON() const { return json::parse(body, nullptr, false); }
};

class ServeRoutesTest : public ServeTest {
 protected:
  Exchange Curl(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
                const std::string& body = "") {
    std::string cmd = "curl -sS -i --max-time 20 --cacert " + Data() + "/cert.pem -X " + method;
    for (const auto& h : headers) cmd += " -H '" + h + "'";
    if (!body.empty()) {
      testutil::WriteFile(dir.Join("body.json"), body);
      cmd += " --data-binary @" + dir.Join("body.json");
    }
    cmd += " https://127.0.0.1:" + std::to_string(port) + path;
    auto r = testutil::RunCommand(cmd);
    Exchange e;
    size_t split = r.output.find("\r\n\r\n");
    if (r.status != 0 || split == std::string::npos) {
      ADD_FAILURE() << cmd << ": " << r.output;
      return e;
    }
    e.headers = r.output.substr(0, split + 2);
    e.body = r.output.substr(split + 4);
    e.status = std::atoi(e.headers.substr(e.headers.find(' ') + 1).c_str());
    return e;
  }
  int port = 0;
};

TEST_F(ServeRoutesTest, AdministratorAndSystemRoutesOverHTTPS) {
  // A provider that answers and one that does not, and a recording to stop.
  auto provider = netx::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(provider);
  int closed = FreePort();
  std::string rec_id;
  {
    auto st = store::Store::Open(Data());
    ASSERT_TRUE(st) << st.error().Message();
    store::Account open, shut;
    open.id = "acc-a";
    open.kind = "xtream";
    open.name = "Open IPTV";
    open.creds.base = "http://127.0.0.1:" + std::to_string((*provider)->LocalAddr().port);
    shut.id = "acc-b";
    shut.kind = "m3u";
    shut.name = "Shut IPTV";
    shut.creds.url = "http://127.0.0.1:" + std::to_string(closed) + "/list.m3u";
    ASSERT_FALSE((*st)->ReplaceAccounts(base::Context(), {open, shut}, "dev"));
    store::Recording r;
    r.channel_key = "news";
    r.account_id = "acc-a";
    r.title = "Tomorrow";
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    r.start_at = now + 86400;
    r.end_at = r.start_at + 3600;
    r.state = "scheduled";
    ASSERT_FALSE((*st)->InsertRecording(base::Context(), r));
    rec_id = r.id;
    (void)(*st)->Close();
  }
  port = FreePort();
  auto p = Serve(port, {"LURAM_TEST_DISK_LIMIT_BYTES=7000000000"});
  ASSERT_TRUE(WaitReady(port)) << testutil::ReadFile(Out());

  auto info = Curl("GET", "/v1/info", {"Accept-Language: de"});
  ASSERT_EQ(info.status, 200) << info.body;
  json en = json::parse(Get(port, "/v1/info").second);
  EXPECT_EQ(info.JSON()["pairingOpen"], true);
  EXPECT_TRUE(info.JSON().contains("pairingUntil")) << "the first-start window is open";
  EXPECT_NE(info.JSON()["howToOpenPairing"], en["howToOpenPairing"]) << "German, not English";
  EXPECT_EQ(info.JSON()["update"]["canApply"], false);

  auto paired = Curl("POST", "/v1/pair", {}, R"({"deviceId":"phone1","deviceName":"Phone","platform":"ios"})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  std::string bearer = "Authorization: Bearer " + paired.JSON()["deviceToken"].get<std::string>();
  std::string admin = "X-Luram-Admin: " + std::string(base::TrimSpace(testutil::ReadFile(Data() + "/admin.key")));

  auto status = Curl("GET", "/v1/admin/status", {admin, "Accept-Language: de"});
  ASSERT_EQ(status.status, 200) << status.body;
  auto ordered = nlohmann::ordered_json::parse(status.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"info", "devices", "recordingsActive", "ingests", "live", "line",
                                            "discovery", "uptimeS", "recordingsDir", "autostart", "updateBlocked",
                                            "nextRecordingAt", "relay", "inProgress"}));
  EXPECT_EQ(ordered["info"]["howToOpenPairing"], en["howToOpenPairing"]);
  EXPECT_EQ(ordered["devices"].size(), 1u);
  EXPECT_EQ(Curl("GET", "/v1/admin/status").status, 403);

  std::string prefix = rec_id.substr(0, 6);
  for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto stopped = Curl("POST", "/v1/admin/recordings/" + prefix + "/stop", {admin});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.JSON()["id"], rec_id);
  EXPECT_EQ(stopped.JSON()["result"], "cancelled");

  for (auto [path, auth] : {std::pair{"/v1/update", bearer}, std::pair{"/v1/admin/update", admin}}) {
    auto r = Curl("POST", path, {auth});
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body, R"({"code":"update_unsupported","message":"this installation cannot update itself"})"
                      "\n");
  }

  auto storage = Curl("GET", "/v1/storage", {bearer});
  ASSERT_EQ(storage.status, 200) << storage.body;
  EXPECT_EQ(storage.JSON()["totalBytes"], 7000000000u);
  EXPECT_EQ(storage.JSON()["path"], Recs());

  auto test = Curl("POST", "/v1/test", {bearer});
  ASSERT_EQ(test.status, 200) << test.body;
  std::map<std::string, json> steps;
  json test_body = test.JSON();
  for (const auto& s : test_body["steps"]) steps[s["id"]] = s;
  EXPECT_EQ(steps["account:acc-a"]["detail"], "Open IPTV: reachable (1 slot(s))") << test.body;
  EXPECT_EQ(steps["account:acc-b"]["detail"], "Shut IPTV: unreachable") << test.body;
  EXPECT_EQ(steps["disk_write"]["ok"], true) << test.body;
  for (const auto& e : std::filesystem::directory_iterator(Recs())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".luram-test-")) << e.path();
  }

  auto state = Curl("GET", "/v1/state", {bearer});
  ASSERT_EQ(state.status, 200);
  EXPECT_NE(state.headers.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << state.headers;
  std::string lower = state.headers;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("cache-control"), std::string::npos) << state.headers;
  EXPECT_EQ(lower.find("charset"), std::string::npos) << state.headers;
  EXPECT_FALSE(state.body.ends_with("\n"));
  EXPECT_TRUE(json::accept(state.body));

  EXPECT_EQ(Curl("GET", "/v1/remote/status", {bearer}).body,
            R"({"p2p":{"enabled":false,"natType":"unknown","sessions":0,"lastError":"unavailable"},)"
            R"("hub":{"enabled":false,"state":"disabled","url":"off"},"via":"lan"})"
            "\n");

  // A reset through the administrator's window revokes the device.
  auto reset = Curl("POST", "/v1/admin/pairing-window", {admin}, R"({"reset":true})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.JSON()["reset"], true);
  EXPECT_EQ(Curl("GET", "/v1/storage", {bearer}).status, 401);
  EXPECT_EQ(json::parse(Get(port, "/v1/info").second)["pairingUntil"], reset.JSON()["until"]);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());
}

// Occurrences of part in text.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

TEST_F(ServeTest, PushRegistrationAndAFailedRecordingsAlertReachTheRelaySigned) {
  // A relay of ours on loopback: an http:// URL starts no relay link, but
  // pushes still go to it.
  testutil::HTTPServer relay(
      [](const testutil::SeenRequest&) { return testutil::TextReply(200, "OK", R"({"sent":1})"); });
  testutil::FakeProvider provider;
  testutil::StreamPlan gone;
  gone.status = 404;
  provider.Stream("/live/gone.ts", {gone});
  std::string id = Schedule(provider, "/live/gone.ts", "Gone TV", "Late Film", 8);
  ASSERT_FALSE(id.empty());
  {
    // A channel no source can open: its ingest ends for good, and so does
    // the recording (one that only answers 404 is dialled again until the
    // recording's end).
    auto st = store::Store::Open(Data());
    ASSERT_TRUE(st);
    auto ch = (*st)->Channel(base::Context(), "ch");
    ASSERT_TRUE(ch);
    ch->stream_ref = "not a stream address";
    ASSERT_FALSE((*st)->UpsertChannel(base::Context(), *ch));
    ASSERT_FALSE((*st)->Close());
  }

  int port = FreePort();
  auto p = Serve(port, {"LURAM_DVR_URL=" + relay.URL("/")});
  ASSERT_TRUE(WaitReady(port)) << testutil::ReadFile(Out());
  auto [paired, pair_body] = Call(port, "POST", "/v1/pair", R"({"deviceId":"phone"})");
  ASSERT_EQ(paired, 200) << pair_body;
  const std::string bearer = json::parse(pair_body)["deviceToken"];
  const std::string token = std::string(32, 'A') + std::string(32, '7');
  auto [status, body] = Call(port, "PUT", "/v1/devices/me/push", R"({"token":")" + token + R"("})", bearer);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"enabled":true,"relay":true})"
                  "\n");

  // The recording fails; its pass finds the alert and sends it, signed.
  const std::string said = "[server] alert not_started " + id + " sent to 1 device(s)";
  EXPECT_TRUE(WaitFor([&] { return testutil::ReadFile(Out()).find(said) != std::string::npos; }, 30s))
      << testutil::ReadFile(Out());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());

  const std::string log = testutil::ReadFile(Out());
  EXPECT_EQ(Count(log, "[server] alert not_started " + id), 1u) << log;
  EXPECT_EQ(log.find(base::Lower(token)), std::string::npos) << "no push token in the log";
  auto seen = relay.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/push");
  json sent = json::parse(seen[0].body, nullptr, false);
  EXPECT_TRUE(sent.contains("sig")) << seen[0].body;
  EXPECT_NE(seen[0].body.find(base::Lower(token)), std::string::npos) << seen[0].body;
  auto st = store::Store::Open(Data());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Recording(base::Context(), id)->state, "failed");
  json reg = json::parse((*st)->Setting(base::Context(), "push:phone"), nullptr, false);
  EXPECT_EQ(reg["token"], base::Lower(token));
  EXPECT_EQ(reg["env"], "production");
  EXPECT_EQ(reg["enabled"], true);
  EXPECT_GT(reg["at"].get<int64_t>(), 0);
  (void)(*st)->Close();
}

}  // namespace
}  // namespace luram
