// A recording made, watched and removed the way the companion app does it,
// over real HTTPS on loopback: the app pushes an M3U account and its channel
// list, schedules a manual recording of a stream that nginx paces like a
// live channel, lists it, reads its media with byte ranges while it grows
// and after it ends, and deletes it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/recorder/recorder.h"
#include "internal/server/app_fixture_test.h"
#include "internal/testutil/live_channel.h"
#include "internal/testutil/tempdir.h"

namespace luram::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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
    o.recorder.timings = t;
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
    auto parts = app->Recorder().Parts(base::Context(), id);
    if (!parts) return {0, false};
    int64_t n = 0;
    for (const auto& p : parts->parts) n += p.size;
    return {n, parts->growing};
  }
  // The recording's part files as they are on disk, in order.
  std::string PartBytes(const std::string& id) {
    auto parts = app->Recorder().Parts(base::Context(), id);
    EXPECT_TRUE(parts);
    std::string out;
    if (parts) {
      for (const auto& p : parts->parts) out += testutil::ReadFile(p.path).substr(0, static_cast<size_t>(p.size));
    }
    return out;
  }

  // The catalogue of one channel, as the app pushes it.
  void PushCatalogue() {
    Reply sources =
        API("PUT", "/v1/sources",
            R"([{"id":"home","kind":"m3u","name":"Home","credentials":{"url":")" + nginx->URL("/list.m3u") + R"("}}])");
    ASSERT_EQ(sources.status, 200) << sources.body;
    Reply channels = API(
        "PUT", "/v1/channels?generation=g1",
        R"([{"stableKey":"one","accountId":"home","streamRef":")" + nginx->URL("/ch.ts") + R"(","name":"Local One"}])");
    ASSERT_EQ(channels.status, 204) << channels.body;
  }
  // The recording's state once it is no longer to come or running.
  std::string Settled(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string state;
    while (std::chrono::steady_clock::now() < deadline) {
      state = API("GET", "/v1/recordings/" + id).JSON().value("state", "");
      if (state != "scheduled" && state != "recording") break;
      std::this_thread::sleep_for(100ms);
    }
    return state;
  }

  std::unique_ptr<testutil::Nginx> nginx;
  std::string token;
};

TEST_F(RecordingE2E, PushScheduleWatchWhileGrowingAndAfterAndDelete) {
  PushCatalogue();

  Reply made = API("POST", "/v1/recordings", R"({"channelKey":"one","durationS":5})", {{"Idempotency-Key", "e2e-1"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.JSON().value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(made.JSON().value("title", ""), "Local One");

  json listed = API("GET", "/v1/recordings").JSON();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("id", ""), id);
  EXPECT_EQ(listed[0].value("channelName", ""), "Local One");

  // While it grows: a closed range inside what is written is those bytes.
  const std::string media = "/v1/recordings/" + id + "/media";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::pair<int64_t, bool> w{0, false};
  while (std::chrono::steady_clock::now() < deadline) {
    w = Written(id);
    if (w.second && w.first >= 20 * 188) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(w.second && w.first >= 20 * 188) << "the recording never grew: " << w.first;
  Reply part = API("GET", media, "", {{"Range", "bytes=188-3759"}});
  ASSERT_EQ(part.status, 206) << part.body.substr(0, 200);
  EXPECT_EQ(part.headers.Get("X-Luram-Growing"), "1");
  ASSERT_EQ(part.body.size(), 3572u);
  EXPECT_EQ(part.body, PartBytes(id).substr(188, 3572)) << "a growing recording's bytes are what is on disk";
  EXPECT_EQ(API("GET", "/v1/recordings/" + id).JSON().value("state", ""), "recording");

  // After it ends: the whole body and a range match the part files byte for
  // byte.
  ASSERT_EQ(Settled(id), "done");
  const std::string whole = PartBytes(id);
  ASSERT_GT(whole.size(), 3760u);
  EXPECT_EQ(whole.size() % 188, 0u);
  Reply all = API("GET", media);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.headers.Get("Content-Type"), "video/mp2t");
  EXPECT_EQ(all.headers.Get("Content-Disposition"), R"(inline; filename="Local One.ts")");
  EXPECT_TRUE(all.body == whole) << all.body.size() << " bytes served, " << whole.size() << " recorded";
  const size_t from = whole.size() - 1000;
  Reply tail = API("GET", media, "", {{"Range", "bytes=" + std::to_string(from) + "-"}});
  ASSERT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == whole.substr(from));

  // Deleting a finished recording removes its row and its files.
  auto parts = app->Recorder().Parts(base::Context(), id);
  ASSERT_TRUE(parts);
  ASSERT_FALSE(parts->parts.empty());
  Reply del = API("DELETE", "/v1/recordings/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(API("GET", "/v1/recordings").body, "[]\n");
  EXPECT_EQ(API("GET", media).status, 404);
  for (const auto& p : parts->parts) EXPECT_FALSE(std::filesystem::exists(p.path)) << p.path;
}

// A household's data folder and recordings restored to other paths, as on
// a new computer, with the first computer's folders out of reach.
TEST_F(RecordingE2E, ALibraryRestoredToOtherPathsServesEveryRecordingAsItWas) {
  PushCatalogue();
  Reply made = API("POST", "/v1/recordings", R"({"channelKey":"one","durationS":2})", {{"Idempotency-Key", "lib-1"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.JSON().value("id", "");
  ASSERT_EQ(Settled(id), "done");
  const json before = API("GET", "/v1/recordings/" + id).JSON();
  const std::string whole = PartBytes(id);
  ASSERT_GT(whole.size(), 0u);
  Stop();
  client.reset();
  std::filesystem::create_directories(dir.Join("new"));
  std::filesystem::rename(dir.Join("data"), dir.Join("new/data"));
  std::filesystem::rename(dir.Join("rec"), dir.Join("new/rec"));

  app::Config c = BaseConfig();
  c.data_dir = dir.Join("new/data");
  c.recordings_dir = dir.Join("new/rec");
  Options o = BaseOptions();
  o.clock = &base::SystemClock();
  Build(std::move(c), std::move(o));
  Start();
  const json after = API("GET", "/v1/recordings/" + id).JSON();
  EXPECT_EQ(after.value("state", ""), "done") << after.dump();
  EXPECT_EQ(after.value("bytes", -1), before.value("bytes", -2));
  EXPECT_EQ(after["incidents"], before["incidents"]);
  Reply media = API("GET", "/v1/recordings/" + id + "/media");
  ASSERT_EQ(media.status, 200);
  EXPECT_TRUE(media.body == whole) << media.body.size() << " bytes served, " << whole.size() << " recorded";
  EXPECT_TRUE(log.Has("log", "now point into the recordings folder " + dir.Join("new/rec"))) << log.Dump();
}

}  // namespace
}  // namespace luram::server
