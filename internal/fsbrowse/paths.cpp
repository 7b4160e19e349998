/*
 * Decides which folder paths and names the recordings browser accepts, using one set of string
 * rules for POSIX and one for Windows. Clean is the gate: it screens the raw text, demands an
 * absolute path and hands it to platform::JoinPath for lexical cleaning. SamePathKey and Within
 * build on its result, so different spellings of one folder compare alike. Parent expects a path
 * that Clean has already returned, whereas BaseName, Volume and IsSystemPath take raw spellings.
 * SameFolder is the one function here that asks the file system, through stat.
 */
#include "internal/fsbrowse/paths.h"

#include <sys/stat.h>

#include <array>
#include <vector>

#include "internal/base/text.h"
#include "internal/platform/platform.h"

namespace luram::fsbrowse {
namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The refusals of Clean that do not depend on the flavour; the trimmed path.
base::Result<std::string_view> CheckRaw(std::string_view path) {
  // Trimming comes first, so surrounding white space does not count towards kMaxPath and a path of
  // blanks is refused as empty. The result is a view into the caller's text and must not outlive
  // it.
  std::string_view p = base::TrimSpace(path);
  if (p.empty() || p.find('\0') != std::string_view::npos || !base::ValidUTF8(p) || p.size() > kMaxPath) {
    return base::Fail(ErrBadPath());
  }
  return p;
}

// Splits into views of rest and drops empty elements: "\Media\TV" gives "Media" and "TV", and a
// lone "\" gives none. The text behind rest must outlive the result.
std::vector<std::string_view> Elements(std::string_view rest, char sep) {
  std::vector<std::string_view> out;
  while (!rest.empty()) {
    size_t end = rest.find(sep);
    std::string_view e = rest.substr(0, end);
    if (!e.empty()) out.push_back(e);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

class PosixFlavour final : public Flavour {
 public:
  char Separator() const override { return '/'; }

  base::Result<std::string> Clean(std::string_view path) const override {
    auto p = CheckRaw(path);
    if (!p) return base::Fail(p.error());
    // front() needs a non-empty path, which CheckRaw guarantees.
    if (p->front() != '/') return base::Fail(ErrNotAbsolute());
    return platform::JoinPath('/', {*p});
  }

  bool IsSystemPath(std::string_view path) const override {
    static constexpr std::array<std::string_view, 16> kSystem = {
        "/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32",     "/lib64",   "/libx32",
        "/proc", "/run",  "/sbin", "/sys", "/usr", "/var/cache", "/var/log", "/var/spool"};
    if (path.empty() || path.front() != '/') return false;
    // Cleaning before the comparison resolves "..", so "/srv/../etc" is matched as "/etc".
    std::string p = platform::JoinPath('/', {path});
    for (std::string_view s : kSystem) {
      // The character after the prefix must be a separator: "/etc/ssh" has "/" at index 4 and
      // matches, "/etcetera" has "e" there and does not.
      if (p == s || (p.size() > s.size() && p.starts_with(s) && p[s.size()] == '/')) return true;
    }
    return false;
  }

  std::string SamePathKey(std::string_view path) const override {
    auto c = Clean(path);
    return c ? *c : std::string(path);
  }

  std::string BaseName(std::string_view path) const override {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // The root ends here: the loop above keeps its single "/", nothing follows that slash, and the
    // path comes back as given.
    if (last.empty() || last == "." || last == "/") return std::string(path);
    return std::string(last);
  }

  bool Within(std::string_view path, std::string_view folder) const override {
    auto p = Clean(path);
    auto f = Clean(folder);
    if (!p || !f) return false;
    // The root already ends in the separator, so the test below would look one character too far:
    // for "/anything" it would find "a" at index 1 instead of "/".
    if (*f == "/") return true;
    return *p == *f || (p->size() > f->size() && p->starts_with(*f) && (*p)[f->size()] == '/');
  }

  std::string Volume(std::string_view path) const override { return !path.empty() && path.front() == '/' ? "/" : ""; }

  std::string Parent(std::string_view cleaned) const override {
    if (cleaned == "/") return "/";
    size_t slash = cleaned.rfind('/');
    if (slash == std::string_view::npos) return std::string(cleaned);
    // The parent of "/srv" is the root; cutting at index 0 would give an empty string.
    if (slash == 0) return "/";
    return std::string(cleaned.substr(0, slash));
  }
};

// The path with "/" turned into "\", as Windows reads both.
std::string Backslashed(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// The length of the volume name at the front of a backslashed path: 2 for
// "C:", the length of "\\server\share" for a network path, 0 otherwise.
size_t VolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  // For "\\nas\tv\Shows" the host ends at index 5 and the share at index 8, so the volume is the
  // first 8 characters, "\\nas\tv". With no share, as in "\\nas", the whole text is the volume.
  if (p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    size_t host_end = p.find('\\', 2);
    if (host_end == std::string_view::npos) return p.size();
    size_t share_end = p.find('\\', host_end + 1);
    return share_end == std::string_view::npos ? p.size() : share_end;
  }
  return 0;
}

class WindowsFlavour final : public Flavour {
 public:
  // Brings the root into the form IsSystemPath compares with: backslashes, lower case, no trailing
  // separator. "D:\WinNT\" becomes "d:\winnt"; an empty root stays empty and turns that check off.
  explicit WindowsFlavour(std::string system_root) {
    std::string r = base::Lower(Backslashed(system_root));
    while (!r.empty() && r.back() == '\\') r.pop_back();
    system_root_ = std::move(r);
  }

  char Separator() const override { return '\\'; }

  base::Result<std::string> Clean(std::string_view path) const override {
    auto raw = CheckRaw(path);
    if (!raw) return base::Fail(raw.error());
    std::string p = Backslashed(*raw);
    // A bare "D:" is taken as the drive's root. "D:Media" gets no such help: its third character
    // is not a backslash, so it is refused as relative.
    if (p.size() == 2 && p[1] == ':' && IsLetter(p[0])) p += '\\';
    bool drive = p.size() >= 3 && p[1] == ':' && IsLetter(p[0]) && p[2] == '\\';
    bool share = p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\';
    if (!drive && !share) return base::Fail(ErrNotAbsolute());
    return platform::JoinPath('\\', {p});
  }

  bool IsSystemPath(std::string_view path) const override {
    static constexpr std::array<std::string_view, 10> kSystem = {"\\windows",
                                                                 "\\program files",
                                                                 "\\program files (x86)",
                                                                 "\\programdata\\microsoft",
                                                                 "\\$recycle.bin",
                                                                 "\\system volume information",
                                                                 "\\recovery",
                                                                 "\\boot",
                                                                 "\\$windows.~bt",
                                                                 "\\$windows.~ws"};
    std::string p = base::Lower(Backslashed(path));
    std::string raw = p;
    while (!p.empty() && p.back() == '\\') p.pop_back();
    if (p.size() >= 2 && p[1] == ':') {
      // With the drive letter cut off, the list applies to every drive: "E:\Windows\Temp" leaves
      // "\windows\temp", which has a backslash at index 8, right after "\windows".
      std::string_view rest = std::string_view(p).substr(2);
      for (std::string_view s : kSystem) {
        if (rest == s || (rest.starts_with(s) && rest.size() > s.size() && rest[s.size()] == '\\')) return true;
      }
      // Unlike the list above, the configured root is compared with its drive letter, so
      // "d:\winnt" does not cover the same folder on another drive.
      if (!system_root_.empty() &&
          (p == system_root_ ||
           (p.starts_with(system_root_) && p.size() > system_root_.size() && p[system_root_.size()] == '\\'))) {
        return true;
      }
      return false;
    }
    // Paths without a drive count as system paths when they start with a device prefix, "\\.\" or
    // "\\?\", or are the bare prefix. Ordinary network shares fall through to false, whatever
    // their folders are called.
    return raw.starts_with("\\\\.\\") || raw.starts_with("\\\\?\\") || p == "\\\\." || p == "\\\\?";
  }

  std::string SamePathKey(std::string_view path) const override {
    auto c = Clean(path);
    return base::Lower(c ? *c : std::string(path));
  }

  std::string BaseName(std::string_view path) const override {
    std::string p = Backslashed(path);
    // The volume is removed before the search for the last element, otherwise the share root
    // "\\nas\tv" would be shown as "tv". A volume root leaves nothing here and is returned in its
    // original spelling.
    std::string_view rest = std::string_view(p).substr(VolumeLen(p));
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    size_t slash = rest.rfind('\\');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last.empty() || last == "." || last == "\\") return std::string(path);
    return std::string(last);
  }

  bool Within(std::string_view path, std::string_view folder) const override {
    auto p = Clean(path);
    auto f = Clean(folder);
    if (!p || !f) return false;
    size_t pv = VolumeLen(*p), fv = VolumeLen(*f);
    if (!base::EqualFold(std::string_view(*p).substr(0, pv), std::string_view(*f).substr(0, fv))) return false;
    // Comparing whole elements keeps "D:\Media2" out of "D:\Media". A folder that is a volume root
    // has no elements, so any cleaned path on that volume lies within it.
    auto pe = Elements(std::string_view(*p).substr(pv), '\\');
    auto fe = Elements(std::string_view(*f).substr(fv), '\\');
    if (fe.size() > pe.size()) return false;
    for (size_t i = 0; i < fe.size(); ++i) {
      if (!base::EqualFold(pe[i], fe[i])) return false;
    }
    return true;
  }

  std::string Volume(std::string_view path) const override {
    std::string p = Backslashed(path);
    return p.substr(0, VolumeLen(p));
  }

  std::string Parent(std::string_view cleaned) const override {
    size_t v = VolumeLen(cleaned);
    std::string_view rest = cleaned.substr(v);
    // A share root may come with or without its trailing backslash, and both forms are their own
    // parent. IsVolumeRoot depends on getting the input back unchanged.
    if (rest.empty() || rest == "\\") return std::string(cleaned);
    size_t slash = rest.rfind('\\');
    if (slash == std::string_view::npos) return std::string(cleaned);
    // For "D:\Media\TV" the last backslash is at 6 within the rest, so 2 + 6 characters remain:
    // "D:\Media". For "D:\Media" it is at 0, and the backslash has to be put back, since "D:"
    // alone is not the cleaned root.
    std::string out(cleaned.substr(0, v + slash));
    if (slash == 0) out += '\\';
    return out;
  }

 private:
  std::string system_root_;
};

}  // namespace

base::Error Refuse(int status, std::string code, std::string message) {
  return base::Make(Error{status, std::move(code), std::move(message)});
}

base::Error ErrBadPath() { return Refuse(400, "bad_path", "path must be a non-empty absolute path"); }
base::Error ErrNotAbsolute() { return Refuse(400, "bad_path", "path must be absolute"); }
base::Error ErrSystemPath() { return Refuse(403, "system_path", "system folders cannot be used"); }

base::Error ValidName(std::string_view name) {
  auto invalid = [] { return Refuse(400, "bad_name", "invalid folder name"); };
  // A name with outer white space is refused, not trimmed, so what the caller sent is what gets
  // used. kMaxName counts bytes, not characters. The UTF-8 check must precede the loop below,
  // which steps through the name by decoded rune.
  if (name.empty() || name != base::TrimSpace(name) || name.size() > kMaxName || name == "." || name == ".." ||
      name.front() == '.' || name.back() == '.' || !base::ValidUTF8(name)) {
    return invalid();
  }
  for (size_t i = 0; i < name.size();) {
    auto r = base::DecodeRune(name.substr(i));
    i += r.size;
    // Control characters are tested on runes because their values also occur as bytes inside
    // ordinary letters: "É" is rune 201, but its second byte is 137.
    if (r.rune < 32 || (r.rune >= 127 && r.rune <= 159)) return invalid();
    switch (r.rune) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        return invalid();
      default:
        break;
    }
  }
  // Device names are reserved whatever extension follows, so just the part before the first dot
  // counts: "aux.tar.gz" is judged as "aux". Without a dot the whole name is the stem.
  std::string stem = base::Lower(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  bool reserved = false;
  for (std::string_view s : kPlain) reserved = reserved || stem == s;
  // The length test lets "lpt10" through and the digit range lets "com0" through.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9') {
    reserved = true;
  }
  if (reserved) return Refuse(400, "bad_name", "reserved folder name");
  return {};
}

