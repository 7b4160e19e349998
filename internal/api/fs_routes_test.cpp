// The folder routes over real HTTPS on loopback, driven by a paired device,
// with a host of this test's own around a real store and mover; and the
// folder step of the settings update.
#include "internal/api/fs_routes.h"
#include "internal/api/pairing_routes.h"
#include "internal/app/settings_service.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/api_json.h"
#include "internal/base/thread.h"
#include "internal/httpx/client.h"
#include "internal/httpx/server.h"
#include "internal/netx/tcp.h"
#include "internal/security/identity.h"
#include "internal/server/app_testing.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/serving.h"
#include "internal/testutil/tempdir.h"

namespace luram::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One object stands behind both interfaces, so pairing and the folder routes share the same store.
// The members are public because the tests change current and call the store or the pairing
// manager directly.
class Host final : public app::APIHost, public app::FsHost {
 public:
  // Everything lives below dir: the store in dir/data, the default recordings folder in
  // dir/recordings. Nothing here creates the recordings folder. The store is opened first because
  // the pairing manager, the last-seen record and the mover are each given a raw pointer to it.
  explicit Host(const std::string& dir) : data(dir + "/data"), configured(dir + "/recordings") {
    auto s = store::Store::Open(data);
    EXPECT_TRUE(s) << s.error().Message();
    st = std::move(*s);
    EXPECT_TRUE(st->Identity(base::Context(), "home"));
    auto m = pairing::Manager::New(base::Context(), st.get(), st->sealer());
    EXPECT_TRUE(m);
    pair = std::move(*m);
    seen = std::make_unique<app::LastSeen>(st.get());
    mover::Host mh;
    mh.store = st.get();
    mv = std::make_unique<mover::Mover>(std::move(mh));
  }
  ~Host() override {
    // The holders of the raw store pointer go first, in reverse order of their making, so that
    // none of them outlives the open store.
    mv.reset();
    seen.reset();
    pair.reset();
    st->Close();
  }
  store::DeviceStore& Devices() override { return *st; }
  pairing::Manager& Pairing() override { return *pair; }
  app::LastSeen& Seen() override { return *seen; }
  std::string AdminKey() const override { return "k"; }
  std::vector<std::string> IngressAllow() const override { return {}; }
  void Changed() override {}

  // A blank current falls back to the configured folder. A test that leaves current alone
  // therefore runs with the current and the default folder being the same.
  std::string RecordingsDir() const override { return current.empty() ? configured : current; }
  std::string ConfiguredRecordingsDir() override { return configured; }
  std::string DataDir() override { return data; }
  const fsbrowse::Browser& Browser() override { return browser; }
  // Plans come from the real mover, so the counts the tests expect depend on the recordings and
  // files that Seed puts in place.
  mover::Plan PlanMove(const base::Context& ctx, const std::string& target) override {
    return mv->PlanMove(ctx, target);
  }

  std::string data, configured, current;
  fsbrowse::Browser browser;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<pairing::Manager> pair;
  std::unique_ptr<app::LastSeen> seen;
  std::unique_ptr<mover::Mover> mv;
};

using Reply = server::apptest::APIReply;

