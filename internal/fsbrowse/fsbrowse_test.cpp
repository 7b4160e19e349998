// The browser on real folders: roots, listings, new folders, the folder
// check and its undo, volumes; permission refusals in a child process that
// runs as an unprivileged user.
#include "internal/fsbrowse/fsbrowse.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/text.h"

#include "internal/fsbrowse/fsbrowse_json.h"
#include "internal/platform/fake_env_test.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/tempdir.h"

namespace luram::fsbrowse {
namespace {

namespace fs = std::filesystem;

// Joins status and code into one string, such as "403 system_path", so a single comparison checks
// both. An error that does not carry the typed Error gets the prefix "untyped: " and can match no
// expected code, yet its message still shows in the failure.
std::string CodeOf(const base::Error& err) {
  const auto* e = base::As<Error>(err);
  return e ? std::to_string(e->status) + " " + e->code : "untyped: " + err.Message();
}

// Reduces results of different value types to one comparable string, so List, Mkdir and Prepare
// can share the same tables of expectations.
template <typename T>
std::string Outcome(const base::Result<T>& r) {
  return r ? "ok" : CodeOf(r.error());
}

void Mkdirs(const std::string& p) { fs::create_directories(p); }
void Touch(const std::string& p, size_t n = 0) { testutil::WriteFile(p, std::string(n, 'x')); }

// An empty file, made without the stream machinery: thousands are made.
void Empty(const std::string& p) {
  // O_EXCL makes a name used twice fail instead of quietly reusing the file, which would upset the
  // expected counts. The assertion returns from this helper only; the calling test goes on with
  // the failure recorded.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

// Returns the permission bits including setuid, setgid and sticky, or -1 when stat fails, so a
// missing folder cannot pass for one with the expected mode.
int ModeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Gives each test a fresh folder tree and hooks that read a fake environment, an empty mount table
// and an empty label folder instead of the machine's own. Tests fill these in before they call the
// browser. The temporary folder is declared first, so it outlives the other members.
class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() {
    hooks.getenv = env.Func();
    hooks.mountinfo = tmp.Join("mountinfo");
    hooks.labels = tmp.Join("by-label");
    Mkdirs(hooks.labels);
    testutil::WriteFile(hooks.mountinfo, "");
    root = tmp.Join("root");
    Mkdirs(root);
  }
  // Builds a new Browser from the hooks as they are at the call, so a change to the hooks takes
  // effect in the next B() and not in a Browser made earlier.
  Browser B() const { return Browser(hooks); }

  testutil::TempDir tmp;
  platform::FakeEnv env;
  Hooks hooks;
  std::string root;
};

TEST_F(BrowserTest, ListShowsVisibleFoldersSortedWithTheirRecordings) {
  // The tree mixes what must be listed with what must not: system and dot names, plain files, a
  // link to a folder, a link to a file and a dangling link. The distinct file sizes let the byte
  // total show which files were counted.
  Mkdirs(root + "/b-shows/s1");
  Touch(root + "/b-shows/one.ts", 188);
  Touch(root + "/b-shows/two.TS", 376);
  Touch(root + "/b-shows/notes.txt", 5);
  Mkdirs(root + "/Alpha");
  Mkdirs(root + "/alpha");
  Mkdirs(root + "/Zed");
  Mkdirs(root + "/.hidden");
  Mkdirs(root + "/$RECYCLE.BIN");
  Mkdirs(root + "/lost+found");
  Mkdirs(root + "/System Volume Information");
  Touch(root + "/top.ts", 1000);
  Touch(root + "/.dot.ts", 10);  // hidden names hide folders, not recordings
  Touch(root + "/file");
  fs::create_directory_symlink(root + "/Zed", root + "/link-to-zed");
  fs::create_symlink(root + "/file", root + "/link-to-file");
  fs::create_symlink(root + "/nowhere", root + "/dangling");

  // The "/./" ending checks that the path is cleaned before it is compared with the current folder
  // and returned.
  auto l = B().List(root + "/./", root);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->path, root);
  EXPECT_EQ(l->name, "root");
  EXPECT_EQ(l->parent, tmp.Path());
  EXPECT_TRUE(l->current);
  EXPECT_TRUE(l->writable);
  EXPECT_GT(l->total_bytes, 0u);
  std::vector<std::string> names;
  for (const auto& d : l->dirs) names.push_back(d.name);
  // The order ignores letter case first, which puts "link-to-zed" before "Zed"; names equal but
  // for case, "Alpha" and "alpha", then go capital first. The link to a folder is listed under its
  // own name.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "b-shows", "link-to-zed", "Zed"}));
  EXPECT_EQ(l->dirs[2].path, root + "/b-shows");
  EXPECT_TRUE(l->dirs[2].writable);
  EXPECT_FALSE(l->truncated);
  // The four are one.ts, two.TS, top.ts and .dot.ts: the extension matches in either case and
  // notes.txt is left out.
  EXPECT_EQ(l->recordings.files, 4);
  EXPECT_EQ(l->recordings.bytes, 188 + 376 + 1000 + 10);
  // Only b-shows counts here. The listed folder holds recordings too, but it is not one of the
  // counted folders.
  EXPECT_EQ(l->recordings.folders, 1);
  ASSERT_GE(l->breadcrumb.size(), 2u);
  EXPECT_EQ(l->breadcrumb.front().name, "/");
  EXPECT_EQ(l->breadcrumb.front().path, "/");
  EXPECT_EQ(l->breadcrumb.back().name, "root");
  EXPECT_EQ(l->breadcrumb.back().path, root);
  // Only the listed folder's own files: one folder holds recordings.
  Touch(root + "/top.ts");
  ::unlink((root + "/top.ts").c_str());
  ::unlink((root + "/.dot.ts").c_str());
  // With both recordings of the listed folder gone, the folder count stays at 1. The empty current
  // path also marks nothing as current.
  l = B().List(root, "");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->recordings.folders, 1);
  EXPECT_FALSE(l->current);
  // Case counts: another spelling is not the current folder.
  l = B().List(root, tmp.Join("ROOT"));
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->current);

  nlohmann::ordered_json j = *l;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "parent", "breadcrumb", "writable", "current", "freeBytes",
                                            "totalBytes", "dirs", "truncated", "recordings"}));
  // What remains is one.ts and two.TS, 188 + 376 = 564 bytes.
  EXPECT_EQ(j["recordings"].dump(), R"({"files":2,"bytes":564,"folders":1})");
}

