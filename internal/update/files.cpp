/*
 * Prepares and tidies the folders around the updater's files and leaves the replacing of a file to
 * base::ReplaceFile. Failures of a write come back as base::Error, while those of a clean-up are
 * dropped.
 */
#include "internal/update/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/syserr.h"

namespace luram::update {

base::Error WriteFileAtomic(const std::string& path, std::string_view data) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec)) {
      bool made = std::filesystem::create_directories(parent, ec);
      if (ec) return base::ErrnoError("mkdir", parent.string(), ec.value());
      // chmod sets the mode whatever the umask is; a folder that existed before keeps its own.
      if (made) ::chmod(parent.c_str(), 0750);
    }
  }
  return base::ReplaceFile(path, data, 0644);
}

void ClearFolderExcept(const std::string& folder, const std::string& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    if (entry.path().filename() == keep) continue;
    // symlink_status looks at the entry itself: a link to a folder is a link.
    std::error_code sec;
    auto st = entry.symlink_status(sec);
    // An entry whose type cannot be read is left in place.
    if (sec || std::filesystem::is_directory(st)) continue;
    ::unlink(entry.path().c_str());
  }
}

}  // namespace luram::update
