// The change of the recordings folder through the whole server object: a
// paired device drives the folder routes and the settings update over real
// HTTPS on loopback, the App's mover carries recordings (part files made by
// ffmpeg, rows in a real store) onto a second volume or by rename on one,
// and the App's shutdown ends a move before the store closes.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/events/hub.h"
#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/server/app_fixture_test.h"
#include "internal/server/app_testing.h"
#include "internal/server/server.h"
#include "internal/store/conns.h"
#include "internal/store/store.h"
#include "internal/testutil/digest.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/ffmpeg.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string Sha(const std::string& path) { return testutil::FileSHA256(path); }

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A part file of a few MiB, so that a copy takes several buffers.
const std::string& Clip() {
  static const std::string clip = [] {
    testutil::ClipOptions o;
    o.seconds = 3;
    o.muxrate = "8M";
    return testutil::MakeClipBytes(o);
  }();
  return clip;
}

class FolderMoveTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_FALSE(Clip().empty());
  }
  void TearDown() override {
    Stop();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    AppTest::TearDown();
  }

  // A tmpfs of its own: another volume than the temporary folder. The
  // mount is made in a mount namespace of this process where it can be,
  // so that nothing of it reaches the machine.
  std::string Volume(const std::string& name, const std::string& size) {
    static const bool private_ns = [] {
      if (::unshare(CLONE_NEWNS) != 0) return false;
      return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    (void)private_ns;
    std::string point = dir.Join(name);
    fs::create_directories(point);
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return "";
    mounts.push_back(point);
    return point;
  }

  // A restart (pair false) keeps the device paired before.
  void Start(bool pair = true) {
    Options o = BaseOptions();
    o.trace = [this](std::string_view step) { log.Add("trace", std::string(step)); };
    o.mover_ops = ops;
    ASSERT_NO_FATAL_FAILURE(Build(apptest::LoopbackConfig(dir), std::move(o)));
    app->Hub().Tap([this](const events::Event& ev) {
      if (ev.kind == "status" && ev.status.empty()) log.Add("move", std::string(ev.data.text()));
    });
    ASSERT_NO_FATAL_FAILURE(AppTest::Start());
    if (pair) token = Token();
    ASSERT_FALSE(token.empty());
    client.reset();
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return AppTest::Do(method, path, body, {{"Authorization", "Bearer " + token}});
  }
  Reply Put(const std::string& folder, bool move) {
    return Do("PUT", "/v1/settings", json{{"recordingsPath", folder}, {"moveExisting", move}}.dump());
  }

  // A finished recording in its folder below the recordings folder, with
  // parts made by ffmpeg.
  std::string Seed(const std::string& folder, int parts) {
    store::Recording r;
    r.title = folder;
    r.state = "done";
    r.file_rel = folder;
    EXPECT_FALSE(app->Store().InsertRecording(base::Context(), r));
    std::string path = app->Settings().RecordingsDir() + "/" + folder;
    fs::create_directories(path);
    for (int i = 1; i <= parts; ++i) {
      std::string file = path + "/part-000" + std::to_string(i) + ".ts";
      testutil::WriteFile(file, Clip());
      EXPECT_FALSE(app->Store().InsertSegment(base::Context(),
                                              {r.id, i, file, static_cast<int64_t>(Clip().size()), 1, 2, true}));
    }
    return r.id;
  }
  std::vector<store::Segment> Segs(const std::string& id) {
    auto s = app->Store().Segments(base::Context(), id);
    EXPECT_TRUE(s);
    return s ? *s : std::vector<store::Segment>{};
  }
  std::vector<json> MoveEvents() {
    std::vector<json> out;
    for (const auto& e : log.Of("move")) out.push_back(json::parse(e.text)["move"]);
    return out;
  }

  void Raw(const std::string& sql) {
    auto c = store::detail::Conns::W(app->Store(), base::Context());
    ASSERT_TRUE(c) << c.error().Message();
    auto r = (*c)->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  std::vector<std::string> mounts;
  mover::FileOps ops;
  std::string token;
};

TEST_F(FolderMoveTest, APairedDeviceBrowsesAndMovesTheRecordingsToAnotherVolume) {
  std::string vol = Volume("vol", "1g");
  if (vol.empty()) GTEST_SKIP() << "no second volume: cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  // Each buffer copied takes 300 ms of the server's clock, so that progress
  // events have time to come due.
  std::atomic<int> reads{0};
  ops.read = [this, &reads](int fd, void* buf, size_t n, bool verifying) {
    if (!verifying) {
      ++reads;
      clock.Advance(300ms);
    }
    return ::read(fd, buf, n);
  };
  Start();
  std::string rec = app->Settings().RecordingsDir(), data = dir.Join("data");

  auto made = Do("POST", "/v1/fs/mkdir", json{{"parent", vol}, {"name", "TV"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  auto list = Do("GET", "/v1/fs/list?path=" + vol);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.JSON()["dirs"][0]["name"], "TV");

  std::string a = Seed("Film A", 2), b = Seed("Film B", 1);
  std::map<std::string, std::string> before;  // part name -> digest
  for (const auto& id : {a, b}) {
    for (const auto& s : Segs(id))
      before[fs::path(s.file_rel).parent_path().filename().string() + "/" + fs::path(s.file_rel).filename().string()] =
          Sha(s.file_rel);
  }
  const int64_t bytes = static_cast<int64_t>(Clip().size()) * 3;
  std::string target = vol + "/TV";
  auto check = Do("POST", "/v1/fs/check", json{{"path", target}, {"moveExisting", true}}.dump());
  ASSERT_EQ(check.status, 200);
  json cj = check.JSON();
  EXPECT_EQ(cj["ok"], true) << check.body;
  EXPECT_EQ(cj["sameFilesystem"], false);
  EXPECT_EQ(cj["moveCount"], 2);
  EXPECT_EQ(cj["moveBytes"], bytes);

  auto put = Put(target + "/", true);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.JSON()["recordingsPath"], target);
  EXPECT_EQ(app->Store().Setting(base::Context(), "recordings_path"), target);
  EXPECT_TRUE(log.Has("log", "recordings folder: " + rec + " → " + target + " (move existing: true, 2 recordings)"));
  app->Mover().Wait();

  json s = Do("GET", "/v1/settings").JSON();
  ASSERT_TRUE(s.contains("move")) << s.dump();
  EXPECT_EQ(s["move"]["state"], "done");
  EXPECT_EQ(s["move"]["from"], rec);
  EXPECT_EQ(s["move"]["to"], target);
  EXPECT_EQ(s["move"]["total"], 2);
  EXPECT_EQ(s["move"]["moved"], 2);
  EXPECT_EQ(s["move"]["failed"], 0);
  EXPECT_EQ(s["move"]["bytesDone"], bytes);
  EXPECT_FALSE(s["move"].contains("error"));
  for (const auto& id : {a, b}) {
    for (const auto& seg : Segs(id)) {
      fs::path p(seg.file_rel);
      EXPECT_EQ(p.parent_path().parent_path(), target);
      EXPECT_EQ(Sha(seg.file_rel), before[p.parent_path().filename().string() + "/" + p.filename().string()]);
    }
  }
  EXPECT_FALSE(fs::exists(rec + "/Film A"));
  EXPECT_FALSE(fs::exists(rec + "/Film B"));
  // The media route serves each moved recording from its new place, byte
  // for byte.
  for (const auto& id : {a, b}) {
    std::string whole;
    for (const auto& seg : Segs(id)) whole += testutil::ReadFile(seg.file_rel);
    auto media = Do("GET", "/v1/recordings/" + id + "/media");
    ASSERT_EQ(media.status, 200) << media.body.substr(0, 200);
    EXPECT_TRUE(media.body == whole) << media.body.size() << " bytes served, " << whole.size() << " moved";
  }

  auto roots = Do("GET", "/v1/fs/roots");
  ASSERT_EQ(roots.status, 200) << roots.body;
  json rj = roots.JSON();
  ASSERT_GE(rj["roots"].size(), 2u);
  EXPECT_EQ(rj["current"], target);
  EXPECT_EQ(rj["default"], rec);
  EXPECT_EQ(rj["roots"][0]["kind"], "current");
  EXPECT_EQ(rj["roots"][0]["path"], target);
  EXPECT_EQ(rj["roots"][1]["kind"], "default");
  EXPECT_EQ(rj["roots"][1]["path"], rec);
  for (const auto& r : rj["roots"]) EXPECT_NE(r["path"], data);

  // The first event and the ones after each recording and at the end are
  // forced; progress in between comes at most once a second of the
  // server's clock.
  auto events = MoveEvents();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["state"], "running");
  EXPECT_EQ(events.back()["state"], "done");
  EXPECT_TRUE(events.back().contains("finishedAt"));
  int progress = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    const json& e = events[i];
    int counted = e["moved"].get<int>() + e["failed"].get<int>() + e["skipped"].get<int>();
    if (counted ==
        events[i - 1]["moved"].get<int>() + events[i - 1]["failed"].get<int>() + events[i - 1]["skipped"].get<int>()) {
      ++progress;
    }
  }
  const int seconds = reads.load() * 300 / 1000;
  EXPECT_GE(progress, 1);
  EXPECT_LE(progress, seconds + 1) << reads.load() << " reads";
  std::vector<std::string> keys;
  auto last = nlohmann::ordered_json::parse(log.Of("move").back().text);
  for (auto& [k, v] : last["move"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "from", "to", "total", "moved", "skipped", "failed", "bytesTotal",
                                            "bytesDone", "startedAt", "finishedAt"}));
}

