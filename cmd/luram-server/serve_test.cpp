// The built program, started for real on loopback ports with a temporary
// data folder: its commands and exit statuses, the HTTPS info route, the
// files it makes, and a stop by signal while a recording runs, which the
// next start resumes, and the push registration with a failure alert that
// cannot be signed yet. Every run switches discovery, direct access and
// updates off, and the relay too unless it points at a loopback address.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/httpx/client.h"
#include "internal/netx/tcp.h"
#include "internal/security/identity.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_gen.h"

extern char** environ;

namespace luram {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int FreePort() {
  auto ln = netx::ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(ln);
  return ln ? (*ln)->LocalAddr().port : 0;
}

// One run of the program; killed and reaped on every path.
class Program {
 public:
  // env: "NAME=value" entries that replace the defaults of the same name.
  Program(const std::vector<std::string>& args, const std::string& out_path, const std::vector<std::string>& env = {}) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("LURAM_")) continue;
      env_store.push_back(kv);
    }
    for (std::string kv : {"LURAM_DVR_URL=off", "LURAM_P2P_DISABLE=1", "LURAM_UPDATE_DISABLE=1",
                           "LURAM_LISTEN_HOST=127.0.0.1"}) {
      const std::string name = kv.substr(0, kv.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); })) {
        env_store.push_back(kv);
      }
    }
    env_store.insert(env_store.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = {LURAM_SERVER_BIN};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when the process has not ended within timeout.
  int Wait(base::Duration timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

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
  std::unique_ptr<Program> Serve(int port, const std::vector<std::string>& env = {}) {
    return std::make_unique<Program>(
        std::vector<std::string>{"serve", "--data", Data(), "--recordings", Recs(), "--port", std::to_string(port),
                                 "--udp-port", "-1", "--no-discovery"},
        Out(), env);
  }
  // GET path over HTTPS, pinned to the server's own certificate; status 0
  // while nothing answers.
  std::pair<int, std::string> Get(int port, const std::string& path) { return Call(port, "GET", path); }
  std::pair<int, std::string> Call(int port, const std::string& method, const std::string& path,
                                   const std::string& req_body = "", const std::string& bearer = "") {
    auto pool = security::LoadCertPool(Data());
    if (!pool) return {0, ""};
    httpx::ClientOptions o;
    o.ca_pem = pool->pem;
    o.connect_timeout = 2s;
    auto client = httpx::Client::New(o);
    httpx::Request req;
    req.method = method;
    req.url = "https://127.0.0.1:" + std::to_string(port) + path;
    req.body = req_body;
    if (!bearer.empty()) req.headers.Add("Authorization", "Bearer " + bearer);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
    testutil::Cleanup end(cancel);
    auto resp = client->Do(ctx, req);
    if (!resp) return {0, resp.error().Message()};
    auto body = (*resp)->ReadAll(1 << 20);
    return {(*resp)->status(), body ? *body : ""};
  }
  // Stores the provider's account, a channel at path and a recording on it
  // from start_in seconds from now for ten minutes; its id, "" on failure.
  std::string Schedule(const testutil::FakeProvider& provider, const std::string& path, const std::string& channel,
                       const std::string& title, int64_t start_in) {
    auto st = store::Store::Open(Data());
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return "";
    testutil::Cleanup close([&] { (void)(*st)->Close(); });
    store::Account a;
    a.id = "acc";
    a.kind = "m3u";
    a.name = "Home IPTV";
    a.creds.url = provider.URL("/list.m3u");
    if ((*st)->ReplaceAccounts(base::Context(), {a}, "dev")) return "";
    store::Channel ch;
    ch.stable_key = "ch";
    ch.account_id = "acc";
    ch.name = channel;
    ch.stream_ref = provider.URL(path);
    if ((*st)->UpsertChannel(base::Context(), ch)) return "";
    store::Recording r;
    r.channel_key = "ch";
    r.account_id = "acc";
    r.title = title;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    r.start_at = now + start_in;
    r.end_at = now + 600;
    r.state = "scheduled";
    if ((*st)->InsertRecording(base::Context(), r)) return "";
    return r.id;
  }
  bool WaitReady(int port) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Get(port, "/v1/info").first == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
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
  EXPECT_FALSE(std::filesystem::exists(Data())) << "nothing was started";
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

// The part files below the recordings folder, by path, with their sizes.
std::map<std::string, int64_t> Parts(const std::string& root) {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".ts") {
      out[it->path().string()] = static_cast<int64_t>(it->file_size(ec));
    }
  }
  return out;
}

bool WaitFor(const std::function<bool()>& pred, base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST_F(ServeTest, StopWhileRecordingKeepsTheRowForTheNextStart) {
  testutil::FakeProvider provider;
  testutil::TSGen gen;
  testutil::StreamPlan plan;
  plan.bytes = gen.Seconds(2);
  plan.loop = true;
  plan.chunk = 8 * 1024;
  plan.pace = 20ms;
  provider.Stream("/live/news.ts", {plan});

  std::string id = Schedule(provider, "/live/news.ts", "News", "Evening News", -5);
  ASSERT_FALSE(id.empty());

  int port = FreePort();
  auto p = Serve(port);
  ASSERT_TRUE(WaitReady(port)) << testutil::ReadFile(Out());
  ASSERT_TRUE(WaitFor(
      [&] {
        auto parts = Parts(Recs());
        return !parts.empty() && parts.begin()->second > 0;
      },
      20s))
      << testutil::ReadFile(Out());

  auto t0 = std::chrono::steady_clock::now();
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  auto first = Parts(Recs());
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
        auto now = Parts(Recs());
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

// Occurrences of part in text.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

TEST_F(ServeTest, PushRegistrationAndAFailedRecordingWhileRequestsCannotBeSigned) {
  // A relay of ours on loopback, which nothing may reach yet.
  testutil::HTTPServer relay([](const testutil::SeenRequest&) { return testutil::TextReply(200, "OK", R"({"sent":1})"); });
  testutil::FakeProvider provider;
  testutil::StreamPlan gone;
  gone.status = 404;
  provider.Stream("/live/gone.ts", {gone});
  std::string id = Schedule(provider, "/live/gone.ts", "Gone TV", "Late Film", 8);
  ASSERT_FALSE(id.empty());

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

  // The recording fails; its pass finds the alert but cannot sign it.
  const std::string said = "[server] alert not_started " + id + " not sent: relay push not available yet";
  EXPECT_TRUE(WaitFor([&] { return testutil::ReadFile(Out()).find(said) != std::string::npos; }, 30s))
      << testutil::ReadFile(Out());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << testutil::ReadFile(Out());

  const std::string log = testutil::ReadFile(Out());
  EXPECT_EQ(Count(log, "relay push not available yet"), 1u) << log;
  EXPECT_EQ(log.find(base::Lower(token)), std::string::npos) << "no push token in the log";
  EXPECT_TRUE(relay.Requests().empty());
  auto st = store::Store::Open(Data());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Recording(base::Context(), id)->state, "failed");
  json reg = json::parse((*st)->Setting(base::Context(), "push:phone"), nullptr, false);
  EXPECT_EQ(reg["token"], base::Lower(token));
  EXPECT_EQ(reg["env"], "production");
  EXPECT_EQ(reg["enabled"], true);
  EXPECT_GT(reg["at"].get<int64_t>(), 0);
  EXPECT_EQ((*st)->Setting(base::Context(), "push_sent"), "") << "nothing sent, nothing remembered";
  (void)(*st)->Close();
}

}  // namespace
}  // namespace luram