// An ordered_json iterates in the order of the text, whereas plain json sorts its keys. Comparing
// this list therefore checks the key order clients see as well as the set of keys.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Each test gets its own temporary folder, host, HTTPS server and paired device. SetUp ends with a
// valid token, and Do sends it unless told otherwise.
class FsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = security::LoadOrCreateIdentity(dir.Path(), "home");
    ASSERT_TRUE(id) << id.error().Message();
    // The same identity supplies the server's TLS configuration and, further down, the certificate
    // the client trusts, so the connection is verified without any outside authority.
    identity = std::make_unique<security::Identity>(*id);
    host = std::make_unique<Host>(dir.Path());
    // Both groups are mounted before the server starts. The pairing routes are needed only to
    // obtain the device token that the folder routes ask for.
    MountPairingRoutes(router, *host);
    MountFsRoutes(router, *host, *host);
    httpx::ServerOptions opts;
    opts.tls = identity->TLSConfig();
    https = std::make_unique<testutil::ServingHTTP>(router.AsHandler(), std::move(opts));
    ASSERT_NE(https->port(), 0);
    port = https->port();
    httpx::ClientOptions copts;
    copts.ca_pem = identity->CertPEM();
    client = httpx::Client::New(copts);
    // Pairing is accepted only through an open window, so this comes before the request. That
    // request goes out without a token because none has been issued yet.
    ASSERT_TRUE(host->pair->Open(base::Context(), false));
    auto paired = Do("POST", "/v1/pair", R"({"deviceId":"phone","deviceName":"Phone","platform":"ios"})", false);
    ASSERT_EQ(paired.status, 200) << paired.body;
    token = paired.JSON()["deviceToken"];
    // A sibling of the data and recordings folders, so a test can use it as a folder that is
    // neither the default nor refused as the data folder.
    media = dir.Join("media");
    fs::create_directories(media);
  }
  void TearDown() override {
    // The server goes first: its handlers refer to the host, which must stay alive until no
    // request can run.
    https.reset();
    host.reset();
  }

  // The path is sent as given, so callers escape what needs escaping in a query. With auth false
  // the Authorization header is left out altogether, which is how pairing and the 401 case are
  // driven.
  Reply Do(std::string method, std::string path, std::string body = "", bool auth = true) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (auth) headers.emplace_back("Authorization", "Bearer " + token);
    return server::apptest::CallAPI(*client, port, std::move(method), path, std::move(body), headers);
  }

  // A finished recording with one part of n bytes in folder.
  std::string Seed(const std::string& folder, size_t n) {
    store::Recording r;
    r.title = "T";
    r.state = "done";
    // Only the last element is stored, so folder should sit directly in the recordings folder:
    // with current at old, old/rec-a becomes rec-a.
    r.file_rel = fs::path(folder).filename();
    // Store writes return an error that tests true on failure, hence EXPECT_FALSE for success.
    EXPECT_FALSE(host->st->InsertRecording(base::Context(), r));
    fs::create_directories(folder);
    // The file's real length is what a plan adds up: parts of 1000 and 500 bytes give the 1500
    // that the check test expects.
    testutil::WriteFile(folder + "/part-0001.ts", std::string(n, 'G'));
    EXPECT_FALSE(host->st->InsertSegment(base::Context(), {r.id, 1, folder + "/part-0001.ts", 0, 1, 2, true}));
    return r.id;
  }

  testutil::TempDir dir;
  std::unique_ptr<security::Identity> identity;
  std::unique_ptr<Host> host;
  httpx::Router router;
  std::unique_ptr<testutil::ServingHTTP> https;
  int port = 0;
  std::shared_ptr<httpx::Client> client;
  std::string token;
  std::string media;
};

TEST_F(FsRoutesTest, RootsPutCurrentAndDefaultFirstAndNeverTheDataFolder) {
  // Set apart from the configured folder, so that current and default appear as two separate roots
  // and their order can be told.
  host->current = media;
  EXPECT_EQ(Do("GET", "/v1/fs/roots", "", false).status, 401);
  auto r = Do("GET", "/v1/fs/roots");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Ordered();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"platform", "current", "default", "sandboxed", "separator", "roots"}));
  EXPECT_EQ(j["platform"], platform::PlatformName());
  EXPECT_EQ(j["current"], media);
  EXPECT_EQ(j["default"], host->configured);
  EXPECT_EQ(j["sandboxed"], false);
  EXPECT_EQ(j["separator"], "/");
  ASSERT_GE(j["roots"].size(), 2u);
  EXPECT_EQ(j["roots"][0]["kind"], "current");
  EXPECT_EQ(j["roots"][0]["path"], media);
  EXPECT_EQ(j["roots"][0]["current"], true);
  EXPECT_EQ(j["roots"][1]["kind"], "default");
  EXPECT_EQ(j["roots"][1]["available"], true);  // made when first used
  for (const auto& root : j["roots"]) EXPECT_NE(root["path"], host->data);
}

