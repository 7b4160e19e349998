// The update routes of a real App against its real updater and a release
// feed on loopback signed with the build tree's test key: a check that
// finds the next version, a list changed after signing, the refusal of an
// installation that cannot replace itself, the hand-over to the outside
// updater through the request file, the refusals while a recording is near
// or an install runs, and the next version's first start.
#include <chrono>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/platform/platform.h"
#include "internal/server/app_rig_test.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/tempdir.h"
#include "internal/update/fake_feed_test.h"
#include "internal/update/feed.h"

namespace luram::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class UpdateRoutesTest : public server::AppRig {
 protected:
  void SetUp() override {
    server::AppRig::SetUp();
    if (!update::TrustsTestKey()) GTEST_SKIP() << "this build embeds a release key";
    auto key = update::TestKey::FromFile(LURAM_TEST_RELEASE_KEY_FILE);
    ASSERT_TRUE(key) << LURAM_TEST_RELEASE_KEY_FILE;
    build_key.emplace(std::move(*key));
  }

  // An outside updater's path unit, which makes the installation hand
  // releases over through the request file.
  void InstallUpdateUnit() {
    std::filesystem::create_directories(dir.Join("root/etc/systemd/system"));
    testutil::WriteFile(dir.Join("root/etc/systemd/system/luram-server-update.path"), "[Path]\n");
  }
  void Publish(const std::string& version) {
    feed.Publish(version, {{"luram-server-" + version + "-linux-amd64.tar.gz", "program " + version}}, &*build_key);
  }
  // The App at version, its updater reading the loopback feed, with a
  // paired device.
  void Build(const std::string& version = "1.0.33") {
    server::AppRig::Build([&](app::Config& c, server::Options& o) {
      c.version = version;
      o.update.config = [this, version](update::Config& uc) {
        httpx::ClientOptions http = update::FeedHTTPOptions();
        http.ca_pem = feed.ca().cert_pem();
        update::Client feed_client = update::NewClient(version, "linux", http);
        feed_client.base = feed.Base();
        uc.client = std::move(feed_client);
      };
    });
    token = Token();
  }
  // A device route with the device's token, an administrator route with
  // the key.
  Reply Post(const std::string& path) {
    return Do("POST", path, "", {path.starts_with("/v1/admin/") ? Admin() : Bearer(token)});
  }
  json StateFile() { return json::parse(testutil::ReadFile(dir.Join("data/update.json")), nullptr, false); }

  update::FakeFeed feed;
  std::optional<update::TestKey> build_key;
  std::string token;
};

TEST_F(UpdateRoutesTest, ACheckFindsTheNextVersionAndAChangedListFails) {
  Publish("1.0.34");
  Build();
  auto r = Post("/v1/admin/update/check");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["available"], "1.0.34") << r.body;
  EXPECT_EQ(r.JSON()["error"], "");
  // Without an outside updater the installation cannot replace itself.
  for (const char* path : {"/v1/update", "/v1/admin/update"}) {
    auto refused = Post(path);
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(refused.JSON()["code"], "update_unsupported") << refused.body;
  }

  feed.Set("dl/1.0.34/SHA256SUMS", "0000000000000000000000000000000000000000000000000000000000000000  evil\n");
  r = Post("/v1/update/check");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["state"], "failed") << r.body;
  EXPECT_EQ(r.JSON()["error"], "release signature is invalid");
  EXPECT_EQ(r.JSON()["available"], "");
}

TEST_F(UpdateRoutesTest, TheRequestFileHandsTheReleaseOverUntilTheNextVersionStarts) {
  InstallUpdateUnit();
  Publish("1.0.34");
  Build();
  auto r = Post("/v1/admin/update");
  ASSERT_EQ(r.status, 200) << r.body;
  // The hand-over marks the version pending, then writes the request.
  ASSERT_TRUE(log.WaitFor(
      [&] {
        return StateFile().value("pending", "") == "1.0.34" &&
               testutil::ReadFile(dir.Join("data/update-request")) == "1.0.34\n";
      },
      10s))
      << log.Dump();
  auto again = Post("/v1/update");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.JSON()["code"], "update_in_progress");
  EXPECT_EQ(again.JSON()["message"], "an update is already in progress");
  Stop();

  // The outside updater installed the version and started it.
  Build("1.0.34");
  EXPECT_TRUE(log.Has("log", "[update] updated to 1.0.34")) << log.Dump();
  EXPECT_FALSE(StateFile().contains("pending")) << testutil::ReadFile(dir.Join("data/update.json"));
  EXPECT_EQ(Post("/v1/update").JSON()["code"], "update_none");
}

TEST_F(UpdateRoutesTest, ANearRecordingHoldsTheInstallBack) {
  InstallUpdateUnit();
  Publish("1.0.34");
  Build();
  store::Recording rec;
  rec.id = "soon0001";
  rec.channel_key = "ch1";
  rec.state = "scheduled";
  rec.start_at = base::UnixSeconds(clock.Now()) + 300;
  rec.end_at = rec.start_at + 3600;
  ASSERT_FALSE(app->Store().InsertRecording(base::Context(), rec));
  for (const char* path : {"/v1/update", "/v1/admin/update"}) {
    auto r = Post(path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body,
              R"({"code":"update_busy_recording","message":"a recording is running or starts within 10 minutes"})"
              "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("data/update-request")));
  EXPECT_EQ(feed.RequestCount(), 0u) << "nothing was asked of the feed";
}

}  // namespace
}  // namespace luram::api
