/*
 * Tests the choice of applier, the setup command line, the request file and the Windows start,
 * using temporary folders, fake environments and a fake launcher so that no real setup runs. Most
 * tests call one function directly with a table of cases. The Windows test instead goes through
 * the updater: it publishes a release in the rig's feed, calls Apply and waits for the launcher
 * and the state to catch up. Platform answers are replaceable globals, so the fixtures whose tests
 * replace them put the defaults back in TearDown.
 */
#include "internal/update/appliers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/platform/fake_env_test.h"
#include "internal/platform/fake_launcher_test.h"
#include "internal/platform/platform.h"
#include "internal/update/updater_rig_test.h"

namespace luram::update {
namespace {

using namespace std::chrono_literals;

TEST(SetupCommandLineTest, Cases) {
  struct Case {
    std::string data, recordings;
    int port, udp;
    bool autostart;
    std::string want;
  };
  // The rows give both folders with default ports, then nothing at all, then changed ports without
  // autostart. In the last row 47820 disappears as the default while -1 is passed on, since only 0
  // and the default count as not set.
  for (const Case& tc : std::vector<Case>{
           {"C:\\ProgramData\\Luram Server\\data", "D:\\TV", 47820, 47823, true,
            "\"C:\\u\\Setup.exe\" /S /UPDATE /RECORDINGS=\"D:\\TV\" /DATA=\"C:\\ProgramData\\Luram Server\\data\""},
           {"", "", 0, 0, true, "\"C:\\u\\Setup.exe\" /S /UPDATE"},
           {"", "D:\\TV", 8080, 9000, false,
            "\"C:\\u\\Setup.exe\" /S /UPDATE /RECORDINGS=\"D:\\TV\" /PORT=8080 /UDPPORT=9000 /NOAUTOSTART"},
           {"C:\\d", "", 47820, -1, true, "\"C:\\u\\Setup.exe\" /S /UPDATE /DATA=\"C:\\d\" /UDPPORT=-1"},
       }) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(SetupCommandLine("C:\\u\\Setup.exe", tc.data, tc.recordings, tc.port, tc.udp, tc.autostart), tc.want);
  }
}

class DetectTest : public ::testing::Test {
 protected:
  // The test installs lambdas that refer to its own loop variable. Left in place, they would refer
  // to a dead object when a later test asked for the platform.
  void TearDown() override { platform::UsePortableDefaults(); }
};

TEST_F(DetectTest, ApplierByPlatformAndInstallation) {
  struct Case {
    std::string name;
    std::string platform;
    bool service;
    std::map<std::string, std::string> env;
    std::string unit_dir;  // where the update unit is installed; "" for nowhere
    std::string kind;
    bool can_apply;
    std::string how;  // the key
  };
  const std::string page = DownloadPage();
  // Several rows set two signals at once to pin the order of the checks: docker and Synology win
  // over an installed unit, and the standalone Mac setting wins over the sandbox. The row "macos"
  // in small letters misses the "macOS" branch and ends as plain Linux.
  for (const Case& tc : std::vector<Case>{
           {"windows service", "windows", true, {}, "", "windows-service", true, ""},
           {"windows by hand", "windows", false, {}, "", "windows", false, "update.how.manual"},
           {"mac standalone", "macOS", false, {{"LURAM_MAC_STANDALONE", "1"}}, "", "macos", true, ""},
           {"mac standalone only for 1",
            "macOS",
            false,
            {{"LURAM_MAC_STANDALONE", "yes"}},
            "",
            "macos",
            false,
            "update.how.manual"},
           {"mac app",
            "macOS",
            false,
            {{"APP_SANDBOX_CONTAINER_ID", "x"}},
            "",
            "macos-app",
            false,
            "update.how.mac_app"},
           {"mac standalone wins over sandbox",
            "macOS",
            false,
            {{"LURAM_MAC_STANDALONE", "1"}, {"APP_SANDBOX_CONTAINER_ID", "x"}},
            "",
            "macos",
            true,
            ""},
           {"names compare exactly", "macos", false, {}, "", "linux", false, "update.how.manual"},
           {"docker", "docker", false, {}, "/etc/systemd/system", "docker", false, "update.how.docker"},
           {"home assistant", "homeassistant", false, {}, "", "homeassistant", false, "update.how.homeassistant"},
           {"synology before the unit",
            "linux",
            false,
            {{"SYNOPKG_PKGNAME", "LuramServer"}},
            "/etc/systemd/system",
            "synology",
            false,
            "update.how.synology"},
           {"unit in etc", "linux", false, {}, "/etc/systemd/system", "linux", true, ""},
           {"unit in usr lib", "linux", false, {}, "/usr/lib/systemd/system", "linux", true, ""},
           {"unit in lib", "other", false, {}, "/lib/systemd/system", "linux", true, ""},
           {"plain linux", "linux", false, {}, "", "linux", false, "update.how.manual"},
           {"a service off Windows", "linux", true, {}, "", "linux", false, "update.how.manual"},
       }) {
    SCOPED_TRACE(tc.name);
    // A new root for each row keeps a unit file written for one row from being found by the next.
    testutil::TempDir root;
    if (!tc.unit_dir.empty()) {
      std::filesystem::create_directories(root.Path() + tc.unit_dir);
      testutil::WriteFile(root.Path() + tc.unit_dir + "/luram-server-update.path", "[Path]\n");
    }
    // Must be set before DetectWith runs, which asks for both while it chooses.
    platform::PlatformName = [&] { return tc.platform; };
    platform::IsService = [&] { return tc.service; };
    platform::FakeEnv env;
    for (const auto& [k, v] : tc.env) (*env.vars)[k] = v;
    auto a = DetectWith(Env{"/data", "/rec", 47820, 47823}, root.Path(), env.Func());
    // Stops the test here on null, because the next lines dereference the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Kind(), tc.kind);
    EXPECT_EQ(a->CanApply(), tc.can_apply);
    auto [key, args] = a->How();
    EXPECT_EQ(key, tc.how);
    // The manual instructions carry the download page as their one argument, whichever platform
    // gave them.
    if (key == "update.how.manual") {
      EXPECT_EQ(args, std::vector<std::string>{page});
    }
  }
}

TEST(LoopDisabledTest, OneOrTrueInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool off;
  };
  // An absent variable and an empty one are separate rows, and neither switches the loop off. The
  // row " 1" shows that spaces are not trimmed.
  for (const Case& tc : std::vector<Case>{{std::nullopt, false},
                                          {"1", true},
                                          {"true", true},
                                          {"TRUE", true},
                                          {"tRuE", true},
                                          {"yes", false},
                                          {"0", false},
                                          {" 1", false},
                                          {"", false}}) {
    SCOPED_TRACE(tc.value.value_or("(unset)"));
    platform::FakeEnv env;
    if (tc.value) (*env.vars)["LURAM_UPDATE_DISABLE"] = *tc.value;
    EXPECT_EQ(LoopDisabled(env.Func()), tc.off);
  }
}