TEST_F(FsRoutesTest, ListAndMkdir) {
  fs::create_directories(media + "/Shows");
  testutil::WriteFile(media + "/file", "x");
  auto l = Do("GET", "/v1/fs/list?path=" + media);
  ASSERT_EQ(l.status, 200) << l.body;
  EXPECT_EQ(l.JSON()["dirs"][0]["name"], "Shows");
  // The host's current is blank here, so the recordings folder is the configured one and media is
  // not it.
  EXPECT_EQ(l.JSON()["current"], false);

  // The escapes matter: %00 is a NUL byte and %FF can never occur in UTF-8, and both are refused
  // as malformed. The parent steps in /../../etc resolve to /etc, so that one is refused as a
  // system folder and not as a bad path.
  struct Case {
    std::string query;
    int status;
    std::string code;
  } cases[] = {
      {"", 400, "bad_path"},
      {"?path=", 400, "bad_path"},
      {"?path=%2Ftmp%00x", 400, "bad_path"},
      {"?path=%2Ftmp%2F%FF", 400, "bad_path"},
      {"?path=tmp", 400, "bad_path"},
      {"?path=%2F..%2F..%2Fetc", 403, "system_path"},
      {"?path=" + media + "/missing", 404, "not_found"},
      {"?path=" + media + "/file", 400, "not_a_directory"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/v1/fs/list" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_EQ(r.JSON()["code"], c.code) << c.query;
  }

  // Only a path: its parent and last element. With a parent, path is
  // ignored.
  auto made = Do("POST", "/v1/fs/mkdir", json{{"path", media + "/TV"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  // Comparing the whole text fixes the key order and shows that no further key is sent.
  EXPECT_EQ(made.Ordered().dump(), R"({"name":"TV","path":")" + media + R"(/TV","writable":true})");
  EXPECT_TRUE(fs::is_directory(media + "/TV"));
  made = Do("POST", "/v1/fs/mkdir", json{{"path", media + "/Ignored"}, {"parent", media}, {"name", "Films"}}.dump());
  EXPECT_EQ(made.status, 201);
  EXPECT_TRUE(fs::is_directory(media + "/Films"));
  EXPECT_FALSE(fs::exists(media + "/Ignored"));

  // The first case relies on the TV folder made above. A name like con, reserved on Windows, is
  // refused here too. The body with 9000 letters exceeds the 8192 bytes of kFsBody and gets the
  // same 400 bad_request as broken JSON.
  struct Bad {
    std::string body;
    int status;
    std::string code;
  } bad[] = {
      {json{{"parent", media}, {"name", "TV"}}.dump(), 409, "already_exists"},
      {json{{"parent", media}, {"name", "a/b"}}.dump(), 400, "bad_name"},
      {json{{"parent", media}, {"name", "con"}}.dump(), 400, "bad_name"},
      {json{{"parent", media}, {"name", "tab\there"}}.dump(), 400, "bad_name"},
      {json{{"path", "relative/TV"}}.dump(), 400, "bad_path"},
      {json{{"parent", "/etc"}, {"name", "TV"}}.dump(), 403, "system_path"},
      {json{{"parent", media + "/nope"}, {"name", "TV"}}.dump(), 404, "not_found"},
      {"{not json", 400, "bad_request"},
      {json{{"parent", std::string(9000, 'a')}}.dump(), 400, "bad_request"},
      {json{{"parent", 5}}.dump(), 400, "bad_request"},
  };
  for (const auto& b : bad) {
    auto r = Do("POST", "/v1/fs/mkdir", b.body);
    // Shortened so that the 9000-letter body does not flood a failure message.
    EXPECT_EQ(r.status, b.status) << b.body.substr(0, 80) << " " << r.body;
    EXPECT_EQ(r.JSON()["code"], b.code);
  }
  // A missing parent is an error and is not created along the way.
  EXPECT_FALSE(fs::exists(media + "/nope"));
}

TEST_F(FsRoutesTest, CheckCreatesNothingAndCountsTheMove) {
  host->current = dir.Join("old");
  Seed(dir.Join("old/rec-a"), 1000);
  Seed(dir.Join("old/rec-b"), 500);
  // Two levels are missing, so the check has to measure the volume through a folder that does
  // exist.
  std::string target = media + "/new/deeper";
  auto r = Do("POST", "/v1/fs/check", json{{"path", target + "/"}, {"moveExisting", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Ordered();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"path", "ok", "exists", "current", "freeBytes", "totalBytes",
                                               "sameFilesystem", "moveCount", "moveBytes"}));
  // An accepted path comes back cleaned: the trailing slash that was sent is gone. Refused paths,
  // further down, are echoed untouched.
  EXPECT_EQ(j["path"], target);
  EXPECT_EQ(j["exists"], false);
  EXPECT_EQ(j["current"], false);
  EXPECT_EQ(j["sameFilesystem"], true);
  EXPECT_EQ(j["moveCount"], 2);
  EXPECT_EQ(j["moveBytes"], 1500);
  EXPECT_GT(j["totalBytes"].get<uint64_t>(), 0u);
  // Old and new folder share a filesystem, so the 1500 bytes to move need no extra room and only
  // the reserve decides. The comparison keeps the result independent of how full the test machine
  // is.
  EXPECT_EQ(j["ok"], j["freeBytes"].get<uint64_t>() >= app::kSpaceReserve);
  EXPECT_FALSE(fs::exists(media + "/new"));

  auto cur = Do("POST", "/v1/fs/check", json{{"path", dir.Join("old") + "/"}}.dump());
  EXPECT_EQ(cur.JSON()["current"], true);
  // moveExisting is left out of this request, so the two recordings still in the folder are not
  // counted.
  EXPECT_EQ(cur.JSON()["moveCount"], 0);

  // A refused folder: 200, the path exactly as sent.
  for (std::string p : {"/etc/../etc/ssh", " relative", "/"}) {
    auto refused = Do("POST", "/v1/fs/check", json{{"path", p}}.dump());
    ASSERT_EQ(refused.status, 200);
    auto rj = refused.Ordered();
    EXPECT_EQ(rj["path"], p);
    EXPECT_EQ(rj["ok"], false);
    EXPECT_EQ(rj["moveCount"], 0);
    EXPECT_EQ(rj["code"].get<std::string>().empty(), false);
    // A refusal adds code and message to the answer, with message as the last key.
    EXPECT_EQ(Keys(rj).back(), "message");
  }
  auto data = Do("POST", "/v1/fs/check", json{{"path", host->data + "/tmp"}}.dump());
  EXPECT_EQ(data.JSON()["code"], "data_dir");
  // Only a refused folder is answered with 200; a body that cannot be parsed is still an error.
  EXPECT_EQ(Do("POST", "/v1/fs/check", "[1,").status, 400);
}

TEST(SpaceVerdict, ReserveAndMoveBytes) {
  // Unset for the table, since the variable changes the verdict, as the last check of this test
  // shows.
  testutil::ScopedEnv off("LURAM_TEST_DISK_LIMIT_BYTES", std::nullopt);
  const uint64_t r = app::kSpaceReserve;
  // Bytes to move count only when crossing filesystems. Crossing with 1000 bytes, r + 999 free
  // falls one byte short and r + 1000 just suffices; without crossing, even 1 << 30 bytes pass
  // with exactly r free.
  struct Case {
    uint64_t free;
    bool crossing;
    int64_t bytes;
    bool good;
  } cases[] = {
      {r, false, 0, true},          {r - 1, false, 0, false},     {r, false, 1 << 30, true}, {r, true, 0, true},
      {r + 999, true, 1000, false}, {r + 1000, true, 1000, true}, {0, false, 0, false},
  };
  for (const auto& c : cases) {
    app::SpaceVerdict v = app::SpaceVerdictFor(c.free, c.crossing, c.bytes);
    EXPECT_EQ(v.code.empty(), c.good) << c.free << " " << c.crossing << " " << c.bytes;
    if (!c.good) {
      EXPECT_EQ(v.message, "not enough free space on this volume");
    }
  }
  // With the variable set, no free space at all and a crossing move of 1 << 30 bytes still give no
  // refusal.
  testutil::ScopedEnv on("LURAM_TEST_DISK_LIMIT_BYTES", "1000");
  EXPECT_TRUE(app::SpaceVerdictFor(0, true, 1 << 30).code.empty());
}

// Surrounding blanks, doubled slashes, dot elements and a trailing slash make no difference.
// Letter case does, and a shared prefix such as Media and Media2 is not a match.
TEST(SamePath, CleanedAndCaseSensitive) {
  EXPECT_TRUE(app::SamePath("/srv/Media", "/srv/Media/"));
  EXPECT_TRUE(app::SamePath("/srv/Media", " /srv//Media/./ "));
  EXPECT_FALSE(app::SamePath("/srv/Media", "/srv/media"));
  EXPECT_FALSE(app::SamePath("/srv/Media", "/srv/Media2"));
}

TEST_F(FsRoutesTest, TheSettingsFolderStep) {
  host->current = dir.Join("old");
  std::string id = Seed(dir.Join("old/rec"), 100);
  auto ctx = base::Context();

  // No change: blank, or the same folder spelt otherwise.
  for (const std::string& same : std::vector<std::string>{"", "  ", dir.Join("old") + "/", dir.Join("old/x/..")}) {
    // The last argument says that a move is running. It is true here, so an unchanged folder
    // passes even then, and a settings update that merely repeats the folder is not held up.
    auto c = CheckFolderChange(*host, ctx, same, true, true);
    ASSERT_TRUE(c) << same;
    EXPECT_FALSE(c->change);
  }
  // A move running answers first, even for a folder the check refuses.
  auto busy = CheckFolderChange(*host, ctx, "/etc", false, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(base::As<app::APIError>(busy.error())->Message(),
            "move_in_progress: recordings are being moved to another folder");
  // The same folder with no move running now gets its own refusal, which proves that the busy
  // answer above came first.
  auto sys = CheckFolderChange(*host, ctx, "/etc", false, false);
  ASSERT_FALSE(sys);
  EXPECT_EQ(base::As<app::APIError>(sys.error())->status, 403);

  // A new folder is made; the plan is kept only with moveExisting.
  auto c = CheckFolderChange(*host, ctx, media + "/a/b/", true, false);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->change);
  EXPECT_EQ(c->path, media + "/a/b");
  EXPECT_TRUE(fs::is_directory(media + "/a/b"));
  // The topmost folder that had to be made, not the target itself: media existed, so for media/a/b
  // it is media/a. Undoing the change from there removes both levels.
  EXPECT_EQ(c->target.created, media + "/a");
  ASSERT_TRUE(c->plan);
  EXPECT_EQ(c->plan->ids, std::vector<std::string>{id});
  // The folder exists by now but is still not the current one, so this counts as a change; only
  // the plan is absent.
  c = CheckFolderChange(*host, ctx, media + "/a/b", false, false);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->plan);
}

TEST_F(FsRoutesTest, TooLittleSpaceAnswers507AndLeavesNoNewFolder) {
  std::string small = dir.Join("small");
  fs::create_directories(small);
  // Mounting needs privileges that a test run may lack, hence the skip. The volume has to be
  // smaller than the space reserve, so that every folder on it is refused.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  // Runs when the test body ends, before the fixture removes the temporary folder. MNT_DETACH
  // takes the mount away even if something still has it open.
  testutil::Cleanup unmount([&] { ::umount2(small.c_str(), MNT_DETACH); });
  testutil::ScopedEnv off("LURAM_TEST_DISK_LIMIT_BYTES", std::nullopt);
  host->current = dir.Join("old");
  Seed(dir.Join("old/rec"), 100);
  fs::create_directories(small + "/existing");
  // Both values give the same refusal, because the reserve alone already exceeds what the volume
  // has free.
  for (bool move : {false, true}) {
    auto c = CheckFolderChange(*host, base::Context(), small + "/new/deeper", move, false);
    ASSERT_FALSE(c);
    const auto* e = base::As<app::APIError>(c.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 507);
    EXPECT_EQ(e->Message(), "insufficient_space: not enough free space on this volume");
    // The missing parent must be gone as well as the target, so nothing of new/deeper remains.
    EXPECT_FALSE(fs::exists(small + "/new"));
    c = CheckFolderChange(*host, base::Context(), small + "/existing", move, false);
    ASSERT_FALSE(c);
    // A folder that was there before the call is kept: only what the call itself made may be
    // removed.
    EXPECT_TRUE(fs::is_directory(small + "/existing"));
  }
  // The dry run reports the same shortage through ok and code in its answer, where the settings
  // step fails with 507.
  auto check = Do("POST", "/v1/fs/check", json{{"path", small + "/x"}}.dump());
  EXPECT_EQ(check.JSON()["ok"], false);
  EXPECT_EQ(check.JSON()["code"], "insufficient_space");
  EXPECT_EQ(check.JSON()["sameFilesystem"], false);
}

}  // namespace
}  // namespace luram::api