// Runs against the machine's real root, so it checks rules that hold whatever folders exist there
// rather than a fixed list of names.
TEST_F(BrowserTest, ListOfTheRootHasNoParentAndNoSystemFolders) {
  auto l = B().List("/", "");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->path, "/");
  EXPECT_EQ(l->name, "/");
  EXPECT_EQ(l->parent, "");
  ASSERT_EQ(l->breadcrumb.size(), 1u);
  for (const auto& d : l->dirs) {
    EXPECT_FALSE(IsSystemPath(d.path)) << d.path;
  }
  nlohmann::ordered_json j = *l;
  EXPECT_FALSE(j.contains("parent"));
}

TEST_F(BrowserTest, Refusals) {
  Touch(root + "/file");
  fs::create_directory_symlink("/etc", root + "/etc-link");
  fs::create_symlink(root + "/loop-b", root + "/loop-a");
  fs::create_symlink(root + "/loop-a", root + "/loop-b");
  // Each row gives one path and the outcome expected from List, Mkdir and Prepare. The NUL path
  // passes its length, 6, because a plain literal would end at "/tmp". A missing folder is fine
  // for Prepare, which may be asked to make it, while below a plain file Prepare reports the file
  // that stands in the way and the others report not found.
  struct Case {
    std::string path, list, mkdir_parent, prepare;
  } cases[] = {
      {"", "400 bad_path", "400 bad_path", "400 bad_path"},
      {std::string("/tmp\0x", 6), "400 bad_path", "400 bad_path", "400 bad_path"},
      {"/tmp/\xff", "400 bad_path", "400 bad_path", "400 bad_path"},
      {"/" + std::string(4096, 'a'), "400 bad_path", "400 bad_path", "400 bad_path"},
      {"tmp/x", "400 bad_path", "400 bad_path", "400 bad_path"},
      {"/../../etc", "403 system_path", "403 system_path", "403 system_path"},
      {"/etc/ssh", "403 system_path", "403 system_path", "403 system_path"},
      {root + "/etc-link", "403 system_path", "403 system_path", "403 system_path"},
      {root + "/etc-link/new", "403 system_path", "403 system_path", "403 system_path"},
      {root + "/missing", "404 not_found", "404 not_found", "ok"},
      {root + "/file", "400 not_a_directory", "400 not_a_directory", "400 not_a_directory"},
      {root + "/file/below", "404 not_found", "404 not_found", "400 not_a_directory"},
      {root + "/loop-a", "500 internal", "500 internal", "500 internal"},
      {"/", "ok", "skip", "403 system_path"},
  };
  for (const auto& c : cases) {
    // Names the failing row. The path is quoted because some rows hold unprintable bytes, and cut
    // to 60 bytes because one row is 4097 bytes long.
    SCOPED_TRACE(base::Quote(c.path.substr(0, 60)));
    EXPECT_EQ(Outcome(B().List(c.path, "")), c.list);
    // The "/" row skips Mkdir, since a success there would leave a folder in the machine's real
    // root.
    if (c.mkdir_parent != "skip") {
      EXPECT_EQ(Outcome(B().Mkdir(c.path, "fresh-folder")), c.mkdir_parent);
    }
    // Passing false for create keeps the "ok" row from making the folder, which the check after
    // the loop relies on.
    EXPECT_EQ(Outcome(B().Prepare(c.path, "", false)), c.prepare);
  }
  // The root can be listed but not chosen, even when creation is asked for, and it has a message
  // of its own beside the shared system_path code.
  auto root_err = B().Prepare("/", "", true);
  ASSERT_FALSE(root_err);
  EXPECT_EQ(base::As<Error>(root_err.error())->message, "the root of the system disk cannot be used");
  auto loop = B().List(root + "/loop-a", "");
  ASSERT_FALSE(loop);
  // The system's text for the failed call must reach the message, since the code "internal" alone
  // tells the user nothing about the loop.
  EXPECT_NE(base::As<Error>(loop.error())->message.find("too many levels of symbolic links"), std::string::npos);
  // Nothing was made by any refusal.
  EXPECT_FALSE(fs::exists(root + "/missing"));
  EXPECT_FALSE(fs::exists(root + "/fresh-folder"));
}

