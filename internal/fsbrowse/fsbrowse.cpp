/*
 * Lets a client browse folders, create one and prepare one for recordings. List, Mkdir and Prepare
 * first send their path through Resolve, which cleans it, follows links and refuses system paths,
 * and they work on the result. Prepare records the topmost folder it created in its Target, and
 * Undo uses that to take back just those folders. Roots gathers starting points from the settings,
 * the mount table and the home folder, and StatRoot fills in their state. Failures become refusals
 * with a status and a code, and errno is saved before another call can change it.
 */
#include "internal/fsbrowse/fsbrowse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/diskx/diskx.h"

namespace luram::fsbrowse {
namespace {

const Flavour& P() { return Posix(); }

// Closes a descriptor at the end of its scope.
struct Fd {
  // A negative value means nothing is held, so a failed open can be stored directly. Copying is
  // disabled because two owners would close the same number twice.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The names in an open folder, sorted by their bytes; the descriptor stays
// open for the caller's *at calls. errno on failure.
int ReadNames(int dfd, std::vector<std::string>& names) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate. Both share one
  // read position: after this call dfd stands at the end, and a second reading needs a newly
  // opened descriptor.
  int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return e;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each name because adding to the vector may change it. Names read before an
  // error stay in the list.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return e;
}

// The case does not matter: "a.ts" and "A.TS" both match, and so does a bare ".ts".
bool TSName(std::string_view name) { return name.size() >= 3 && base::Lower(name.substr(name.size() - 3)) == ".ts"; }

// "\040"-style escapes of mountinfo, and udev's "\x20"-style ones in label
// names.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash needs three characters after it to be an escape; otherwise it is copied as it
    // is. Decoded bytes are not looked at again, so "\134040" becomes a backslash followed by 040,
    // not a space.
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view d = s.substr(i + 1, 3);
      if (d.size() == 3 && d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a space. The first digit is limited to 3 so that the
        // largest value, "\377", is 255 and fits a byte.
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
      if (d.size() == 3 && d[0] == 'x' && std::isxdigit(static_cast<unsigned char>(d[1])) &&
          std::isxdigit(static_cast<unsigned char>(d[2]))) {
        out += static_cast<char>(std::stoi(std::string(d.substr(1)), nullptr, 16));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool StatOf(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// Inode numbers are unique only within one device, so both fields have to match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Root NewRoot(std::string name, std::string path, std::string kind, bool current = false) {
  Root r;
  r.name = std::move(name);
  r.path = std::move(path);
  r.kind = std::move(kind);
  r.current = current;
  return r;
}

base::Error NotAFolder() { return Refuse(400, "not_a_directory", "not a folder"); }
base::Error NotWritable() { return Refuse(422, "path_not_writable", "the folder cannot be written"); }

}  // namespace

bool DiskFileSystem(std::string_view fstype) {
  static constexpr std::array<std::string_view, 16> kDisk = {"ext2", "ext3",  "ext4", "xfs",   "btrfs",   "f2fs",
                                                             "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "zfs",
                                                             "nfs",  "nfs4",  "cifs", "smb3"};
  // The comparison is exact and case-sensitive. Kinds that are not listed, such as tmpfs, proc or
  // overlay, are not offered as drives.
  return std::find(kDisk.begin(), kDisk.end(), fstype) != kDisk.end();
}

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> all;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      size_t sp = line.find(' ', i);
      if (sp == std::string_view::npos) sp = line.size();
      if (sp > i) f.push_back(line.substr(i, sp - i));
      i = sp + 1;
    }
    // For "36 35 8:1 / /mnt/a\040b rw shared:1 - ext4 /dev/sda1 rw" the point is field 4, the
    // device field 2, and the type follows the dash. The number of optional fields before the dash
    // varies, so it is searched for from field 6. Lines that do not fit are skipped.
    if (f.size() < 7) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    Mount m;
    // Unescaped only after the split, since a decoded space would have cut the path in two.
    m.point = Unescape(f[4]);
    unsigned maj = 0, min = 0;
    if (std::sscanf(std::string(f[2]).c_str(), "%u:%u", &maj, &min) != 2) continue;
    m.major = maj;
    m.minor = min;
    m.fstype = std::string(f[dash + 1]);
    all.push_back(std::move(m));
  }
  std::vector<Mount> out;
  for (size_t i = 0; i < all.size(); ++i) {
    bool later = false;
    // A later mount on the same point covers the earlier one, so only the last is kept. Without
    // this, VolumeName could match the device of a hidden mount.
    for (size_t j = i + 1; j < all.size() && !later; ++j) later = all[j].point == all[i].point;
    if (!later) out.push_back(all[i]);
  }
  return out;
}

