// The path rules of both flavours as tables: every Windows example the
// folder browser, folder API, mover and settings are known by runs here.
#include "internal/fsbrowse/paths.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace luram::fsbrowse {
namespace {

// Flattens a refusal to one string, such as "403 system_path system folders cannot be used", so
// that a table needs a single expected column. An error without the typed detail falls back to its
// own message and so fails the comparison visibly.
std::string CodeAndMessageOf(const base::Error& err) {
  const auto* e = base::As<Error>(err);
  return e ? std::to_string(e->status) + " " + e->code + " " + e->message : err.Message();
}

struct CleanCase {
  std::string in;
  std::string want;  // the cleaned path, or "status code message"
};

// Runs one table against either flavour. The input is printed through base::Quote because several
// cases hold blanks, NULs or broken UTF-8.
void CheckClean(const Flavour& f, const std::vector<CleanCase>& cases) {
  for (const auto& c : cases) {
    auto got = f.Clean(c.in);
    EXPECT_EQ(got ? *got : CodeAndMessageOf(got.error()), c.want) << base::Quote(c.in);
  }
}

const std::string kBad = "400 bad_path path must be a non-empty absolute path";
const std::string kRel = "400 bad_path path must be absolute";

// The last two cases sit on either side of kMaxPath: "D:\" is 3 bytes, so 4093 more make exactly
// 4096 and pass, while 4094 make 4097 and fail. The NUL case passes its length, 6, because a
// std::string built from a plain literal would stop at the NUL. Letter case survives cleaning, as
// "d:" shows.
TEST(WindowsPaths, Clean) {
  auto w = Windows("C:\\Windows");
  CheckClean(*w, {
                     {"D:", "D:\\"},
                     {"d:", "d:\\"},
                     {"  D:\\Media\\ ", "D:\\Media"},
                     {"D:/Media/TV/", "D:\\Media\\TV"},
                     {"D:\\Media\\\\.\\TV\\..\\Films", "D:\\Media\\Films"},
                     {"C:\\..\\..", "C:\\"},
                     {"\\\\nas\\tv\\Shows\\", "\\\\nas\\tv\\Shows"},
                     {"//nas/tv", "\\\\nas\\tv"},
                     {"Media\\TV", kRel},
                     {"D:Media", kRel},
                     {"\\Media", kRel},
                     {"", kBad},
                     {" \t ", kBad},
                     {std::string("D:\\a\0b", 6), kBad},
                     {"D:\\\xff\xfe", kBad},
                     {"D:\\" + std::string(4094, 'a'), kBad},
                     {"D:\\" + std::string(4093, 'a'), "D:\\" + std::string(4093, 'a')},
                 });
}

// A leading "/" is what makes a path absolute here, so "~/Videos" and "D:\Media" are both
// relative. ".." at the root stays at the root. In "/\xc3\x28" the first byte after the slash
// announces a two-byte sequence that the second does not complete. The limit is again 4096 bytes,
// "/" included.
TEST(PosixPaths, Clean) {
  CheckClean(Posix(), {
                          {"/srv//tv/./a/../b/", "/srv/tv/b"},
                          {" /srv/TV ", "/srv/TV"},
                          {"/", "/"},
                          {"/..", "/"},
                          {"/../../srv", "/srv"},
                          {"srv/tv", kRel},
                          {"./srv", kRel},
                          {"~/Videos", kRel},
                          {"D:\\Media", kRel},
                          {"", kBad},
                          {std::string("/a\0b", 4), kBad},
                          {"/\xc3\x28", kBad},
                          {"/" + std::string(4096, 'a'), kBad},
                          {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
                      });
}

// The configured root is given in mixed case with a trailing backslash to cover its normalisation.
// "C:\Windowsold" and "D:\WinNTx" share a prefix with a system folder but go on without a
// separator. The share "\\nas\share\Windows" is no system path, because the folder list applies to
// drive paths.
TEST(WindowsPaths, SystemPaths) {
  auto w = Windows("D:\\WinNT\\");
  struct Case {
    std::string path;
    bool system;
  } cases[] = {
      {"C:\\Windows", true},
      {"c:\\windows\\system32", true},
      {"C:/Windows/", true},
      {"E:\\Windows\\Temp", true},
      {"C:\\Windowsold", false},
      {"C:\\Program Files", true},
      {"C:\\Program Files (x86)\\App", true},
      {"C:\\ProgramData\\Microsoft\\Crypto", true},
      {"C:\\ProgramData\\Plex", false},
      {"E:\\$Recycle.Bin", true},
      {"F:\\System Volume Information\\x", true},
      {"C:\\Recovery", true},
      {"C:\\Boot", true},
      {"C:\\$WINDOWS.~BT\\Sources", true},
      {"C:\\$Windows.~WS", true},
      {"D:\\WinNT", true},
      {"d:\\winnt\\System32", true},
      {"D:\\WinNTx", false},
      {"C:\\", false},
      {"D:\\Media", false},
      {"\\\\.\\PhysicalDrive0", true},
      {"\\\\?\\C:\\Media", true},
      {"\\\\nas\\share\\Windows", false},
      {"\\\\nas\\tv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(w->IsSystemPath(c.path), c.system) << c.path;
  // Without a configured root the same folder is an ordinary one, which shows that the matches
  // above came from the constructor's argument and not from the fixed list.
  EXPECT_FALSE(Windows("")->IsSystemPath("D:\\WinNT"));
}

// "/etcetera" and "/library" guard the separator check after a prefix, and "/ETC" the letter case.
// "/var" itself and "/var/lib/tv" stay usable because just three folders below "/var" are listed.
// "/srv/../etc" has to be cleaned before it can match.
TEST(PosixPaths, SystemPaths) {
  struct Case {
    std::string path;
    bool system;
  } cases[] = {
      {"/etc", true},
      {"/etc/ssh", true},
      {"/etcetera", false},
      {"/ETC", false},
      {"/bin", true},
      {"/boot/efi", true},
      {"/dev/shm", true},
      {"/lib", true},
      {"/lib32", true},
      {"/lib64/x", true},
      {"/libx32", true},
      {"/library", false},
      {"/proc/self", true},
      {"/run/media/disk", true},
      {"/sbin", true},
      {"/sys", true},
      {"/usr/local/tv", true},
      {"/var/cache", true},
      {"/var/log/x", true},
      {"/var/spool", true},
      {"/var/lib/tv", false},
      {"/var", false},
      {"/", false},
      {"/srv/../etc", true},
      {"/home/me/Videos", false},
      {"/mnt/media", false},
      {"relative/etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Posix().IsSystemPath(c.path), c.system) << c.path;
}

// The names with control characters end in "z" for a reason: a hex escape takes in as many hex
// digits as follow, so "\x01b" would be one character, while "z" ends the escape. "\xc2\x80" and
// "\xc2\x9f" are runes 128 and 159, the ends of the upper control range. "COM0", "LPT10" and
// "console" come close to device names without being any.
TEST(Names, ValidName) {
  const std::string bad = "400 bad_name invalid folder name";
  const std::string reserved = "400 bad_name reserved folder name";
  struct Case {
    std::string name;
    std::string want;  // "" when accepted
  } cases[] = {
      {"TV", ""},
      {"Films 2024", ""},
      {"S\xc3\xa9ries", ""},
      {"COM0", ""},
      {"LPT10", ""},
      {"console", ""},
      {"a.b", ""},
      {std::string(120, 'x'), ""},
      {std::string(121, 'x'), bad},
      {"", bad},
      {" TV", bad},
      {"TV ", bad},
      {".", bad},
      {"..", bad},
      {".hidden", bad},
      {"TV.", bad},
      {"a/b", bad},
      {"a\\b", bad},
      {"a:b", bad},
      {"a*b", bad},
      {"a?b", bad},
      {"a\"b", bad},
      {"a<b", bad},
      {"a>b", bad},
      {"a|b", bad},
      {"a\x01z", bad},
      {"a\x1fz", bad},
      {"a\x7fz", bad},
      {"a\xc2\x80z", bad},
      {"a\xc2\x9fz", bad},
      {"a\xffz", bad},
      {"nul.txt", reserved},
      {"NUL", reserved},
      {"con", reserved},
      {"Prn.log", reserved},
      {"aux.tar.gz", reserved},
      {"COM1", reserved},
      {"com9.x", reserved},
      {"LPT1", reserved},
      {"lpt9", reserved},
  };
  for (const auto& c : cases) {
    auto err = ValidName(c.name);
    // An accepted name gives an error that tests false, shown here as the empty string.
    EXPECT_EQ(err ? CodeAndMessageOf(err) : "", c.want) << base::Quote(c.name);
  }
}

TEST(Names, Hidden) {
  for (std::string n : {".git", ".luram-probe-1", "$RECYCLE.BIN", "$tmp", "lost+found", "System Volume Information",
                        "system volume information", "RECOVERY", "Recovery", "Config.Msi"}) {
    EXPECT_TRUE(HiddenName(n)) << n;
  }
  // "Lost+Found" is listed because that name is matched with its letter case, unlike the Windows
  // names above. "recovery2" shows that whole names are compared, not prefixes.
  for (std::string n : {"Videos", "recovery2", "Lost+Found", "config", "a.ts", ""}) EXPECT_FALSE(HiddenName(n)) << n;
}

// The paths in this table are already cleaned, as Parent requires. A share root is its own parent
// without a trailing backslash, yet the parent of a folder directly below it carries one:
// "\\nas\tv\Shows" gives "\\nas\tv\".
TEST(WindowsPaths, NamesParentsAndSameness) {
  auto w = Windows("");
  struct Base {
    std::string path, base, parent;
  } bases[] = {
      {"D:\\", "D:\\", "D:\\"},
      {"D:\\Media", "Media", "D:\\"},
      {"D:\\Media\\TV", "TV", "D:\\Media"},
      {"C:\\Users\\Public", "Public", "C:\\Users"},
      {"\\\\nas\\tv", "\\\\nas\\tv", "\\\\nas\\tv"},
      {"\\\\nas\\tv\\Shows", "Shows", "\\\\nas\\tv\\"},
  };
  for (const auto& b : bases) {
    EXPECT_EQ(w->BaseName(b.path), b.base) << b.path;
    EXPECT_EQ(w->Parent(b.path), b.parent) << b.path;
  }
  // The Videos root of "PUBLIC" reads "Public \ Videos".
  EXPECT_EQ(w->BaseName("C:\\Users\\Public") + " \\ Videos", "Public \\ Videos");
  // The two joins cover a folder that already ends in the separator and one that does not.
  EXPECT_EQ(w->Join("D:\\", "Media"), "D:\\Media");
  EXPECT_EQ(w->Join("D:\\Media", "TV"), "D:\\Media\\TV");

  // Sameness ignores letter case, slash direction, a trailing separator and ".." detours, but not
  // the drive: "D:\Media" and "E:\Media" differ.
  struct Same {
    std::string a, b;
    bool same;
  } sames[] = {
      {"D:\\Media", "d:\\MEDIA\\", true}, {"D:\\Media", "D:/Media", true},   {"D:\\Media", "D:\\Media\\TV\\..", true},
      {"D:\\Media", "D:\\Media2", false}, {"D:\\Media", "E:\\Media", false},
  };
  for (const auto& s : sames) EXPECT_EQ(w->SamePath(s.a, s.b), s.same) << s.a << " " << s.b;
  EXPECT_EQ(w->SamePathKey("D:\\Media\\TV\\"), "d:\\media\\tv");
}

TEST(PosixPaths, NamesParentsAndSameness) {
  const Flavour& p = Posix();
  EXPECT_EQ(p.BaseName("/"), "/");
  EXPECT_EQ(p.BaseName("/srv/tv"), "tv");
  EXPECT_EQ(p.Parent("/"), "/");
  EXPECT_EQ(p.Parent("/srv"), "/");
  EXPECT_EQ(p.Parent("/srv/tv"), "/srv");
  // A root is recognised by being its own parent; the parent of "/mnt/media" is "/mnt", so a
  // mounted folder does not count as one.
  EXPECT_TRUE(p.IsVolumeRoot("/"));
  EXPECT_FALSE(p.IsVolumeRoot("/mnt/media"));
  EXPECT_EQ(p.Join("/", "srv"), "/srv");
  EXPECT_EQ(p.Join("/srv", "tv"), "/srv/tv");
  // Letter case counts here; a trailing "/" does not.
  EXPECT_TRUE(p.SamePath("/srv/Media", "/srv/Media/"));
  EXPECT_TRUE(p.SamePath("/srv/Media", "/srv//Media/TV/.."));
  EXPECT_FALSE(p.SamePath("/srv/Media", "/srv/media"));
  EXPECT_EQ(p.Volume("/srv/tv"), "/");
}

// The cases hold plain pointers to the flavours, so w has to live until the loop ends.
// "/srv/tv/../x.ts" cleans to "/srv/x.ts" and so leaves the folder, even though its text starts
// with it. Relative paths do not clean and are within nothing. "\\NAS\TV" shows that host and
// share ignore letter case too.
TEST(Paths, Within) {
  auto w = Windows("");
  struct Case {
    const Flavour* f;
    std::string path, folder;
    bool within;
  } cases[] = {
      {w.get(), "D:\\Media\\TV\\a.ts", "d:\\media", true},
      {w.get(), "D:\\Media", "D:\\Media\\", true},
      {w.get(), "D:\\Media2\\a.ts", "D:\\Media", false},
      {w.get(), "D:\\a.ts", "D:\\Media", false},
      {w.get(), "E:\\Media\\a.ts", "D:\\Media", false},
      {w.get(), "D:\\x\\y", "D:\\", true},
      {w.get(), "\\\\nas\\tv\\a.ts", "\\\\NAS\\TV", true},
      {w.get(), "Media\\a.ts", "D:\\Media", false},
      {&Posix(), "/srv/tv/a/part.ts", "/srv/tv", true},
      {&Posix(), "/srv/tv", "/srv/tv/", true},
      {&Posix(), "/srv/tv2/part.ts", "/srv/tv", false},
      {&Posix(), "/srv/TV/part.ts", "/srv/tv", false},
      {&Posix(), "/srv/tv/../x.ts", "/srv/tv", false},
      {&Posix(), "/anything", "/", true},
      {&Posix(), "srv/tv/x", "/srv/tv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f->Within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

// Volume names keep the spelling they came in: "c:/" stays lower-case and only its slash is
// turned. "Media" has no volume, so it is returned as both name and root and its label "Data" is
// dropped.
TEST(WindowsPaths, VolumeNames) {
  struct Case {
    std::string path, label, name, root;
  } cases[] = {
      {"D:\\Media", "Data", "Data (D:)", "D:\\"}, {"D:\\Media", "", "D:", "D:\\"},
      {"c:/", "System", "System (c:)", "c:\\"},   {"\\\\nas\\tv\\Shows", "", "\\\\nas\\tv", "\\\\nas\\tv\\"},
      {"Media", "Data", "Media", "Media"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsVolumeName(c.path, c.label), std::make_pair(c.name, c.root)) << c.path;
  }
  EXPECT_EQ(Windows("")->Volume("D:\\Media\\TV"), "D:");
  EXPECT_EQ(Windows("")->Volume("\\\\nas\\tv\\Shows"), "\\\\nas\\tv");
  EXPECT_EQ(Windows("")->Volume("Media"), "");
}

}  // namespace
}  // namespace luram::fsbrowse