TEST_F(BrowserTest, MkdirMakesOneFolderWithMode755) {
  ::mode_t old = ::umask(077);
  // Under a umask of 077 a plain mkdir with 0755 would give 0700, so the 0755 expected below shows
  // that the result does not depend on the umask. The umask belongs to the whole process and is
  // put back before any assertion can leave the test.
  auto e = B().Mkdir(root + "/", "TV");
  ::umask(old);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->name, "TV");
  EXPECT_EQ(e->path, root + "/TV");
  EXPECT_TRUE(e->writable);
  EXPECT_EQ(ModeOf(root + "/TV"), 0755);
  EXPECT_EQ(Outcome(B().Mkdir(root, "TV")), "409 already_exists");
  EXPECT_EQ(Outcome(B().Mkdir(root, "a/b")), "400 bad_name");
  EXPECT_EQ(Outcome(B().Mkdir(root, "..")), "400 bad_name");
  EXPECT_EQ(Outcome(B().Mkdir(root, "bad\x01name")), "400 bad_name");
  // "con" is a reserved device name on Windows; it is refused here as well, although Linux would
  // accept it.
  EXPECT_EQ(Outcome(B().Mkdir(root, "con")), "400 bad_name");
  // Mkdir makes one level only: a missing parent is an error, and the checks below confirm that no
  // part of it was made.
  EXPECT_EQ(Outcome(B().Mkdir(root + "/no/such", "TV")), "404 not_found");
  EXPECT_FALSE(fs::exists(root + "/no"));
  EXPECT_FALSE(fs::exists(root + "/a"));
}