TEST_F(FolderMoveTest, OnOneVolumeTheFolderIsRenamed) {
  Start();
  std::string id = Seed("News", 2);
  auto segs = Segs(id);
  ASSERT_EQ(segs.size(), 2u);
  ino_t inode = Inode(segs[0].file_rel);
  std::string target = dir.Join("elsewhere");
  auto put = Put(target, true);
  ASSERT_EQ(put.status, 200) << put.body;
  app->Mover().Wait();
  json m = Do("GET", "/v1/settings").JSON()["move"];
  EXPECT_EQ(m["state"], "done");
  EXPECT_EQ(m["moved"], 1);
  segs = Segs(id);
  EXPECT_EQ(segs[0].file_rel, target + "/News/part-0001.ts");
  EXPECT_EQ(Inode(segs[0].file_rel), inode) << "a rename keeps the file";
  EXPECT_FALSE(fs::exists(dir.Join("rec/News")));
  // Without moveExisting the folder changes and nothing moves.
  std::string other = Seed("Other", 1);
  ASSERT_EQ(Put(dir.Join("third"), false).status, 200);
  EXPECT_FALSE(app->Mover().IsRunning());
  EXPECT_EQ(Segs(other)[0].file_rel.rfind(target + "/Other/", 0), 0u);
}

