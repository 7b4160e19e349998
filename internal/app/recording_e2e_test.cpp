// A recording made and removed the way the companion app does it, over
// real HTTPS on loopback: with an M3U account and its channel in the store,
// the app schedules a manual recording of a stream that nginx paces like a
// live channel, lists it, follows it while it grows and after it ends, and
// deletes it with its part files.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/app_fixture_test.h"
#include "internal/recorder/recorder.h"
#include "internal/testutil/live_channel.h"

namespace luram::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class RecordingE2E : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // It streams for longer than the recording lasts.
    nginx = testutil::ServeLiveChannel(dir.Join("www"), "ch.ts", 20);
    ASSERT_TRUE(nginx);
    std::ofstream(dir.Join("www/list.m3u")) << "#EXTM3U\n#EXTINF:-1 tvg-id=\"local.one\",Local One\n"
                                            << nginx->URL("/ch.ts") << "\n";

    Options o = BaseOptions();
    // Recordings start and grow in real time here.
    o.clock = &base::SystemClock();
    recorder::Timings t;
    t.step = 100ms;
    t.flush = 200ms;
    o.recorder_timings = t;
    Build(BaseConfig(), std::move(o));
    Start();
    token = Token();
  }
  void TearDown() override {
    AppTest::TearDown();
    nginx.reset();
  }

  Reply API(const std::string& method, const std::string& path, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token);
    return Do(method, path, body, std::move(headers));
  }

  // The bytes the recorder has in its parts now, and whether it still grows.
  std::pair<int64_t, bool> Written(const std::string& id) {
    auto parts = app->Rec().Parts(base::Context(), id);
    if (!parts) return {0, false};
    int64_t n = 0;
    for (const auto& p : parts->parts) n += p.size;
    return {n, parts->growing};
  }
  // The recording's part files as they are on disk, in order.
  std::string PartBytes(const std::string& id) {
    auto parts = app->Rec().Parts(base::Context(), id);
    EXPECT_TRUE(parts);
    std::string out;
    if (parts) {
      for (const auto& p : parts->parts) out += ReadFile(p.path).substr(0, static_cast<size_t>(p.size));
    }
    return out;
  }

  std::unique_ptr<testutil::Nginx> nginx;
  std::string token;
};

TEST_F(RecordingE2E, ScheduleListFollowWhileGrowingAndAfterAndDelete) {
  // The catalogue as an account and channel push leave it in the store.
  {
    store::Account acc;
    acc.id = "home";
    acc.kind = "m3u";
    acc.name = "Home";
    acc.creds.url = nginx->URL("/list.m3u");
    ASSERT_FALSE(app->Store().ReplaceAccounts(base::Context(), {acc}, "dev1"));
    store::Channel c;
    c.stable_key = "one";
    c.account_id = "home";
    c.stream_ref = nginx->URL("/ch.ts");
    c.name = "Local One";
    ASSERT_FALSE(app->Store().UpsertChannel(base::Context(), c));
  }

  Reply made = API("POST", "/v1/recordings", R"({"channelKey":"one","durationS":5})",
                   {{"Idempotency-Key", "e2e-1"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.JSON().value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(made.JSON().value("title", ""), "Local One");

  json listed = API("GET", "/v1/recordings").JSON();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("id", ""), id);
  EXPECT_EQ(listed[0].value("channelName", ""), "Local One");

  // While it grows, the recording reports the bytes its parts hold.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::pair<int64_t, bool> w{0, false};
  while (std::chrono::steady_clock::now() < deadline) {
    w = Written(id);
    if (w.second && w.first >= 20 * 188) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(w.second && w.first >= 20 * 188) << "the recording never grew: " << w.first;
  EXPECT_EQ(API("GET", "/v1/recordings/" + id).JSON().value("state", ""), "recording");

  deadline = std::chrono::steady_clock::now() + 20s;
  json seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = API("GET", "/v1/recordings/" + id).JSON();
    std::string state = seen.value("state", "");
    if (state != "scheduled" && state != "recording") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(seen.value("state", ""), "done");
  const std::string whole = PartBytes(id);
  EXPECT_EQ(seen.value("bytes", int64_t{0}), static_cast<int64_t>(whole.size()));
  EXPECT_GT(whole.size(), 3760u);
  EXPECT_EQ(whole.size() % 188, 0u);

  // Deleting a finished recording removes its row and its files.
  auto parts = app->Rec().Parts(base::Context(), id);
  ASSERT_TRUE(parts);
  ASSERT_FALSE(parts->parts.empty());
  Reply del = API("DELETE", "/v1/recordings/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(API("GET", "/v1/recordings").body, "[]\n");
  EXPECT_EQ(API("GET", "/v1/recordings/" + id + "/media").status, 404);
  for (const auto& p : parts->parts) EXPECT_FALSE(std::filesystem::exists(p.path)) << p.path;
}

}  // namespace
}  // namespace luram::app
