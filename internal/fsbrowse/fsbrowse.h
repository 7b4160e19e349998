// The recordings-folder browser: lets a remote client pick the folder that
// recordings go to on a computer the user may never see. It proposes
// candidate roots, lists one folder's subfolders with the recordings they
// hold, makes a subfolder, and checks (and, when asked, prepares) a folder
// before the server adopts it. System folders, the server's data folder and
// the root "/" are refused; every refusal is an fsbrowse::Error (paths.h)
// carried by a base::Error, which the folder API answers unchanged.
//
// On this system letter case counts in every comparison, "/" is the only
// volume root (a mount point such as /mnt/media may be chosen), and only
// names hide folders: there is no hidden or system attribute.
//
// Thread-safety: a Browser is immutable after construction; every method may
// run on several tasks at once. The hooks must allow that too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/fsbrowse/paths.h"
#include "internal/platform/platform.h"

namespace luram::fsbrowse {

// The limits of a listing.
inline constexpr size_t kMaxDirs = 2000;
inline constexpr int kCountBudget = 4000;

struct Root {
  std::string name;
  std::string path;
  std::string kind;  // "current", "default", "drive" or "videos"
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  bool writable = false;
  bool available = false;
  std::string reason;  // "missing", "read_only" or ""
  bool current = false;
};

struct Crumb {
  std::string name;
  std::string path;
};

struct Entry {
  std::string name;
  std::string path;
  bool writable = false;
};

struct TSSummary {
  int files = 0;
  int64_t bytes = 0;
  int folders = 0;
};

struct Listing {
  std::string path;
  std::string name;
  std::string parent;  // "" at the root
  std::vector<Crumb> breadcrumb;
  bool writable = false;
  bool current = false;
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  std::vector<Entry> dirs;
  bool truncated = false;
  TSSummary recordings;
};

// The outcome of a folder check.
struct Target {
  std::string path;  // the resolved folder
  bool existed = false;
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  std::string created;  // the topmost folder the check made; "" when none
};

// What the browser reads of its surroundings; tests point them elsewhere.
struct Hooks {
  platform::Getenv getenv = platform::ProcessEnvironment();  // HOME, APP_SANDBOX_CONTAINER_ID
  std::string mountinfo = "/proc/self/mountinfo";
  std::string labels = "/dev/disk/by-label";
  // Called for each entry that counting recordings examines below a listed
  // folder (may be empty).
  std::function<void()> on_count_entry;
};

// The file systems that live on a disk or a network share: the ones whose
// mount points are offered as drives.
bool DiskFileSystem(std::string_view fstype);

// One line of mountinfo: the mount point (escapes such as "\040" decoded),
// the device number and the file system type.
struct Mount {
  std::string point;
  unsigned major = 0, minor = 0;
  std::string fstype;
};
// The mounts of a mountinfo text in file order, each mount point only once,
// at the place of its last entry (a later mount hides an earlier one).
std::vector<Mount> ParseMountInfo(std::string_view text);

class Browser {
 public:
  explicit Browser(Hooks hooks = {}) : hooks_(std::move(hooks)) {}

  // The candidate roots: the current folder, the default folder, then each
  // disk or network mount and $HOME/Videos; each path once, the data folder
  // never. platform is not consulted here.
  std::vector<Root> Roots(std::string_view platform, std::string_view current, std::string_view default_dir,
                          std::string_view data_dir) const;

  // One folder's visible subfolders (at most 2000) and the recordings in
  // it and in those subfolders (at most 3999 entries examined below it).
  base::Result<Listing> List(std::string_view path, std::string_view current) const;

  // Makes one folder in parent, mode 755.
  base::Result<Entry> Mkdir(std::string_view parent, std::string_view name) const;

  // Checks a folder for recordings; with create, makes it and its missing
  // parents, and the check's write probe runs there. Nothing is left
  // behind by a refusal.
  base::Result<Target> Prepare(std::string_view path, std::string_view data_dir, bool create) const;

  // Removes the folders Prepare made, from the path up to its Created
  // folder, stopping at the first one that is not empty.
  void Undo(const Target& t) const;

  // Whether the nearest existing ancestors of a and b share a device.
  bool SameVolume(std::string_view a, std::string_view b) const;

  // The display name and root of the mount that holds path: "%s (%s)" of
  // the file system's label and the mount point when the label is known,
  // else the mount point; (path, path) when no mount holds it.
  std::pair<std::string, std::string> VolumeName(std::string_view path) const;

  // True when "APP_SANDBOX_CONTAINER_ID" is set and not empty.
  bool Sandboxed() const;

  // Clean, then the system-path refusal, then the links of the nearest
  // existing ancestor resolved and the real path checked again.
  base::Result<std::string> Resolve(std::string_view path) const;

 private:
  Root StatRoot(Root r) const;
  base::Error OsErr(const std::string& op, const std::string& path, int errnum) const;
  base::Error Denied(int errnum) const;
  void CountTS(const std::string& folder, int& budget, int& files, int64_t& bytes) const;

  Hooks hooks_;
};

// Clean of the POSIX flavour.
inline base::Result<std::string> Clean(std::string_view path) { return Posix().Clean(path); }
inline bool IsSystemPath(std::string_view path) { return Posix().IsSystemPath(path); }
// Browser().VolumeName(path).
std::pair<std::string, std::string> VolumeName(std::string_view path);

// The nearest existing ancestor of a cleaned absolute path (the path itself
// when it exists); a link counts as existing.
std::string NearestExisting(const std::string& cleaned);

// faccessat with W_OK and AT_EACCESS: the effective user may write, also
// on a read-only mount. Writes nothing.
bool QuickWritable(const std::string& path);

// Creates ".luram-probe-<random>" in folder exclusively and never through a
// link, writes "ok", closes and deletes it; the errno of the first failure,
// 0 on success.
int ProbeWritable(const std::string& folder);

}  // namespace luram::fsbrowse
