/*
 * Checks the tray's callbacks at three levels: against a scripted server that keeps the requests
 * it receives, against the real program while it records, and through the command itself without a
 * desktop. The fixture writes an administrator key into the folder its server was made with, so
 * the administrator route works by default. Tests of the public fallback remove that key or put a
 * folder in its place, then compare the returned status with what the scripted reply held.
 */
#include "cmd/luram-server/tray_hooks.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/luram-server/program_test.h"
#include "internal/platform/open_url.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"
#include "internal/tray/linux.h"

namespace luram::cli {
namespace {

using testutil::Reply;

constexpr const char* kStatus =
    R"({"info":{"name":"Den","version":"1.0.33","update":{"available":"1.0.34","canApply":true,
        "state":"idle"}},"recordingsActive":1,"autostart":{"enabled":true},"recordingsDir":"/mnt/tv",
        "inProgress":[{"id":"r1","title":"News","channelName":"One","bytes":1,"durationS":2}]})";

class TrayHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server);
    // The file ends in a newline, yet the header check in the first test expects the bare key, so
    // the reading side must strip it.
    testutil::WriteFile(dir.Join("admin.key"), "the-admin-key\n");
  }
  platform::TrayHooks Hooks() { return TrayHooks(dir.Path(), server->port()); }
  // Declared before server, whose initializer uses its path; destruction runs the other way, so
  // the folder outlives the server.
  testutil::TempDir dir;
  PinnedServer server{dir.Path()};
};

TEST_F(TrayHooksTest, PollReadsTheAdministratorStatus) {
  server.Answer(JSONReply(200, kStatus));
  platform::TrayStatus s = Hooks().poll();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.name, "Den");
  EXPECT_TRUE(s.autostart);
  EXPECT_EQ(s.recordings_dir, "/mnt/tv");
  ASSERT_EQ(s.in_progress.size(), 1u);
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/admin/status");
  EXPECT_EQ(reqs[0].Header("X-Luram-Admin"), "the-admin-key");
}

// A user who cannot read the key sees the public view: running, its name
// and update offer, no recordings, autostart unticked; and never sends a key.
TEST_F(TrayHooksTest, UnreadableKeyFallsBackToThePublicInfo) {
  struct Case {
    std::string name;
    int status;
    bool running;
  };
  for (const Case& c :
       std::vector<Case>{{"missing key", 200, true}, {"key is a folder", 200, true}, {"info fails", 503, false}}) {
    SCOPED_TRACE(c.name);
    // Each round starts without a key, clearing the folder the second round leaves, so the 503
    // round also runs with the key missing.
    std::filesystem::remove_all(dir.Join("admin.key"));
    // A folder cannot be read as a file even by root, whom a permission bit would not stop.
    if (c.name == "key is a folder") std::filesystem::create_directory(dir.Join("admin.key"));
    server.Answer(JSONReply(c.status, R"({"name":"Den","version":"1.0.33","update":{"available":"1.0.34",
        "canApply":true,"state":"idle"},"inProgress":[{"id":"x"}],"recordingsActive":2})"));
    // One server answers all rounds and keeps its requests, so the check is relative: exactly one
    // more, since without a key the status request is never sent.
    size_t before = server->Requests().size();
    platform::TrayStatus s = Hooks().poll();
    EXPECT_EQ(s.running, c.running);
    EXPECT_EQ(s.name, "Den");
    EXPECT_EQ(s.update_available, "1.0.34");
    EXPECT_FALSE(s.autostart);
    // The reply carries recordingsActive 2 and an entry in progress, which the public view must
    // drop.
    EXPECT_EQ(s.recording, 0);
    EXPECT_TRUE(s.in_progress.empty());
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().target, "/v1/info");
    EXPECT_FALSE(reqs.back().HasHeader("X-Luram-Admin"));
  }
}

TEST_F(TrayHooksTest, PollWithoutCertificateOrServerShowsStopped) {
  std::filesystem::remove(dir.Join("admin.key"));
  // The port is live, but this folder holds no certificate to check the server against, so neither
  // route can succeed.
  auto gone = TrayHooks(dir.Join("elsewhere"), server->port()).poll();
  EXPECT_FALSE(gone.running);
  int port = server->port();
  server->Stop();
  auto stopped = TrayHooks(dir.Path(), port).poll();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.name, "");
}

TEST_F(TrayHooksTest, InfoFallbackReadsAtMost64KiB) {
  std::filesystem::remove(dir.Join("admin.key"));
  // The padding alone passes the 65,536-byte limit, so the cut falls inside the string and leaves
  // invalid JSON; running stays true because it comes from the HTTP status alone.
  std::string big = R"({"name":"Den","pad":")" + std::string(100'000, 'x') + R"("})";
  server.Answer(JSONReply(200, big));
  platform::TrayStatus s = Hooks().poll();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.name, "") << "a cut reply decodes to nothing";
}

TEST_F(TrayHooksTest, ApplyUpdateTakesARefusalAsAnswered) {
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
  };
  // The hook judges a failure by its body: the 409 carries one and counts as answered, while the
  // empty 503 passes its error on.
  for (const Case& c : std::vector<Case>{
           {"started", JSONReply(200, R"({"ok":true})"), true},
           {"busy recording", JSONReply(409, R"({"error":"update_busy_recording"})"), true},
           {"error without a reply", JSONReply(503, ""), false},
       }) {
    SCOPED_TRACE(c.name);
    server.Answer(c.reply);
    EXPECT_EQ(Hooks().apply_update().ok(), c.ok);
    EXPECT_EQ(server->Requests().back().target, "/v1/admin/update");
  }
  std::filesystem::remove(dir.Join("admin.key"));
  EXPECT_FALSE(Hooks().apply_update().ok()) << "key unreadable";
}