TEST_F(BrowserTest, PrepareChecksCreatesAndUndoes) {
  std::string data = tmp.Join("data");
  Mkdirs(data + "/tmp");
  fs::create_directory_symlink(data, root + "/data-link");

  // The data folder, its tmp folder and other names for them.
  for (std::string p : {data, data + "/tmp", data + "/", root + "/data-link", root + "/data-link/tmp"}) {
    EXPECT_EQ(Outcome(B().Prepare(p, data, true)), "403 data_dir") << p;
  }
  // The refusal covers the data folder and its tmp folder, not everything below: another subfolder
  // passes the check.
  EXPECT_EQ(Outcome(B().Prepare(data + "/sub", data, false)), "ok");
  // Another name for the same folder that no link explains (a bind mount;
  // on vfat, exfat and ntfs also another letter case): device and inode.
  std::string bind = tmp.Join("bind");
  Mkdirs(bind);
  // Mounting needs privileges, so without them this part is passed over and the rest of the test
  // still runs.
  if (::mount(data.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    EXPECT_EQ(Outcome(B().Prepare(bind, data, true)), "403 data_dir");
    EXPECT_EQ(Outcome(B().Prepare(bind + "/tmp", data, true)), "403 data_dir");
    ::umount2(bind.c_str(), MNT_DETACH);
  }

  // A folder that exists.
  auto t = B().Prepare(root, data, true);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE(t->existed);
  EXPECT_EQ(t->created, "");
  EXPECT_GT(t->total_bytes, 0u);

  // A folder that does not: the check without creation writes nothing.
  t = B().Prepare(root + "/a/b/c", data, false);
  ASSERT_TRUE(t);
  // Even though the folder is missing, the sizes are filled in, so the caller can judge the space
  // before anything is made.
  EXPECT_FALSE(t->existed);
  EXPECT_EQ(t->path, root + "/a/b/c");
  EXPECT_GT(t->total_bytes, 0u);
  EXPECT_FALSE(fs::exists(root + "/a"));

  // With creation, the missing parents too, each 755; no probe left.
  Mkdirs(root + "/keep");
  ::mode_t old = ::umask(077);
  // The keep folder already exists, so the topmost folder made is keep/a, and that is what created
  // must name. The trailing slash and the umask of 077 must change neither the path nor the modes.
  t = B().Prepare(root + "/keep/a/b/c/", data, true);
  ::umask(old);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(t->existed);
  EXPECT_EQ(t->created, root + "/keep/a");
  EXPECT_EQ(ModeOf(root + "/keep/a"), 0755);
  EXPECT_EQ(ModeOf(root + "/keep/a/b/c"), 0755);
  // An empty folder shows that the write probe was deleted again.
  EXPECT_TRUE(fs::is_empty(root + "/keep/a/b/c"));

  // Undo stops at a folder that is not empty, and never goes above Created.
  Touch(root + "/keep/a/other");
  // Undo removes c and b, then stops at a, because the file "other" is in it.
  B().Undo(*t);
  EXPECT_FALSE(fs::exists(root + "/keep/a/b"));
  EXPECT_TRUE(fs::exists(root + "/keep/a"));
  fs::remove(root + "/keep/a/other");
  // The folders c and b are already gone, so the second undo starts at a itself. It is now empty
  // and equals created, so it goes, while keep above it stays although it is empty too.
  t->path = root + "/keep/a";
  B().Undo(*t);
  EXPECT_FALSE(fs::exists(root + "/keep/a"));
  EXPECT_TRUE(fs::exists(root + "/keep"));
  // An empty created means that the check made nothing, so Undo must leave even an empty folder
  // alone.
  Target none;
  none.path = root + "/keep";
  B().Undo(none);  // nothing created: nothing removed
  EXPECT_TRUE(fs::exists(root + "/keep"));
}

TEST_F(BrowserTest, RootsListCurrentAndDefaultFirstAndNeverTheDataFolder) {
  std::string media = tmp.Join("mnt/My Media");
  Mkdirs(media);
  std::string data = tmp.Join("data");
  Mkdirs(data);
  std::string home = tmp.Join("home/alice");
  Mkdirs(home + "/Videos");
  // HOME is set after the fixture took its lookup function from the same fake environment; the
  // videos root expected below depends on the lookup seeing it.
  env.vars->emplace("HOME", home);
  // Writes a space as \040, the octal escape mountinfo uses, because a bare space would split the
  // mount point into two fields.
  auto esc = [](std::string s) {
    std::string out;
    for (char c : s) out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
  };
  struct stat null_st;
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  // The mount line for the media folder borrows the device number of /dev/null, and the label link
  // points to /dev/null. The two then match by number, so a label can be tested without a real
  // disk.
  std::string dev = std::to_string(major(null_st.st_rdev)) + ":" + std::to_string(minor(null_st.st_rdev));
  // Label links spell a space as \x20, a different escape from that of mountinfo; the name
  // expected below has it decoded to "Media Disk".
  fs::create_symlink("/dev/null", hooks.labels + "/Media\\x20Disk");
  // Only "/", the media folder and "gone" may come out as drives. The proc, tmpfs and iso9660
  // mounts are not disk file systems, /boot is dropped although it is ext4, and the data folder is
  // never offered. The mount point "later" appears twice, and its last entry, a tmpfs, hides the
  // ext4 one.
  testutil::WriteFile(hooks.mountinfo,
                      "21 1 0:20 / /proc rw - proc proc rw\n"
                      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                      "23 1 8:2 / /boot rw - ext4 /dev/sda2 rw\n"
                      "24 1 0:30 / /dev/shm rw - tmpfs tmpfs rw\n"
                      "25 1 " +
                          dev + " / " + esc(media) +
                          " rw shared:1 - ext4 /dev/sdb1 rw\n"
                          "26 1 8:17 / " +
                          esc(tmp.Join("cdrom")) +
                          " ro - iso9660 /dev/sr0 ro\n"
                          "27 1 8:18 / " +
                          tmp.Join("later") +
                          " rw - ext4 /dev/sdc1 rw\n"
                          "28 1 0:40 / " +
                          tmp.Join("later") +
                          " rw - tmpfs tmpfs rw\n"
                          "29 1 8:19 / " +
                          data +
                          " rw - xfs /dev/sdd1 rw\n"
                          "30 1 8:20 / " +
                          tmp.Join("gone") + " rw - nfs4 nas:/tv rw\n");
  std::string current = root + "/current";
  std::string deflt = tmp.Join("default-missing/recordings");
  // The trailing slash on the data folder must not stop it from matching its mount point.
  auto roots = B().Roots("linux", current, deflt, data + "/");
  std::vector<std::string> got;
  for (const auto& r : roots) got.push_back(r.kind + " " + r.name + " " + r.path);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "current current " + current,
                     "default recordings " + deflt,
                     "drive / /",
                     "drive Media Disk (" + media + ") " + media,
                     "drive " + tmp.Join("gone") + " " + tmp.Join("gone"),
                     "videos alice / Videos " + home + "/Videos",
                 }));
  ASSERT_EQ(roots.size(), 6u);
  // Missing current and default folders can still be chosen; a missing
  // drive cannot.
  EXPECT_TRUE(roots[0].available);
  EXPECT_TRUE(roots[0].current);
  // The current folder does not exist yet, so its writability and sizes cannot come from the
  // folder itself; they must still be filled in for a folder that can be made later.
  EXPECT_TRUE(roots[0].writable);
  EXPECT_GT(roots[0].total_bytes, 0u);
  EXPECT_TRUE(roots[1].available);
  EXPECT_TRUE(roots[3].available);
  EXPECT_EQ(roots[3].reason, "");
  EXPECT_FALSE(roots[4].available);
  EXPECT_EQ(roots[4].reason, "missing");

  // The current folder given again as another kind marks the first one;
  // a default equal to the current folder is not listed twice.
  roots = B().Roots("linux", media, media + "/", "");
  // The media folder is at once current, default and a mounted drive. It appears once, under the
  // first kind, so the next root is already "/".
  ASSERT_GE(roots.size(), 1u);
  EXPECT_EQ(roots[0].kind, "current");
  EXPECT_EQ(roots[1].path, "/");
  roots = B().Roots("linux", "", media, "");
  EXPECT_EQ(roots[0].kind, "default");
  EXPECT_FALSE(roots[0].current);
  nlohmann::ordered_json j = roots[0];
  // The byte counts are taken from the same record, so disk activity during the test cannot break
  // the comparison. The text also shows that an empty reason and a false current are left out.
  EXPECT_EQ(j.dump(), R"({"name":"My Media","path":")" + media + R"(","kind":"default","freeBytes":)" +
                          std::to_string(roots[0].free_bytes) + R"(,"totalBytes":)" +
                          std::to_string(roots[0].total_bytes) + R"(,"writable":true,"available":true})");
}