TEST_F(FolderMoveTest, AFailedUpdateLeavesWhatWasStoredAndNoNewFolder) {
  std::string small = Volume("small", "16m");
  Start();
  std::string rec = app->Settings().RecordingsDir();
  // The name is written before the folder is refused: the settings show
  // what is stored.
  auto refused = Do("PUT", "/v1/settings", json{{"name", "Loft"}, {"recordingsPath", "/etc/luram"}}.dump());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.JSON()["code"], "system_path");
  json s = Do("GET", "/v1/settings").JSON();
  EXPECT_EQ(s["name"], "Loft");
  EXPECT_EQ(s["recordingsPath"], rec);
  EXPECT_EQ(Put("relative/folder", false).JSON()["code"], "bad_path");

  if (small.empty()) GTEST_SKIP() << "no small volume: cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  testutil::ScopedEnv off("LURAM_TEST_DISK_LIMIT_BYTES", std::nullopt);
  Seed("Show", 1);
  fs::create_directories(small + "/existing");
  for (const std::string& folder : {small + "/new/deeper", small + "/existing"}) {
    auto r = Put(folder, true);
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.JSON()["code"], "insufficient_space");
    EXPECT_EQ(r.JSON()["message"], "not enough free space on this volume");
  }
  EXPECT_FALSE(fs::exists(small + "/new"));
  EXPECT_TRUE(fs::is_directory(small + "/existing"));
  EXPECT_EQ(Do("GET", "/v1/settings").JSON()["recordingsPath"], rec);
  EXPECT_EQ(app->Store().Setting(base::Context(), "recordings_path"), "");
}

