// The server object on a real store in a temporary folder, with its API on
// loopback and a pinned HTTPS client: the fixture of the tests that drive
// the App through its routes, on the shared loopback harness.
//
// Thread-safety: one test task; the App's own tasks only touch the log and
// the trace, both locked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/netx/tcp.h"
#include "internal/netx/tls.h"
#include "internal/platform/platform.h"
#include "internal/server/app_testing.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/tempdir.h"

namespace luram::server {

// An account of kind with these slots and probe stamp, on a port where
// nothing answers.
inline store::Account Acct(std::string id, std::string kind, int64_t max, int64_t override_slots, int64_t probed_at) {
  store::Account a;
  a.id = std::move(id);
  a.kind = std::move(kind);
  a.name = a.id;
  a.creds.base = "http://127.0.0.1:9";
  a.creds.username = "user-" + a.id;
  a.creds.password = "pw-" + a.id + "-secret";
  a.max_slots = max;
  a.max_slots_override = override_slots;
  a.probed_at = probed_at;
  return a;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetOutput([this](std::string_view line) { log.Add("log", std::string(line)); });
    env = {{"LURAM_UPDATE_DISABLE", "1"}, {"LURAM_P2P_DISABLE", "1"}, {"LURAM_DVR_URL", "off"}};
  }
  void TearDown() override {
    Stop();
    logx::SetOutput(nullptr);
    platform::UsePortableDefaults();
  }

  app::Config BaseConfig() const {
    app::Config c = apptest::LoopbackConfig(dir);
    c.name = "Den";
    return c;
  }
  Options BaseOptions() {
    Options o = apptest::LoopbackOptions(dir, &env, &clock);
    o.trace = [this](std::string_view step) {
      std::scoped_lock lock(trace_mu);
      trace.emplace_back(step);
    };
    return o;
  }
  void Build(app::Config c, Options o) {
    auto a = App::New(base::Context(), std::move(c), std::move(o));
    ASSERT_TRUE(a) << a.error().Message();
    app = std::move(*a);
  }
  void Build() { Build(BaseConfig(), BaseOptions()); }
  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    run_cancel = cancel;
    ASSERT_FALSE(app->Start(ctx));
  }
  void Stop() { apptest::StopApp(app, run_cancel); }
  std::vector<std::string> Trace() {
    std::scoped_lock lock(trace_mu);
    return trace;
  }
  void ClearTrace() {
    std::scoped_lock lock(trace_mu);
    trace.clear();
  }

  // A client pinned to the running server's certificate, made on first use.
  httpx::Client& Client() {
    if (!client) {
      httpx::ClientOptions o;
      o.ca_pem = app->Identity().CertPEM();
      client = httpx::Client::New(o);
    }
    return *client;
  }
  // An HTTPS request to the running API.
  using Reply = apptest::APIReply;
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    return apptest::CallAPI(Client(), app->APIAddr().port, method, path, body, headers);
  }
  // Accounts written as a push would, then their probe stamps.
  void Seed(const std::vector<store::Account>& accounts) {
    ASSERT_FALSE(app->Store().ReplaceAccounts(base::Context(), accounts, "dev"));
    for (const auto& a : accounts) {
      if (a.probed_at != 0) {
        ASSERT_FALSE(app->Store().MarkProbeAttempt(base::Context(), a.id, a.probed_at));
      }
    }
  }
  std::string Token() {
    auto p = app->Pairing().Pair(base::Context(), "dev1", "phone", "ios", "", "");
    EXPECT_TRUE(p) << p.error().Message();
    return p ? p->device_token : "";
  }

  testutil::TempDir dir;
  testutil::EventLog log;
  base::ManualClock clock{base::FromUnix(1'800'000'000)};
  std::map<std::string, std::string> env;
  std::mutex trace_mu;
  std::vector<std::string> trace;
  TestApp app;
  base::CancelFunc run_cancel;
  std::shared_ptr<httpx::Client> client;
};

// A raw HTTPS connection whose request body the test sends piece by piece.
class SlowUpload {
 public:
  SlowUpload(AppPeer& app, const std::string& head) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
    auto tcp = netx::DialTCP(ctx, "127.0.0.1", app.APIAddr().port);
    cancel();
    EXPECT_TRUE(tcp);
    if (!tcp) return;
    netx::TLSClientConfig cfg;
    cfg.server_name = "127.0.0.1";
    cfg.ca_pem = app.Identity().CertPEM();
    auto tls = netx::NewClientTLS(cfg);
    EXPECT_TRUE(tls);
    if (!tls) return;
    conn_ = netx::TLSClient(std::move(*tcp), *tls);
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_FALSE(Send(head));
  }
  ~SlowUpload() {
    if (conn_) conn_->Close();
  }
  base::Error Send(std::string_view data) { return conn_ ? conn_->Write(data) : base::Errorf("no connection"); }
  // The status of the reply.
  int Status() {
    std::string got;
    char buf[4096];
    while (conn_ && got.find("\r\n") == std::string::npos) {
      auto n = conn_->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
  }

 private:
  std::unique_ptr<netx::TLSConn> conn_;
};

}  // namespace luram::server