TEST_F(BrowserTest, VolumeNameTakesTheLongestMountByWholeElements) {
  testutil::WriteFile(hooks.mountinfo,
                      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                      "25 1 8:2 / /mnt/media rw - ext4 /dev/sdb1 rw\n"
                      "26 1 8:3 / /mnt/my\\040disk rw - ext4 /dev/sdc1 rw\n"
                      "27 1 8:4 / /mnt/media/tv rw - ext4 /dev/sdd1 rw\n"
                      "28 1 1:3 / /mnt/media/tv rw - ext4 /dev/sde1 rw\n");
  fs::create_symlink("/dev/null", hooks.labels + "TV");
  // Links the label TV to /dev/null, whose number 1:3 is the one given by the last mount line.
  fs::create_symlink("/dev/null", hooks.labels + "/TV");
  struct Case {
    std::string path, name, root;
  } cases[] = {
      {"/mnt/media/x", "/mnt/media", "/mnt/media"},
      {"/mnt/media", "/mnt/media", "/mnt/media"},
      {"/mnt/media2/x", "/", "/"},
      {"/mnt/my disk/shows", "/mnt/my disk", "/mnt/my disk"},
      {"/mnt/media/tv/a", "TV (/mnt/media/tv)", "/mnt/media/tv"},
      {"relative", "relative", "relative"},
  };
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  // The mount table above has 1:3 written into it, so the label case only makes sense where
  // /dev/null has major number 1.
  ASSERT_EQ(major(st.st_rdev), 1u);
  for (const auto& c : cases) EXPECT_EQ(B().VolumeName(c.path), std::make_pair(c.name, c.root)) << c.path;
}