TEST_F(TrayHooksTest, StopRecordingEscapesTheIdAsOneSegment) {
  auto hooks = Hooks();
  // The slashes in the id become %2F, so the dots between them cannot climb out of the recordings
  // path; the outer spaces are kept as %20.
  EXPECT_TRUE(hooks.stop_recording(" a b/../c ").ok());
  EXPECT_EQ(server->Requests().back().target, "/v1/admin/recordings/%20a%20b%2F..%2Fc%20/stop");
  EXPECT_EQ(server->Requests().back().method, "POST");
}

TEST_F(TrayHooksTest, PairingFallsBackToTheLocalPage) {
  std::vector<std::string> opened;
  // Replaces a process-wide function with one that refers to the local vector, so it must not stay
  // bound after the test returns.
  platform::OpenURL = [&](const std::string& url) {
    opened.push_back(url);
    return base::Error();
  };
  auto hooks = Hooks();
  EXPECT_TRUE(hooks.open_pairing().ok());
  EXPECT_EQ(server->Requests().back().body, R"({"reset":false})");
  EXPECT_TRUE(opened.empty());
  server.Answer(JSONReply(500, ""));
  EXPECT_TRUE(hooks.open_pairing().ok());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://localhost:" + std::to_string(server->port()) + "/");
  platform::UsePortableDefaults();
}

// The hooks against a real serve that records: the administrator view with
// the recording in progress, then, with the key unreadable to this user,
// the public view of the same server.
TEST(TrayHooksServeTest, PollSeesTheServerWithTheKeyAndWithout) {
  using namespace std::chrono_literals;
  testutil::TempDir dir;
  const std::string data = dir.Join("data");
  testutil::FakeProvider provider;
  LoopingStream(provider, "/live/news.ts");
  ASSERT_FALSE(ScheduleInStore(data, provider, "/live/news.ts", "News", "Evening News", -5).empty());
  int port = FreePort();
  Program serve(ServeArgs(data, dir.Join("rec"), port), dir.Join("serve.log"),
                std::vector<std::string>{"LURAM_NAME=Den"});
  // These hooks serve both halves of the test: the key is looked up on each call, so swapping the
  // file below changes the next poll.
  platform::TrayHooks hooks = TrayHooks(data, port);
  platform::TrayStatus s;
  ASSERT_TRUE(WaitFor(
      [&] {
        // The count comes from the status loop's last pass and the list from
        // the store, so the two can be a pass apart.
        s = hooks.poll();
        return s.running && !s.in_progress.empty() && s.recording > 0;
      },
      30s))
      << testutil::ReadFile(dir.Join("serve.log"));
  EXPECT_EQ(s.name, "Den");
  EXPECT_FALSE(s.version.empty());
  EXPECT_EQ(s.recording, 1);
  EXPECT_EQ(s.in_progress[0].title, "Evening News");
  EXPECT_EQ(s.in_progress[0].channel_name, "News");
  EXPECT_EQ(s.recordings_dir, dir.Join("rec"));

  std::filesystem::rename(data + "/admin.key", data + "/admin.key.away");
  std::filesystem::create_directory(data + "/admin.key");
  platform::TrayStatus reduced = hooks.poll();
  EXPECT_TRUE(reduced.running);
  EXPECT_EQ(reduced.name, "Den");
  EXPECT_EQ(reduced.version, s.version);
  EXPECT_EQ(reduced.recording, 0);
  EXPECT_TRUE(reduced.in_progress.empty());
  EXPECT_FALSE(reduced.autostart);
  EXPECT_EQ(reduced.recordings_dir, "");
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0) << testutil::ReadFile(dir.Join("serve.log"));
}

// The program's own tray binding, as main binds it, on a machine without a
// desktop session.
TEST(TrayCommandTest, EndsAtOnceWithoutADesktop) {
  testutil::ScopedEnv display("DISPLAY", ""), wayland("WAYLAND_DISPLAY", "");
  platform::BindLinux([](std::string_view) { return std::string(); }, "/nonexistent");
  tray::BindLinux("dev");
  std::ostringstream out, err;
  Console io{out, err};
  // A pid of 0 skips the wait, and the command needs no server on port 1 to end with 0.
  EXPECT_EQ(RunTrayCommand(io, {"--after-pid", "0", "--port", "1"}), 0);
  EXPECT_EQ(RunTrayCommand(io, {"--bogus"}), 2);
  // Clears the text of the --bogus error, so that starts_with sees only the next one.
  err.str("");
  EXPECT_EQ(RunTrayCommand(io, {"--port", "70000"}), 2);
  EXPECT_TRUE(err.str().starts_with("invalid value \"70000\" for flag -port: value out of range\nUsage of tray:"))
      << err.str();
  EXPECT_NE(err.str().find("wait for this process (previous tray) to end first"), std::string::npos) << err.str();
  platform::UsePortableDefaults();
}

}  // namespace
}  // namespace luram::cli