// A directory with the unit's name must not count, but a link to a file must. The directory under
// /etc stays while the link is added under /lib, so the search has to go on past the unsuitable
// entry. The last call also passes a root that ends in a slash.
TEST(UpdateUnitTest, OnlyAFileCounts) {
  testutil::TempDir root;
  EXPECT_FALSE(UpdateUnitInstalled(root.Path()));
  std::filesystem::create_directories(root.Path() + "/etc/systemd/system/luram-server-update.path");
  EXPECT_FALSE(UpdateUnitInstalled(root.Path()));
  std::filesystem::create_directories(root.Path() + "/lib/systemd/system");
  testutil::WriteFile(root.Path() + "/unit", "[Path]\n");
  // systemctl enable links units into place.
  ASSERT_EQ(::symlink((root.Path() + "/unit").c_str(),
                      (root.Path() + "/lib/systemd/system/luram-server-update.path").c_str()),
            0);
  EXPECT_TRUE(UpdateUnitInstalled(root.Path() + "/"));
}

using platform::FakeLauncher;

class WindowsApplierTest : public ::testing::Test {
 protected:
  // Removes the Autostart replacement made in the test, so later tests see the default again.
  void TearDown() override { platform::UsePortableDefaults(); }
};

TEST_F(WindowsApplierTest, DownloadsAndStartsTheSetupDetached) {
  struct Case {
    std::string name;
    // How many starts the fake launcher refuses before it accepts one. With 1 the retry succeeds,
    // and with 2 both tries fail.
    int fail_first;
    // The flags expected for each start in order. The retry drops the breakaway bit, which turns
    // 0x01000208 into 0x208.
    std::vector<uint32_t> flags;
    std::string state;
  };
  for (const Case& tc : std::vector<Case>{
           {"breakaway allowed", 0, {0x01000208}, "installing"},
           {"job forbids breaking away", 1, {0x01000208, 0x208}, "installing"},
           {"no start at all", 2, {0x01000208, 0x208}, "failed"},
       }) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    const std::string setup_name = "Luram-Server-Setup-1.0.34.exe";
    rig.feed.Publish("1.0.34", {{setup_name, "MZ setup"}});
    // Only supported is set and enabled keeps its initial value, which is why the expected command
    // line ends in /NOAUTOSTART.
    platform::Autostart = [] {
      platform::AutostartState s;
      s.supported = true;
      return s;
    };
    auto launcher = std::make_shared<FakeLauncher>();
    launcher->fail_first = tc.fail_first;
    auto u = rig.New("1.0.33", std::make_unique<WindowsApplier>(Env{rig.DataDir(), "D:\\TV", 47820, 9000}, launcher));
    // An error converts to true, so false means that Apply accepted the update. The download and
    // the start may still be under way, hence the wait below.
    ASSERT_FALSE(u->Apply(base::Context()));
    // Both conditions are needed. The state is already "installing" before the first start, so it
    // alone could end the wait too early, and after the last refused start the state may still
    // need a moment to become "failed". The lock is released between polls so that the launcher
    // can record its calls.
    ASSERT_TRUE(Eventually([&] {
      std::scoped_lock lock(launcher->mu);
      return launcher->calls.size() == tc.flags.size() && u->GetStatus("en").state == tc.state;
    }));
    std::scoped_lock lock(launcher->mu);
    ASSERT_EQ(launcher->calls.size(), tc.flags.size());
    const std::string path = rig.DataDir() + "/updates/" + setup_name;
    const std::string cmd =
        "\"" + path + "\" /S /UPDATE /RECORDINGS=\"D:\\TV\" /DATA=\"" + rig.DataDir() + "\" /UDPPORT=9000 /NOAUTOSTART";
    // Both tries must use the same program and command line, so a retry changes nothing but the
    // flags.
    for (size_t i = 0; i < tc.flags.size(); ++i) {
      EXPECT_EQ(launcher->calls[i].cmd.flags, tc.flags[i]);
      EXPECT_EQ(launcher->calls[i].cmd.argv.at(0), path);
      EXPECT_EQ(launcher->calls[i].cmd.command_line, cmd);
    }
    EXPECT_EQ(testutil::ReadFile(path), "MZ setup");
    // Counts one line even when there are two starts, because the command is logged before the
    // first.
    EXPECT_EQ(rig.log.Count("update 1.0.34: running " + cmd), 1);
    if (tc.state == "failed") {
      EXPECT_EQ(u->GetStatus("en").error, "start setup: access is denied");
    }
  }
}

