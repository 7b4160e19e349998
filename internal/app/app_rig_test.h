// A real App for route tests on the shared loopback harness: a temporary
// data and recordings folder, every outside service switched off, a manual
// clock, and an HTTPS client that trusts only the App's certificate, also
// for other hosts and plain-HTTP surfaces.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/app_testing.h"
#include "internal/app/server.h"
#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/platform/platform.h"
#include "internal/testutil/tempdir.h"

namespace luram::app {

class AppRig : public ::testing::Test {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Reply = apptest::APIReply;

  void TearDown() override {
    Stop();
    logx::SetOutput(nullptr);
    platform::UsePortableDefaults();
  }

  // adjust may change the configuration and options before the App is
  // made; Build then starts it.
  void Build(const std::function<void(Config&, Options&)>& adjust = {}) {
    std::filesystem::create_directories(dir.Join("rec"));
    Config c = apptest::LoopbackConfig(dir);
    c.name = "Den";
    Options o = apptest::LoopbackOptions(dir, &env, &clock);
    if (adjust) adjust(c, o);
    auto a = App::New(base::Context(), std::move(c), std::move(o));
    ASSERT_TRUE(a) << a.error().Message();
    app = std::move(*a);
    client.reset();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    run_cancel = cancel;
    ASSERT_FALSE(app->Start(ctx));
  }
  void Stop() { apptest::StopApp(app, run_cancel); }

  // HTTPS to the App's API, or plain HTTP to another loopback port.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const Headers& headers = {}, int port = 0) {
    std::string scheme = port ? "http" : "https";
    std::string host = port ? "127.0.0.1" : app->APIAddr().ip;
    if (!port) port = app->APIAddr().port;
    if (!client) {
      httpx::ClientOptions o;
      o.ca_pem = app->TLSIdentity().CertPEM();
      client = httpx::Client::New(o);
    }
    return apptest::CallURL(*client, method, scheme + "://" + host + ":" + std::to_string(port) + path, body, headers);
  }
  std::pair<std::string, std::string> Admin() const { return {"X-Luram-Admin", app->AdminKey()}; }
  std::pair<std::string, std::string> Bearer(const std::string& token) const {
    return {"Authorization", "Bearer " + token};
  }
  // A paired device's token, opening the window when it is closed.
  std::string Token(const std::string& device = "dev1") {
    if (!app->Pairing().IsOpen()) {
      EXPECT_TRUE(app->Pairing().Open(base::Context(), false));
    }
    auto p = app->Pairing().Pair(base::Context(), device, "phone", "ios", "", "");
    EXPECT_TRUE(p) << p.error().Message();
    return p ? p->device_token : "";
  }

  testutil::TempDir dir;
  std::map<std::string, std::string> env{
      {"LURAM_UPDATE_DISABLE", "1"}, {"LURAM_P2P_DISABLE", "1"}, {"LURAM_DVR_URL", "off"}};
  base::ManualClock clock{base::FromUnix(1'800'000'000)};
  std::unique_ptr<App> app;
  base::CancelFunc run_cancel;
  std::shared_ptr<httpx::Client> client;
};

}  // namespace luram::app