std::string NearestExisting(const std::string& cleaned) {
  std::string p = cleaned;
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing and ends the climb. With
  // only /a present, /a/b/c yields /a.
  while (::lstat(p.c_str(), &st) != 0) {
    std::string up = P().Parent(p);
    if (up == p) break;
    p = std::move(up);
  }
  return p;
}

// Asks about the effective user, under whom files would be created, and leaves nothing on disk. It
// is the cheap check for folders that are merely shown; ProbeWritable gives the firmer answer.
bool QuickWritable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// Returns 0 when a small file could be created, written, closed and removed, else the first errno.
// Real writing can reveal what permission bits do not, such as a full disk.
int ProbeWritable(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return errno;
  unsigned char rnd[8];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return errno ? errno : EIO;
  std::string name = ".luram-probe-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : rnd) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  // Working relative to the open folder keeps creation and removal in the same place even if the
  // path is renamed meanwhile. O_EXCL refuses a name that exists, so no user file is overwritten.
  int fd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  ssize_t n = ::write(fd, "ok", 2);
  // A short write sets no errno, hence EIO. The steps below run even after a failure, so that the
  // probe file is not left behind, and they keep the first error.
  if (n != 2) err = n < 0 ? errno : EIO;
  if (::close(fd) != 0 && !err) err = errno;
  if (::unlinkat(dir.fd, name.c_str(), 0) != 0 && !err) err = errno;
  return err;
}

bool Browser::Sandboxed() const { return !hooks_.getenv("APP_SANDBOX_CONTAINER_ID").empty(); }

base::Error Browser::Denied(int errnum) const {
  (void)errnum;
  if (Sandboxed()) {
    return Refuse(403, "sandbox_restricted", "on a Mac, Luram Server can only record into the Movies folder");
  }
  return Refuse(403, "permission_denied", "permission denied");
}

base::Error Browser::OsErr(const std::string& op, const std::string& path, int errnum) const {
  // ENOTDIR means that something in the middle of the path is a file, which to the client is the
  // same as a missing folder.
  if (errnum == ENOENT || errnum == ENOTDIR) return Refuse(404, "not_found", "folder not found");
  if (errnum == EACCES || errnum == EPERM) return Denied(errnum);
  return Refuse(500, "internal", base::ErrnoError(op, path, errnum).Message());
}

base::Result<std::string> Browser::Resolve(std::string_view path) const {
  auto cleaned = P().Clean(path);
  if (!cleaned) return cleaned;
  if (P().IsSystemPath(*cleaned)) return base::Fail(ErrSystemPath());
  std::string anc = NearestExisting(*cleaned);
  char buf[PATH_MAX];
  // realpath needs an existing path, so only the existing front part is resolved and the rest put
  // back. If /media/tv links to /srv/disk, then /media/tv/new becomes /srv/disk/new. The cleaned
  // path is returned when there was no link to follow or resolving failed.
  if (!::realpath(anc.c_str(), buf) || anc == buf) return cleaned;
  std::string rest = cleaned->substr(anc.size());
  std::string rebuilt = platform::JoinPath('/', {std::string_view(buf), rest});
  // Checked a second time because a link with a harmless name may lead into a system folder.
  if (P().IsSystemPath(rebuilt)) return base::Fail(ErrSystemPath());
  return rebuilt;
}

