// The path rules of the recordings-folder browser, in two flavours behind one
// interface: the POSIX rules the server runs on here, and the Windows rules as
// pure string functions that never touch the file system, so that a Windows
// build and clients that send Windows paths follow the same tested rules.
// The name and refusal rules that both flavours share sit here as well.
//
// Thread-safety: every function is pure; the flavour objects are immutable
// and may be used from any task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace luram::fsbrowse {

// A refusal of the browser: an HTTP status (not serialised), a code and a
// message that the folder API passes on unchanged. It travels as the typed
// detail of a base::Error (base::As<fsbrowse::Error>).
struct Error {
  int status = 500;
  std::string code;
  std::string message;
  std::string Message() const { return code + ": " + message; }
};

// A base::Error carrying the refusal.
base::Error Refuse(int status, std::string code, std::string message);

// The limits of the browser.
inline constexpr size_t kMaxPath = 4096;
inline constexpr size_t kMaxName = 120;

// The refusals that both flavours and the browser share.
base::Error ErrBadPath();      // 400 "bad_path" "path must be a non-empty absolute path"
base::Error ErrNotAbsolute();  // 400 "bad_path" "path must be absolute"
base::Error ErrSystemPath();   // 403 "system_path" "system folders cannot be used"

// Nothing when name may be a folder name on every system the recordings may
// travel to; else 400 "bad_name" with "invalid folder name" or "reserved
// folder name" (device names such as "nul.txt"; "COM0" is allowed).
base::Error ValidName(std::string_view name);

// Names that listings leave out: a leading "." or "$", "lost+found", and
// (ignoring case) "system volume information", "recovery" and "config.msi".
bool HiddenName(std::string_view name);

// One system's path rules.
class Flavour {
 public:
  virtual ~Flavour() = default;
  virtual char Separator() const = 0;
  // Trims white space and cleans the path lexically; refuses an empty,
  // over-long, NUL-holding or invalid UTF-8 path (ErrBadPath) and a relative
  // one (ErrNotAbsolute).
  virtual base::Result<std::string> Clean(std::string_view path) const = 0;
  virtual bool IsSystemPath(std::string_view path) const = 0;
  // The key two paths are the same by: the cleaned path (lower-cased where
  // letter case does not count); the path itself when it does not clean.
  virtual std::string SamePathKey(std::string_view path) const = 0;
  // The last element; the path itself when that is empty, "." or the
  // separator (a volume root shows as itself).
  virtual std::string BaseName(std::string_view path) const = 0;
  // Whether path lies inside folder or is it (both cleaned first).
  virtual bool Within(std::string_view path, std::string_view folder) const = 0;
  // The volume name: "C:" or "\\server\share" on Windows, "" when the path
  // has none; "/" for every absolute POSIX path.
  virtual std::string Volume(std::string_view path) const = 0;
  // The cleaned path's parent; a volume root is its own parent.
  virtual std::string Parent(std::string_view cleaned) const = 0;
  bool IsVolumeRoot(std::string_view cleaned) const { return Parent(cleaned) == cleaned; }
  // Joins a cleaned folder and one name.
  std::string Join(std::string_view folder, std::string_view name) const;
  bool SamePath(std::string_view a, std::string_view b) const { return SamePathKey(a) == SamePathKey(b); }
};

// The rules of this server's own system: case counts, "/" separates, and the
// system folders are /bin, /boot, /dev, /etc, /lib, /lib32, /lib64, /libx32,
// /proc, /run, /sbin, /sys, /usr, /var/cache, /var/log, /var/spool and all
// below them.
const Flavour& Posix();

// Whether a and b name one folder of this system: the same device and
// inode when both exist (a symbolic link or another spelling of the path is
// the folder it leads to), else the same cleaned path.
bool SameFolder(std::string_view a, std::string_view b);

// Windows rules; system_root is the value of "SystemRoot" ("" when unset),
// whose folder and everything below it count as system paths.
std::unique_ptr<Flavour> Windows(std::string system_root);

// The Windows display name of a volume and its root: ("%s (%s)" of label and
// volume name, root) with a label, (volume name, root) without one, and
// (path, path) for a path without a volume name.
std::pair<std::string, std::string> WindowsVolumeName(std::string_view path, std::string_view label);

}  // namespace luram::fsbrowse
