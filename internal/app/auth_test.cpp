// The device-token check on a real store over HTTP on loopback: a token
// that no device holds, or that was revoked, is told 401; a lookup that
// fails for another reason (the store cannot read its device table) is a
// 500 whose cause is logged, never a 401 that would make a paired phone
// drop its pairing.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/app/api.h"
#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/pairing/manager.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/tempdir.h"

namespace luram::app {
namespace {

using namespace std::chrono_literals;

// The API host over a real store, with the pairing manager and last-seen
// bookkeeping that the token check uses.
class StoreHost : public APIHost {
 public:
  explicit StoreHost(const std::string& dir) {
    auto st = store::Store::Open(dir);
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      return;
    }
    st_ = std::move(*st);
    auto pair = pairing::Manager::New(base::Context(), st_.get(), st_->sealer(), {});
    if (!pair) {
      ADD_FAILURE() << pair.error().Message();
      return;
    }
    pair_ = std::move(*pair);
    seen_ = std::make_unique<LastSeen>(st_.get());
  }
  ~StoreHost() override {
    seen_.reset();
    pair_.reset();
    if (st_) (void)st_->Close();
  }

  bool ok() const { return seen_ != nullptr; }
  store::Store& Store() { return *st_; }
  store::DeviceStore& Devices() override { return *st_; }
  pairing::Manager& Pairing() override { return *pair_; }
  LastSeen& Seen() override { return *seen_; }
  std::string AdminKey() const override { return std::string(43, 'k'); }
  std::vector<std::string> IngressAllow() const override { return {}; }
  void Changed() override {}

 private:
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<pairing::Manager> pair_;
  std::unique_ptr<LastSeen> seen_;
};

// Runs sql on the database file beside the store's own connections.
void Exec(const std::string& db, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(c);
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetOutput([this](std::string_view line) { log.Add("log", std::string(line)); });
    ASSERT_TRUE(host.ok());
    for (const auto& [id, token] : {std::pair{"phone", kPhone}, std::pair{"old", kOld}}) {
      store::Device d;
      d.id = id;
      d.name = id;
      ASSERT_FALSE(host.Store().UpsertDevice(base::Context(), d, security::HashToken(token)));
    }
    ASSERT_TRUE(*host.Store().RevokeDevice(base::Context(), "old"));
    auto handler = APIFrame([this](httpx::Router& router) {
      (void)router.Handle("GET /v1/probe",
                          Auth(host, 0, [](httpx::ResponseWriter& w, httpx::ServerRequest&) { w.WriteHeader(204); }));
    });
    ASSERT_TRUE(handler) << handler.error().Message();
    serving = std::make_unique<testutil::ServingHTTP>(*handler);
  }
  void TearDown() override {
    serving.reset();
    logx::SetOutput(nullptr);
  }

  // The status the probe route answers with this bearer token.
  int Status(const std::string& token) {
    httpx::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/v1/probe", serving->port());
    req.headers.Set("Authorization", "Bearer " + token);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    auto resp = client->Do(ctx, req);
    cancel();
    if (!resp) {
      ADD_FAILURE() << resp.error().Message();
      return 0;
    }
    (void)(*resp)->ReadAll(1 << 16);
    return (*resp)->status();
  }

  static constexpr const char* kPhone = "phone-token-0123456789abcdefghijklmnopqrstu";
  static constexpr const char* kOld = "old-token-0123456789abcdefghijklmnopqrstuvwx";
  testutil::TempDir dir;
  testutil::EventLog log;
  StoreHost host{dir.Path()};
  std::shared_ptr<httpx::Client> client = httpx::Client::New();
  std::unique_ptr<testutil::ServingHTTP> serving;
};

TEST_F(AuthTest, OnlyAnUnknownOrRevokedTokenIsUnauthorized) {
  struct Case {
    std::string token;
    int status;
  } cases[] = {{kPhone, 204}, {"nobody-holds-this-token", 401}, {kOld, 401}, {"", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(Status(c.token), c.status);
  }
  EXPECT_FALSE(log.Has("log", "internal error")) << log.Dump();
}

TEST_F(AuthTest, AStoreThatCannotLookUpDevicesIsAnInternalErrorNotAnUnpairing) {
  ASSERT_EQ(Status(kPhone), 204);
  host.Seen().WaitIdle();
  Exec(dir.Join("server.db"), "ALTER TABLE device RENAME TO device_unreadable");
  EXPECT_EQ(Status(kPhone), 500);
  EXPECT_TRUE(log.WaitFor("log", "GET /v1/probe failed: ", 5s)) << log.Dump();
  EXPECT_TRUE(log.Has("log", "GET /v1/probe failed: device lookup: no such table: device")) << log.Dump();
  // A token no device holds is not told apart from a broken store either:
  // the store could not say.
  EXPECT_EQ(Status("nobody-holds-this-token"), 500);
}

}  // namespace
}  // namespace luram::app
