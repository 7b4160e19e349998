// The tunnel server on real TCP sockets, driven by the Python client on the
// independent reference.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/netx/tcp.h"
#include "internal/testutil/command.h"
#include "internal/testutil/tempdir.h"
#include "internal/webtunnel/server.h"
#include "internal/webtunnel/srp.h"

namespace luram::webtunnel {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The non-ASCII letters are deliberate: one sign-in test types them in decomposed form, and the
// sign-in must still succeed.
constexpr char kTcpPassword[] = "Pässwörd over TCP";

// Linux keeps one directory per thread under /proc/self/task; skipping names that start with a dot
// leaves out "." and "..", so the count is this process's threads alone.
int TaskCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A listener whose every connection is served with one trust.
struct TcpSurface {
  std::unique_ptr<netx::Listener> listener;
  base::Thread accepter;
  int port = 0;
};

class WebTunnelTcpTest : public ::testing::Test {
 protected:
  // Only fills cfg_; the server is built from it in Start, so a test can still change a setting
  // between the two.
  void SetUp() override {
    std::string salt = "tcp-salt-16bytes";
    // Both surfaces get the same credential, since the Trust argument is ignored. Two iterations
    // keep the key derivation quick, and the sign-in test expects to see that number in the
    // challenge.
    cfg_.credential = [salt](Trust) {
      return std::make_pair(std::optional<Credential>(Credential{"password", salt, Verifier(kTcpPassword, salt, 2), 2}),
                            std::string());
    };
    // The limiter runs on the manual clock, so a lock ends when a test advances it and not by
    // waiting.
    cfg_.limiter = NewLimiter(clock_);
    cfg_.logf = [this](const std::string& line) {
      std::scoped_lock lock(mu_);
      logs_.push_back(line);
    };
    cfg_.handler = [this](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
      if (r.path() == "/big") {
        (void)w.Write(std::string(3 << 20, 'z'));
      } else if (r.path() == "/hold") {
        // Keeps the request in flight until TearDown closes release_, or for 20 s at the longest.
        release_.Wait(r.context(), std::chrono::seconds(20));
      } else {
        // The echo joins method, X-Test and body with single spaces, so a GET with neither header
        // nor body answers "GET" and two spaces.
        auto body = r.ReadAllBody(1 << 20);
        (void)w.Write(r.method() + " " + r.headers().Get("X-Test") + " " + body.value_or(""));
      }
    };
  }

  void Start() {
    server_ = NewServer(cfg_);
    for (auto* s : {&remote_, &trusted_}) {
      auto l = netx::ListenTCP("127.0.0.1", 0);
      ASSERT_TRUE(l) << l.error().Message();
      s->listener = std::move(*l);
      s->port = s->listener->LocalAddr().port;
      Trust trust = s == &trusted_ ? Trust::kTrusted : Trust::kRemote;
      // The accept thread borrows this pointer, so it must be joined before the listener is
      // destroyed; TearDown does that.
      netx::Listener* raw = s->listener.get();
      s->accepter = base::Thread("wt-test-accept", [this, raw, trust] {
        for (;;) {
          auto c = raw->Accept(ctx_);
          if (!c) return;
          // Serve takes the connection by reference; the task's own shared_ptr keeps it alive
          // until Serve returns.
          std::shared_ptr<netx::Conn> conn(std::move(*c));
          tasks_.Go("wt-test-tcp",
                    [this, conn, trust] { (void)server_->Serve(ctx_, *conn, trust, conn->RemoteAddr().String()); });
        }
      });
    }
  }

  void TearDown() override {
    // The order matters: held handlers are let go and the context cancelled first, then the accept
    // threads are joined, and only then are the tasks waited for, since a running accept loop
    // could still add one.
    release_.Close();
    cancel_();
    for (auto* s : {&remote_, &trusted_}) {
      if (s->listener) s->listener->Close();
      if (s->accepter.Joinable()) s->accepter.Join();
    }
    tasks_.Wait();
  }

  // Runs a scenario of the Python client; its JSON answer.
  json Run(const std::string& scenario, const std::string& args = "") {
    auto r = testutil::RunCommand(
        fmt::format("/usr/bin/python3 internal/webtunnel/testdata/tunnel_client.py 127.0.0.1 {} {} {} {} 2>&1",
                    remote_.port, trusted_.port, scenario, args));
    // The client's answer is its last line that isn't blank. From "warning\n{...}\n\n" the first
    // step cuts the trailing newlines and the next keeps what follows the last one left; without a
    // newline, npos + 1 is 0 and the whole text stays.
    std::string last = r.output.substr(0, r.output.find_last_not_of('\n') + 1);
    last = last.substr(last.find_last_of('\n') + 1);
    json j = json::parse(last, nullptr, false);
    EXPECT_EQ(r.status, 0) << r.output;
    if (j.is_discarded()) {
      ADD_FAILURE() << "no JSON from the client: " << r.output;
      return json::object();
    }
    return j;
  }

  std::vector<std::string> Logs() {
    std::scoped_lock lock(mu_);
    return logs_;
  }