TEST_F(FolderMoveTest, StoppingTheServerMidCopyInterruptsTheMoveBeforeTheStoreCloses) {
  std::string vol = Volume("vol", "1g");
  if (vol.empty()) GTEST_SKIP() << "no second volume: cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  // The first copy buffer waits until the test has ended the server's
  // context (never longer than 5 s).
  std::atomic<bool> copying{false}, cancelled{false};
  ops.read = [&](int fd, void* buf, size_t n, bool verifying) {
    if (!verifying && !copying.exchange(true)) {
      log.Poke();
      for (int i = 0; i < 500 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
    }
    return ::read(fd, buf, n);
  };
  Start();
  Seed("First", 2);
  Seed("Second", 1);
  std::string target = vol + "/rec";
  ASSERT_EQ(Put(target, true).status, 200);
  ASSERT_TRUE(log.WaitFor([&] { return copying.load(); }, 5s));

  // While it runs: another folder is refused, and updates wait.
  auto busy = Put(vol + "/other", false);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.JSON()["code"], "move_in_progress");
  EXPECT_EQ(busy.JSON()["message"], "recordings are being moved to another folder");
  EXPECT_FALSE(fs::exists(vol + "/other"));
  EXPECT_TRUE(app->UpdateGate().UpdateBlocked(base::Context()));
  EXPECT_EQ(Do("GET", "/v1/settings").JSON()["move"]["state"], "running");

  run_cancel();
  cancelled = true;
  Stop();
  auto all = log.All();
  auto done = std::find_if(all.begin(), all.end(), [](const auto& e) {
    return e.kind == "log" && e.text.find("move to ") != std::string::npos;
  });
  auto closed =
      std::find_if(all.begin(), all.end(), [](const auto& e) { return e.kind == "trace" && e.text == "store closed"; });
  ASSERT_NE(done, all.end()) << log.Dump();
  ASSERT_NE(closed, all.end());
  EXPECT_LT(done, closed);
  json last = MoveEvents().back();
  EXPECT_EQ(last["state"], "failed");
  EXPECT_EQ(last["error"], "interrupted");
  EXPECT_EQ(last["failed"], 1);
  EXPECT_EQ(last["moved"], 0);
  // No copy is left; both recordings stay where they were.
  EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target));
  EXPECT_TRUE(fs::exists(dir.Join("rec/First/part-0002.ts")));
  EXPECT_TRUE(fs::exists(dir.Join("rec/Second/part-0001.ts")));
}