// A download clears old files, partial files and links out of the updates folder, but leaves real
// folders alone.
TEST(UpdaterDownloadTest, UpdatesFolderKeepsOnlyTheNewFile) {
  Rig rig;
  rig.feed.Publish("1.0.34", {{"new.exe", "new"}});
  auto u = rig.New();
  const std::string folder = rig.DataDir() + "/updates";
  std::filesystem::create_directories(folder + "/kept-folder");
  testutil::WriteFile(folder + "/Luram-Server-Setup-1.0.33.exe", "old");
  testutil::WriteFile(folder + "/new.exe.part", "half");
  testutil::WriteFile(folder + "/other.part", "half");
  testutil::WriteFile(rig.dir.Join("outside"), "keep me");
  // One link points to a file outside the folder and the other to a folder inside it. Both must go
  // while their targets stay, which shows that the links themselves are removed and not followed.
  ASSERT_EQ(::symlink(rig.dir.Join("outside").c_str(), (folder + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((folder + "/kept-folder").c_str(), (folder + "/folder-link").c_str()), 0);

  auto rel = rig.feed.MakeClient().Fetch(base::Context(), "1.0.34");
  ASSERT_TRUE(rel) << rel.error().Message();
  auto path = u->Download(base::Context(), *rel, "new.exe");
  ASSERT_TRUE(path) << path.error().Message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept-folder", "new.exe"}));
  EXPECT_EQ(testutil::ReadFile(rig.dir.Join("outside")), "keep me");
}

TEST(WriteRequestTest, VersionAndLineFeedOrRefusal) {
  testutil::TempDir dir;
  ASSERT_FALSE(WriteRequest(dir.Path(), "1.0.34"));
  EXPECT_EQ(testutil::ReadFile(dir.Join("update-request")), "1.0.34\n");
  // The bad versions hold a second line, a path step, shell text and nothing at all. After each
  // refusal the file must still read "1.0.34\n" from the good request above, which shows that the
  // check comes before any write.
  for (std::string bad : {"1.0.34\n--force", "../1.0.34", "1.0.34 && reboot", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(WriteRequest(dir.Path(), bad));
    EXPECT_EQ(testutil::ReadFile(dir.Join("update-request")), "1.0.34\n");
  }
}

}  // namespace
}  // namespace luram::update
