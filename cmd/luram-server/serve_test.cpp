// The built program, started for real on loopback ports with a temporary
// data folder: its commands and exit statuses, the HTTPS info route, the
// files it makes, and a stop by signal while a recording runs, which the
// next start resumes. Every run switches discovery, the relay, direct
// access and updates off.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/luram-server/program_test.h"
#include "internal/httpx/client.h"
#include "internal/netx/tcp.h"
#include "internal/security/identity.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/fake_provider.h"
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
  std::unique_ptr<Program> Serve(int port) {
    return std::make_unique<Program>(
        std::vector<std::string>{"serve", "--data", Data(), "--recordings", Recs(), "--port", std::to_string(port),
                                 "--udp-port", "-1", "--no-discovery"},
        Out());
  }
  // GET path over HTTPS, pinned to the server's own certificate; status 0
  // while nothing answers.
  std::pair<int, std::string> Get(int port, const std::string& path) {
    auto pool = security::LoadCertPool(Data());
    if (!pool) return {0, ""};
    httpx::ClientOptions o;
    o.ca_pem = pool->pem;
    o.connect_timeout = 2s;
    auto client = httpx::Client::New(o);
    httpx::Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + path;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
    testutil::Cleanup end(cancel);
    auto resp = client->Do(ctx, req);
    if (!resp) return {0, resp.error().Message()};
    auto body = (*resp)->ReadAll(1 << 20);
    return {(*resp)->status(), body ? *body : ""};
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

TEST_F(ServeTest, StopWhileRecordingKeepsTheRowForTheNextStart) {
  testutil::FakeProvider provider;
  testutil::TSGen gen;
  testutil::StreamPlan plan;
  plan.bytes = gen.Seconds(2);
  plan.loop = true;
  plan.chunk = 8 * 1024;
  plan.pace = 20ms;
  provider.Stream("/live/news.ts", {plan});

  std::string id;
  {
    auto st = store::Store::Open(Data());
    ASSERT_TRUE(st) << st.error().Message();
    store::Account a;
    a.id = "acc";
    a.kind = "m3u";
    a.name = "Home IPTV";
    a.creds.url = provider.URL("/list.m3u");
    ASSERT_FALSE((*st)->ReplaceAccounts(base::Context(), {a}, "dev"));
    store::Channel ch;
    ch.stable_key = "news";
    ch.account_id = "acc";
    ch.name = "News";
    ch.stream_ref = provider.URL("/live/news.ts");
    ASSERT_FALSE((*st)->UpsertChannel(base::Context(), ch));
    store::Recording r;
    r.channel_key = "news";
    r.account_id = "acc";
    r.title = "Evening News";
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    r.start_at = now - 5;
    r.end_at = now + 600;
    r.state = "scheduled";
    ASSERT_FALSE((*st)->InsertRecording(base::Context(), r));
    id = r.id;
    (void)(*st)->Close();
  }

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

}  // namespace
}  // namespace luram