TEST_F(BrowserTest, SameVolumeComparesDevicesOfNearestAncestors) {
  // The folder not/yet does not exist; the comparison climbs to root and finds the same device.
  EXPECT_TRUE(B().SameVolume(root, root + "/not/yet"));
  EXPECT_TRUE(B().SameVolume(tmp.Path(), root));
  EXPECT_FALSE(B().SameVolume("relative", root));
  struct stat a, b;
  ASSERT_EQ(::stat(root.c_str(), &a), 0);
  // The negative case needs two devices, so it is skipped where /dev/shm is absent or shares the
  // device of the temporary folder.
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a volume of its own here";
  }
  EXPECT_FALSE(B().SameVolume(root, "/dev/shm/none/yet"));
}

TEST_F(BrowserTest, CountingExaminesAtMost3999EntriesBelowTheListing) {
  // 20,000 subfolders of one file each: 2000 are listed, and counting
  // stops when the shared budget runs out. The tree is made in memory
  // where it can be: on a busy disk its 60,000 entries take long.
  std::string tree = tmp.Join("tree");
  Mkdirs(tree);
  bool mounted = ::mount("tmpfs", tree.c_str(), "tmpfs", 0, "size=256m,nr_inodes=200k") == 0;
  // Detaches the tmpfs on every way out of the test, including a failed assertion, and does so
  // before the fixture removes the temporary folder around it.
  testutil::Cleanup unmount([&] {
    if (mounted) ::umount2(tree.c_str(), MNT_DETACH);
  });
  // This local hides the fixture's root, so the large tree lies inside the mount.
  std::string root = tree + "/root";
  Mkdirs(root);
  for (int i = 0; i < 20000; ++i) {
    char name[16];
    // Zero padding makes the sorted order equal the order of creation, so the last of the 2000
    // folders listed must be d01999.
    std::snprintf(name, sizeof name, "/d%05d", i);
    std::string d = root + name;
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    Empty(d + "/p.ts");
  }
  int examined = 0;
  // Set before B() is called, because each Browser takes the hooks as they stand then. The counter
  // lives in the test and is reset for the second listing.
  hooks.on_count_entry = [&] { ++examined; };
  auto l = B().List(root, "");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->dirs.size(), kMaxDirs);
  EXPECT_TRUE(l->truncated);
  EXPECT_EQ(l->dirs.back().name, "d01999");
  EXPECT_LE(examined, 3999);
  // Only the listed folders are counted: 2000 of them with one file each, although the tree holds
  // 20,000 files.
  EXPECT_EQ(l->recordings.files, 2000);
  EXPECT_EQ(l->recordings.bytes, 0);
  EXPECT_EQ(l->recordings.folders, 2000);

  // Where folders hold many files, the budget ends inside a folder.
  std::string many = tree + "/many";
  for (int f = 0; f < 3; ++f) {
    std::string d = many + "/f" + std::to_string(f);
    Mkdirs(d);
    for (int i = 0; i < 1500; ++i) Empty(d + "/" + std::to_string(10000 + i) + ".ts");
  }
  examined = 0;
  l = B().List(many, "");
  ASSERT_TRUE(l);
  // The three folders hold 4500 files. Two full folders use 3000 entries of the budget and the
  // third gets the remaining 999, so 3999 files are counted and the third folder still counts as
  // one with recordings.
  EXPECT_EQ(examined, 3999);
  EXPECT_EQ(l->recordings.files, 3999);
  EXPECT_EQ(l->recordings.folders, 3);
}