Root Browser::StatRoot(Root r) const {
  struct stat st;
  auto cleaned = P().Clean(r.path);
  if (cleaned && StatOf(*cleaned, st) && S_ISDIR(st.st_mode)) {
    if (auto u = diskx::StatRaw(*cleaned)) {
      r.free_bytes = u->free;
      r.total_bytes = u->total;
    }
    r.available = true;
    r.writable = QuickWritable(*cleaned);
    if (!r.writable) r.reason = "read_only";
    return r;
  }
  if (cleaned && (r.kind == "current" || r.kind == "default")) {
    // A configured folder need not exist yet, since Prepare can create it. It is shown as
    // available, with the space and write access of the nearest folder that exists.
    std::string anc = NearestExisting(*cleaned);
    r.available = true;
    r.writable = QuickWritable(anc);
    if (auto u = diskx::StatRaw(anc)) {
      r.free_bytes = u->free;
      r.total_bytes = u->total;
    }
    return r;
  }
  r.available = false;
  r.reason = "missing";
  return r;
}

std::vector<Root> Browser::Roots(std::string_view, std::string_view current, std::string_view default_dir,
                                 std::string_view data_dir) const {
  std::vector<Root> out;
  std::vector<std::string> seen;
  std::string data_key = data_dir.empty() ? std::string() : P().SamePathKey(data_dir);
  struct stat data_st;
  bool data_known = !data_key.empty() && StatOf(data_key, data_st);
  // The first root with a given key keeps its place and kind, so the order of the calls below
  // matters: current, default, drives, then Videos. The data folder is left out by its key and
  // also by device and inode, in case it is reached by another path.
  auto add = [&](Root r) {
    if (r.path.empty()) return;
    std::string key = P().SamePathKey(r.path);
    auto it = std::find(seen.begin(), seen.end(), key);
    if (it != seen.end()) {
      if (r.kind == "current" || r.current) out[it - seen.begin()].current = true;
      return;
    }
    if (!data_key.empty()) {
      struct stat st;
      if (key == data_key || (data_known && StatOf(key, st) && SameFile(st, data_st))) return;
    }
    seen.push_back(key);
    out.push_back(StatRoot(std::move(r)));
  };
  if (!current.empty()) {
    add(NewRoot(P().BaseName(current), std::string(current), "current", true));
  }
  if (!default_dir.empty()) add(NewRoot(P().BaseName(default_dir), std::string(default_dir), "default"));
  // Without a readable mount table the drives are missing but the other roots are still returned.
  // The read is limited to 16 MiB.
  if (auto text = base::ReadWholeFile(hooks_.mountinfo, 16 << 20)) {
    for (const Mount& m : ParseMountInfo(*text)) {
      if (!DiskFileSystem(m.fstype) || P().IsSystemPath(m.point)) continue;
      add(NewRoot(VolumeName(m.point).first, m.point, "drive"));
    }
  }
  std::string home = hooks_.getenv("HOME");
  if (auto h = P().Clean(home); h && !home.empty()) {
    std::string videos = P().Join(*h, "Videos");
    struct stat st;
    if (!P().IsSystemPath(videos) && StatOf(videos, st) && S_ISDIR(st.st_mode)) {
      add(NewRoot(P().BaseName(*h) + " / Videos", videos, "videos"));
    }
  }
  return out;
}

void Browser::CountTS(const std::string& folder, int& budget, int& files, int64_t& bytes) const {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return;
  std::vector<std::string> names;
  if (ReadNames(dir.fd, names) != 0) return;
  for (const std::string& n : names) {
    // The budget is shared by all folders of one listing and is spent on each name, whether a
    // recording or not. A budget of 3 lets two names through; the third brings it to 0 and ends
    // the count, leaving partial totals.
    if (--budget <= 0) {
      budget = 0;
      return;
    }
    if (hooks_.on_count_entry) hooks_.on_count_entry();
    struct stat st;
    if (TSName(n) && ::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ++files;
      bytes += st.st_size;
    }
  }
}

