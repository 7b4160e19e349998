#include "internal/base/syserr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testutil/tempdir.h"

namespace luram::base {
namespace {

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
}

// Every folder made gets the mode whatever the umask; a folder that was
// there keeps its own, and a path through a file is refused.
TEST(MakeFolders, NewFoldersTakeTheModeAndOldOnesKeepTheirs) {
  testutil::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("old").c_str(), 0711), 0);
  ::chmod(tmp.Join("old").c_str(), 0711);
  std::ofstream(tmp.Join("file")) << "x";
  const std::string kLong(300, 'x');
  struct Case {
    const char* name;
    std::string dir;
    unsigned mode;
    std::vector<std::string> made;  // each must have the mode afterwards
    int errnum;                     // 0: success
    std::string failed;             // the path the error names
  } cases[] = {
      {"parents", tmp.Join("a/b/c"), 0750, {tmp.Join("a"), tmp.Join("a/b"), tmp.Join("a/b/c")}, 0, ""},
      {"under a folder that was there", tmp.Join("old/d/e"), 0700, {tmp.Join("old/d"), tmp.Join("old/d/e")}, 0, ""},
      {"a trailing slash", tmp.Join("f/g/"), 0755, {tmp.Join("f"), tmp.Join("f/g")}, 0, ""},
      {"there already", tmp.Join("old"), 0700, {}, 0, ""},
      {"through a file", tmp.Join("file/h/i"), 0755, {}, ENOTDIR, tmp.Join("file")},
      {"a file", tmp.Join("file"), 0755, {}, ENOTDIR, tmp.Join("file")},
      {"a name too long", tmp.Join("j/" + kLong + "/k"), 0755, {}, ENAMETOOLONG, tmp.Join("j/" + kLong)},
  };
  const mode_t umask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = MakeFolders(c.dir, c.mode);
    if (c.errnum == 0) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(IsErrno(err, c.errnum)) << err.Message();
      EXPECT_EQ(err.Message(), "mkdir " + c.failed + ": " + ErrnoText(c.errnum));
    }
    for (const auto& m : c.made) EXPECT_EQ(ModeOf(m), c.mode) << m;
  }
  ::umask(umask);
  EXPECT_EQ(ModeOf(tmp.Join("old")), 0711u);
}

}  // namespace
}  // namespace luram::base
