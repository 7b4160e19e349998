/*
 * Checks the choice of a runtime folder, the lock file and the tray's early exits on Linux, using
 * real files in temporary folders. The environment is a map handed in through Env, so the code
 * under test gets its variables without the process's own being changed. The folder cases first
 * build something on disk and then ask RuntimeDir about it. The tray cases run LinuxTray with
 * settings that end it before it polls, then take its lock to show that it is free.
 */
#include "internal/tray/linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"

namespace luram::tray {
namespace {

// The map moves into the returned closure, so lookups stay valid after the caller's temporary is
// gone. An unknown name gives an empty string, the same as a variable set to "".
platform::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(TrayRuntimeDirTest, FallbackFolderMustBeThisUsersOwnAndPrivate) {
  struct Case {
    std::string name;
    std::function<void(const std::string& folder)> prepare;
    uid_t uid;
    bool ok;
  };
  const uid_t me = ::getuid();
  // The open folder gets its mode from chmod because mkdir masks its mode with the umask: under
  // 077, a mkdir with 0755 would give a private folder.
  const std::vector<Case> cases = {
      {"made when missing", [](const std::string&) {}, me, true},
      {"kept when private", [](const std::string& f) { ::mkdir(f.c_str(), 0700); }, me, true},
      {"open to others",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       },
       me, false},
      {"a link to a private folder",
       [](const std::string& f) {
         ::mkdir((f + ".real").c_str(), 0700);
         ::symlink((f + ".real").c_str(), f.c_str());
       },
       me, false},
      {"a file", [](const std::string& f) { testutil::WriteFile(f, ""); }, me, false},
      // The folder of another user (here: made by us, asked for another id).
      {"someone else's", [](const std::string& f) { ::mkdir(f.c_str(), 0700); }, me + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    // The name carries the uid asked for, so the last case finds a folder named for me + 1 that me
    // owns.
    std::string folder = tmp.Join("luram-server-" + std::to_string(c.uid));
    c.prepare(folder);
    auto dir = RuntimeDir(Env({}), tmp.Path(), c.uid);
    ASSERT_EQ(dir.has_value(), c.ok) << (dir ? *dir : dir.error().Message());
    if (c.ok) {
      EXPECT_EQ(*dir, folder);
      EXPECT_EQ(testutil::FileMode(folder), 0700u);
    }
  }
  testutil::TempDir tmp;
  auto session = RuntimeDir(Env({{"XDG_RUNTIME_DIR", "/run/user/1000"}}), tmp.Path(), me);
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, "/run/user/1000");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path())) << "the session's folder needs no fallback";
}

TEST(TrayLockTest, OneHolderAtATime) {
  testutil::TempDir tmp;
  const std::string path = tmp.Join("tray.lock");
  auto first = LockFile(path);
  ASSERT_TRUE(first);
  // Both attempts come from this process, so the lock must also keep out a second holder within
  // it; a lock owned by the process as a whole would let this call through.
  EXPECT_FALSE(LockFile(path)) << "held by the first";
  first.reset();
  EXPECT_TRUE(LockFile(path)) << "released with its holder";
  // A lock that cannot be made at all does not keep the tray from showing.
  EXPECT_TRUE(LockFile(tmp.Join("missing/tray.lock")));
}

// Whatever keeps the desktop from being reached, the tray returns at once
// and without an error, and holds no lock.
TEST(LinuxTrayTest, ReturnsAtOnceWithoutADesktop) {
  testutil::TempDir tmp;
  const std::string runtime = tmp.Join("run");
  ::mkdir(runtime.c_str(), 0700);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string module;
  };
  const std::vector<Case> cases = {
      {"no display", {{"XDG_RUNTIME_DIR", runtime}}, tmp.Join("missing.so")},
      {"no module", {{"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":99"}}, tmp.Join("missing.so")},
      {"not our module", {{"XDG_RUNTIME_DIR", runtime}, {"WAYLAND_DISPLAY", "wayland-9"}}, "libm.so.6"},
  };
  platform::TrayHooks hooks;
  int polls = 0;
  hooks.poll = [&] {
    ++polls;
    return platform::TrayStatus{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxTray t{.env = Env(c.env), .module_path = c.module, .own_version = "dev"};
    // Nothing cancels this context, so the return has to come from the missing desktop or module.
    EXPECT_TRUE(t.Run(base::Context::Background(), hooks).ok());
    EXPECT_EQ(polls, 0);
    // The lock taken here is a temporary that goes at the end of the statement, so the next case
    // starts with it free.
    EXPECT_TRUE(LockFile(runtime + "/luram-server-tray.lock")) << "the lock is free again";
  }
}

}  // namespace
}  // namespace luram::tray