bool HiddenName(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.' || name.front() == '$' || name == "lost+found") return true;
  return base::EqualFold(name, "system volume information") || base::EqualFold(name, "recovery") ||
         base::EqualFold(name, "config.msi");
}

std::string Flavour::Join(std::string_view folder, std::string_view name) const {
  std::string out(folder);
  // Volume roots such as "/" and "D:\" already end in the separator and must not get a second one.
  // The name is appended as it is; neither ValidName nor Clean runs here.
  if (out.empty() || out.back() != Separator()) out += Separator();
  out += name;
  return out;
}

const Flavour& Posix() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const PosixFlavour kPosix;
  return kPosix;
}

bool SameFolder(std::string_view a, std::string_view b) {
  struct stat sa, sb;
  // stat follows symbolic links, and an inode number is unique only within its device, hence both
  // fields are compared. The copies supply the terminating NUL that a string_view does not
  // promise.
  if (::stat(std::string(a).c_str(), &sa) == 0 && ::stat(std::string(b).c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return Posix().SamePath(a, b);
}

std::unique_ptr<Flavour> Windows(std::string system_root) {
  return std::make_unique<WindowsFlavour>(std::move(system_root));
}

std::pair<std::string, std::string> WindowsVolumeName(std::string_view path, std::string_view label) {
  std::string p = Backslashed(path);
  std::string volume = p.substr(0, VolumeLen(p));
  if (volume.empty()) return {std::string(path), std::string(path)};
  // Gives the root its backslash, since "D:" without one is relative to that drive's current
  // folder. "D:\Media" with label "Data" yields "Data (D:)" and "D:\"; the drive letter keeps the
  // case it was given in.
  std::string root = volume + "\\";
  if (label.empty()) return {volume, root};
  return {std::string(label) + " (" + volume + ")", root};
}

}  // namespace luram::fsbrowse