// A power cut may stop a move at any step: after the next start every
// recording plays through the media route, from exactly one folder.
TEST_F(FolderMoveTest, AMoveCutShortAtAnyStepPlaysFromOneFolderAfterARestart) {
  struct Case {
    std::string step;
    bool copy;
  } cases[] = {{"renamed", false}, {"copied", true}, {"repointed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + (c.copy ? " (copy)" : " (rename)"));
    ops = {};
    if (c.copy) ops.same_volume = [](const std::string&, const std::string&) { return false; };
    ops.crash = [step = c.step](std::string_view at) { return at == step; };
    Start(token.empty());
    std::string from = app->Settings().RecordingsDir(), target = dir.Join("moved-" + c.step);
    std::vector<std::pair<std::string, std::string>> recs;  // id, folder name
    for (const std::string& name : {"A " + c.step, "B " + c.step}) recs.emplace_back(Seed(name, 2), name);
    ASSERT_EQ(Put(target, true).status, 200);
    app->Mover().Wait();
    ASSERT_TRUE(fs::exists(dir.Join("data/move-intent.json")));

    Stop();
    ops.crash = nullptr;
    Start(false);
    EXPECT_FALSE(fs::exists(dir.Join("data/move-intent.json")));
    EXPECT_TRUE(log.Has("log", "the interrupted move settled")) << log.Dump();
    for (const auto& [id, name] : recs) {
      SCOPED_TRACE(name);
      auto media = Do("GET", "/v1/recordings/" + id + "/media");
      ASSERT_EQ(media.status, 200) << media.body.substr(0, 200);
      EXPECT_TRUE(media.body == Clip() + Clip()) << media.body.size() << " bytes served";
      int places = 0;
      for (const std::string& folder : {from + "/" + name, target + "/" + name}) {
        bool any = fs::exists(folder + "/part-0001.ts") || fs::exists(folder + "/part-0002.ts");
        places += any;
      }
      EXPECT_EQ(places, 1);
      for (const auto& seg : Segs(id)) EXPECT_TRUE(fs::exists(seg.file_rel)) << seg.file_rel;
      // The next case plans its own recordings only.
      EXPECT_FALSE(app->Store().DeleteRecording(base::Context(), id));
    }
    Stop();
  }
}

// The folder check resolves the path it is given, so the current folder
// reached through a link, or spelt another way, is the same folder: no move
// (which would carry every recording into itself, renamed).
TEST_F(FolderMoveTest, TheCurrentFolderUnderAnotherNameIsNoChange) {
  fs::create_directories(dir.Join("real"));
  fs::create_directory_symlink(dir.Join("real"), dir.Join("rec"));
  fs::create_directory_symlink(dir.Path(), dir.Join("up"));
  Start();
  std::string rec = app->Settings().RecordingsDir();
  ASSERT_EQ(rec, dir.Join("rec"));
  std::string id = Seed("show", 1);
  for (const std::string& target : {dir.Join("real"), dir.Join("up") + "/real/"}) {
    SCOPED_TRACE(target);
    auto put = Put(target, true);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.JSON()["recordingsPath"], rec);
    EXPECT_FALSE(app->Mover().Snapshot().has_value());
    EXPECT_EQ(app->Store().Setting(base::Context(), "recordings_path"), "");
    EXPECT_EQ(Segs(id)[0].file_rel, rec + "/show/part-0001.ts");
    EXPECT_FALSE(fs::exists(dir.Join("real/show (2)")));
    auto check = Do("POST", "/v1/fs/check", json{{"path", target}}.dump());
    EXPECT_EQ(check.JSON()["current"], true) << check.body;
  }
}

// The folder row is the update's last write: a failure before it leaves
// the old folder current, with no folder made and nothing moved.
TEST_F(FolderMoveTest, AnUpdateThatFailsBeforeTheFolderRowKeepsTheOldFolder) {
  Start();
  std::string rec = app->Settings().RecordingsDir();
  std::string id = Seed("Kept", 1);
  for (const std::string op : {"INSERT", "UPDATE"}) {
    Raw("CREATE TRIGGER refuse_" + op + " BEFORE " + op +
        " ON settings WHEN NEW.key = 'disk_low_percent' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  std::string target = dir.Join("fresh/deeper");
  auto put = Put(target, true);
  EXPECT_EQ(put.status, 500) << put.body;
  EXPECT_EQ(app->Store().Setting(base::Context(), "recordings_path"), "");
  EXPECT_EQ(app->Settings().RecordingsDir(), rec);
  EXPECT_EQ(Do("GET", "/v1/settings").JSON()["recordingsPath"], rec);
  EXPECT_FALSE(fs::exists(dir.Join("fresh")));
  EXPECT_FALSE(app->Mover().Snapshot().has_value());
  EXPECT_EQ(Segs(id)[0].file_rel, rec + "/Kept/part-0001.ts");
}

}  // namespace
}  // namespace luram::server
