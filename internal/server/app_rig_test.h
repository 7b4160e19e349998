// A real App for route tests on the shared App fixture, built and started
// in one step, with the administrator key and device tokens at hand and
// requests also to other hosts and plain-HTTP surfaces through the client
// that trusts only the App's certificate.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/server/app_fixture_test.h"
#include "internal/server/app_testing.h"
#include "internal/server/server.h"

namespace luram::server {

class AppRig : public AppTest {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // adjust may change the configuration and options before the App is
  // made; Build then starts it.
  void Build(const std::function<void(app::Config&, Options&)>& adjust = {}) {
    std::filesystem::create_directories(dir.Join("rec"));
    app::Config c = BaseConfig();
    Options o = BaseOptions();
    if (adjust) adjust(c, o);
    ASSERT_NO_FATAL_FAILURE(AppTest::Build(std::move(c), std::move(o)));
    client.reset();
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // HTTPS to the App's API on the address it listens on, or plain HTTP to
  // another loopback port.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const Headers& headers = {}, int port = 0) {
    std::string base = port ? "http://127.0.0.1:" + std::to_string(port)
                            : "https://" + app->APIAddr().ip + ":" + std::to_string(app->APIAddr().port);
    return apptest::CallURL(Client(), method, base + path, body, headers);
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
};

}  // namespace luram::server
