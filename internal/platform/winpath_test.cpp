/*
 * Pins the path and quoting rules with tables of input and wanted result, and with them two
 * helpers of the Windows shell code: the arguments the server is started with and the check on
 * text meant for cmd. The inputs are plain strings, so no folder or share named here has to exist.
 */
#include "internal/platform/winpath.h"

#include <gtest/gtest.h>

#include "internal/platform/windows_shell.h"

namespace luram::platform::win {
namespace {

// The strings are escaped once for C++ on top of the quoting under test. A trailing backslash is
// doubled only where a closing quote follows it, and a pair of backslashes with no quote after it
// stays a pair. No arguments give an empty line, while one empty argument gives two quotes, so it
// is not lost.
TEST(QuoteArgsTest, WindowsArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"serve", "--data", "C:\\ProgramData\\Luram Server\\data"},
       "serve --data \"C:\\ProgramData\\Luram Server\\data\""},
      {{""}, "\"\""},
      {{"a\tb"}, "\"a\tb\""},
      {{"C:\\plain\\path\\"}, "C:\\plain\\path\\"},
      {{"C:\\with space\\"}, "\"C:\\with space\\\\\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\"b"}, "a\\\\\\\"b"},
      {{"x\"y"}, "x\\\"y"},
      {{"back\\\\slash"}, "back\\\\slash"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteArgs(c.args), c.want) << c.want;
}

// "database" against "data" guards against a bare prefix match, and the ".." row shows that
// cleaning comes before comparing. A path equal to its base counts as within it, with or without a
// trailing separator.
TEST(IsWithinTest, CleanedCaseFreeAndOnTheSameVolume) {
  struct Case {
    const char *path, *base;
    bool want;
  } cases[] = {
      {"C:\\ProgramData\\Luram Server\\Recordings", "C:\\ProgramData\\Luram Server\\data", false},
      {"C:\\ProgramData\\Luram Server\\data\\rec", "C:\\ProgramData\\Luram Server\\data", true},
      {"C:\\ProgramData\\Luram Server\\data", "C:\\ProgramData\\Luram Server\\data\\", true},
      {"c:\\programdata\\LURAM SERVER\\DATA\\x", "C:\\ProgramData\\Luram Server\\data", true},
      {"C:\\ProgramData\\Luram Server\\database", "C:\\ProgramData\\Luram Server\\data", false},
      {"C:\\ProgramData\\Luram Server\\data\\..\\Recordings", "C:\\ProgramData\\Luram Server\\data", false},
      {"D:\\ProgramData\\Luram Server\\data\\x", "C:\\ProgramData\\Luram Server\\data", false},
      {"\\\\nas\\tv\\rec", "\\\\nas\\tv", true},
      {"\\\\nas\\tv\\rec", "\\\\NAS\\TV\\", true},
      {"\\\\nas\\other\\rec", "\\\\nas\\tv", false},
      {"C:/a/b", "C:\\a", true},
      {"a\\b", "C:\\a", false},
      {"C:\\", "C:\\", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWithin(c.path, c.base, '\\'), c.want) << c.path << " in " << c.base;
  EXPECT_FALSE(IsWithin("/srv/Data/x", "/srv/data", '/')) << "letter case counts with '/'";
  EXPECT_TRUE(IsWithin("/srv/data/x/", "/srv//data", '/'));
}

TEST(IsRootPathTest, RootsOfEveryKind) {
  for (const char* root : {"", "\\", "C:", "C:\\", "c:/", "\\\\nas\\tv", "\\\\nas\\tv\\", "C:\\x\\.."}) {
    EXPECT_TRUE(IsRootPath(root, '\\')) << root;
  }
  // "data" has no volume and is not empty, so being relative does not make a path a root.
  for (const char* not_root : {"C:\\x", "\\\\nas\\tv\\rec", "data"})
    EXPECT_FALSE(IsRootPath(not_root, '\\')) << not_root;
  EXPECT_TRUE(IsRootPath("/", '/'));
  EXPECT_TRUE(IsRootPath("//", '/'));
  EXPECT_FALSE(IsRootPath("/srv", '/'));
}

// 47820 and 47823 add no flag, and neither does 0. Other values are passed on as they are, even
// -1, and the two ports are judged separately. Flags come after the folders, --port before
// --udp-port.
TEST(ServeArgsTest, PortsOnlyWhereTheyDiffer) {
  struct Case {
    int port, udp;
    std::vector<std::string> tail;
  } cases[] = {
      {47820, 47823, {}},
      {0, 0, {}},
      {8443, 47823, {"--port", "8443"}},
      {47820, -1, {"--udp-port", "-1"}},
      {9000, 9001, {"--port", "9000", "--udp-port", "9001"}},
  };
  for (const Case& c : cases) {
    InstallOptions o;
    o.data_dir = "D:\\d";
    o.recordings_dir = "R:\\tv";
    o.port = c.port;
    o.udp_port = c.udp;
    std::vector<std::string> want = {"serve", "--data", "D:\\d", "--recordings", "R:\\tv"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(ServeArgs(o), want) << c.port << " " << c.udp;
  }
}

// Spaces and parentheses pass, as ordinary install folders have them. A percent sign is refused
// because cmd expands variables even inside double quotes, and a line break because it ends the
// command.
TEST(SafeForCmdTest, RefusesWhatCmdInterprets) {
  EXPECT_TRUE(SafeForCmd("C:\\Program Files\\Luram Server"));
  EXPECT_TRUE(SafeForCmd("C:\\Programme (x86)\\Luram Server"));
  for (const char* bad :
       {"C:\\a\"b", "C:\\%TEMP%", "C:\\a&del", "C:\\a^b", "C:\\a|b", "C:\\a<b", "C:\\a>b", "C:\\a\nb", "C:\\a\rb"}) {
    EXPECT_FALSE(SafeForCmd(bad)) << bad;
  }
}

}  // namespace
}  // namespace luram::platform::win