base::Result<Listing> Browser::List(std::string_view path, std::string_view current) const {
  auto resolved = Resolve(path);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& p = *resolved;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return base::Fail(OsErr("stat", p, errno));
  // Tested before opening, because opening a file as a folder gives ENOTDIR, which OsErr would
  // report as not found.
  if (!S_ISDIR(st.st_mode)) return base::Fail(NotAFolder());
  Fd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return base::Fail(OsErr("open", p, errno));
  std::vector<std::string> names;
  if (int e = ReadNames(dir.fd, names)) return base::Fail(OsErr("readdir", p, e));

  Listing l;
  l.path = p;
  l.name = P().BaseName(p);
  if (!P().IsVolumeRoot(p)) l.parent = P().Parent(p);
  // Walks up to the volume root and is then reversed: /srv/tv collects /srv/tv, /srv and /, and is
  // answered from / downwards.
  for (std::string at = p;; at = P().Parent(at)) {
    l.breadcrumb.push_back({P().BaseName(at), at});
    if (P().IsVolumeRoot(at)) break;
  }
  std::reverse(l.breadcrumb.begin(), l.breadcrumb.end());
  if (!current.empty()) {
    auto c = P().Clean(current);
    l.current = c && *c == p;
  }
  if (auto u = diskx::StatRaw(p)) {
    l.free_bytes = u->free;
    l.total_bytes = u->total;
  }
  // Runs after the names were read, so the probe file cannot appear in the listing.
  l.writable = ProbeWritable(p) == 0;

  int budget = kCountBudget;
  for (const std::string& n : names) {
    struct stat es;
    if (::fstatat(dir.fd, n.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(es.st_mode)) {
      if (TSName(n)) {
        ++l.recordings.files;
        l.recordings.bytes += es.st_size;
      }
      continue;
    }
    if (HiddenName(n)) continue;
    bool is_dir = S_ISDIR(es.st_mode);
    if (!is_dir && S_ISLNK(es.st_mode)) {
      struct stat ts;
      // Flags of 0 follow the link, so a link to a folder is listed like a folder, while links to
      // files and dangling links are left out.
      is_dir = ::fstatat(dir.fd, n.c_str(), &ts, 0) == 0 && S_ISDIR(ts.st_mode);
    }
    if (!is_dir) continue;
    std::string full = P().Join(p, n);
    if (P().IsSystemPath(full)) continue;
    // The loop goes on after the limit, because recordings lying directly in this folder may still
    // follow and have to be counted.
    if (l.dirs.size() >= kMaxDirs) {
      l.truncated = true;
      continue;
    }
    l.dirs.push_back({n, full, QuickWritable(full)});
    // Once the budget is spent, folders are still listed but their recordings are no longer
    // counted.
    if (budget > 0) {
      int files = 0;
      int64_t bytes = 0;
      CountTS(full, budget, files, bytes);
      if (files > 0) {
        ++l.recordings.folders;
        l.recordings.files += files;
        l.recordings.bytes += bytes;
      }
    }
  }
  // Only subfolders were counted so far. If all recordings lie directly in this folder, it counts
  // as the one that holds them.
  if (l.recordings.files > 0 && l.recordings.folders == 0) l.recordings.folders = 1;
  std::stable_sort(l.dirs.begin(), l.dirs.end(), [](const Entry& a, const Entry& b) {
    std::string la = base::Lower(a.name), lb = base::Lower(b.name);
    // Names that differ only in case are ordered by their bytes, so "B" comes before "b" and the
    // order is the same each time.
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  return l;
}

base::Result<Entry> Browser::Mkdir(std::string_view parent, std::string_view name) const {
  if (auto err = ValidName(name)) return base::Fail(err);
  auto resolved = Resolve(parent);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& p = *resolved;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return base::Fail(OsErr("stat", p, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(NotAFolder());
  std::string full = P().Join(p, name);
  if (P().IsSystemPath(full)) return base::Fail(ErrSystemPath());
  // O_PATH needs no read permission on the parent, and mkdirat needs the descriptor only as a
  // place to start from.
  Fd dir(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return base::Fail(OsErr("open", p, errno));
  std::string n(name);
  if (::mkdirat(dir.fd, n.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST) return base::Fail(Refuse(409, "already_exists", "a folder with this name already exists"));
    if (e == EACCES || e == EPERM) return base::Fail(Sandboxed() ? Denied(e) : NotWritable());
    return base::Fail(OsErr("mkdir", full, e));
  }
  // The mode is set explicitly: the umask may have taken bits away.
  Fd made(::openat(dir.fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Set through the descriptor, opened without following links, so a link put in this place is not
  // changed. A failure is ignored, as the folder already exists.
  if (made.fd >= 0) ::fchmod(made.fd, 0755);
  return Entry{n, full, true};
}

base::Result<Target> Browser::Prepare(std::string_view path, std::string_view data_dir, bool create) const {
  auto resolved = Resolve(path);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& p = *resolved;
  if (P().IsVolumeRoot(p)) {
    return base::Fail(Refuse(403, "system_path", "the root of the system disk cannot be used"));
  }
  struct stat st;
  bool exists = ::stat(p.c_str(), &st) == 0;
  // Saved at once, since the calls below overwrite errno before it is judged.
  int stat_err = exists ? 0 : errno;
  if (!data_dir.empty()) {
    if (auto d = P().Clean(data_dir)) {
      char buf[PATH_MAX];
      // p has its links resolved already, so the data folder must be resolved too before the texts
      // can be compared. Its tmp subfolder is refused as well.
      std::string real = ::realpath(d->c_str(), buf) ? std::string(buf) : *d;
      std::string tmp = P().Join(real, "tmp");
      bool same = p == real || p == tmp;
      // Case-insensitive file systems (vfat, exfat, ntfs) name one folder
      // in several spellings: the device and inode tell.
      struct stat ds;
      if (!same && exists) {
        same = (StatOf(real, ds) && SameFile(ds, st)) || (StatOf(tmp, ds) && SameFile(ds, st));
      }
      if (same) return base::Fail(Refuse(403, "data_dir", "the server data folder cannot hold recordings"));
    }
  }
  if (!exists && stat_err != ENOENT && stat_err != ENOTDIR) return base::Fail(OsErr("stat", p, stat_err));
  if (exists && !S_ISDIR(st.st_mode)) return base::Fail(NotAFolder());

  Target t;
  t.path = p;
  t.existed = exists;
  if (!exists) {
    std::string anc = NearestExisting(p);
    struct stat as;
    if (!StatOf(anc, as)) return base::Fail(OsErr("stat", anc, errno));
    if (!S_ISDIR(as.st_mode)) return base::Fail(NotAFolder());
    // A dry run changes nothing on disk: write access and space are taken from the nearest
    // existing folder.
    if (!create) {
      if (!QuickWritable(anc)) return base::Fail(NotWritable());
      if (auto u = diskx::StatRaw(anc)) {
        t.free_bytes = u->free;
        t.total_bytes = u->total;
      }
      return t;
    }
    std::vector<std::string> missing;
    // With /m/a existing and /m/a/b/c wanted, this collects c and then b; reversed, b is made
    // before c. The created field then holds /m/a/b, the point where Undo stops.
    for (std::string at = p; at != anc; at = P().Parent(at)) missing.push_back(at);
    std::reverse(missing.begin(), missing.end());
    for (const std::string& m : missing) {
      if (::mkdir(m.c_str(), 0755) != 0) {
        int e = errno;
        if (!t.created.empty()) {
          Target made = t;
          // The folder m was not made, so the removal has to start at its parent, the deepest one
          // that was.
          made.path = P().Parent(m);
          Undo(made);
        }
        if ((e == EACCES || e == EPERM) && Sandboxed()) return base::Fail(Denied(e));
        return base::Fail(NotWritable());
      }
      ::chmod(m.c_str(), 0755);
      if (t.created.empty()) t.created = m;
    }
  }
  if (int e = ProbeWritable(p)) {
    // Does nothing for a folder that existed before, because its created field is empty.
    Undo(t);
    if ((e == EACCES || e == EPERM) && Sandboxed()) return base::Fail(Denied(e));
    return base::Fail(NotWritable());
  }
  if (auto u = diskx::StatRaw(p)) {
    t.free_bytes = u->free;
    t.total_bytes = u->total;
  }
  return t;
}

void Browser::Undo(const Target& t) const {
  if (t.created.empty()) return;
  for (std::string at = t.path;;) {
    // rmdir removes only empty folders, so one that has been filled meanwhile stays, and the climb
    // ends there. For /m/a/b/c with /m/a/b created, c and b go and /m/a is not touched.
    if (::rmdir(at.c_str()) != 0) return;
    if (at == t.created) return;
    std::string up = P().Parent(at);
    if (up == at) return;
    at = std::move(up);
  }
}

bool Browser::SameVolume(std::string_view a, std::string_view b) const {
  auto ca = P().Clean(a), cb = P().Clean(b);
  if (!ca || !cb) return false;
  struct stat sa, sb;
  // Folders that do not exist yet are judged by the nearest one that does, the volume on which
  // they would be created. A path that cannot be cleaned or examined gives false.
  return StatOf(NearestExisting(*ca), sa) && StatOf(NearestExisting(*cb), sb) && sa.st_dev == sb.st_dev;
}

std::pair<std::string, std::string> Browser::VolumeName(std::string_view path) const {
  auto cleaned = P().Clean(path);
  if (!cleaned) return {std::string(path), std::string(path)};
  std::string p = *cleaned;
  std::string anc = NearestExisting(p);
  char buf[PATH_MAX];
  // Mount points are listed by their real paths, so links are resolved before comparing.
  if (::realpath(anc.c_str(), buf)) p = platform::JoinPath('/', {std::string_view(buf), p.substr(anc.size())});
  auto text = base::ReadWholeFile(hooks_.mountinfo, 16 << 20);
  if (!text) return {std::string(path), std::string(path)};
  const Mount* best = nullptr;
  std::vector<Mount> mounts = ParseMountInfo(*text);
  for (const Mount& m : mounts) {
    // The slash test stops /mnt/disk from claiming /mnt/disk2. The root needs its own case, as the
    // character after it is not a slash. Of the points that hold the path, the longest is the
    // mount it lies on.
    bool holds = m.point == "/" || p == m.point ||
                 (p.size() > m.point.size() && p.starts_with(m.point) && p[m.point.size()] == '/');
    if (holds && (!best || m.point.size() > best->point.size())) best = &m;
  }
  if (!best) return {std::string(path), std::string(path)};
  Mount m = *best;
  std::string label;
  if (DIR* d = ::opendir(hooks_.labels.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      struct stat ls;
      std::string full = hooks_.labels + "/" + std::string(n);
      // Entries are matched by the device they lead to, whose numbers must equal those of the
      // mount. The first match wins, and its name is unescaped: a "TV\x20Disk" on /mnt/tv gives
      // "TV Disk (/mnt/tv)".
      if (StatOf(full, ls) && (S_ISBLK(ls.st_mode) || S_ISCHR(ls.st_mode)) && ::major(ls.st_rdev) == m.major &&
          ::minor(ls.st_rdev) == m.minor) {
        label = Unescape(n);
        break;
      }
    }
    ::closedir(d);
  }
  // Without a label the mount point serves as the name too. The earlier failure returns give the
  // caller's own path twice instead.
  if (label.empty()) return {m.point, m.point};
  return {label + " (" + m.point + ")", m.point};
}

// Uses a default-constructed Browser, so hooks given to another instance have no effect here.
std::pair<std::string, std::string> VolumeName(std::string_view path) { return Browser().VolumeName(path); }

}  // namespace luram::fsbrowse