// Runs fn in a child process as user and group "nobody"; its exit status.
int AsNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group must be changed first, since after setuid the process no longer has the right to
    // do it. Status 100 marks a failed change, so it cannot be taken for an answer of 0. Leaving
    // through _exit runs no destructors, which would otherwise delete the temporary folder the
    // parent still uses.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as 101, which also fails the
  // caller's comparison with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(BrowserTest, PermissionRefusalsForAnUnprivilegedUser) {
  // Only root can switch to another user, and root itself would pass the permission checks that
  // this test needs to fail. The folders stay owned by root: with mode 0700 the other user cannot
  // read "closed", with 0755 it can list "read-only" but not write to it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ::chmod(tmp.Path().c_str(), 0755);
  std::string closed = root + "/closed";
  std::string ro = root + "/read-only";
  Mkdirs(closed + "/inner");
  Mkdirs(ro);
  ::chmod(root.c_str(), 0755);
  ::chmod(closed.c_str(), 0700);
  ::chmod(ro.c_str(), 0755);
  // Each check answers by its exit status: 0 when the refusal is the one
  // expected.
  auto expect = [&](const std::string& sandbox, const std::function<std::string(const Browser&)>& got,
                    const std::string& want) {
    if (!sandbox.empty())
      env.vars->insert_or_assign("APP_SANDBOX_CONTAINER_ID", sandbox);
    else
      env.vars->erase("APP_SANDBOX_CONTAINER_ID");
    // The Browser is made after the sandbox variable is set or erased, and before the fork, so the
    // child works on its own copy of it.
    Browser b(hooks);
    // The comparison happens in the child, but the expectation is checked in the parent, because a
    // failure recorded in the child would be lost with it.
    int rc = AsNobody([&] { return got(b) == want ? 0 : 1; });
    EXPECT_EQ(rc, 0) << want;
  };
  expect(
      "", [&](const Browser& b) { return Outcome(b.List(closed, "")); }, "403 permission_denied");
  // The same refusal gets another code when the sandbox variable is set, so the user is pointed to
  // the sandbox rather than to the folder's permissions.
  expect(
      "box", [&](const Browser& b) { return Outcome(b.List(closed, "")); }, "403 sandbox_restricted");
  expect(
      "", [&](const Browser& b) { return Outcome(b.Mkdir(ro, "x")); }, "422 path_not_writable");
  expect(
      "box", [&](const Browser& b) { return Outcome(b.Mkdir(ro, "x")); }, "403 sandbox_restricted");
  expect(
      "", [&](const Browser& b) { return Outcome(b.Prepare(ro + "/new/deeper", "", true)); }, "422 path_not_writable");
  // Without creation nothing is written, yet the check must still refuse, because the nearest
  // existing folder does not allow new ones.
  expect(
      "", [&](const Browser& b) { return Outcome(b.Prepare(ro + "/new", "", false)); }, "422 path_not_writable");
  expect(
      "", [&](const Browser& b) { return Outcome(b.Prepare(ro, "", true)); }, "422 path_not_writable");
  expect(
      "box", [&](const Browser& b) { return Outcome(b.Prepare(ro, "", true)); }, "403 sandbox_restricted");
  // A folder that can be read but not written is no error for List; it is listed with writable
  // false.
  expect(
      "", [&](const Browser& b) { return b.List(ro, "") && !b.List(ro, "")->writable ? "ro" : "rw"; }, "ro");
  // Checked by the parent as root, so the other user's limited rights cannot hide a folder left
  // behind by a refusal.
  EXPECT_FALSE(fs::exists(ro + "/new"));
  EXPECT_FALSE(fs::exists(ro + "/x"));
}

}  // namespace
}  // namespace luram::fsbrowse