  base::ManualClock clock_;
  // Members are initialised in the order of declaration, so the pair must stay above ctx_ and
  // cancel_, which are copied from it.
  std::pair<base::Context, base::CancelFunc> ctx_pair_ = base::WithCancel(base::Context());
  base::Context ctx_ = ctx_pair_.first;
  base::CancelFunc cancel_ = ctx_pair_.second;
  base::Event release_;
  Config cfg_;
  std::unique_ptr<Server> server_;
  TcpSurface remote_, trusted_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(WebTunnelTcpTest, RefusalTable) {
  Start();
  json out = Run("refusals");
  EXPECT_EQ(out.size(), 14u) << out.dump();
  EXPECT_EQ(out["no-v"], "bad_version");
  EXPECT_EQ(out["A-N+1"], "challenge");
  EXPECT_TRUE(Logs().empty());
}

TEST_F(WebTunnelTcpTest, SignInAndSealedRequestsAgreeWithTheReference) {
  Start();
  // The bytes cc 88 are U+0308, the combining diaeresis, after a plain a and o. Each escape ends
  // where it should because neither s nor r is a hex digit.
  json out = Run("signin", "'Pa\xcc\x88sswo\xcc\x88rd over TCP'");  // typed decomposed
  EXPECT_EQ(out["code"], "");
  EXPECT_EQ(out["kind"], "password");
  EXPECT_EQ(out["iter"], 2);
  EXPECT_EQ(out["head"]["st"], 200);
  EXPECT_EQ(out["body"], "POST 1 {\"a\":1}");

  json local = Run("local");
  EXPECT_EQ(local["code"], "");
  EXPECT_EQ(local["body"], "GET  ");
}

TEST_F(WebTunnelTcpTest, TenWrongProofsLockForFifteenMinutes) {
  Start();
  json out = Run("wrong", "10");
  EXPECT_EQ(out["codes"], json(std::vector<std::string>(10, "bad_password")));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 10u);
  EXPECT_TRUE(logs[8].ends_with("127.0.0.1:" + logs[8].substr(logs[8].rfind(':') + 1)));
  EXPECT_TRUE(logs[9].ends_with(" — locked for 15 min")) << logs[9];
  EXPECT_FALSE(logs[8].ends_with(" — locked for 15 min"));
  // Even the right password is refused during the lock, and passes once the clock has moved by
  // exactly 15 minutes.
  EXPECT_EQ(Run("signin", "'Pässwörd over TCP'")["code"], "locked");
  EXPECT_EQ(Run("local")["code"], "") << "local mode must not be locked";
  clock_.Advance(std::chrono::minutes(15));
  EXPECT_EQ(Run("signin", "'Pässwörd over TCP'")["code"], "");
}

TEST_F(WebTunnelTcpTest, BodyWaitsForCreditBeyondTheFirstMegabyte) {
  Start();
  json out = Run("credit");
  EXPECT_EQ(out["first"], 1048576);
  EXPECT_EQ(out["second"], 262144);
  // The three parts add up to the 3 MiB body: 3,145,728 - 1,048,576 - 262,144 leaves 1,835,008
  // bytes.
  EXPECT_EQ(out["rest"], (3 << 20) - 1048576 - 262144);
}

TEST_F(WebTunnelTcpTest, SeventeenthRequestGets429WithAnEnd) {
  Start();
  json out = Run("busy");
  EXPECT_EQ(
      out["head"],
      (json{{"t", "res"}, {"id", 17}, {"st", 429}, {"h", {{"content-type", "application/json; charset=utf-8"}}}}));
  EXPECT_EQ(out["body"], R"({"error":{"code":"busy","message":"too many requests in flight"}})");
}

TEST_F(WebTunnelTcpTest, CancelBringsNoEnd) {
  Start();
  json out = Run("cancel");
  for (const auto& kind : out["stream5"]) EXPECT_NE(kind, 3) << out.dump();
}

TEST_F(WebTunnelTcpTest, SilenceClosesWithinTheCheckInterval) {
  cfg_.idle_timeout = milliseconds(600);
  cfg_.ping_every = milliseconds(150);
  Start();
  json out = Run("idle");
  int ms = out["closed_after_ms"];
  EXPECT_GE(ms, 600);
  // Closed by the idle deadline, not by the test's end: a loaded machine
  // (the sanitizers' builds on two cores) may run the check late.
  EXPECT_LE(ms, 600 + 2000);
  // At one ping every 150 ms about four fall due in 600 ms; asking for two leaves room for a slow
  // machine.
  EXPECT_GE(out["pings"].get<int>(), 2);
}

TEST_F(WebTunnelTcpTest, SixtyFifthConnectionIsBusy) {
  Start();
  testutil::TempDir dir;
  const std::string held = dir.Join("held");
  base::Thread watch("watch", [&] {
    // Polls for at most 1000 × 10 ms, about 10 s, and writes the file even if 64 connections were
    // never reached, so the test then fails on its expectations.
    for (int i = 0; i < 1000 && server_->Active() < 64; ++i) std::this_thread::sleep_for(milliseconds(10));
    testutil::WriteFile(held, "");
  });
  json out = Run("crowd", "'Pässwörd over TCP' 64 " + held);
  watch.Join();
  EXPECT_EQ(out["code"], "busy");
  EXPECT_EQ(out["after_one_left"], "");
}

TEST_F(WebTunnelTcpTest, PingFloodKeepsTheThreadCountFlat) {
  Start();
  // Counted after Start, so the two accept threads belong to the baseline.
  int before = TaskCount();
  std::atomic<int> most{0};
  std::atomic<bool> done{false};
  base::Thread sampler("wt-test-sample", [&] {
    while (!done) {
      // The separate load and store lose nothing, as the sampler is the only writer; the test
      // reads the result after joining it.
      most = std::max(most.load(), TaskCount());
      base::SleepFor(base::Context(), milliseconds(5));
    }
  });
  json out = Run("flood", "20000");
  done = true;
  sampler.Join();
  // The tunnel's reader, keep-alive and reply tasks, and the sampler.
  EXPECT_LE(most.load(), before + 4);
  EXPECT_GE(out["pongs"].get<int>(), 1);
}

}  // namespace
}  // namespace luram::webtunnel
